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
    bind_network_input(layers);
    bind_ragged_network_input(layers);
    bind_network_output(layers);
    bind_ragged_network_output(layers);
}

}  // namespace Kavo::PythonBindings
