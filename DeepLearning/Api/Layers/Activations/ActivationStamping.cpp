// Standalone activations stamp as expression-backed physical layers: the activation of the
// primary input followed by the epilogue, whose auxiliary inputs are further connections.

#include "DeepLearning/Api/Layers/Activations/Activation.h"
#include "DeepLearning/Api/Layers/Activations/GatedLinearUnitActivation.h"
#include "DeepLearning/Api/Network/StampContext.h"
#include "DeepLearning/Implementation/Layers/ExpressionLayer.h"

namespace Kavo {

using KavoImplementation::Expression;
using KavoImplementation::ExpressionLayer;

namespace {

// Builds two parallel lists, one name and one differentiable flag per input. With one epilogue
// input called "scale", the names are {"feature_input", "scale"} and the flags {true, true}.
ExpressionLayer::Definition standaloneDefinition(const Activation &activation) {
    ExpressionLayer::Definition definition;
    definition.layerType = activation.getLayerType();
    definition.inputNames = {"feature_input"};
    definition.differentiableInputs = {true};
    // Auxiliary inputs go after the primary one, which keeps the primary at index 0, where the
    // build function looks for it.
    for (const auto &[name, tensor] : activation.getEpilogueInputs()) {
        definition.inputNames.push_back(name);
        definition.differentiableInputs.push_back(true);
    }
    definition.outputNames = {"feature_output"};
    return definition;
}

}  // namespace

std::shared_ptr<KavoImplementation::Layer> Activation::stamp(StampContext &context) const {
    return stampExpressionBackedActivation(context);
}

// Needs an activation already configured with an input; an unattached one stops at the checks.
std::shared_ptr<KavoImplementation::Layer> Activation::stampExpressionBackedActivation(StampContext &context) const {
    KAVO_CHECK_TEXT(_initialized, "initialized");
    KAVO_CHECK_TEXT(_featureInput.has_value(), "featureInput.has_value()");
    ExpressionLayer::Definition definition = standaloneDefinition(*this);
    // The build function runs later, so it holds a shared clone and does not rely on this object
    // still existing.
    std::shared_ptr<const Activation> self = std::static_pointer_cast<const Activation>(clone());
    // The gated case is handled here because the physical dimensions arrive only with the build
    // context, whereas toExpression() would use those of the API tensor.
    definition.build = [self](const ExpressionLayer::BuildContext &build) {
        // Gated units split the physical last dimension; they take no epilogue.
        if (auto gated = std::dynamic_pointer_cast<const GatedLinearUnitActivation>(self))
            return std::vector<Expression>{
                gated->toExpressionForDimensions(build.inputs[0], build.inputDescriptors[0].getDimensions())};
        return std::vector<Expression>{self->standaloneExpression(build.inputs[0])};
    };
    return std::make_shared<ExpressionLayer>(std::move(definition));
}

}  // namespace Kavo
