#pragma once

// Shared pieces of the per-type layer bindings: sorting an untyped tensor input (feature_input,
// residual_input, ...) into the dense or ragged builder setter, and handing a layer's output back
// as kavo.Tensor or kavo.RaggedTensor.

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <string_view>

#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "DeepLearning/Api/Tensor/Tensor.h"

namespace Kavo::PythonBindings {

namespace nb = nanobind;

// A kavo.RaggedTensor (tested first) or a kavo.Tensor, sorted from an untyped input argument.
struct FeatureInput {
    std::optional<Tensor> dense;
    std::optional<RaggedTensor> ragged;
};
// Anything else raises TypeError(message).
FeatureInput sortTensorInput(nb::handle input, const char *message);
// Anything else raises TypeError("<context>: expected kavo.Tensor or kavo.RaggedTensor, got <type>").
FeatureInput sortTensorArgument(nb::handle input, std::string_view context);
// Anything else raises TypeError("<className> feature_input must be kavo.Tensor or kavo.RaggedTensor.").
FeatureInput sortFeatureInput(nb::handle featureInput, const char *className);

// Calls setter (a callable taking either) with the ragged or the dense tensor of the sorted input.
template <typename Setter>
void giveInput(const FeatureInput &input, Setter &&setter) {
    if (input.ragged.has_value())
        setter(input.ragged.value());
    else
        setter(input.dense.value());
}

// Gives the sorted input to the builder's dense or ragged featureInput setter.
template <typename Builder>
void setFeatureInput(Builder &builder, const FeatureInput &input) {
    giveInput(input, [&](const auto &tensor) { builder.featureInput(tensor); });
}

// The ragged output when the layer has one, else its dense feature output ("bad optional access"
// when it has neither).
template <typename LayerClass>
nb::object featureOutputToPython(const LayerClass &layer) {
    std::optional<RaggedTensor> ragged = layer.getRaggedFeatureOutput();
    if (ragged.has_value())
        return nb::cast(ragged.value());
    return nb::cast(layer.getFeatureOutput().value());
}

}  // namespace Kavo::PythonBindings
