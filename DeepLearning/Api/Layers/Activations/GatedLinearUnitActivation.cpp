/*
 * Builds gated units from two strided views of one input, the value half and the gate half, and
 * multiplies the first by the gated second. Shape checks sit in outputDimensionsForInput(), which
 * the expression path goes through before it makes a view. The addToNetwork() overloads turn
 * epilogues away, then hand over to Activation.
 */
#include "DeepLearning/Api/Layers/Activations/GatedLinearUnitActivation.h"

#include <stdexcept>

#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Expression/ActivationExpressions.h"

namespace Kavo {

using KavoImplementation::Expression;

// Rejects an empty shape, a zero dimension and an odd last dimension. For example, {8, 6} becomes
// {8, 3}.
std::vector<uint64_t> GatedLinearUnitActivation::outputDimensionsForInput(const std::vector<uint64_t> &inputDims) {
    KAVO_CHECK(!inputDims.empty());
    for (uint64_t dim : inputDims)
        KAVO_CHECK(dim != 0);
    KAVO_CHECK((inputDims.back() % 2) == 0);
    KAVO_CHECK(inputDims.back() >= 2);
    std::vector<uint64_t> outputDims = inputDims;
    outputDims.back() /= 2;
    return outputDims;
}

// Row-major strides, counted in elements: {2, 3, 4} gives {12, 4, 1}. The index is signed so that
// a single dimension starts at -1 and skips the loop.
std::vector<uint64_t> GatedLinearUnitActivation::contiguousStrides(const std::vector<uint64_t> &dims) {
    KAVO_CHECK(!dims.empty());
    std::vector<uint64_t> strides(dims.size(), 1);
    for (int64_t i = static_cast<int64_t>(dims.size()) - 2; i >= 0; --i)
        strides[i] = strides[i + 1] * dims[i + 1];
    return strides;
}

// gateKind is a plain integer, so an unknown value is caught only here, when the expression is
// built.
Expression GatedLinearUnitActivation::applyGate(const Expression &gate) const {
    switch (gateKind) {
        case SIGMOID: return KavoImplementation::sigmoidExpression(gate);
        case RELU: return gate.max(0.0);
        case GELU: return KavoImplementation::geluExpression(gate);
        case SWISH: return gate.swish();
        case IDENTITY: return gate;
        default: throw std::runtime_error("Unsupported gated linear unit activation kind.");
    }
}

Expression GatedLinearUnitActivation::toExpression(const Expression &input) const {
    KAVO_CHECK_TEXT(_featureInput.has_value(), "featureInput.has_value()");
    return toExpressionForDimensions(input, _featureInput->getDimensions());
}

Expression GatedLinearUnitActivation::toExpressionForDimensions(const Expression &input,
                                                                const std::vector<uint64_t> &inputDimensions) const {
    std::vector<uint64_t> outDims = outputDimensionsForInput(inputDimensions);
    // Strides come from the input's shape, not the halved one. For {2, 6} they are {6, 1} and half
    // is 3, so row 1 has its values from element 6 and its gates from element 9.
    std::vector<uint64_t> strides = contiguousStrides(inputDimensions);
    const uint64_t half = outDims.back();
    Expression value = input.stridedView(outDims, strides, 0);
    Expression gate = input.stridedView(outDims, strides, half);
    return value * applyGate(gate);
}

// Joining a network adds a standalone copy (a fresh layer); this object keeps no input.
Tensor GatedLinearUnitActivation::addToNetwork(Tensor featureInput, Network *network) {
    // The Activation:: qualifier is essential: an unqualified call would reach the override below,
    // which calls this overload again without end.
    return Activation::addToNetwork(std::move(featureInput), network, std::nullopt, {});
}

Tensor GatedLinearUnitActivation::addToNetwork(Tensor featureInput, Network *network,
                                               std::optional<Expression> epilogue, EpilogueInputs epilogueInputs) {
    // Auxiliary inputs are refused even when no epilogue comes with them.
    if (epilogue.has_value() || !epilogueInputs.empty())
        throw std::invalid_argument("Standalone gated linear unit activations do not currently support activation epilogues.");
    return addToNetwork(std::move(featureInput), network);
}

RaggedTensor GatedLinearUnitActivation::addToNetwork(RaggedTensor featureInput, Network *network,
                                                     std::optional<Expression> epilogue, EpilogueInputs epilogueInputs) {
    if (epilogue.has_value() || !epilogueInputs.empty())
        throw std::invalid_argument("Standalone gated linear unit activations do not currently support activation epilogues.");
    // The last trailing dimension is the one to be split, so it is checked before anything is
    // attached.
    std::vector<uint64_t> trailing = featureInput.getTrailingDimensions();
    KAVO_CHECK_TEXT(!trailing.empty(), "!trailingDims.empty()");
    const uint64_t finalWidth = trailing.back();
    KAVO_CHECK(finalWidth >= 2 && (finalWidth % 2) == 0);
    return Activation::addToNetwork(std::move(featureInput), network, std::nullopt, {});
}

}  // namespace Kavo
