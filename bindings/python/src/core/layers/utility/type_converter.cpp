// kavo.layers.TypeConverter: converts the element type of a dense or ragged tensor.

#include "core/layers/LayerBinders.h"
#include "core/layers/LayerCopyHooks.h"
#include "core/layers/LayerInputs.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Utility/TypeConverter.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

namespace {

// Exposes TypeConverter to Python, for dense and ragged inputs alike. The constructor sorts the
// Python input, passes it with the requested type to the builder and places the built layer in the
// Python object; get_feature_output later hands the result back as a Python tensor object. Layer
// must be registered with nanobind before this binder runs.
constexpr const char *typeConverterDoc = R"(
Create and attach an expression-backed TypeConverter to a Network.

Parameters
----------
network : kavo.Network
    The network that the layer should be added to.
feature_input : kavo.Tensor | kavo.RaggedTensor
    Dense or packed-ragged values to convert. Ragged inputs preserve their row partition.
new_data_type : kavo.DataType
    Data type of the output tensor (e.g. kavo.DataType.fp16).
)";

}  // namespace

void bind_type_converter(nb::module_ &layers) {
    nb::class_<TypeConverter, Layer> cls(layers, "TypeConverter");
    setPublicModule(cls, "kavo.layers");
    bindLayerCopyHooks(cls);
    cls.def(
        "__init__",
        [](TypeConverter *self, Network &network, nb::object featureInput, DataType newDataType) {
            TypeConverter::Builder builder;
            builder.network(network);
            // The input stays a plain nb::object up to this point because one argument accepts two
            // unrelated Python types; sortFeatureInput tells them apart.
            setFeatureInput(builder, sortFeatureInput(featureInput, "TypeConverter"));
            // The parameter is a DataType rather than an nb::object, so nanobind converts it
            // before the body runs and there is no None case here.
            builder.newDataType(newDataType);
            new (self) TypeConverter(builder.build());
        },
        nb::arg("network"), nb::arg("feature_input"), nb::arg("new_data_type"), typeConverterDoc);
    cls.def("get_feature_output", &featureOutputToPython<TypeConverter>,
            "\nReturn the converted logical output. Ragged inputs produce a RaggedTensor with the same row partition.\n");
    cls.def("get_use_ragged", &TypeConverter::isRagged);
}

}  // namespace Kavo::PythonBindings
