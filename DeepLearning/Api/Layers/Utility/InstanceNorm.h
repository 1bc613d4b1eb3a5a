/*
 * Declares the instance normalization layer and the builder that fills it. Inputs are given
 * without the batch axis, so the first dimension is the channel count and fixes the size of both
 * parameters. A layer made by the default constructor holds only the defaults below; build() is
 * what attaches parameters and connections and marks it initialized.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Initializers/Initializer.h"
#include "DeepLearning/Api/Layers/TrainableLayer.h"

namespace Kavo {

// A forward declaration is enough here, since the header only holds optimizers through shared_ptr.
class Optimizer;

// Instance normalization of inputs [C, spatial...] (physically [N, C, spatial...]) over each
// example's and channel's spatial region (Ulyanov et al., "Instance Normalization", 2016):
//     y = (x - mean) / sqrt(variance + epsilon) * weights[c] + biases[c]      (biased variance)
// with "weights" (1) and "biases" (0) of shape [C].
class InstanceNorm : public TrainableLayer {
   public:
    class Builder;

    InstanceNorm() = default;
    KAVO_LAYER_COPY_OPERATIONS(InstanceNorm)

    std::string getLayerType() const override { return "InstanceNorm"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    // Adds the parameters' share to the memory of the feature outputs.
    uint64_t getMemRequirementInBytes(uint32_t batchSize) const override;

    uint64_t getChannelCount() const { return _channelCount; }
    double getEpsilon() const { return _epsilon; }
    DataType getParameterDataType() const { return _parameterDataType; }

   private:
    friend class Builder;

    // Taken from dimension 0 of the first input by build(); 0 in a default-constructed layer.
    uint64_t _channelCount = 0;
    double _epsilon = 1e-5;
    DataType _parameterDataType = DataType::FP32;
};

// Collects settings until build() validates them together. A network and at least one feature
// input are required; the rest have defaults.
class InstanceNorm::Builder {
   public:
    virtual ~Builder() = default;
    virtual InstanceNorm build();

    Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    Builder &weightsInitializer(std::shared_ptr<Initializer> initializer)
        KAVO_SET_CHECKED(_weightsInitializer, std::move(initializer), KAVO_CHECK(this->_weightsInitializer == nullptr))
    Builder &biasesInitializer(std::shared_ptr<Initializer> initializer)
        KAVO_SET_CHECKED(_biasesInitializer, std::move(initializer), KAVO_CHECK(this->_biasesInitializer == nullptr))
    Builder &weightsOptimizer(std::shared_ptr<Optimizer> optimizer)
        KAVO_SET_CHECKED(_weightsOptimizer, std::move(optimizer), KAVO_CHECK(this->_weightsOptimizer == nullptr))
    Builder &biasesOptimizer(std::shared_ptr<Optimizer> optimizer)
        KAVO_SET_CHECKED(_biasesOptimizer, std::move(optimizer), KAVO_CHECK(this->_biasesOptimizer == nullptr))

    virtual Builder &featureInput(const Tensor &featureInput);
    virtual Builder &epsilon(double epsilon);
    virtual Builder &parameterDataType(DataType dataType);

   private:
    std::optional<Network *> _network;
    // All entries have the same data type and dimensions, enforced as they are added.
    std::vector<Tensor> _featureInputs;
    // Unset means 1e-5.
    std::optional<double> _epsilon;
    // Unset means fp32, which is also the only type build() accepts.
    std::optional<DataType> _parameterDataType;
    // Null selects a constant 1 for the weights; the null biases initializer below selects a
    // constant 0.
    std::shared_ptr<Initializer> _weightsInitializer;
    std::shared_ptr<Initializer> _biasesInitializer;
    std::shared_ptr<Optimizer> _weightsOptimizer;
    std::shared_ptr<Optimizer> _biasesOptimizer;
};

}  // namespace Kavo
