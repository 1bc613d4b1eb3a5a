// kavo.layers.TensorSpec, CustomLayerSpecContext and CustomLayerBuildContext: what a custom
// layer's output_specs(context) and build(context) receive.

#include "core/layers/learning/CustomLayerBridge.h"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <stdexcept>

#include "core/support/ArgumentCasting.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Implementation/Expression/Expression.h"

namespace Kavo::PythonBindings {

namespace {

using KavoImplementation::Expression;
using KavoImplementation::Stream;
using PhysicalTensor = KavoImplementation::Tensor;

// A dict whose values refer into `owner` and keep it alive.
template <typename Map>
nb::dict referencesToDict(const Map &map, nb::handle owner) {
    // A new dict is made for each access, so adding or removing keys in Python leaves the C++ map
    // alone. The values are not copied, though: they point at the map's own elements.
    nb::dict dict;
    for (const auto &[name, value] : map)
        dict[nb::str(name.c_str(), name.size())] = nb::cast(&value, nb::rv_policy::reference_internal, owner);
    return dict;
}

// The returned reference points into the map and is valid only while the context holding it lives.
// An unknown name throws, which Python sees as a RuntimeError.
const PhysicalTensor &lookup(const NamedTensors &tensors, const std::string &name, const char *kind) {
    auto it = tensors.find(name);
    if (it == tensors.end())
        throw std::runtime_error("CustomLayerBuildContext has no " + std::string(kind) + " named '" + name + "'.");
    return it->second;
}

void bindTensorSpec(nb::module_ &layers) {
    nb::class_<CustomLayerTensorSpec> tensorSpec(layers, "TensorSpec");
    setPublicModule(tensorSpec, "kavo.layers");
    tensorSpec.def(
        "__init__",
        [](CustomLayerTensorSpec *self, std::vector<uint64_t> shape, DataType dtype) {
            // nanobind passes uninitialised storage to __init__, so the object has to be
            // constructed in place; assigning to it would act on an object that does not exist
            // yet.
            new (self) CustomLayerTensorSpec{std::move(shape), dtype};
        },
        nb::arg("shape"), nb::arg("dtype"));
    // The getter returns the shape by value, so Python gets a separate list. spec.shape.append(3)
    // leaves the spec unchanged; only assigning a whole list to spec.shape updates it.
    tensorSpec.def_prop_rw(
        "shape", [](const CustomLayerTensorSpec &self) { return self.shape; },
        [](CustomLayerTensorSpec &self, std::vector<uint64_t> shape) { self.shape = std::move(shape); });
    tensorSpec.def_prop_rw(
        "dtype", [](const CustomLayerTensorSpec &self) { return self.dtype; },
        [](CustomLayerTensorSpec &self, DataType dtype) { self.dtype = dtype; });
    tensorSpec.doc() = "\nThe logical, batch-free description of one tensor: its shape and data type.\n";
}

void bindSpecContext(nb::module_ &layers) {
    nb::class_<CustomLayerSpecContext> context(layers, "CustomLayerSpecContext");
    setPublicModule(context, "kavo.layers");
    // The lambda's deduced return type is a value, so changing the returned spec does not affect
    // the context.
    context.def(
        "input_spec",
        [](const CustomLayerSpecContext &self, const std::string &name) {
            auto it = self.inputs.find(name);
            if (it == self.inputs.end())
                throw std::runtime_error("CustomLayerSpecContext has no input named '" + name + "'.");
            return it->second;
        },
        nb::arg("name"), "\nReturn a copy of the batch-free TensorSpec of the named input.\n");
    // In contrast to input_spec, the values here refer to the context's own specs, so assigning a
    // dtype to one of them shows up in later lookups.
    context.def_prop_ro(
        "inputs", [](nb::handle self) { return referencesToDict(nb::cast<const CustomLayerSpecContext &>(self).inputs, self); },
        "\nThe TensorSpec of every input, by name.\n");
    context.doc() = "\nThe batch-free TensorSpecs of a custom layer's inputs, handed to output_specs(context).\n";
}

void bindBuildContext(nb::module_ &layers) {
    nb::class_<CustomLayerBuildContext> context(layers, "CustomLayerBuildContext");
    setPublicModule(context, "kavo.layers");
    // These getters take the Python handle instead of a C++ reference because the dict values need
    // the Python object itself as the owner to keep alive. They are named so that one getter can
    // serve several property names.
    auto inputs = [](nb::handle self) { return referencesToDict(nb::cast<const CustomLayerBuildContext &>(self).inputs, self); };
    auto parameters = [](nb::handle self) {
        return referencesToDict(nb::cast<const CustomLayerBuildContext &>(self).parameters, self);
    };
    auto outputs = [](nb::handle self) { return referencesToDict(nb::cast<const CustomLayerBuildContext &>(self).outputs, self); };
    context.def_prop_ro("inputs", inputs, "\nThe physical feature-input tensors (and the batch-validity mask when used).\n");
    context.def_prop_ro("input_tensors", inputs);
    context.def_prop_ro("parameters", parameters, "\nThe physical parameter tensors.\n");
    context.def_prop_ro("parameter_tensors", parameters);
    context.def_prop_ro("param_tensors", parameters);
    context.def_prop_ro("outputs", outputs, "\nThe output tensors the framework allocated.\n");
    context.def_prop_ro("output_tensors", outputs);
    // The explicit Stream & return type matters: without it the lambda would return the stream by
    // value. The policy ties the context's lifetime to the returned reference.
    context.def_prop_ro(
        "stream", [](CustomLayerBuildContext &self) -> Stream & { return self.stream; }, nb::rv_policy::reference_internal,
        "\nThe stream the build runs on.\n");
    // The same number that the bridge compiles the fused equation for when build returns a dict of
    // expressions.
    context.def_prop_ro("device_num", [](const CustomLayerBuildContext &self) { return self.stream.getGpuNum(); });

    // Returns the tensor object by value, since the lambda drops the reference that lookup gives;
    // the dict properties hand out references instead.
    context.def(
        "input_tensor",
        [](const CustomLayerBuildContext &self, const std::string &name) { return lookup(self.inputs, name, "feature input"); },
        nb::arg("name"));
    auto parameterTensor = [](const CustomLayerBuildContext &self, const std::string &name) {
        return lookup(self.parameters, name, "parameter");
    };
    context.def("parameter_tensor", parameterTensor, nb::arg("name"));
    context.def("param_tensor", parameterTensor, nb::arg("name"));
    context.def(
        "output_tensor",
        [](const CustomLayerBuildContext &self, const std::string &name) { return lookup(self.outputs, name, "output"); },
        nb::arg("name"));
    // Lets a build test for an input that may be absent, where input_tensor and input would raise.
    context.def(
        "has_input", [](const CustomLayerBuildContext &self, const std::string &name) { return self.inputs.count(name) != 0; },
        nb::arg("name"));
    auto hasParameter = [](const CustomLayerBuildContext &self, const std::string &name) { return self.parameters.count(name) != 0; };
    context.def("has_parameter", hasParameter, nb::arg("name"));
    context.def("has_param", hasParameter, nb::arg("name"));
    context.def(
        "has_output", [](const CustomLayerBuildContext &self, const std::string &name) { return self.outputs.count(name) != 0; },
        nb::arg("name"));

    // The lookup is made only for its error: the tensor it finds is discarded, and an unknown name
    // fails here, inside build, instead of later when the expression is checked.
    context.def(
        "input",
        [](const CustomLayerBuildContext &self, const std::string &name, nb::handle outputDtype, nb::handle computeDtype) {
            lookup(self.inputs, name, "feature input");
            std::optional<DataType> output = castOptionalDataTypeArgument(outputDtype, "CustomLayerBuildContext.input/param", "output_dtype");
            std::optional<DataType> compute = castOptionalDataTypeArgument(computeDtype, "CustomLayerBuildContext.input/param", "compute_dtype");
            // The order is swapped on purpose: Python takes output_dtype first, while
            // Expression::input takes the compute type before the output type.
            return Expression::input(name, compute, output);
        },
        nb::arg("name"), nb::arg("output_dtype").none() = nb::none(), nb::arg("compute_dtype").none() = nb::none(),
        "\nReturn an expression input node for the named feature input; unset data types stay unset.\n");
    context.def(
        "param",
        [](const CustomLayerBuildContext &self, const std::string &name, nb::handle outputDtype, nb::handle computeDtype) {
            // The parameter's own data type is the fallback for both settings, so unlike input the
            // node is always built with explicit types.
            const DataType own = lookup(self.parameters, name, "parameter").getDataType();
            std::optional<DataType> output = castOptionalDataTypeArgument(outputDtype, "CustomLayerBuildContext.input/param", "output_dtype");
            std::optional<DataType> compute = castOptionalDataTypeArgument(computeDtype, "CustomLayerBuildContext.input/param", "compute_dtype");
            // Each type falls back separately. For a float32 parameter with compute_dtype set to
            // float16 and output_dtype left as None, the node computes in float16 and outputs
            // float32.
            return Expression::input(name, compute.value_or(own), output.value_or(own));
        },
        nb::arg("name"), nb::arg("output_dtype").none() = nb::none(), nb::arg("compute_dtype").none() = nb::none(),
        "\nReturn an expression input node for the named parameter; unset data types are the parameter's own.\n");
    context.doc() =
        "\nWhat a custom layer's build(context) receives: the physical feature inputs, parameters and\n"
        "outputs of the stamp being prepared, and its stream.\n";
}

}  // namespace

// All three classes must be registered before a layer uses them, because nanobind can only convert
// types it knows. TensorSpec goes first, since the signature of input_spec names it.
void bindCustomLayerCompanions(nb::module_ &layers) {
    bindTensorSpec(layers);
    bindSpecContext(layers);
    bindBuildContext(layers);
}

}  // namespace Kavo::PythonBindings
