// kavo.layers.DropOut: training-time dropout of a dense or ragged tensor, switchable at run time.

#include "core/layers/LayerBinders.h"
#include "core/layers/LayerInputs.h"
#include "core/layers/LayerCopyHooks.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Utility/DropOut.h"
#include "DeepLearning/Api/Network/Network.h"
#include "Utilities/Common/Strings.h"

namespace Kavo::PythonBindings {

namespace {

using KavoImplementation::floatToString;

// Binds a dropout layer that takes a dense or ragged input through a single constructor. The
// constructor checks the proportion, sorts the input by kind and builds the layer in place; the
// output getter later branches on isRagged() to match. The proportion has a getter but no setter,
// whereas the training switch can be read and changed on an existing layer.
constexpr const char *dropOutDoc = R"(
Create and attach a DropOut layer to a Network.

Parameters
----------
network : kavo.Network
    The network that the layer should be added to.
feature_input : kavo.Tensor | kavo.RaggedTensor
    Dense or packed-ragged input. A ragged input keeps its row partition and only its active
    packed values are dropped.
drop_proportion : float
    The fraction of units to drop (0.0 <= p <= 1.0).
)";

}  // namespace

void bind_drop_out(nb::module_ &layers) {
    nb::class_<DropOut, Layer> cls(layers, "DropOut");
    setPublicModule(cls, "kavo.layers");
    bindLayerCopyHooks(cls);
    cls.def(
        "__init__",
        [](DropOut *self, Network &network, nb::object featureInput, float dropProportion) {
            // Both ends are accepted, so 0.0 and 1.0 pass while 1.2 raises ValueError. The check
            // runs before the Builder is created and before the feature input is examined.
            if (dropProportion < 0.0f || dropProportion > 1.0f)
                throw nb::value_error(("Drop Out instance: you must pass 0 <= drop_proportion <= 1. drop_proportion: " +
                                       floatToString(dropProportion))
                                          .c_str());
            DropOut::Builder builder;
            builder.network(network);
            // The input is an untyped object, so its kind is settled here and the helper passes it
            // to the Builder accordingly.
            setFeatureInput(builder, sortFeatureInput(featureInput, "DropOut"));
            builder.dropProportion(dropProportion);
            new (self) DropOut(builder.build());
        },
        nb::arg("network"), nb::arg("feature_input"), nb::arg("drop_proportion"), dropOutDoc);
    cls.def(
        "get_feature_output",
        [](const DropOut &self) -> nb::object {
            if (self.isRagged())
                return nb::cast(self.getRaggedFeatureOutput().value());
            return nb::cast(self.getFeatureOutput().value());
        },
        "Return the logical output. Ragged inputs produce a RaggedTensor with the same row partition.");
    cls.def("get_use_ragged", &DropOut::isRagged);
    // The value is stored as a float, so a proportion given as 0.1 reads back as about
    // 0.10000000149; compare it with a tolerance.
    cls.def("get_drop_proportion", [](const DropOut &self) { return double(self.getDropProportion()); });
    cls.def("set_training_dropout_enabled", &DropOut::setTrainingDropoutEnabled, nb::arg("enabled"));
    cls.def("is_training_dropout_enabled", &DropOut::isTrainingDropoutEnabled);
}

}  // namespace Kavo::PythonBindings
