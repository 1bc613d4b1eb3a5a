// kavo.layers.CustomLayer: layers written in Python, either given their pieces directly
// (build=..., output_specs=..., parameters=...) or subclassed with those methods overridden.

#include "core/layers/LayerBinders.h"
#include "core/layers/LayerCopyHooks.h"
#include "core/layers/learning/CustomLayerBridge.h"
#include "core/support/ArgumentCasting.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Learning/CustomLayer.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"

#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace Kavo::PythonBindings {

namespace {

using KavoImplementation::DynamicExpression;

// Lets Python code define a layer by supplying, or overriding, three pieces: output specs,
// parameters and a build step. construct normalizes the inputs, then resolves names, specs and
// parameters in that order, and has makeExpression wrap the build step in a DynamicExpression
// before a builder creates the layer. User code runs while the Python object is still unfinished,
// so the overridable methods receive raw handles. The expression holds the layer only weakly, and
// the network is made to keep the layer alive in return. The remaining functions read the finished
// layer and choose between dense and ragged tensors.
constexpr const char *customLayerDoc =
    "\n"
    "Python-facing CustomLayer.\n"
    "\n"
    "The framework API layer owns the CustomLayer construction logic, including named input/output\n"
    "interfaces and logical output tensor inference. Python can use it either directly by\n"
    "passing build=..., output_specs=..., and parameters=..., or by subclassing and overriding\n"
    "output_specs(context), parameters(), and build(context).\n"
    "\n"
    "The build argument may be either a Python callable or a kavo.physical.DynamicExpression.\n"
    "When output_specs is supplied, API output-shape construction uses only logical, batch-free\n"
    "TensorSpec values. Before the layer is accepted into the model, Kavo probes the physical\n"
    "builder to require a pure tensor expression whose ExpressionDefinition is identical across\n"
    "batch probes or can be safely generalized to internal symbolic dimensions. Builders with\n"
    "pre-forward callbacks, runtime scalar bindings, or other non-declarative state are rejected\n"
    "during CustomLayer construction; generic Python CustomLayer instances are never runtime-only.\n"
    "CudaKernelExpression.as_dynamic_expression() remains serializable when its signed\n"
    "ExpressionDefinition is already batch-polymorphic. Terminal storage aliases such as\n"
    "strided_view are materialized generically into the layer's dense public output tensor.\n"
    "\n"
    "Convenience forms:\n"
    "- inputs=<kavo.Tensor or kavo.RaggedTensor> defaults to {\"feature_input\": tensor}\n"
    "- output_names omitted defaults to [\"feature_output\"]\n"
    "- ragged inputs produce partition-preserving kavo.RaggedTensor outputs; all named ragged inputs must share one offsets tensor\n"
    "- activation=<kavo.activations.Activation> stitches that activation onto each returned expression before compilation\n"
    "- uses_batch_validity=True declares runtime batch-validity use; Kavo currently exposes it as\n"
    "  ``kavo.BATCH_VALIDITY_MASK_NAME`` through ``context.input(...)``\n"
    "- requires_full_batch=True rejects partial-tail submissions for batch-coupled expressions that do not implement masked semantics\n"
    "        ";

// Turns None, one string or a sequence of strings into a list that is never empty. loadOutputSpecs
// relies on that: an empty spec dict can then never count as a match.
std::vector<std::string> normalizeOutputNames(nb::handle outputNames, const CustomLayerInputs &inputs) {
    std::vector<std::string> names;
    if (outputNames.is_none()) {
        // The test looks at the names alone, so a dict whose single key is "feature_input" may
        // omit output_names just like a bare tensor.
        if (inputs.names != std::vector<std::string>{"feature_input"})
            throw nb::value_error(
                "CustomLayer with named inputs requires output_names. Omit output_names only when using the single-tensor "
                "convenience form.");
        return {"feature_output"};
    }
    // A str must be caught before the sequence branch, which would split "ab" into the outputs "a"
    // and "b".
    if (PyUnicode_Check(outputNames.ptr())) {
        names.push_back(castStringArgument(outputNames, "CustomLayer output_names", "str"));
    } else {
        nb::object sequence = castSequenceArgument(outputNames, "CustomLayer output_names", "str or sequence[str]");
        for (nb::handle item : sequence)
            names.push_back(castStringArgument(item, "CustomLayer output_names item", "str"));
    }
    // Reached by an empty sequence; a None has already returned above.
    if (names.empty())
        throw nb::value_error("CustomLayer requires at least one output name.");
    return names;
}

// At most one member is set, dense or ragged to match the inputs. Neither is set when no specs
// were declared, and the outputs are then left for Kavo to infer.
struct OutputInterface {
    std::optional<CustomLayer::TensorInterface> dense;
    std::optional<CustomLayer::RaggedTensorInterface> ragged;
};

// Gets the specs from one of three places: the argument itself, a callable passed as the argument,
// or the layer's output_specs method. It then turns each TensorSpec into a tensor of the
// interface.
OutputInterface loadOutputSpecs(nb::handle self, nb::handle outputSpecs, const CustomLayerInputs &inputs,
                                const std::vector<std::string> &outputNames) {
    nb::object declaredOutputs = nb::borrow(outputSpecs);
    // None as an argument means "ask the layer", so a subclass override is found here. The method
    // is called on the unfinished object, which is why its default binding takes a handle and not
    // a CustomLayer.
    if (declaredOutputs.is_none())
        declaredOutputs = callMethodWithOneArgument(self, "output_specs", nb::cast(makeCustomLayerSpecContext(inputs)));
    else if (PyCallable_Check(declaredOutputs.ptr()))
        declaredOutputs = declaredOutputs(nb::cast(makeCustomLayerSpecContext(inputs)));
    OutputInterface interface;
    // Here None is the result of asking, and it requests inference. An empty dict is something
    // else: it continues and fails the name comparison below.
    if (declaredOutputs.is_none())
        return interface;
    if (!PyDict_Check(declaredOutputs.ptr()))
        raiseArgumentTypeError("CustomLayer output_specs return value", "dict[str, kavo.layers.TensorSpec] or None", declaredOutputs);

    std::optional<RaggedTensor> partition;
    // The first ragged input lends its partition to all outputs. Which input is used should not
    // matter, as named ragged inputs have to share one offsets tensor.
    if (inputs.ragged)
        partition = inputs.raggedInputs.at(inputs.names.front());
    CustomLayer::TensorInterface dense;
    CustomLayer::RaggedTensorInterface ragged;
    std::set<std::string> specNames;
    for (auto [key, value] : nb::borrow<nb::dict>(declaredOutputs)) {
        std::string name = castStringArgument(key, "CustomLayer output_specs key", "str");
        if (!nb::isinstance<CustomLayerTensorSpec>(value))
            raiseArgumentTypeError("CustomLayer output_specs value", "kavo.layers.TensorSpec", value);
        const CustomLayerTensorSpec &tensorSpec = nb::cast<const CustomLayerTensorSpec &>(value);
        // A dtype can be a valid enum value without being one that tensors can be stored in, so it
        // is tested before a Tensor is made from it.
        if (!KavoImplementation::isStorageDataType(tensorSpec.dtype))
            throw nb::value_error("CustomLayer TensorSpec.dtype is invalid.");
        // An empty shape passes, because there is no extent to test: it declares a scalar per
        // sample, or per value for ragged outputs.
        for (uint64_t extent : tensorSpec.shape)
            if (extent == 0)
                throw nb::value_error("CustomLayer TensorSpec.shape dimensions must be greater than zero.");
        specNames.insert(name);
        if (!partition.has_value()) {
            dense.emplace(name, Tensor(tensorSpec.dtype, tensorSpec.shape));
            continue;
        }
        // Ragged storage puts the values of all samples behind one another, so the partition's
        // maximum total becomes the leading dimension. A spec of shape (8,) with a maximum of 1000
        // values gives a tensor of 1000 x 8, while a dense output would stay at 8.
        std::vector<uint64_t> valueDimensions = {partition->getMaxTotalValues()};
        valueDimensions.insert(valueDimensions.end(), tensorSpec.shape.begin(), tensorSpec.shape.end());
        // withValues pairs the new tensor with the existing partition, which keeps the output's
        // rows aligned with those of the input.
        ragged.emplace(name, partition->withValues(Tensor(tensorSpec.dtype, valueDimensions)));
    }
    // Comparing sets ignores the order of the dict; a missing or an extra name is an error. The
    // order of the outputs comes from output_names alone.
    if (specNames != std::set<std::string>(outputNames.begin(), outputNames.end()))
        throw std::runtime_error("CustomLayer output_specs names must exactly match output_names.");
    // Decided by the partition and not by which map has entries, so exactly one member is filled
    // from here on.
    if (partition.has_value())
        interface.ragged = std::move(ragged);
    else
        interface.dense = std::move(dense);
    return interface;
}

// Returns the parameters and appends their names to the caller's list in the same order, so
// position i means the same parameter in both.
std::vector<std::shared_ptr<ParameterSpecification>> loadParameters(nb::handle self, nb::handle parameters,
                                                                     std::vector<std::string> &names) {
    // The layer's parameters() method is called only if no argument was given, so an explicit
    // empty list overrides a subclass's method.
    std::vector<std::shared_ptr<ParameterSpecification>> loaded =
        loadCustomLayerParameters(parameters.is_none() ? resolveAttribute(self, "parameters")() : nb::borrow(parameters), self);
    std::set<std::string> seen;
    for (const std::shared_ptr<ParameterSpecification> &parameter : loaded) {
        // Checked before the name is read, which would dereference the null pointer.
        if (parameter == nullptr)
            throw std::runtime_error("CustomLayer received a null Parameter.");
        // insert reports false for a name already seen. Names have to be unique because the build
        // step looks up its inputs by name.
        if (!seen.insert(parameter->getName()).second)
            throw std::runtime_error("CustomLayer received duplicate Parameter name '" + parameter->getName() + "'.");
        names.push_back(parameter->getName());
    }
    return loaded;
}

// Chooses among three kinds of build step: the layer's own build method, a ready
// DynamicExpression, or a callable. The first two kinds of Python code are not the same to own: a
// callable is attached to the layer, whereas the method already belongs to it.
DynamicExpression makeExpression(nb::handle self, nb::handle build, const std::vector<std::string> &featureInputNames,
                                 const std::vector<std::string> &parameterNames, const std::vector<std::string> &outputNames,
                                 const std::shared_ptr<Activation> &activation) {
    // Captures by reference, which is sound only because it is called before makeExpression
    // returns. What it produces holds copies of the names and shared pointers, and so can outlive
    // this call.
    auto closure = [&](nb::handle target) {
        CustomLayerBuildClosure made;
        made.declaredInputNames = concatDeclaredInputNames(featureInputNames, parameterNames);
        made.target = std::make_shared<GilSafePythonObject>(target);
        made.outputNames = outputNames;
        made.featureInputNames = featureInputNames;
        made.parameterNames = parameterNames;
        made.activation = activation;
        return made;
    };
    if (build.is_none()) {
        // A strong reference to self would form a cycle from the layer through its expression back
        // to the layer, one that passes through C++ objects. The weak one avoids it and depends on
        // the layer being kept alive by the network.
        nb::object reference = resolveAttribute(importPythonModule("weakref"), "ref")(self);
        return makeDynamicExpressionFromSelf(closure(reference));
    }
    // Tested ahead of the callable branch, so a DynamicExpression is always taken as it is and
    // never called.
    if (nb::isinstance<DynamicExpression>(build)) {
        // A finished expression offers no point at which an activation could be added to its
        // outputs, so the combination is refused rather than ignored.
        if (activation)
            throw std::runtime_error(
                "CustomLayer activation can only be stitched when build is a Python callable returning dict[str, "
                "kavo.physical.Expression].");
        // isinstance looks at the type only. An object whose `__init__` has not completed would
        // pass it, and the cast below would then read an unconstructed C++ value.
        if (!nb::inst_ready(build))
            raiseArgumentTypeError("CustomLayer build", "kavo.physical.DynamicExpression", build);
        // Works on a copy, so the user's Python object keeps its own expression when the builder
        // later takes this one by move.
        DynamicExpression expression = nb::cast<const DynamicExpression &>(build);
        // A given expression fixed its input and output names earlier, so they are compared with
        // this layer's declarations here. The other branches pass the names into the closure
        // instead.
        checkDeclaredInputs(concatDeclaredInputNames(featureInputNames, parameterNames), expression.expectedInputNames());
        checkBuildOutputs(outputNames, expression.expectedOutputNames());
        return expression;
    }
    if (!PyCallable_Check(build.ptr()))
        raiseArgumentTypeError("CustomLayer build", "callable", build);
    // The layer object owns the callable (the collector sees it there); the builder reaches it
    // through a weak reference to the layer, which the network keeps alive.
    nb::setattr(self, OWNED_CALLABLE_ATTRIBUTE, build);
    nb::object reference = resolveAttribute(importPythonModule("weakref"), "ref")(self);
    return makeDynamicExpressionFromCallable(closure(reference));
}

// The construction service: converts what the user gave, builds the layer into the network and
// moves it into the Python object. Nothing reaches the network unless the whole build succeeds.
void construct(nb::handle self, Network &network, nb::handle inputs, nb::handle outputNames, nb::handle build,
               nb::handle parameters, std::shared_ptr<Optimizer> optimizer, std::shared_ptr<Activation> activation,
               nb::handle outputSpecs, bool usesBatchValidity, bool requiresFullBatch) {
    if (!nb::isinstance<CustomLayer>(self))
        raiseArgumentTypeError("CustomLayer.__init__() argument 'self'", "kavo.layers.CustomLayer", self);
    // A second call would construct a new layer over a live one, without running the old one's
    // destructor.
    if (nb::inst_ready(self))
        throw nb::type_error("CustomLayer.__init__() may be called only once on an object.");

    // The following steps have a fixed order: default output names depend on the input names, the
    // specs are checked against the output names, and the expression needs the names of inputs,
    // parameters and outputs.
    const CustomLayerInputs normalized = normalizeCustomLayerInputs(inputs);
    const std::vector<std::string> names = normalizeOutputNames(outputNames, normalized);
    const OutputInterface outputInterface = loadOutputSpecs(self, outputSpecs, normalized, names);
    std::vector<std::string> parameterNames;
    const std::vector<std::shared_ptr<ParameterSpecification>> declaredParameters = loadParameters(self, parameters, parameterNames);
    // A separate copy, because the expression may see one more input than the layer does. With
    // batch validity, the mask name is added for the expression only; builder.inputNames below
    // still gets the names the user gave.
    std::vector<std::string> featureInputNames = normalized.names;
    if (usesBatchValidity)
        featureInputNames.push_back(KavoImplementation::BATCH_VALIDITY_MASK_NAME);
    DynamicExpression expression = makeExpression(self, build, featureInputNames, parameterNames, names, activation);

    CustomLayer::Builder builder;
    builder.network(&network);
    builder.expression(std::move(expression));
    builder.inputNames(normalized.names);
    builder.outputNames(names);
    builder.parameters(declaredParameters);
    // The overload follows the kind of inputs, and loadOutputSpecs made its choice from the same
    // flag, so input and output interfaces agree on being dense or ragged.
    if (normalized.ragged)
        builder.inputInterface(normalized.raggedInputs);
    else
        builder.inputInterface(normalized.denseInputs);
    // If neither optional is set, no output interface is passed on and the shapes are left to be
    // inferred.
    if (outputInterface.ragged.has_value())
        builder.outputInterface(outputInterface.ragged.value());
    if (outputInterface.dense.has_value())
        builder.outputInterface(outputInterface.dense.value());
    // A None optimizer arrives as null and is not passed on.
    if (optimizer)
        builder.optimizer(optimizer);
    if (usesBatchValidity)
        builder.usesBatchValidity();
    if (requiresFullBatch)
        builder.requiresFullBatch();
    // Built into a local first, so that an exception here leaves the Python object unconstructed
    // and not marked as ready.
    CustomLayer layer = builder.build();
    // Moves the layer into the memory inside the Python object. With a raw handle as self, this
    // and the next step are done by hand.
    new (nb::inst_ptr<CustomLayer>(self)) CustomLayer(std::move(layer));
    // Tells nanobind that the C++ value exists, so that it can be cast to and will be destroyed
    // with the object. It must follow the construction directly above.
    nb::inst_mark_ready(self);
    // The expression reaches self only weakly. Without this link, a user who drops the layer
    // variable would leave the network with a dead reference. nb::find gets the Python object that
    // already wraps the network.
    keepAliveWithNetwork(nb::find(&network), self);
}

// The tensors of an interface in the layer's name order.
template <typename Interface>
nb::dict interfaceToDict(const Interface &interface, const std::vector<std::string> &names) {
    // Python dicts keep insertion order, so walking the names, and not the interface, makes the
    // result follow the declared order.
    nb::dict dict;
    for (const std::string &name : names)
        dict[nb::str(name.c_str(), name.size())] = nb::cast(interface.at(name));
    return dict;
}

// The ragged and dense accessors are separate on the C++ side; the flag picks one, and Python gets
// a dict of the matching tensor type.
nb::object outputInterfaceByIndex(const CustomLayer &self, uint32_t interfaceIndex) {
    if (self.isRagged())
        return interfaceToDict(self.getRaggedOutputInterfaceByIndex(interfaceIndex), self.getOutputNames());
    return interfaceToDict(self.getOutputInterfaceByIndex(interfaceIndex), self.getOutputNames());
}

// Also serves indexing and get_feature_output, both of which ask for interface 0.
nb::object output(const CustomLayer &self, const std::string &name, uint32_t interfaceIndex) {
    if (self.isRagged())
        return nb::cast(self.getRaggedOutput(name, interfaceIndex));
    return nb::cast(self.getOutput(name, interfaceIndex));
}

void bindCustomLayerClass(nb::module_ &layers) {
    // Both extras are needed by makeExpression: it takes a weakref to the layer and stores the
    // user's callable as an attribute, which a plain nanobind instance would not allow.
    nb::class_<CustomLayer, TrainableLayer> cls(layers, "CustomLayer", nb::is_weak_referenceable(), nb::dynamic_attr());
    setPublicModule(cls, "kavo.layers");
    bindLayerCopyHooks(cls);
    cls.def("__init__", &construct, nb::arg("network"), nb::arg("inputs"), nb::arg("output_names").none() = nb::none(),
            nb::arg("build").none() = nb::none(), nb::arg("parameters").none() = nb::none(),
            nb::arg("optimizer").none() = nb::none(), nb::arg("activation").none() = nb::none(),
            nb::arg("output_specs").none() = nb::none(), nb::arg("uses_batch_validity") = false,
            nb::arg("requires_full_batch") = false,
            "\nBuild the custom layer into the network (see the class documentation).\n");

    // Defaults for subclasses. They take the raw object: they run while the layer is constructed.
    cls.def("parameters", [](nb::handle) { return nb::list(); },
            "\nReturn the layer's list of kavo.parameters.ParameterSpecification (by default none).\n");
    // Returning None makes loadOutputSpecs leave the outputs to inference, so subclasses need not
    // override this.
    cls.def("output_specs", [](nb::handle, nb::handle) { return nb::none(); }, nb::arg("context"),
            "\nReturn dict[str, kavo.layers.TensorSpec] of the outputs, or None to let Kavo infer them (the default).\n");
    // Runs only when the constructor got no build argument and the subclass did not override the
    // method, so the message names both ways out.
    cls.def(
        "build",
        [](nb::handle, nb::handle) -> nb::object {
            throw std::runtime_error("CustomLayer subclasses must override build(context), or pass build=... to the constructor.");
        },
        nb::arg("context"), "\nReturn dict[str, kavo.physical.Expression] of the outputs, or a kavo.physical.DynamicExpressionBuild.\n");

    cls.def_prop_ro("uses_batch_validity", &CustomLayer::usesBatchValidity);
    cls.def_prop_ro("requires_full_batch", &CustomLayer::requiresFullBatch);
    cls.def_prop_ro("use_ragged", &CustomLayer::isRagged);
    cls.def("get_use_ragged", &CustomLayer::isRagged);
    cls.def(
        "get_input_interface",
        [](const CustomLayer &self, uint32_t interfaceIndex) -> nb::object {
            if (self.isRagged())
                return interfaceToDict(self.getRaggedInputInterface(interfaceIndex), self.getInputNames());
            return interfaceToDict(self.getInputInterface(interfaceIndex), self.getInputNames());
        },
        nb::arg("interface_index") = 0);
    // Computes the outputs for other inputs than those the layer was built with. These are
    // normalized as in the constructor, so a bare tensor works here too, and they must match the
    // layer in being ragged or dense.
    cls.def(
        "get_output_interface",
        [](const CustomLayer &self, nb::handle inputs) -> nb::object {
            const CustomLayerInputs normalized = normalizeCustomLayerInputs(inputs);
            if (self.isRagged()) {
                if (!normalized.ragged)
                    throw nb::type_error("Ragged CustomLayer get_output_interface requires RaggedTensor inputs.");
                return interfaceToDict(self.getRaggedOutputInterface(normalized.raggedInputs), self.getOutputNames());
            }
            if (normalized.ragged)
                throw nb::type_error("Dense CustomLayer get_output_interface requires Tensor inputs.");
            return interfaceToDict(self.getOutputInterface(normalized.denseInputs), self.getOutputNames());
        },
        nb::arg("inputs"));
    cls.def("get_output_interface_by_index", &outputInterfaceByIndex, nb::arg("interface_index") = 0);
    cls.def("get_output", &output, nb::arg("name"), nb::arg("interface_index") = 0);
    cls.def("__getitem__", [](const CustomLayer &self, const std::string &name) { return output(self, name, 0); }, nb::arg("name"));
    cls.def_prop_ro("outputs", [](const CustomLayer &self) { return outputInterfaceByIndex(self, 0); });
    cls.def(
        "get_feature_output",
        [](const CustomLayer &self) {
            // The output of the default name; a layer of one output under another name returns that one.
            const std::vector<std::string> &names = self.getOutputNames();
            const bool named = std::find(names.begin(), names.end(), "feature_output") != names.end();
            // Two outputs "a" and "b" leave no single candidate, so "feature_output" is requested
            // all the same and the layer's own lookup deals with the unknown name.
            return output(self, named || names.size() != 1 ? std::string("feature_output") : names.front(), 0);
        },
        "\nReturn the layer's feature output (the output named \"feature_output\", or its only output).\n");
    cls.def("get_input_names", &CustomLayer::getInputNames);
    cls.def("get_output_names", &CustomLayer::getOutputNames);
    cls.def("get_parameters", [](const CustomLayer &self) { return self.getParameters(); });
    // The parameter is looked up through a placed network, passed by pointer, because the layer by
    // itself holds specifications and not placed values.
    cls.def(
        "get_bound_parameter",
        [](const CustomLayer &self, PlacedNetwork &placedNetwork, const std::string &name) {
            return self.getBoundParameter(&placedNetwork, name);
        },
        nb::arg("placed_network"), nb::arg("name"));
    cls.def(
        "get_bound_parameters",
        [](const CustomLayer &self, PlacedNetwork &placedNetwork) { return self.getBoundParameters(&placedNetwork); },
        nb::arg("placed_network"));
    cls.doc() = customLayerDoc;
}

}  // namespace

// The companion types are bound before the class whose constructor and methods exchange them with
// Python.
void bind_custom_layer(nb::module_ &layers) {
    bindCustomLayerCompanions(layers);
    bindCustomLayerClass(layers);
}

}  // namespace Kavo::PythonBindings
