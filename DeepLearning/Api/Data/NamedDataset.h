#pragma once

// A dataset: an identity, a schema of typed fields and a number of examples, able to open batch
// sessions over a split manifest, to describe itself and to copy every field to host memory.
// Datasets are immutable once built and always held by std::shared_ptr (sessions keep their
// dataset alive through shared_from_this()).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "DeepLearning/Api/Data/BatchPolicy.h"
#include "DeepLearning/Api/Data/BatchSession.h"
#include "DeepLearning/Api/Data/DatasetAccessPolicy.h"
#include "DeepLearning/Api/Data/DatasetId.h"
#include "DeepLearning/Api/Data/DatasetLayout.h"
#include "DeepLearning/Api/Data/DatasetSchema.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

namespace Kavo {

class DatasetSplitManifest;

// Where a dataset's examples come from.
enum DatasetSourceKind : int32_t { IN_MEMORY_NUMPY = 1, DATASET_FILES = 2 };

struct DatasetDescription {
    std::filesystem::path filePath;  // empty for an in-memory dataset
    std::string datasetId;
    DatasetSchema schema;
    DatasetLayout layout;
    uint64_t numExamples = 0;
    int32_t sourceKind = 0;
};

// One ragged field copied to host memory: values [totalValues, ...valueDimensions] (uninitialized
// when there are no values) and offsets [numExamples + 1].
struct MaterializedRaggedTensor {
    KavoImplementation::DataType valuesDataType = KavoImplementation::DataType::FP32;
    std::vector<uint64_t> valueDimensions;
    uint64_t totalValues = 0;
    uint64_t bytesPerValue = 0;
    KavoImplementation::Tensor values;
    KavoImplementation::Tensor offsets;
};

// Every field of a dataset in host tensors, keyed by field id: dense-shaped fields (dense,
// windowed and window masks) as [numExamples, ...dimensions], ragged fields as above.
struct MaterializedDatasetSnapshot {
    std::string datasetId;
    DatasetSchema schema;
    DatasetLayout layout;
    uint64_t numExamples = 0;
    std::map<uint64_t, KavoImplementation::Tensor> denseTensors;
    std::map<uint64_t, MaterializedRaggedTensor> raggedTensors;
    double materializationSeconds = 0.0;
};

class NamedDataset : public std::enable_shared_from_this<NamedDataset> {
   public:
    NamedDataset();
    virtual ~NamedDataset();
    NamedDataset(const NamedDataset &) = delete;
    NamedDataset &operator=(const NamedDataset &) = delete;

    virtual const DatasetId &getId() const = 0;
    virtual uint64_t getNumExamples() const = 0;
    virtual const DatasetSchema &getSchema() const = 0;
    // The schema's field of that name (std::invalid_argument when there is none).
    virtual const DatasetField &getField(std::string_view name) const = 0;

    // Opens a session over the manifest's populations (see BatchSession.h). queueDepth bounds the
    // batches of one split in flight; requirements name the fields every batch carries (empty:
    // every dense field; ragged fields must be named with their descriptor).
    virtual std::shared_ptr<BatchSession> openSession(const DatasetSplitManifest &manifest,
                                                      const BatchPolicy &batchPolicy,
                                                      const DatasetAccessPolicy &accessPolicy,
                                                      uint64_t queueDepth,
                                                      const FieldRequirements &requirements) const = 0;
    virtual std::unique_ptr<DatasetDescription> describeDataset() const = 0;
    // readerQueueDepth >= 1 bounds concurrent reads where the dataset reads in parallel.
    virtual MaterializedDatasetSnapshot materializeSnapshot(uint64_t readerQueueDepth) const = 0;
};

}  // namespace Kavo
