// kavo.layers: the layer base classes, then every layer type in a fixed order (a base class is
// registered before its subclasses).

#include "core/layers/LayerBinders.h"
#include "core/support/Binders.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/TrainableLayer.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"

#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace Kavo::PythonBindings {

namespace {

// Registers the chain Layer, MultiConnectionLayer, TrainableLayer from the root down, because each
// nanobind class names the previous one as its base. Methods defined on a base are inherited in
// Python, so get_id is available on every class registered below Layer.
void bindBaseClasses(nb::module_ &layers) {
    nb::class_<Layer> layer(layers, "Layer");
    setPublicModule(layer, "kavo.layers");
    layer.def("get_id", &Layer::getId);

    nb::class_<MultiConnectionLayer, Layer> multiConnection(layers, "MultiConnectionLayer");
    setPublicModule(multiConnection, "kavo.layers");

    nb::class_<TrainableLayer, MultiConnectionLayer> trainable(layers, "TrainableLayer");
    setPublicModule(trainable, "kavo.layers");
    trainable.def("freeze_training", &TrainableLayer::freezeTraining);
    trainable.def("unfreeze_training", &TrainableLayer::unfreezeTraining);
    trainable.def("is_training_frozen", &TrainableLayer::isTrainingFrozen);
    // The lambdas in this group choose the exact call and argument list, which keeps the Python
    // signature apart from the C++ one.
    trainable.def("get_parameters", [](const TrainableLayer &self) { return self.getParameters(); });
    // The network is taken by reference although the framework wants a pointer: nanobind cannot
    // bind None to a reference, so getBoundParameter never receives a null network from Python.
    trainable.def(
        "get_bound_parameter",
        [](const TrainableLayer &self, PlacedNetwork &placedNetwork, const std::string &name) {
            return self.getBoundParameter(&placedNetwork, name);
        },
        nb::arg("placed_network"), nb::arg("name"));
    trainable.def(
        "get_bound_parameters",
        [](const TrainableLayer &self, PlacedNetwork &placedNetwork) { return self.getBoundParameters(&placedNetwork); },
        nb::arg("placed_network"));
    trainable.def(
        "get_parameter_reference",
        [](const TrainableLayer &self, const std::string &name) { return self.getParameterReference(name); }, nb::arg("name"));
    // Both filters are on by default, so a plain call passes true for each; a caller who wants
    // them off has to pass False explicitly.
    trainable.def(
        "get_parameter_references",
        [](const TrainableLayer &self, bool trainableOnly, bool trainingEnabledOnly) {
            return self.getParameterReferences(trainableOnly, trainingEnabledOnly);
        },
        nb::arg("trainable_only") = true, nb::arg("training_enabled_only") = true);
}

}  // namespace

// Runs once for the sub-module, base classes first. When adding a layer, put its call after the
// binder of its base class, since nanobind fails on a class whose base is not yet registered.
void bind_layers(nb::module_ &layers) {
    layers.doc() = "Kavo layers";
    bindBaseClasses(layers);
    // Has to precede the binders of classes derived from CustomLayer; bind_attention is one of
    // them and follows shortly after.
    bind_custom_layer(layers);
    bind_add(layers);
    bind_adaptive_layer_norm(layers);
    bind_attention(layers);
    bind_batch_normalization(layers);
    bind_drop_out(layers);
    bind_concatenate(layers);
    bind_convolution_1d(layers);
    bind_convolution_2d(layers);
    bind_convolution_3d(layers);
    bind_flatten(layers);
    bind_finite_check(layers);
    bind_embedding(layers);
    bind_einsum(layers);
    bind_fully_connected(layers);
    bind_instance_norm(layers);
    bind_layer_norm(layers);
    bind_rms_norm(layers);
    bind_scaled_dot_product_attention(layers);
    bind_scale_gradient(layers);
    bind_segmented_broadcast(layers);
    bind_segmented_log_softmax(layers);
    bind_segmented_reduction(layers);
    bind_segmented_softmax(layers);
    bind_slice(layers);
    bind_stop_gradient(layers);
    bind_network_input(layers);
    bind_ragged_network_input(layers);
    bind_ragged_filter(layers);
    bind_ragged_gather(layers);
    bind_ragged_row_lengths(layers);
    bind_ragged_to_padded_dense(layers);
    bind_ragged_sequence_concatenate(layers);
    bind_ragged_sequence_slice(layers);
    bind_network_output(layers);
    bind_ragged_network_output(layers);
    bind_pooling(layers);
    bind_padded_dense_to_ragged(layers);
    bind_reshape(layers);
    bind_stub(layers);
    bind_type_converter(layers);
    bind_transpose(layers);
}

}  // namespace Kavo::PythonBindings
