// kavo.layers.Add: elementwise sum of two dense or two ragged tensors.

#include "core/layers/LayerBinders.h"
#include "core/layers/LayerCopyHooks.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Utility/Add.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

// Binds two constructors under one name and leaves the choice to nanobind, which tries the
// overloads against the argument types. A pair of dense tensors matches the first and a pair of
// ragged tensors the second, while no overload declares one of each. Both fill a Builder with left
// and right and construct the layer in place.
void bind_add(nb::module_ &layers) {
    nb::class_<Add, MultiConnectionLayer> add(layers, "Add");
    setPublicModule(add, "kavo.layers");
    bindLayerCopyHooks(add);
    add.def(
        "__init__",
        [](Add *self, Network &network, const Tensor &left, const Tensor &right) {
            Add::Builder builder;
            builder.network(network);
            builder.left(left);
            builder.right(right);
            new (self) Add(builder.build());
        },
        nb::arg("network"), nb::arg("left"), nb::arg("right"));
    add.def(
        "__init__",
        [](Add *self, Network &network, const RaggedTensor &left, const RaggedTensor &right) {
            Add::Builder builder;
            builder.network(network);
            builder.left(left);
            builder.right(right);
            new (self) Add(builder.build());
        },
        nb::arg("network"), nb::arg("left"), nb::arg("right"));
    // The overload used is no longer known here, so isRagged() selects the matching optional.
    // Reading the other one would unwrap an output of the wrong kind.
    add.def("get_feature_output", [](const Add &self) -> nb::object {
        if (self.isRagged())
            return nb::cast(self.getRaggedOutput().value());
        return nb::cast(self.getFeatureOutput().value());
    });
    add.def_prop_ro("use_ragged", &Add::isRagged);
    add.doc() =
        "\nElementwise addition for dense tensors or canonical rank-1 ragged tensors.\n\n"
        "Ragged operands must share the exact same row-partition offsets tensor; the result keeps that\n"
        "partition and is computed only over the active packed prefix of the values.\n";
}

}  // namespace Kavo::PythonBindings
