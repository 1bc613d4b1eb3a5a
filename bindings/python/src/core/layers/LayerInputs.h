#pragma once

// Shared pieces of the per-type layer bindings: sorting an untyped feature_input into the dense
// or ragged builder setter, and handing a layer's output back as kavo.Tensor or kavo.RaggedTensor.

#include <nanobind/nanobind.h>

#include <optional>
#include <string>

#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "DeepLearning/Api/Tensor/Tensor.h"

namespace Kavo::PythonBindings {

namespace nb = nanobind;

// A kavo.RaggedTensor (tested first) or a kavo.Tensor; anything else raises
// TypeError("<className> feature_input must be kavo.Tensor or kavo.RaggedTensor.").
struct FeatureInput {
    std::optional<Tensor> dense;
    std::optional<RaggedTensor> ragged;
};
FeatureInput sortFeatureInput(nb::handle featureInput, const char *className);

// Gives the sorted input to the builder's dense or ragged featureInput setter.
template <typename Builder>
void setFeatureInput(Builder &builder, const FeatureInput &input) {
    if (input.ragged.has_value())
        builder.featureInput(input.ragged.value());
    else
        builder.featureInput(input.dense.value());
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
