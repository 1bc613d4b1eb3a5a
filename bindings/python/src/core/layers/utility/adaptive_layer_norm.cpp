// kavo.layers.AdaptiveLayerNorm: layer normalisation with scale and bias given as inputs.

#include "core/layers/LayerBinders.h"
#include "core/layers/LayerCopyHooks.h"
#include "core/layers/LayerInputs.h"
#include "core/support/ArgumentCasting.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Utility/AdaptiveLayerNorm.h"
#include "DeepLearning/Api/Network/Network.h"

#include <nanobind/stl/vector.h>

#include <cmath>

namespace Kavo::PythonBindings {

namespace {

// Binds a normalisation layer that accepts a dense or a ragged feature input through one Python
// constructor. The free function construct sorts the input by kind, works out the normalised shape
// when none is given, and passes the rest to the Builder. The getters then branch on the optional
// ragged members to return the kind that went in. Scale and bias are dense in both cases and keep
// fixed places in the layer's input list.
constexpr const char *adaptiveLayerNormDoc = R"(
Layer normalisation whose scale and bias are input tensors of the network.

Normalises ``feature_input`` over its trailing ``normalized_shape`` and applies
``(x - mean) / sqrt(var + epsilon) * scale + bias``. A dense feature input gets one scale and bias
per sample; a ragged feature input gets one per logical row, broadcast to that row's tokens, and
keeps its row partition.

Parameters
----------
network : kavo.Network
    The network the layer is added to.
feature_input : kavo.Tensor or kavo.RaggedTensor
    The tensor to normalise. A ragged input currently requires exactly one trailing channel
    dimension.
scale_input, bias_input : kavo.Tensor
    Per-sample (or per-logical-row) scale and bias; their API dimensions must match
    ``normalized_shape`` and their data type must be fp32.
normalized_shape : sequence of int or None, optional
    The trailing dimensions to normalise over; None means the final feature dimension.
epsilon : float, default 1e-5
    A positive term added to the variance for stability.
scale_bias_data_type : kavo.DataType, default kavo.DataType.fp32
    The data type of scale and bias; fp32 is required by the GPU library's adaptive layer
    normalisation.
)";

// The feature input and shape arrive as bare handles because each accepts more than one Python
// type; they are resolved here, by hand, and not by nanobind's overload matching.
void construct(AdaptiveLayerNorm *self, Network &network, nb::handle featureInput, const Tensor &scaleInput, const Tensor &biasInput,
               nb::handle normalizedShape, double epsilon, DataType scaleBiasDataType) {
    // Written as a negated comparison so that NaN is refused along with zero and negative values:
    // NaN > 0.0 is false, whereas a test for epsilon <= 0.0 would let NaN through.
    if (!(epsilon > 0.0))
        throw nb::value_error("AdaptiveLayerNorm instance: epsilon must be > 0.");
    AdaptiveLayerNorm::Builder builder;
    builder.network(network);
    const FeatureInput input = sortFeatureInput(featureInput, "AdaptiveLayerNorm");
    setFeatureInput(builder, input);
    // A ragged tensor contributes its trailing dimensions, which leave out the variable token
    // axis. The dense branch dereferences input.dense, so it relies on the sorted input holding
    // one of the two kinds.
    const std::vector<uint64_t> featureDimensions =
        input.ragged.has_value() ? input.ragged->getTrailingDimensions() : input.dense->getDimensions();
    std::vector<uint64_t> shape;
    if (normalizedShape.is_none()) {
        // Calling back() on an empty vector is undefined, so this check must come before the
        // default is taken. Feature dimensions [16, 64] give a shape of {64}.
        if (featureDimensions.empty())
            throw nb::value_error("AdaptiveLayerNorm instance: feature_input must have at least one feature dimension.");
        shape = {featureDimensions.back()};
    } else {
        // A given shape is converted and passed on as it stands; it isn't compared with
        // featureDimensions in this function.
        shape = castUInt64SequenceArgument(normalizedShape, "AdaptiveLayerNorm", "normalized_shape", "Sequence[int] or None");
    }
    builder.scaleInput(scaleInput);
    builder.biasInput(biasInput);
    builder.normalizedShape(shape);
    builder.epsilon(epsilon);
    builder.scaleBiasDataType(scaleBiasDataType);
    new (self) AdaptiveLayerNorm(builder.build());
}

}  // namespace

void bind_adaptive_layer_norm(nb::module_ &layers) {
    nb::class_<AdaptiveLayerNorm, MultiConnectionLayer> layer(layers, "AdaptiveLayerNorm");
    setPublicModule(layer, "kavo.layers");
    bindLayerCopyHooks(layer);
    // Marking normalized_shape with none() lets an explicit None reach construct, where it selects
    // the default shape, just as leaving the argument out does.
    layer.def("__init__", &construct, nb::arg("network"), nb::arg("feature_input").none(), nb::arg("scale_input"), nb::arg("bias_input"),
              nb::arg("normalized_shape").none() = nb::none(), nb::arg("epsilon") = 1e-5,
              nb::arg("scale_bias_data_type") = DataType::FP32);
    layer.def(
        "get_feature_output",
        [](const AdaptiveLayerNorm &self) -> nb::object {
            // The ragged member decides the return type, so the lambda returns nb::object: the two
            // branches cast different C++ types.
            if (self.getRaggedOutput().has_value())
                return nb::cast(self.getRaggedOutput().value());
            return nb::cast(self.getFeatureOutputs().at(0));
        },
        "Return the output tensor produced by this layer. Ragged inputs return a kavo.RaggedTensor.");
    layer.def("get_data_input", [](const AdaptiveLayerNorm &self) -> nb::object {
        if (self.getRaggedFeatureInput().has_value())
            return nb::cast(self.getRaggedFeatureInput().value());
        return nb::cast(self.getFeatureInputs().at(0));
    });
    // The feature inputs are ordered data, scale, bias. Indices 1 and 2 are used for ragged layers
    // too, so the ragged data input must still take up position 0 in that list.
    layer.def("get_scale_input", [](const AdaptiveLayerNorm &self) { return self.getFeatureInputs().at(1); });
    layer.def("get_bias_input", [](const AdaptiveLayerNorm &self) { return self.getFeatureInputs().at(2); });
    layer.def("get_normalized_shape", &AdaptiveLayerNorm::getNormalizedShape);
    layer.def("get_epsilon", &AdaptiveLayerNorm::getEpsilon);
    layer.def("get_scale_bias_data_type", &AdaptiveLayerNorm::getScaleBiasDataType);
    layer.def("get_use_ragged", &AdaptiveLayerNorm::getUseRagged);
    layer.doc() = adaptiveLayerNormDoc;
}

}  // namespace Kavo::PythonBindings
