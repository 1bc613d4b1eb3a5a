// kavo.physical: DynamicExpressionVariant, DynamicExpressionBuild, PreparedDynamicExpression and
// DynamicExpression, with the bridge that turns a Python callable into a dynamic-expression builder.

#include "core/physical/DynamicExpressionBridge.h"
#include "core/support/ArgumentCasting.h"
#include "core/support/Binders.h"
#include "core/support/InterruptibleWaits.h"
#include "core/support/PublicModule.h"
#include "core/support/PythonHolders.h"

namespace Kavo::PythonBindings {

using KavoImplementation::DynamicExpression;
using KavoImplementation::DynamicExpressionBuild;
using KavoImplementation::DynamicExpressionVariant;
using KavoImplementation::FusedEquation;
using KavoImplementation::NamedTensors;
using KavoImplementation::NamedTensorScalarBindings;
using KavoImplementation::PreparedDynamicExpression;
using KavoImplementation::RequestedOutputShapes;
using KavoImplementation::StampedExecutionPlan;
using KavoImplementation::Stream;
using KavoImplementation::Tensor;
using KavoImplementation::TensorScalarBinding;
using VariantMap = std::unordered_map<uint32_t, DynamicExpressionVariant>;
using NameMap = std::map<std::string, std::string>;

// Runs the stored Python callable and returns its build as a C++ value. The two maps become new
// dicts, a holder bound to an owner is first resolved to the real callable, and the return value
// is type-checked before it is copied out. C++ code may reach this operator with or without the
// GIL held.
DynamicExpressionBuild PythonDynamicExpressionBuilder::operator()(const NamedTensors &inputs, const NamedTensors &outputs,
                                                                  Stream &stream) const {
    // Taken before the first Python object is created and, being declared first, released last, so
    // the nb::object locals below drop their references while the lock is still held. Acquiring is
    // also valid when this thread already owns the GIL.
    nb::gil_scoped_acquire gil;
    // The holder pointer can be null as well as invalid: dynamicExpressionClear resets it when the
    // garbage collector breaks a cycle. Both cases end in an exception before the holder is
    // dereferenced for the call.
    if (!holder || !holder->isValid())
        throw std::runtime_error("DynamicExpression builder: the Python callable has been released.");
    // The dicts hold new Tensor objects made from temporaries, so a builder may keep them after
    // the call without pointing into the caller's maps. Passing the length with each name keeps
    // one that contains a zero byte whole.
    nb::dict inputDict, outputDict;
    for (const auto &[name, tensor] : inputs)
        inputDict[nb::str(name.c_str(), name.size())] = nb::cast(Tensor(tensor));
    for (const auto &[name, tensor] : outputs)
        outputDict[nb::str(name.c_str(), name.size())] = nb::cast(Tensor(tensor));
    // The builder receives its own Stream object, not a reference to the argument, so storing it
    // in Python does not leave a pointer to a C++ object whose lifetime ends elsewhere.
    nb::object streamObject = nb::cast(Stream(stream));
    nb::object callable = holder->get();
    // A non-empty ownerAttribute means the holder contains the weak reference made by
    // withBuilderOwnedBy, not the builder itself. Calling that reference yields the owner, or None
    // once the owner is gone.
    if (!ownerAttribute.empty()) {
        nb::object owner = callable();
        // A dead owner and a missing attribute both become None here, so the single callable check
        // below covers both. The attribute is looked up on each call, so assigning a new callable
        // to it changes what the next call runs. `callable` takes its own reference and remains
        // usable after `owner` goes out of scope.
        callable = owner.is_none() ? nb::none() : nb::getattr(owner, ownerAttribute.c_str(), nb::none());
        if (!PyCallable_Check(callable.ptr()))
            throw std::runtime_error("DynamicExpression builder: the Python object that owned the callable no longer exists.");
    }
    // An exception raised inside the Python builder leaves through this line as a C++ exception,
    // so the result check is reached only after a normal return.
    nb::object result = callable(inputDict, outputDict, streamObject);
    // Catches a builder that ends without a return statement: the result is then None, and the
    // error names the builder's return value instead of surfacing as a bare cast failure.
    if (!nb::isinstance<DynamicExpressionBuild>(result))
        raiseArgumentTypeError("DynamicExpression builder return value", "kavo.physical.DynamicExpressionBuild", result);
    // Copies because the referenced build lives inside `result`, which may be its last owner and
    // is released when this function returns.
    return DynamicExpressionBuild(nb::cast<const DynamicExpressionBuild &>(result));
}

// The callable is stored without an attribute name, so operator() calls it directly. Copies of the
// builder share one holder through the shared_ptr, which makes its use count equal to the number
// of builder copies; soleBuilderHolder depends on that.
KavoImplementation::DynamicExpressionBuilder makePythonDynamicExpressionBuilder(nb::handle callable) {
    return PythonDynamicExpressionBuilder{std::make_shared<GilSafePythonObject>(callable)};
}

// Moves the strong reference to the builder onto `owner`: the callable becomes an attribute there,
// and the returned expression holds only a weak reference plus the attribute name. An owner can
// then store the expression without a cycle running through the C++ holder. The caller must keep
// `owner` alive for as long as the expression has to be prepared.
KavoImplementation::DynamicExpression withBuilderOwnedBy(const KavoImplementation::DynamicExpression &expression, nb::handle owner,
                                                         const char *attribute) {
    // target() gives null when the stored builder is of another type, which is how expressions
    // with no Python callable are recognised.
    const auto *builder = expression.builder().target<PythonDynamicExpressionBuilder>();
    // These cases return the expression unchanged. The ownerAttribute test matters because an
    // already bound builder holds a weak reference, and binding it again would store that
    // reference as the attribute in place of the callable.
    if (builder == nullptr || !builder->ownerAttribute.empty() || !builder->holder || !builder->holder->isValid())
        return expression;
    // The attribute must exist before the new expression is prepared, since operator() finds the
    // callable through it. This raises if the owner does not accept new attributes.
    nb::setattr(owner, attribute, builder->holder->get());
    // Creating the reference raises TypeError for an owner whose type does not support weak
    // references.
    nb::object reference = nb::module_::import_("weakref").attr("ref")(owner);
    // The expression passed in is not modified and keeps its strong reference to the callable
    // until it is destroyed or cleared.
    return KavoImplementation::DynamicExpression(
        PythonDynamicExpressionBuilder{std::make_shared<GilSafePythonObject>(reference), attribute});
}

namespace {

// Mapping properties hand out new dicts of copies: a Tensor copy is a handle on the same device
// memory, and a copy cannot outlive a field that a setter has since replaced.
template <typename Map>
nb::dict copiesToDict(const Map &map) {
    // Because the dict is detached, changing it in Python does not reach the C++ field:
    // `build.stamp_inputs["x"] = t` alters only a temporary dict. To change a field, assign a
    // complete dict to the property.
    nb::dict dict;
    for (const auto &[name, value] : map)
        dict[nb::str(name.c_str(), name.size())] = nb::cast(value, nb::rv_policy::copy);
    return dict;
}

// The tensors of a prepared record, which never changes: references that keep the record alive.
nb::dict tensorReferences(const NamedTensors &map, nb::handle owner) {
    // The Python tensors point at the elements of `map`, so `map` has to be stored inside the C++
    // object behind `owner`. Passing a temporary map, or one belonging to another object, would
    // leave them dangling.
    nb::dict dict;
    for (const auto &[name, tensor] : map)
        dict[nb::str(name.c_str(), name.size())] = nb::cast(&tensor, nb::rv_policy::reference_internal, owner);
    return dict;
}

// Converts each shape to a list of Python ints, so a shape of extents 2 and 3 stored under "y"
// comes back as {"y": [2, 3]}. A shape without extents gives an empty list, which is different
// from the name being absent.
nb::dict shapesToDict(const RequestedOutputShapes &shapes) {
    nb::dict dict;
    for (const auto &[name, shape] : shapes) {
        nb::list extents;
        for (uint64_t extent : shape)
            extents.append(nb::int_(extent));
        dict[nb::str(name.c_str(), name.size())] = extents;
    }
    return dict;
}

// Does the work of copiesToDict for integer keys. The values are copies too, so
// `build.execution_variants[1].supports_backward = True` changes a copy; the edited dict has to be
// assigned back to take effect.
nb::dict variantsToDict(const VariantMap &variants) {
    nb::dict dict;
    for (const auto &[id, variant] : variants)
        dict[nb::int_(id)] = nb::cast(variant, nb::rv_policy::copy);
    return dict;
}

// Adjacent string literals are joined with nothing between them, so each piece must carry its own
// trailing space or newline.
const char *kVariantDoc =
    "Describe an alternate dynamic-expression execution variant.\n\n"
    "Variants share the primary build's tensor inputs and output bindings while providing their own equation and "
    "tensor-scalar runtime bindings.\n\n"
    "Parameters\n----------\n"
    "equation : kavo.physical.FusedEquation\n    The variant's compiled equation.\n"
    "tensor_scalar_inputs : dict[str, kavo.physical.TensorScalarBinding]\n    The variant's tensor-backed scalar bindings.\n"
    "supports_backward : bool\n"
    "    Set only when the variant's exact forward equation may be used for training and differentiated by CustomLayer.\n";

// The parameter names here repeat the nb::arg names in bindBuild by hand, so renaming an argument
// means changing both places.
const char *kBuildDoc =
    "Describe a prepared dynamic-expression build result.\n\n"
    "Parameters\n----------\n"
    "equation : kavo.physical.FusedEquation\n    The compiled equation to stamp.\n"
    "stamp_inputs : dict[str, kavo.physical.PhysicalTensor]\n    The input tensors bound into the prepared expression.\n"
    "tensor_scalar_inputs : dict[str, kavo.physical.TensorScalarBinding]\n    Tensor-backed scalar bindings.\n"
    "preallocated_outputs : dict[str, kavo.physical.PhysicalTensor]\n    Output tensors to bind when stamping.\n"
    "requested_output_shapes : dict[str, list[int]]\n    Per-output requested shapes.\n"
    "serialized_definition : kavo.physical.ExpressionDefinition or None\n"
    "    A serializable expression graph matching ``equation``. Provide it when an arbitrary dynamic builder should also "
    "support architecture serialization.\n"
    "execution_variants : dict[int, kavo.physical.DynamicExpressionVariant]\n"
    "    Alternate execution variants keyed by non-zero opaque IDs.\n"
    "evaluation_variant_id : int or None\n    The variant selected for validation and inference passes.\n";

const char *kDynamicExpressionDoc =
    "Create a dynamic expression from a Python callable.\n\n"
    "Parameters\n----------\n"
    "builder : Callable[[dict, dict, kavo.physical.Stream], kavo.physical.DynamicExpressionBuild]\n"
    "    Called as ``builder(inputs, outputs, stream)``:\n\n"
    "    - ``inputs`` maps each input name to the currently bound input tensor; the builder may inspect its shape, "
    "dtype and placement.\n"
    "    - ``outputs`` maps output names to the caller-supplied tensors the caller wants written. They are part of the "
    "builder's decision surface, not mere metadata: the builder may validate them, choose a compatible dtype or "
    "architecture, and pass them through as ``preallocated_outputs``.\n"
    "    - ``stream`` is contextual only.\n\n"
    "    The builder returns a ``DynamicExpressionBuild`` describing the compiled equation and its default bindings. "
    "It is invoked synchronously when ``prepare``, ``stamp`` or ``stamp_backward`` is called, on the preparation path "
    "and not on the kernel execution path, so shape-, dtype- and architecture-dependent decisions belong there. It must "
    "not enqueue the forward or backward kernels itself.\n\n"
    "Examples\n--------\n"
    "A dynamic ReLU that requires a rank-2 input::\n\n"
    "    def build(inputs, outputs, stream):\n"
    "        x = inputs[\"x\"]\n"
    "        if len(x.get_dimensions()) != 2:\n"
    "            raise ValueError(\"expected a rank-2 input\")\n"
    "        named = kavo.physical.outputs({\"y\": Expression.relu(Expression.input(\"x\"))})\n"
    "        equation = named.compile(stream.get_gpu_num())\n"
    "        return DynamicExpressionBuild(equation=equation, stamp_inputs=inputs, preallocated_outputs=outputs)\n\n"
    "An identity that validates a caller-provided output::\n\n"
    "    def build(inputs, outputs, stream):\n"
    "        x = inputs[\"x\"]\n"
    "        if \"y\" in outputs:\n"
    "            y = outputs[\"y\"]\n"
    "            if y.get_dimensions() != x.get_dimensions() or y.get_placement() != x.get_placement():\n"
    "                raise ValueError(\"y must match x\")\n"
    "        named = kavo.physical.outputs({\"y\": Expression.input(\"x\") * 1.0})\n"
    "        equation = named.compile(stream.get_gpu_num())\n"
    "        return DynamicExpressionBuild(equation=equation, stamp_inputs=inputs, preallocated_outputs=outputs)\n\n"
    "A fully connected expression built from the bound parameter tensors (bias optional)::\n\n"
    "    def build(inputs, outputs, stream):\n"
    "        y = Expression.matmul(Expression.input(\"x\"), Expression.input(\"w\"))\n"
    "        if \"b\" in inputs:\n"
    "            y = y + Expression.input(\"b\")\n"
    "        named = kavo.physical.outputs({\"y\": y})\n"
    "        equation = named.compile(stream.get_gpu_num())\n"
    "        return DynamicExpressionBuild(equation=equation, stamp_inputs=inputs, preallocated_outputs=outputs)\n";

// Registers the variant type as a mutable record whose fields can be replaced after construction.
void bindVariant(nb::module_ &physical) {
    nb::class_<DynamicExpressionVariant> cls(physical, "DynamicExpressionVariant");
    setPublicModule(cls, "kavo.physical");
    cls.def(
        "__init__",
        [](DynamicExpressionVariant *self, std::shared_ptr<FusedEquation> equation, const NamedTensorScalarBindings &bindings,
           bool supportsBackward) {
            // nanobind supplies raw storage for `self`, hence the placement new. The initialiser
            // is positional, so it depends on the declared member order of
            // DynamicExpressionVariant. The `{}` leaves the third member at its empty value, and
            // no argument or property of this class exposes it.
            new (self) DynamicExpressionVariant{std::move(equation), bindings, {}, supportsBackward};
        },
        nb::arg("equation"), nb::arg("tensor_scalar_inputs") = NamedTensorScalarBindings{},
        nb::arg("supports_backward") = false, kVariantDoc);
    // The getter hands out the shared pointer, so Python and the variant refer to the same
    // equation. nanobind rejects None for arguments not marked with .none(), so neither the
    // constructor nor this setter accepts None here.
    cls.def_prop_rw(
        "equation", [](const DynamicExpressionVariant &self) { return self.equation; },
        [](DynamicExpressionVariant &self, std::shared_ptr<FusedEquation> equation) { self.equation = std::move(equation); },
        nb::arg("equation"));
    cls.def_prop_rw(
        "tensor_scalar_inputs", [](const DynamicExpressionVariant &self) { return copiesToDict(self.tensorScalarInputs); },
        [](DynamicExpressionVariant &self, const NamedTensorScalarBindings &bindings) { self.tensorScalarInputs = bindings; });
    cls.def_prop_rw(
        "supports_backward", [](const DynamicExpressionVariant &self) { return self.supportsBackward; },
        [](DynamicExpressionVariant &self, bool value) { self.supportsBackward = value; });
}

// Registers the record that a Python builder returns. The optional constructor arguments default
// to empty maps or None, so a minimal build needs only an equation and its stamp inputs.
void bindBuild(nb::module_ &physical) {
    nb::class_<DynamicExpressionBuild> cls(physical, "DynamicExpressionBuild");
    setPublicModule(cls, "kavo.physical");
    cls.def(
        "__init__",
        [](DynamicExpressionBuild *self, std::shared_ptr<FusedEquation> equation, const NamedTensors &stampInputs,
           const NamedTensorScalarBindings &bindings, const NamedTensors &preallocated, const RequestedOutputShapes &shapes,
           std::shared_ptr<KavoImplementation::ExpressionDefinition> definition, const VariantMap &variants,
           std::optional<uint32_t> evaluationVariant) {
            // Default construction comes first and the fields are then assigned by name, so this
            // constructor does not depend on member order. The maps are copied from the converted
            // arguments, and later changes to the caller's dicts have no effect on the build.
            DynamicExpressionBuild *build = new (self) DynamicExpressionBuild();
            build->equation = std::move(equation);
            build->stampInputs = stampInputs;
            build->tensorScalarInputs = bindings;
            build->preallocatedOutputs = preallocated;
            build->requestedOutputShapes = shapes;
            build->serializedDefinition = std::move(definition);
            build->executionVariants = variants;
            build->evaluationVariantId = evaluationVariant;
        },
        nb::arg("equation"), nb::arg("stamp_inputs"), nb::arg("tensor_scalar_inputs") = NamedTensorScalarBindings{},
        nb::arg("preallocated_outputs") = NamedTensors{}, nb::arg("requested_output_shapes") = RequestedOutputShapes{},
        nb::arg("serialized_definition").none() = nb::none(), nb::arg("execution_variants") = VariantMap{},
        nb::arg("evaluation_variant_id").none() = nb::none(), kBuildDoc);
    cls.def_prop_rw(
        "equation", [](const DynamicExpressionBuild &self) { return self.equation; },
        [](DynamicExpressionBuild &self, std::shared_ptr<FusedEquation> equation) { self.equation = std::move(equation); },
        nb::arg("equation"));
    cls.def_prop_rw(
        "stamp_inputs", [](const DynamicExpressionBuild &self) { return copiesToDict(self.stampInputs); },
        [](DynamicExpressionBuild &self, const NamedTensors &tensors) { self.stampInputs = tensors; });
    cls.def_prop_rw(
        "tensor_scalar_inputs", [](const DynamicExpressionBuild &self) { return copiesToDict(self.tensorScalarInputs); },
        [](DynamicExpressionBuild &self, const NamedTensorScalarBindings &bindings) { self.tensorScalarInputs = bindings; });
    cls.def_prop_rw(
        "preallocated_outputs", [](const DynamicExpressionBuild &self) { return copiesToDict(self.preallocatedOutputs); },
        [](DynamicExpressionBuild &self, const NamedTensors &tensors) { self.preallocatedOutputs = tensors; });
    cls.def_prop_rw(
        "requested_output_shapes", [](const DynamicExpressionBuild &self) { return shapesToDict(self.requestedOutputShapes); },
        [](DynamicExpressionBuild &self, const RequestedOutputShapes &shapes) { self.requestedOutputShapes = shapes; });
    // Unlike the equation setter, this one accepts None, which stores a null pointer and so
    // removes the definition; the getter then returns None.
    cls.def_prop_rw(
        "serialized_definition", [](const DynamicExpressionBuild &self) { return self.serializedDefinition; },
        [](DynamicExpressionBuild &self, std::shared_ptr<KavoImplementation::ExpressionDefinition> definition) {
            self.serializedDefinition = std::move(definition);
        },
        nb::arg("definition").none());
    cls.def_prop_rw(
        "execution_variants", [](const DynamicExpressionBuild &self) { return variantsToDict(self.executionVariants); },
        [](DynamicExpressionBuild &self, const VariantMap &variants) { self.executionVariants = variants; });
    // None is stored as an empty optional and is distinct from the id 0. A value outside the
    // unsigned 32-bit range, such as -1, fails conversion and raises TypeError.
    cls.def_prop_rw(
        "evaluation_variant_id", [](const DynamicExpressionBuild &self) { return self.evaluationVariantId; },
        [](DynamicExpressionBuild &self, std::optional<uint32_t> id) { self.evaluationVariantId = id; },
        nb::arg("evaluation_variant_id").none());
}

// Registers the result of DynamicExpression::prepare. It has no Python constructor, and its
// properties are read-only. The stamp methods turn it into execution plans, while compile_backward
// derives a backward expression from it.
void bindPrepared(nb::module_ &physical) {
    nb::class_<PreparedDynamicExpression> cls(physical, "PreparedDynamicExpression");
    setPublicModule(cls, "kavo.physical");
    // Only a call without arguments matches this overload. The body works purely on C++ values, so
    // it needs no Python state while the wait wrapper runs it.
    cls.def("stamp", [](const PreparedDynamicExpression &self) { return releasedWithInterruptibleWaits([&] { return self.stamp(); }); },
            "Stamp using the bound inputs and any default preallocated outputs captured in the DynamicExpressionBuild.");
    // The override dict has no default, which keeps the two overloads apart: `stamp()` uses the
    // captured defaults through the first, while `stamp({})` comes here and passes an empty
    // override map.
    cls.def(
        "stamp",
        [](const PreparedDynamicExpression &self, const NamedTensors &overrides, const RequestedOutputShapes &shapes) {
            return releasedWithInterruptibleWaits([&] { return self.stamp(overrides, shapes); });
        },
        nb::arg("preallocated_outputs_override"), nb::arg("requested_output_shapes_override") = RequestedOutputShapes{},
        "Stamp, overriding the default preallocated outputs and/or requested output shapes for this stamp only.");
    cls.def("has_execution_variant", &PreparedDynamicExpression::hasExecutionVariant, nb::arg("variant_id"),
            "Return whether the requested execution variant is defined.");
    cls.def("execution_variant_ids", &PreparedDynamicExpression::executionVariantIds,
            "Return the primary and alternate execution-variant IDs.");
    cls.def("evaluation_variant_id", [](const PreparedDynamicExpression &self) { return self.evaluationVariantId(); },
            "Return the configured evaluation execution-variant ID, if any.");
    cls.def("execution_variant_supports_backward", &PreparedDynamicExpression::executionVariantSupportsBackward,
            nb::arg("variant_id"), "Return whether the variant may be used for matching forward/backward training.");
    // A single registration covers both uses: when the overrides are omitted, empty maps are
    // passed to stampExecutionVariant.
    cls.def(
        "stamp_execution_variant",
        [](const PreparedDynamicExpression &self, uint32_t id, const NamedTensors &overrides, const RequestedOutputShapes &shapes) {
            return self.stampExecutionVariant(id, overrides, shapes);
        },
        nb::arg("variant_id"), nb::arg("preallocated_outputs_override") = NamedTensors{},
        nb::arg("requested_output_shapes_override") = RequestedOutputShapes{},
        "Stamp a specific primary or alternate execution variant.");

    using Names = std::vector<std::string>;
    // Shared by compile_backward and stamp_backward, so the order of the eight arguments is
    // written once for the single-output form. An upstream name of None arrives as an empty
    // optional.
    const auto singleCompile = [](const PreparedDynamicExpression &self, const Names &wrt, std::optional<std::string> upstream,
                                  bool accumulate, const NamedTensors &inputs, const NamedTensorScalarBindings &bindings,
                                  const NamedTensors &grads, const RequestedOutputShapes &shapes) {
        return self.compileBackward(wrt, upstream, accumulate, inputs, bindings, grads, shapes);
    };
    // The multi-output form. `upstream` maps a forward output name to the input that carries its
    // gradient, for example {"y": "dy"}, and its map type selects the other C++ overload of
    // compileBackward.
    const auto multiCompile = [](const PreparedDynamicExpression &self, const Names &wrt, const NameMap &upstream,
                                 bool accumulate, const NamedTensors &inputs, const NamedTensorScalarBindings &bindings,
                                 const NamedTensors &grads, const RequestedOutputShapes &shapes) {
        return self.compileBackward(wrt, upstream, accumulate, inputs, bindings, grads, shapes);
    };
    // Overloads are tried in registration order and told apart by the second argument.
    // `compile_backward(["w"], "dy")` or an omitted name matches here, while
    // `compile_backward(["w"], {"y": "dy"})` fails the string conversion and moves on to the next
    // one.
    cls.def("compile_backward", singleCompile, nb::arg("wrt_names") = Names{}, nb::arg("upstream_input_name").none() = nb::none(),
            nb::arg("accumulate_grad_outputs") = false, nb::arg("additional_inputs") = NamedTensors{},
            nb::arg("additional_tensor_scalar_inputs") = NamedTensorScalarBindings{},
            nb::arg("preallocated_grad_outputs") = NamedTensors{}, nb::arg("requested_grad_output_shapes") = RequestedOutputShapes{},
            "\nPrepare a backward dynamic expression for a single-output forward expression.\n");
    // Both leading arguments lack defaults, so a call without an upstream dict cannot land here by
    // accident.
    cls.def("compile_backward", multiCompile, nb::arg("wrt_names"), nb::arg("upstream_input_names_by_output"),
            nb::arg("accumulate_grad_outputs") = false, nb::arg("additional_inputs") = NamedTensors{},
            nb::arg("additional_tensor_scalar_inputs") = NamedTensorScalarBindings{},
            nb::arg("preallocated_grad_outputs") = NamedTensors{}, nb::arg("requested_grad_output_shapes") = RequestedOutputShapes{},
            "\nPrepare a backward dynamic expression for a multi-output forward expression.\n");
    cls.def(
        "get_parameter_fan_overrides",
        [](const PreparedDynamicExpression &self, const Names &names) {
            // Building a set drops duplicates and the caller's order, so ["w", "w"] asks about "w"
            // once.
            auto fans = self.getParameterFanOverrides(std::set<std::string>(names.begin(), names.end()));
            nb::dict result;
            // The result nests one dict per returned name, such as {"w": {"fan_in": 4, "fan_out":
            // 8}}. Its keys come from the returned overrides, not from the requested list, so
            // callers should test for a name before indexing.
            for (const auto &[name, fan] : fans) {
                nb::dict entry;
                entry["fan_in"] = nb::int_(fan.fanIn);
                entry["fan_out"] = nb::int_(fan.fanOut);
                result[nb::str(name.c_str(), name.size())] = entry;
            }
            return result;
        },
        nb::arg("parameter_names"),
        "\nInfer parameter initializer fan-in/fan-out overrides for the prepared dynamic expression.\n");
    // Compiles the backward expression and stamps it in one step; the intermediate prepared object
    // is destroyed when the call returns. The helper is captured by value because nanobind keeps
    // this lambda long after bindPrepared has returned, when a reference to the local would
    // dangle.
    cls.def(
        "stamp_backward",
        [singleCompile](const PreparedDynamicExpression &self, const Names &wrt, std::optional<std::string> upstream,
                        bool accumulate, const NamedTensors &inputs, const NamedTensorScalarBindings &bindings,
                        const NamedTensors &grads, const RequestedOutputShapes &shapes) {
            return singleCompile(self, wrt, upstream, accumulate, inputs, bindings, grads, shapes).stamp();
        },
        nb::arg("wrt_names") = Names{}, nb::arg("upstream_input_name").none() = nb::none(),
        nb::arg("accumulate_grad_outputs") = false, nb::arg("additional_inputs") = NamedTensors{},
        nb::arg("additional_tensor_scalar_inputs") = NamedTensorScalarBindings{},
        nb::arg("preallocated_grad_outputs") = NamedTensors{}, nb::arg("requested_grad_output_shapes") = RequestedOutputShapes{},
        "\nStamp a backward execution plan for a single-output forward expression.\n");
    // Differs from the overload above only in taking a dict of upstream names, which is also what
    // selects it. The by-value capture is needed for the same reason.
    cls.def(
        "stamp_backward",
        [multiCompile](const PreparedDynamicExpression &self, const Names &wrt, const NameMap &upstream, bool accumulate,
                       const NamedTensors &inputs, const NamedTensorScalarBindings &bindings, const NamedTensors &grads,
                       const RequestedOutputShapes &shapes) {
            return multiCompile(self, wrt, upstream, accumulate, inputs, bindings, grads, shapes).stamp();
        },
        nb::arg("wrt_names"), nb::arg("upstream_input_names_by_output"), nb::arg("accumulate_grad_outputs") = false,
        nb::arg("additional_inputs") = NamedTensors{}, nb::arg("additional_tensor_scalar_inputs") = NamedTensorScalarBindings{},
        nb::arg("preallocated_grad_outputs") = NamedTensors{}, nb::arg("requested_grad_output_shapes") = RequestedOutputShapes{},
        "\nStamp a backward execution plan for a multi-output forward expression.\n");

    // The explicit reference return type stops the lambda from copying the equation. With
    // reference_internal, the Python equation object keeps this prepared expression alive. The
    // dereference requires that an equation is present.
    cls.def_prop_ro(
        "equation", [](const PreparedDynamicExpression &self) -> const FusedEquation & { return *self.equation(); },
        nb::rv_policy::reference_internal, "\nReturn the compiled equation owned by this prepared dynamic expression.\n");
    // Takes the raw handle instead of a typed `self` because tensorReferences needs the Python
    // object to tie each tensor's lifetime to it. This relies on stampInputs() returning a
    // reference to the stored map.
    cls.def_prop_ro("stamp_inputs", [](nb::handle self) {
        return tensorReferences(nb::cast<const PreparedDynamicExpression &>(self).stampInputs(), self);
    });
    cls.def_prop_ro("tensor_scalar_inputs",
                    [](const PreparedDynamicExpression &self) { return copiesToDict(self.tensorScalarInputs()); });
    cls.def_prop_ro("preallocated_outputs", [](nb::handle self) {
        return tensorReferences(nb::cast<const PreparedDynamicExpression &>(self).preallocatedOutputs(), self);
    });
    cls.def_prop_ro("requested_output_shapes",
                    [](const PreparedDynamicExpression &self) { return shapesToDict(self.requestedOutputShapes()); });
}

// A Python builder that only this object holds can close a reference cycle (the callable's globals
// refer back to the object): the collector is shown that reference and may drop it.
const std::shared_ptr<GilSafePythonObject> *soleBuilderHolder(PyObject *self) {
    // The collector can visit an instance that is allocated but not yet constructed. Reading the
    // expression at that point would interpret uninitialised storage, so nothing is reported.
    if (!nb::inst_ready(self))
        return nullptr;
    const DynamicExpression &expression = *nb::inst_ptr<DynamicExpression>(self);
    const auto *builder = expression.builder().target<PythonDynamicExpressionBuilder>();
    // A use count above one means another copy of the builder relies on the same Python reference.
    // Reporting it from here would let the collector treat the callable as reachable only through
    // this object and clear it while the other copy still needs it. With a count of 2 nothing is
    // reported, and the callable simply stays alive.
    if (builder == nullptr || !builder->holder || builder->holder.use_count() != 1 || !builder->holder->isValid())
        return nullptr;
    // Returns the address of the stored shared_ptr, not a copy: a copy would raise the use count
    // to 2, and dynamicExpressionClear needs the original to reset. The address is valid only
    // while the expression keeps this builder.
    return &builder->holder;
}

// Reports the Python references this instance owns to the garbage collector. It must not create or
// release references, so it goes through the borrowed pointer of the holder.
int dynamicExpressionTraverse(PyObject *self, visitproc visit, void *arg) {
    // An instance of a heap type owns a reference to its type, and the collector needs to see it
    // to reclaim the type as well. Py_VISIT returns from this function at once if the visitor
    // gives a non-zero result.
    Py_VISIT(Py_TYPE(self));
    if (const auto *holder = soleBuilderHolder(self))
        Py_VISIT((*holder)->ptr());
    return 0;
}

// Breaks a cycle by dropping the reference that traverse reports, under the same condition. The
// expression object remains valid afterwards, but a later attempt to build through it throws the
// "has been released" error from operator().
int dynamicExpressionClear(PyObject *self) {
    // The const_cast is needed because the builder is reached through a const expression. reset()
    // empties the member before it destroys the holder, so Python code that runs during the
    // release and comes back to this expression finds a null holder, not a half-destroyed one.
    if (const auto *holder = soleBuilderHolder(self))
        const_cast<std::shared_ptr<GilSafePythonObject> *>(holder)->reset();
    return 0;
}

// The array is passed without a length, so the zero entry must stay last. Traverse and clear
// belong together: the first lets the collector find the cycle, the second lets it break it.
PyType_Slot kDynamicExpressionSlots[] = {{Py_tp_traverse, (void *)dynamicExpressionTraverse},
                                         {Py_tp_clear, (void *)dynamicExpressionClear},
                                         {0, nullptr}};

// Registers the user-facing type, with the collector slots attached because its instances can own
// a Python callable.
void bindDynamicExpression(nb::module_ &physical) {
    nb::class_<DynamicExpression> cls(physical, "DynamicExpression", nb::type_slots(kDynamicExpressionSlots));
    setPublicModule(cls, "kavo.physical");
    // Typing the parameter as nb::callable makes nanobind reject a non-callable with TypeError
    // before the expression is constructed. The expression then holds a strong reference to the
    // builder until withBuilderOwnedBy produces a weakly bound one.
    cls.def(
        "__init__",
        [](DynamicExpression *self, nb::callable builder) {
            new (self) DynamicExpression(makePythonDynamicExpressionBuilder(builder));
        },
        nb::arg("builder"), kDynamicExpressionDoc);
    cls.def_static(
        "from_expression_definition",
        [](const KavoImplementation::ExpressionDefinition &definition) { return DynamicExpression::fromExpressionDefinition(definition); },
        nb::arg("definition"),
        "Create a dynamic expression that recompiles a fixed expression definition for the GPU of each stream it is "
        "prepared on.");
    cls.def_prop_ro("serialized_definition", [](const DynamicExpression &self) { return self.serializedDefinition(); });
    // The dicts are converted to C++ maps on entry, and operator() makes new dicts from the maps
    // it receives. A builder that adds or removes keys therefore does not change the dicts the
    // caller passed in.
    cls.def("prepare", &DynamicExpression::prepare, nb::arg("inputs"), nb::arg("outputs"), nb::arg("stream"),
            "Validate the provided tensors and stream, invoke the Python builder with (inputs, outputs, stream) and return a "
            "PreparedDynamicExpression.");
    // A Python builder may be called from inside this wrapped body; it takes the GIL itself in
    // operator(), so the body needs no lock of its own.
    cls.def(
        "stamp", [](DynamicExpression &self, const NamedTensors &inputs, const NamedTensors &outputs, Stream &stream) {
            return releasedWithInterruptibleWaits([&] { return self.stamp(inputs, outputs, stream); });
        },
        nb::arg("inputs"), nb::arg("outputs"), nb::arg("stream"),
        "Validate the provided tensors and stream, then stamp the dynamic expression.");
    // Chosen when preallocated outputs are given, since that argument has no default. Passing
    // requested_output_shapes alone matches neither overload and raises TypeError; pass an empty
    // dict for preallocated_outputs to override only the shapes.
    cls.def(
        "stamp",
        [](DynamicExpression &self, const NamedTensors &inputs, const NamedTensors &outputs, Stream &stream,
           const NamedTensors &preallocated, const RequestedOutputShapes &shapes) {
            return releasedWithInterruptibleWaits([&] { return self.stamp(inputs, outputs, stream, preallocated, shapes); });
        },
        nb::arg("inputs"), nb::arg("outputs"), nb::arg("stream"), nb::arg("preallocated_outputs"),
        nb::arg("requested_output_shapes") = RequestedOutputShapes{},
        "Validate the provided tensors and stream, then stamp the dynamic expression with output overrides.");

    using Names = std::vector<std::string>;
    // Chains prepare, compileBackward and stamp on temporaries that last until the return
    // statement completes. Each call goes through prepare again, so a caller that stamps
    // repeatedly can keep the result of prepare and call stamp_backward on that instead.
    cls.def(
        "stamp_backward",
        [](DynamicExpression &self, const NamedTensors &inputs, const NamedTensors &outputs, Stream &stream, const Names &wrt,
           std::optional<std::string> upstream, bool accumulate, const NamedTensors &extra,
           const NamedTensorScalarBindings &bindings, const NamedTensors &grads, const RequestedOutputShapes &shapes) {
            return self.prepare(inputs, outputs, stream)
                .compileBackward(wrt, upstream, accumulate, extra, bindings, grads, shapes)
                .stamp();
        },
        nb::arg("inputs"), nb::arg("outputs"), nb::arg("stream"), nb::arg("wrt_names") = Names{},
        nb::arg("upstream_input_name").none() = nb::none(), nb::arg("accumulate_grad_outputs") = false,
        nb::arg("additional_inputs") = NamedTensors{}, nb::arg("additional_tensor_scalar_inputs") = NamedTensorScalarBindings{},
        nb::arg("preallocated_grad_outputs") = NamedTensors{}, nb::arg("requested_grad_output_shapes") = RequestedOutputShapes{},
        "\nPrepare and stamp a backward execution plan for a single-output forward expression.\n");
    // Runs the same chain with a dict of upstream names. Here wrt_names is required, whereas the
    // single-output form lets it default to an empty list.
    cls.def(
        "stamp_backward",
        [](DynamicExpression &self, const NamedTensors &inputs, const NamedTensors &outputs, Stream &stream, const Names &wrt,
           const NameMap &upstream, bool accumulate, const NamedTensors &extra, const NamedTensorScalarBindings &bindings,
           const NamedTensors &grads, const RequestedOutputShapes &shapes) {
            return self.prepare(inputs, outputs, stream)
                .compileBackward(wrt, upstream, accumulate, extra, bindings, grads, shapes)
                .stamp();
        },
        nb::arg("inputs"), nb::arg("outputs"), nb::arg("stream"), nb::arg("wrt_names"),
        nb::arg("upstream_input_names_by_output"), nb::arg("accumulate_grad_outputs") = false,
        nb::arg("additional_inputs") = NamedTensors{}, nb::arg("additional_tensor_scalar_inputs") = NamedTensorScalarBindings{},
        nb::arg("preallocated_grad_outputs") = NamedTensors{}, nb::arg("requested_grad_output_shapes") = RequestedOutputShapes{},
        "\nPrepare and stamp a backward execution plan for a multi-output forward expression.\n");
}

}  // namespace

// Entry point that adds the four classes to the given module. Argument types are converted when a
// method is called, but nb::arg defaults are converted during registration. The map defaults used
// here are empty; a default containing elements would need the element type to be registered
// beforehand.
void bind_dynamic_expression(nb::module_ &physical) {
    bindVariant(physical);
    bindBuild(physical);
    bindPrepared(physical);
    bindDynamicExpression(physical);
}

}  // namespace Kavo::PythonBindings
