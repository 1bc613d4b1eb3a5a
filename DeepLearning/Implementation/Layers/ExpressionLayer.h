#pragma once

// ExpressionLayer: the physical layer of every layer whose computation is an expression graph
// (activations, epilogues, utility and shape layers, pooling, normalisation, losses ...).
//
// The API layer's stamp() describes the computation; the engine compiles it once the inputs'
// physical shapes are known (batch dimension included), fuses it, differentiates it for the inputs
// that receive errors, and runs forward and backward plans on the stamp's stream:
//
//   ExpressionLayer::Definition definition;
//   definition.layerType = "Relu";
//   definition.inputNames = {"x"};                        // input connection i feeds inputNames[i]
//   definition.differentiableInputs = {true};              // false: no error flows there (indices, offsets)
//   definition.outputNames = {"y"};                       // output connection j delivers outputNames[j]
//   definition.build = [](const ExpressionLayer::BuildContext &ctx) {
//       return std::vector<Expression>{ctx.inputs[0].max(0.0)};
//   };
//   return std::make_shared<ExpressionLayer>(std::move(definition));
//
// Per-batch values (a dropout seed, whether this is a training pass) are runtime scalars: name
// them in runtimeScalarNames and provide their values in runtimeScalars, called before every
// forward pass with the validation-pass flag.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Implementation/Expression/Expression.h"
#include "DeepLearning/Implementation/Layers/MergedExpressionChain.h"
#include "DeepLearning/Implementation/Layers/MultiConnectionLayer.h"

namespace KavoImplementation {

class ExpressionLayerPlans;

class ExpressionLayer : public MultiConnectionLayer, public MergeableExpressionLayer {
   public:
    struct BuildContext {
        // Input expressions in connection order (Expression::input of the input names).
        std::vector<Expression> inputs;
        // Their physical descriptors, batch dimension first.
        std::vector<TensorDescriptor> inputDescriptors;
        uint32_t batchSize = 0;
        // Runtime scalar expressions in the order of runtimeScalarNames.
        std::vector<Expression> runtimeScalars;
    };

    struct Definition {
        std::string layerType;
        std::vector<std::string> inputNames;
        std::vector<bool> differentiableInputs;
        std::vector<std::string> outputNames;
        std::function<std::vector<Expression>(const BuildContext &)> build;
        std::vector<std::string> runtimeScalarNames;
        std::function<std::vector<double>(bool validationPass, uint32_t batchSize)> runtimeScalars;
    };

    explicit ExpressionLayer(Definition definition);
    ~ExpressionLayer() override;

    std::string getLayerType() const override { return _definition.layerType; }

    bool canMergeForward() const override;
    Expression mergedForward(const std::vector<Expression> &inputs, const std::string &prefix,
                             FusedEquation::TensorMap &tensors) override;

   protected:
    std::optional<Tensor> createFeatureOutputTensor(uint32_t outputConnection) override;
    Tensor describeFeatureOutputTensor(uint32_t outputConnection) override;
    std::optional<Tensor> createErrorOutputTensor(uint32_t inputConnection, bool backPropagateError) override;
    void compileImpl() override;
    void computeForward(bool validationPass, uint32_t batchSize) override;
    void computeBackward(uint32_t batchSize) override;

   private:
    // Builds and compiles the forward graph once every input is connected.
    void ensureForwardEquation();
    // ... and stamps its plan.
    void ensureForwardCompiled();
    FusedEquation::TensorMap forwardInputs() const;

    Definition _definition;
    std::unique_ptr<ExpressionLayerPlans> _plans;
};

}  // namespace KavoImplementation
