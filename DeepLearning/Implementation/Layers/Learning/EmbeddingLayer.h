#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "DeepLearning/Implementation/Layers/TrainableLayer.h"

namespace KavoImplementation {

// The physical embedding lookup: for every connection, each token id of the input picks its row of
// the table "weights" [V, D]. Dense inputs are [N, ...] ids (only the pass's valid examples are
// read; the padding of a partial batch gives zeros); ragged inputs are packed ids [capacity, ...]
// with their offsets as a second input (only the active tokens are read; the inactive capacity
// gives zeros). Ids are checked against the vocabulary before any row is read.
//
// Backward gives no error to the ids. With sparse gradients the table's gradient is the rows its
// tokens named (summed per distinct row) and the optimizer updates only those; the dense gradient
// tensor mirrors them (the other rows hold zero). Otherwise the whole table takes a dense gradient.
class EmbeddingLayer : public TrainableLayer {
   public:
    struct Settings {
        uint64_t vocabularySize = 0;
        uint64_t embeddingDimension = 0;
        std::optional<uint64_t> paddingIndex;
        bool sparseGradients = true;
        bool ragged = false;
        uint32_t numConnections = 1;
        std::optional<uint64_t> maxValuesPerRow;
    };

    EmbeddingLayer(Settings settings,
                   const ParameterDeclarations &parameters,
                   TrainableLayerSettings trainableSettings);

    std::string getLayerType() const override { return "Embedding"; }

   protected:
    std::optional<Tensor> createFeatureOutputTensor(uint32_t outputConnection) override;
    std::optional<Tensor> createErrorOutputTensor(uint32_t inputConnection, bool backPropagateError) override;
    void compileTrainable() override;
    void computeForward(bool validationPass, uint32_t batchSize) override;
    void backPropagate(uint32_t batchSize, bool computeGradients) override;

   private:
    // What the latest forward pass read of each connection (written and read by stream work).
    struct PassState {
        std::vector<uint64_t> positions;        // ids read per connection
        std::vector<uint64_t> previousRows;     // rows the dense gradient mirror holds
    };

    Settings _settings;
    std::shared_ptr<PassState> _pass;
    bool _lastTraining = false;
};

}  // namespace KavoImplementation
