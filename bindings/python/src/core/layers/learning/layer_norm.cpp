// kavo.layers.LayerNorm: layer normalization over a trailing normalized shape, dense or ragged.

#include "core/initializers/InitializerArguments.h"
#include "core/layers/LayerInputs.h"
#include "core/layers/LayerBinders.h"
#include "core/layers/LayerCopyHooks.h"
#include "core/support/ArgumentCasting.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Utility/LayerNorm.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"

#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/vector.h>

namespace Kavo::PythonBindings {

namespace {

// Exposes the LayerNorm layer to Python for dense and ragged inputs. construct sorts the input
// into one of the two kinds, works out which trailing dimensions to normalize, and feeds a builder
// whose result is created in place. When no shape is given, the shape is derived from the input
// itself, so the input has to be sorted first. The getters report the resolved settings and return
// the output in its dense or ragged form.
constexpr const char *layerNormDoc = R"(
Layer normalization over a contiguous trailing normalized shape.

Each input is normalized to zero mean and unit (biased) variance over its trailing
``normalized_shape``, then scaled and shifted by learned weights and biases of that shape. Ragged
inputs are normalized token-wise over their trailing channel dimension and keep their row
partition; their inactive packed capacity is never read.

Parameters
----------
network : kavo.Network
    The network the layer is added to.
feature_input : kavo.Tensor or kavo.RaggedTensor
    The input.
normalized_shape : Sequence[int], optional
    The trailing feature dimensions to normalize over; None normalizes the final feature dimension.
epsilon : float, default 1e-5
    A positive numerical-stability epsilon added to the variance.
parameter_data_type : kavo.DataType, default kavo.DataType.fp32
    The data type of scale and bias; the framework currently requires fp32 for cuDNN Frontend
    LayerNorm.
weights_initializer, biases_initializer : kavo.initializers.Initializer, optional
    The scale starts at 1 and the bias at 0 unless initializers are given.
weights_optimizer, biases_optimizer : kavo.optimizers.Optimizer, optional
    Optimizers of the scale and the bias; without one the network's default optimizer updates them.
)";

void construct(LayerNorm *self, Network &network, nb::handle featureInput, nb::handle normalizedShape, double epsilon,
               DataType parameterDataType, std::shared_ptr<Initializer> weightsInitializer,
               std::shared_ptr<Initializer> biasesInitializer, std::shared_ptr<Optimizer> weightsOptimizer,
               std::shared_ptr<Optimizer> biasesOptimizer) {
    // The negated test also catches NaN, for which every ordered comparison is false.
    if (!(epsilon > 0.0))
        throw nb::value_error("LayerNorm instance: epsilon must be > 0.");
    LayerNorm::Builder builder;
    builder.network(network);
    Tensor logical;
    FeatureInput input = sortFeatureInput(featureInput, "LayerNorm");
    setFeatureInput(builder, input);
    // For a ragged input the packed values tensor stands in for the dense one, so the default
    // shape below is found in the same way for both kinds. If neither is present, value() throws.
    logical = input.ragged.has_value() ? input.ragged->getValues() : input.dense.value();
    std::vector<uint64_t> shape;
    // None selects the last dimension alone. With dimensions [32, 128] the shape becomes {128}, a
    // list with one entry, and 32 is left as a leading dimension.
    if (normalizedShape.is_none()) {
        const std::vector<uint64_t> dimensions = logical.getDimensions();
        // back() on an empty vector is undefined behaviour, so an input without dimensions must be
        // refused first. The check sits in this branch because an explicit shape does not read the
        // input's dimensions here.
        if (dimensions.empty())
            throw nb::value_error("LayerNorm instance: feature_input must have at least one feature dimension.");
        shape = {dimensions.back()};
    } else {
        // An explicit shape is only converted to integers at this point; it is not compared with
        // the input's dimensions in this function.
        shape = castUInt64SequenceArgument(normalizedShape, "LayerNorm", "normalized_shape", "Sequence[int] or None");
    }
    // The builder is given a concrete shape in both cases, so the rule for None lives here and not
    // in the builder.
    builder.normalizedShape(shape);
    builder.epsilon(epsilon).parameterDataType(parameterDataType);
    if (weightsInitializer)
        builder.weightsInitializer(weightsInitializer);
    if (biasesInitializer)
        builder.biasesInitializer(biasesInitializer);
    // The optimizers are handed over even when null, which stands for an omitted argument; the
    // docstring then has the network's default optimizer update the scale and bias.
    builder.weightsOptimizer(weightsOptimizer);
    builder.biasesOptimizer(biasesOptimizer);
    new (self) LayerNorm(builder.build());
}

}  // namespace

void bind_layer_norm(nb::module_ &layers) {
    nb::class_<LayerNorm, TrainableLayer> cls(layers, "LayerNorm");
    setPublicModule(cls, "kavo.layers");
    bindLayerCopyHooks(cls);
    // normalized_shape defaults to None instead of a fixed list because its real default depends
    // on the input, which is known only inside construct.
    cls.def("__init__", &construct, nb::arg("network"), nb::arg("feature_input"), nb::arg("normalized_shape").none() = nb::none(),
            nb::arg("epsilon") = 1e-5, nb::arg("parameter_data_type") = DataType::FP32,
            nb::arg("weights_initializer").none() = nb::none(), nb::arg("biases_initializer").none() = nb::none(),
            nb::arg("weights_optimizer").none() = nb::none(), nb::arg("biases_optimizer").none() = nb::none());
    cls.def(
        "get_feature_output",
        [](const LayerNorm &self) -> nb::object {
            // Chooses by the presence of ragged outputs, not by isRagged(), so front() is reached
            // only when there is an element to return.
            if (!self.getRaggedFeatureOutputs().empty())
                return nb::cast(self.getRaggedFeatureOutputs().front());
            return nb::cast(self.getFeatureOutput().value());
        },
        "Return the logical output produced by this layer. Ragged inputs preserve their row partition.");
    cls.def("get_use_ragged", &LayerNorm::isRagged);
    // The lambda returns the vector by value and nanobind converts it to a new Python list, so
    // editing that list does not change the layer.
    cls.def("get_normalized_shape", [](const LayerNorm &self) { return self.getNormalizedShape(); });
    cls.def("get_epsilon", &LayerNorm::getEpsilon);
    cls.def("get_parameter_data_type", &LayerNorm::getParameterDataType);
    cls.doc() = layerNormDoc;
}

}  // namespace Kavo::PythonBindings
