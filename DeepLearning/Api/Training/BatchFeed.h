#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Api/Data/BatchSession.h"
#include "DeepLearning/Api/Data/DatasetInputBindings.h"
#include "DeepLearning/Api/Network/Batch.h"

namespace Kavo {
class Network;
class NamedDataset;
class TrainingInputBinding;

// Which dataset field feeds each external input of a network, and the batch the network is given
// from a batch of the dataset's session. A field whose element type differs from its input's is
// converted (into buffers owned by the feed); every other tensor is handed on as it is.
//
// An input is fed, in this order of preference, by the field a step binding names, the field the
// trainer's bindings name, or the field of the input's own name. A ragged field feeds the pair of
// inputs "<name>.values" and "<name>.offsets" of a logical ragged input.
class BatchFeed {
   public:
    struct Input {
        std::string networkInputName;  // the logical name for a ragged input
        std::string fieldName;
        uint64_t fieldId = 0;
        bool ragged = false;
        // Set when the field's element type differs from the input's.
        std::optional<KavoImplementation::TensorDescriptor> convertTo;
    };

    BatchFeed(const Network &network,
              const NamedDataset &dataset,
              const std::optional<DatasetInputBindings> &bindings,
              const std::vector<TrainingInputBinding> &stepBindings,
              uint32_t batchSize);

    const std::vector<Input> &getInputs() const { return _inputs; }
    // The fields the dataset's sessions must serve for this feed.
    void addRequirements(FieldRequirements &requirements) const;

    // The network's batch for a (host) batch of the dataset's session, with its valid count.
    Batch networkBatch(const Batch &datasetBatch);

   private:
    std::vector<Input> _inputs;
    std::map<uint64_t, KavoImplementation::RaggedTensor::Descriptor> _raggedDescriptors;
    std::map<std::string, KavoImplementation::Tensor> _conversionBuffers;
};

}  // namespace Kavo
