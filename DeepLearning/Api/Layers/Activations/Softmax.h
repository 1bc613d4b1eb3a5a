/*
 * Normalizes features through the library's softmax operation. The builder has two paths: with a
 * feature input it makes a standalone layer and adds it to the network, and without one it returns
 * an initialized object that belongs to no network.
 */
#pragma once

#include "DeepLearning/Api/Layers/Activations/Activation.h"

namespace Kavo {

// exp(x_i - max) / sum_j exp(x_j - max) along the last (feature) dimension.
class Softmax : public Activation {
   public:
    class Builder;

    KAVO_ACTIVATION_CLASS(Softmax)
    KavoImplementation::Expression toExpression(const KavoImplementation::Expression &input) const override {
        return input.softmax(KavoImplementation::CUDNN_SOFTMAX_ACCURATE, KavoImplementation::CUDNN_SOFTMAX_MODE_CHANNEL);
    }
    bool isFusible() const override { return false; }
    uint64_t getMemRequirementInBytes(uint32_t batchSize) const override {
        // The batch size is widened first, so the product is formed in 64 bits. Both descriptors
        // must be set, since value() throws on an empty optional.
        return static_cast<uint64_t>(batchSize) *
               (_featureOutput.value().getTotalSizeInBytes() + _featureInput.value().getTotalSizeInBytes());
    }

    bool dedicatedLayer = false;
};

class Softmax::Builder : public Activation::Builder {
   public:
    // A softmax standalone layer takes no epilogue: its input is copied and its output made here.
    std::shared_ptr<Activation> build() override {
        auto softmax = std::make_shared<Softmax>();
        if (_featureInput.has_value()) {
            // A standalone layer has to join a network, so a feature input without one is refused.
            KAVO_CHECK(_network.has_value());
            softmax->initializeStandaloneActivation(_featureInput.value(), std::nullopt, {});
            softmax->dedicatedLayer = _dedicatedLayer.value_or(false);
            // The object is fully set up and marked initialized before the network receives it.
            softmax->_initialized = true;
            softmax->Layer::addToNetwork(_network.value());
            return softmax;
        }
        softmax->dedicatedLayer = _dedicatedLayer.value_or(false);
        softmax->_initialized = true;
        return softmax;
    }

   private:
    std::optional<bool> _dedicatedLayer;
};

}  // namespace Kavo
