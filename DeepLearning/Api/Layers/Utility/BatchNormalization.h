#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/TrainableLayer.h"

namespace Kavo {

class Optimizer;

// Batch normalization of inputs [C, ...] (physically [N, C, ...]) per channel:
//     y = (x - mean) / sqrt(variance + epsilon) * weights + biases
// Training passes normalise with the statistics of the batch's valid examples (biased variance)
// and then update the running statistics with the exponential running average factor f:
//     running = (1 - f) * running + f * batch statistic
// where the variance entering the running variance is the unbiased one (Ioffe and Szegedy,
// "Batch Normalization", 2015). Inference and validation passes use the running statistics.
//
// Parameters, all [C] and fp32: "weights" (1), "biases" (0), and the fixed "running_mean" (0)
// and "running_variance" (1).
class BatchNormalization : public TrainableLayer {
   public:
    class Builder;

    BatchNormalization() = default;
    KAVO_LAYER_COPY_OPERATIONS(BatchNormalization)

    std::string getLayerType() const override { return "BatchNormalization"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    uint64_t getMemRequirementInBytes(uint32_t batchSize) const override;

    std::optional<double> getExponentialRunningAverageFactor() const { return _exponentialRunningAverageFactor; }
    std::optional<double> getEpsilon() const { return _epsilon; }

   private:
    friend class Builder;

    std::optional<double> _exponentialRunningAverageFactor;
    std::optional<double> _epsilon;
};

class BatchNormalization::Builder {
   public:
    virtual ~Builder() = default;
    virtual BatchNormalization build();

    virtual Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    virtual Builder &featureInput(const Tensor &featureInput) {
        _featureInputs.push_back(featureInput);
        if (_featureInputs.size() > 1) {
            KAVO_CHECK(_featureInputs.back().getDataType() == _featureInputs.front().getDataType());
            KAVO_CHECK(_featureInputs.back().getDimensions() == _featureInputs.front().getDimensions());
        }
        return *this;
    }
    virtual Builder &exponentialRunningAverageFactor(double exponentialRunningAverageFactor)
        KAVO_SET_CHECKED(_exponentialRunningAverageFactor, exponentialRunningAverageFactor,
                         KAVO_CHECK(!_exponentialRunningAverageFactor.has_value());
                         KAVO_CHECK(exponentialRunningAverageFactor > 0.0);
                         KAVO_CHECK(exponentialRunningAverageFactor <= 1.0))
    virtual Builder &epsilon(double epsilon)
        KAVO_SET_CHECKED(_epsilon, epsilon, KAVO_CHECK(!_epsilon.has_value()); KAVO_CHECK(epsilon > 0.0))
    virtual Builder &optimizer(std::shared_ptr<Optimizer> &optimizer)
        KAVO_SET_CHECKED(_layerOptimizer, optimizer, KAVO_CHECK(this->_layerOptimizer == nullptr))

   private:
    std::optional<Network *> _network;
    std::vector<Tensor> _featureInputs;
    std::optional<double> _exponentialRunningAverageFactor;
    std::optional<double> _epsilon;
    std::shared_ptr<Optimizer> _layerOptimizer;
};

}  // namespace Kavo
