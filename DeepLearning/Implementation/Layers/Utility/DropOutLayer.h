#pragma once

#include <cstdint>
#include <memory>

#include "DeepLearning/Implementation/Layers/TrainingDropoutControllable.h"
#include "DeepLearning/Implementation/Layers/MultiConnectionLayer.h"

namespace KavoImplementation {

// Inverted dropout. In a training pass with dropout switched on, element i of batch b is kept
// when a counter-based draw u(seed_b, i) in [0, 1) is at least p, and scaled by 1 / (1 - p); the
// backward pass redraws the same mask from the batch's seed, so nothing is stored. Validation
// and inference passes, and training with the switch off, pass the values through. With ragged
// input the offsets arrive on connection 1 and only the packed rows before offsets[B] are
// dropped. The expression language has no random source, so this layer keeps its own kernels.
class DropOutLayer : public MultiConnectionLayer {
   public:
    DropOutLayer(float dropProportion, uint64_t seed, std::shared_ptr<TrainingDropoutControllable::State> state,
                 bool ragged)
        : MultiConnectionLayer(ragged ? 2 : 1, 1),
          _dropProportion(dropProportion),
          _seed(seed),
          _state(std::move(state)),
          _ragged(ragged) {}

    std::string getLayerType() const override { return "DropOut"; }

    // u(seed, index): the draw of one element, in [0, 1) with 24-bit resolution.
    static float draw(uint64_t seed, uint64_t index);

   protected:
    std::optional<Tensor> createErrorOutputTensor(uint32_t inputConnection, bool backPropagateError) override;
    void computeForward(bool validationPass, uint32_t batchSize) override;
    void computeBackward(uint32_t batchSize) override;

   private:
    // Enqueues destination = source, masked and scaled when `seed` is given.
    void enqueue(const Tensor &source, const Tensor &destination, std::optional<uint64_t> seed);

    float _dropProportion;
    uint64_t _seed;
    uint64_t _batches = 0;
    std::shared_ptr<TrainingDropoutControllable::State> _state;
    bool _ragged;
    std::optional<uint64_t> _lastSeed;
};

}  // namespace KavoImplementation
