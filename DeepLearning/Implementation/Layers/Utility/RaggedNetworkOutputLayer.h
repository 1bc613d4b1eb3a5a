#pragma once

#include <optional>

#include "DeepLearning/Implementation/Layers/MultiConnectionLayer.h"
#include "DeepLearning/Implementation/Tensor/RaggedTensor.h"

namespace KavoImplementation {

// Where a ragged result leaves a stamp: values (connection 0) and offsets (connection 1) are
// copied into fresh tensors on the output placement and handed out as one ragged tensor.
class RaggedNetworkOutputLayer : public MultiConnectionLayer {
   public:
    RaggedNetworkOutputLayer(std::string name, TensorPlacement outputPlacement, std::optional<uint64_t> maxValuesPerRow)
        : MultiConnectionLayer(2, 0), _outputPlacement(outputPlacement), _maxValuesPerRow(maxValuesPerRow) {
        setName(name);
    }

    std::string getLayerType() const override { return "RaggedNetworkOutput"; }
    // The values and offsets delivered for the latest batch (the partition is checked when read).
    RaggedTensor getLatestOutput() const;

   protected:
    void computeForward(bool validationPass, uint32_t batchSize) override;
    void computeBackward(uint32_t batchSize) override {}

   private:
    TensorPlacement _outputPlacement;
    std::optional<uint64_t> _maxValuesPerRow;
    std::optional<Tensor> _values;
    std::optional<Tensor> _offsets;
};

}  // namespace KavoImplementation
