// kavo.layers.InstanceNorm: normalization of each example's and channel's spatial region.

#include "core/layers/LayerBinders.h"
#include "core/layers/LayerCopyHooks.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Utility/InstanceNorm.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"

#include <nanobind/stl/shared_ptr.h>

namespace Kavo::PythonBindings {

namespace {

// Exposes the InstanceNorm layer to Python for dense tensors. bind_instance_norm declares the
// class, its constructor defaults and its getters; construct checks epsilon, passes the arguments
// to a builder and creates the layer in the storage supplied by nanobind. The feature input is
// typed as a Tensor, so nanobind itself turns away other kinds of input before construct runs.
constexpr const char *instanceNormDoc = R"(
Instance normalization over each sample/channel's contiguous spatial region.

Each channel of each example is normalized to zero mean and unit (biased) variance over its spatial
positions, then scaled and shifted by a learned weight and bias per channel.

Parameters
----------
network : kavo.Network
    The network the layer is added to.
feature_input : kavo.Tensor
    API dimensions [C, spatial...]; the runtime batch dimension is added by stamping.
epsilon : float, default 1e-5
    A positive numerical-stability epsilon added to the variance.
parameter_data_type : kavo.DataType, default kavo.DataType.fp32
    The data type of scale and bias; fp32 parameters are currently required for cuDNN Frontend
    InstanceNorm.
weights_initializer, biases_initializer : kavo.initializers.Initializer, optional
    The scale starts at 1 and the bias at 0 unless initializers are given.
weights_optimizer, biases_optimizer : kavo.optimizers.Optimizer, optional
    Optimizers of the scale and the bias.
)";

void construct(InstanceNorm *self, Network &network, const Tensor &featureInput, double epsilon, DataType parameterDataType,
               std::shared_ptr<Initializer> weightsInitializer, std::shared_ptr<Initializer> biasesInitializer,
               std::shared_ptr<Optimizer> weightsOptimizer, std::shared_ptr<Optimizer> biasesOptimizer) {
    // Written as a negated comparison so that NaN is refused as well: NaN > 0.0 is false, and the
    // negation makes it throw. The form epsilon <= 0.0 would stop 0.0 and -1e-5 but let NaN pass.
    if (!(epsilon > 0.0))
        throw nb::value_error("InstanceNorm instance: epsilon must be > 0.");
    InstanceNorm::Builder builder;
    builder.network(network);
    // The input arrives as a const reference, so a separate Tensor handle is constructed to give
    // to the builder.
    builder.featureInput(Tensor(featureInput)).epsilon(epsilon).parameterDataType(parameterDataType);
    // A null initializer means the argument was omitted. Skipping the call keeps the documented
    // start values, 1 for the scale and 0 for the bias.
    if (weightsInitializer)
        builder.weightsInitializer(weightsInitializer);
    if (biasesInitializer)
        builder.biasesInitializer(biasesInitializer);
    // Null is passed on here, so an omitted optimizer reaches the builder as a null pointer
    // instead of being skipped.
    builder.weightsOptimizer(weightsOptimizer);
    builder.biasesOptimizer(biasesOptimizer);
    new (self) InstanceNorm(builder.build());
}

}  // namespace

void bind_instance_norm(nb::module_ &layers) {
    nb::class_<InstanceNorm, TrainableLayer> cls(layers, "InstanceNorm");
    setPublicModule(cls, "kavo.layers");
    bindLayerCopyHooks(cls);
    // nanobind converts default values to Python objects while this def runs, so DataType must be
    // bound earlier for DataType::FP32 to serve as a default.
    cls.def("__init__", &construct, nb::arg("network"), nb::arg("feature_input"), nb::arg("epsilon") = 1e-5,
            nb::arg("parameter_data_type") = DataType::FP32, nb::arg("weights_initializer").none() = nb::none(),
            nb::arg("biases_initializer").none() = nb::none(), nb::arg("weights_optimizer").none() = nb::none(),
            nb::arg("biases_optimizer").none() = nb::none());
    // value() throws std::bad_optional_access if the layer has no feature output, so Python sees
    // an exception and not None.
    cls.def(
        "get_feature_output", [](const InstanceNorm &self) { return self.getFeatureOutput().value(); },
        "Return the output tensor produced by this layer.");
    cls.def("get_channel_count", &InstanceNorm::getChannelCount);
    cls.def("get_epsilon", &InstanceNorm::getEpsilon);
    cls.def("get_parameter_data_type", &InstanceNorm::getParameterDataType);
    cls.doc() = instanceNormDoc;
}

}  // namespace Kavo::PythonBindings
