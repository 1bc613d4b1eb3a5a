// kavo.layers: the layer base classes, then every layer type in a fixed order (a base class is
// registered before its subclasses).

#include "core/layers/LayerBinders.h"
#include "core/support/Binders.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/TrainableLayer.h"

namespace Kavo::PythonBindings {

namespace {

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
}

}  // namespace

void bind_layers(nb::module_ &layers) {
    layers.doc() = "Kavo layers";
    bindBaseClasses(layers);
    bind_add(layers);
    bind_drop_out(layers);
    bind_concatenate(layers);
    bind_flatten(layers);
    bind_finite_check(layers);
    bind_einsum(layers);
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
