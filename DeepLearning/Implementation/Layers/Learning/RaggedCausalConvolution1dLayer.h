#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "DeepLearning/Implementation/Expression/Expression.h"
#include "DeepLearning/Implementation/Expression/FusedEquation.h"
#include "DeepLearning/Implementation/Kernels/Ragged/RaggedCausalConvolution.h"
#include "DeepLearning/Implementation/Layers/TrainableLayer.h"

namespace KavoImplementation {

// The physical causal 1-d convolution of a ragged token sequence: input 0 the packed values
// [capacity, C], input 1 the offsets; output the packed values [capacity, K] over the same row
// partition. The convolution runs on host kernels (RaggedCausalConvolution.h) into a pre-activation
// buffer; the activation, and the zeros of the inactive capacity, are a fused equation after it,
// differentiated by the engine.
class RaggedCausalConvolution1dLayer : public TrainableLayer {
   public:
    struct Settings {
        RaggedCausalConvolutionGeometry geometry;
        bool hasBias = true;
        DataType dataType = DataType::FP32;
        // Applied after the bias; empty for a linear layer.
        std::function<Expression(const Expression &)> activation;
        std::optional<uint64_t> maxValuesPerRow;
    };

    RaggedCausalConvolution1dLayer(Settings settings,
                                   const ParameterDeclarations &parameters,
                                   TrainableLayerSettings trainableSettings);

    std::string getLayerType() const override { return "Convolution1d"; }

   protected:
    std::optional<Tensor> createFeatureOutputTensor(uint32_t outputConnection) override;
    std::optional<Tensor> createErrorOutputTensor(uint32_t inputConnection, bool backPropagateError) override;
    void compileTrainable() override;
    void computeForward(bool validationPass, uint32_t batchSize) override;
    void backPropagate(uint32_t batchSize, bool computeGradients) override;

   private:
    Settings _settings;
    DataType _computeType = DataType::FP32;
    Tensor _preActivation;  // z, [capacity, K]
    Tensor _preActivationGradient;
    Tensor _active;         // [capacity, 1]
    // The row partition of the latest forward pass (written and read by stream work, in order).
    std::shared_ptr<std::vector<uint64_t>> _offsets;
    std::optional<FusedEquation> _activationEquation;
    std::optional<StampedExecutionPlan> _activationPlan;
    std::optional<StampedExecutionPlan> _activationBackwardPlan;
    bool _lastTraining = false;
};

}  // namespace KavoImplementation
