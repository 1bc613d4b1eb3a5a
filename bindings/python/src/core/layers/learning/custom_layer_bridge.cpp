// The normalisations of a custom layer's inputs and parameters, the consistency checks of its
// expression, and the dynamic-expression builders that call a Python build(context).

#include "core/layers/learning/CustomLayerBridge.h"

#include <nanobind/stl/string.h>

#include <set>
#include <stdexcept>

#include "core/layers/LayerInputs.h"
#include "core/parameters/ParameterArguments.h"
#include "core/support/ArgumentCasting.h"
#include "DeepLearning/Implementation/Expression/Outputs.h"

namespace Kavo::PythonBindings {

using KavoImplementation::DynamicExpression;
using KavoImplementation::DynamicExpressionBuild;
using KavoImplementation::Expression;
using KavoImplementation::ExpressionDefinition;
using KavoImplementation::FusedEquation;
using KavoImplementation::Stream;
using PhysicalTensor = KavoImplementation::Tensor;

// Turns what Python hands a custom layer into named C++ values, and later runs the Python build
// and checks what it returns. Inputs and parameter specifications are normalised first, and their
// names are joined into one declared list without repeats. The two factories at the end wrap a
// closure holding such names in a builder. When called, that builder takes the interpreter lock,
// finds the layer through its weak reference, splits the incoming tensors into feature inputs and
// parameters, and passes them to the shared build routine, which rejects undeclared inputs and
// mismatched outputs before it hands back a build.
CustomLayerInputs normalizeCustomLayerInputs(nb::handle inputs) {
    CustomLayerInputs normalized;
    if (nb::isinstance<RaggedTensor>(inputs)) {
        // A bare tensor brings no name, so it is filed under the fixed key "feature_input", the
        // same for the ragged and the dense case. Readers of the result can then look tensors up
        // by name whichever form the caller used.
        normalized.names = {"feature_input"};
        normalized.ragged = true;
        normalized.raggedInputs.emplace("feature_input", nb::cast<const RaggedTensor &>(inputs));
        return normalized;
    }
    if (nb::isinstance<Tensor>(inputs)) {
        normalized.names = {"feature_input"};
        normalized.denseInputs.emplace("feature_input", nb::cast<const Tensor &>(inputs));
        return normalized;
    }
    nb::dict dict = castDictArgument(inputs, "CustomLayer inputs",
                                     "kavo.Tensor, kavo.RaggedTensor, or dict[str, kavo.Tensor | kavo.RaggedTensor]");
    // Names are collected in the dict's own iteration order, while the two maps serve lookup by
    // name. A name goes into just one of the maps, chosen by the ragged flag.
    for (auto [key, value] : dict) {
        std::string name = castStringArgument(key, "CustomLayer inputs key", "str");
        if (normalized.denseInputs.count(name) || normalized.raggedInputs.count(name))
            throw std::runtime_error("CustomLayer inputs contains duplicate name '" + name + "'.");
        const FeatureInput input = sortTensorArgument(value, "CustomLayer inputs value");
        const bool ragged = input.ragged.has_value();
        // The first value fixes the kind and later ones must match it. With {"a": dense, "b":
        // ragged}, "a" passes because names is still empty and leaves ragged false; at "b" the
        // flag is true, differs, and a type error is raised.
        if (!normalized.names.empty() && ragged != normalized.ragged)
            throw nb::type_error("CustomLayer inputs may not mix kavo.Tensor and kavo.RaggedTensor values in one interface.");
        normalized.ragged = ragged;
        normalized.names.push_back(name);
        if (ragged)
            normalized.raggedInputs.emplace(name, input.ragged.value());
        else
            normalized.denseInputs.emplace(name, input.dense.value());
    }
    // Only an empty dict gets here without names, since a single tensor has returned earlier.
    if (normalized.names.empty())
        throw std::runtime_error("CustomLayer requires at least one inputs.");
    return normalized;
}

// None counts as "no parameters"; anything else must be a list holding nothing but
// ParameterSpecification objects. The result keeps the list's order, and one bad item raises, so a
// partial list is never returned.
std::vector<std::shared_ptr<ParameterSpecification>> loadCustomLayerParameters(nb::handle parameters, nb::handle owner) {
    std::vector<std::shared_ptr<ParameterSpecification>> loaded;
    if (parameters.is_none())
        return loaded;
    // Tested before the general list conversion, so that a caller who returns a dict is told where
    // parameter names come from and not just that a list was expected.
    if (PyDict_Check(parameters.ptr()))
        throw nb::type_error(
            "CustomLayer parameters() must return list[kavo.parameters.ParameterSpecification], not "
            "dict[str, kavo.parameters.ParameterSpecification]. Parameter names are owned by the Parameter objects themselves.");
    nb::list list = loadListArgument(parameters, "CustomLayer parameters() return value", "list[kavo.parameters.ParameterSpecification]");
    loaded.reserve(nb::len(list));
    for (size_t i = 0; i < nb::len(list); ++i) {
        nb::object item = list[i];
        const std::string context = "CustomLayer parameters()[" + std::to_string(i) + "]";
        if (item.is_none())
            throw nb::value_error((context + " may not be None.").c_str());
        if (!nb::isinstance<ParameterSpecification>(item))
            raiseArgumentTypeError(context, "kavo.parameters.ParameterSpecification", item);
        // A non-null result takes the place of the item's own specification. The index is part of
        // the attribute name, so items 0 and 1 get names ending in _0 and _1 and do not collide on
        // the same owner. In the other case the raw pointer comes from inside the Python object,
        // which must outlive it, hence the keep-alive wrapper.
        if (std::shared_ptr<ParameterSpecification> owned =
                withStorageCallbackOwnedBy(item, owner, "_kavo_owned_storage_callback_" + std::to_string(i)))
            loaded.push_back(std::move(owned));
        else
            loaded.push_back(makeSharedKeepingPythonAlive(nb::inst_ptr<ParameterSpecification>(item), item));
    }
    return loaded;
}

// Relies on the normalised form: every entry of names must be present in the map picked by the
// ragged flag, otherwise at() throws. For ragged inputs only the trailing dimensions and the data
// type of the values are recorded.
CustomLayerSpecContext makeCustomLayerSpecContext(const CustomLayerInputs &inputs) {
    CustomLayerSpecContext context;
    for (const std::string &name : inputs.names) {
        if (inputs.ragged) {
            const RaggedTensor &ragged = inputs.raggedInputs.at(name);
            context.inputs[name] = {ragged.getTrailingDimensions(), ragged.getValuesDataType()};
        } else {
            const Tensor &tensor = inputs.denseInputs.at(name);
            context.inputs[name] = {tensor.getDimensions(), tensor.getDataType()};
        }
    }
    return context;
}

// Feature inputs come first, then parameters, each in the given order: {"x"} and {"w", "b"} give
// {"x", "w", "b"}. Both groups share one set of seen names, because tensors of both kinds later
// arrive in a single map and are told apart by name alone.
std::vector<std::string> concatDeclaredInputNames(const std::vector<std::string> &featureInputNames,
                                                  const std::vector<std::string> &parameterNames) {
    std::vector<std::string> names;
    names.reserve(featureInputNames.size() + parameterNames.size());
    std::set<std::string> seen;
    for (const std::string &name : featureInputNames) {
        if (!seen.insert(name).second)
            throw std::runtime_error("CustomLayer duplicate input name '" + name + "'.");
        names.push_back(name);
    }
    for (const std::string &name : parameterNames) {
        if (!seen.insert(name).second)
            throw std::runtime_error("CustomLayer Parameter name '" + name + "' conflicts with a feature input name.");
        names.push_back(name);
    }
    return names;
}

namespace {

// Each name followed by one blank, in ascending order.
std::string blankSeparated(const std::set<std::string> &names) {
    std::string text;
    for (const std::string &name : names)
        text += name + " ";
    return text;
}

}  // namespace

// A one-way check: everything used must be declared, but a declared input may stay unused. With
// declared {x, w} and used {x, m}, only m is unknown and the call throws. The sets drop repeats
// and give the message a stable, sorted order.
void checkDeclaredInputs(const std::vector<std::string> &declared, const std::vector<std::string> &used) {
    const std::set<std::string> declaredSet(declared.begin(), declared.end()), usedSet(used.begin(), used.end());
    std::set<std::string> unknown;
    for (const std::string &name : usedSet)
        if (!declaredSet.count(name))
            unknown.insert(name);
    if (!unknown.empty())
        throw std::runtime_error("CustomLayer expression used undeclared inputs. Declared inputs: " + blankSeparated(declaredSet) +
                                 " Actual inputs used by prepared expression: " + blankSeparated(usedSet) +
                                 " Unknown inputs: " + blankSeparated(unknown));
}

// Unlike the input check this works both ways, so a missing output and an extra one both fail.
// Order does not matter: {a, b} matches {b, a}.
void checkBuildOutputs(const std::vector<std::string> &expected, const std::vector<std::string> &actual) {
    const std::set<std::string> expectedSet(expected.begin(), expected.end()), actualSet(actual.begin(), actual.end());
    if (expectedSet != actualSet)
        throw std::runtime_error("CustomLayer forward output mismatch. Expected outputs: " + blankSeparated(expectedSet) +
                                 " Actual outputs returned by build(context): " + blankSeparated(actualSet));
}

namespace {

template <typename Map>
std::vector<std::string> keysOf(const Map &map) {
    std::vector<std::string> names;
    for (const auto &[name, value] : map)
        names.push_back(name);
    return names;
}

// Copies out just the requested entries and ignores the rest of the map, so the same incoming map
// can be split once for feature inputs and once for parameters. A requested name that is absent
// throws; kind only words that message.
NamedTensors selectNamedTensors(const NamedTensors &tensors, const std::vector<std::string> &names, const std::string &kind) {
    NamedTensors selected;
    for (const std::string &name : names) {
        auto it = tensors.find(name);
        if (it == tensors.end())
            throw std::runtime_error("CustomLayer missing " + kind + " '" + name + "'.");
        selected.emplace(name, it->second);
    }
    return selected;
}

// Calls the Python build with a fresh context and turns its result into a build. The caller
// holds the interpreter lock.
DynamicExpressionBuild runPythonBuild(nb::handle build,
                                      const CustomLayerBuildClosure &closure,
                                      const NamedTensors &inputs,
                                      const NamedTensors &featureInputs,
                                      const NamedTensors &parameters,
                                      const NamedTensors &outputs,
                                      Stream &stream) {
    nb::object result = build(nb::cast(CustomLayerBuildContext{featureInputs, parameters, outputs, stream}));

    // A ready-made build already carries its equation, so there are no loose expressions left to
    // wrap in an activation; a configured activation is therefore an error here.
    if (nb::isinstance<DynamicExpressionBuild>(result)) {
        if (closure.activation)
            throw std::runtime_error(
                "CustomLayer activation can only be stitched when build(context) returns dict[str, kavo.physical.Expression].");
        // Works on a copy, so the build object that Python may still hold is not the one returned.
        DynamicExpressionBuild copy = nb::cast<const DynamicExpressionBuild &>(result);
        checkDeclaredInputs(closure.declaredInputNames, keysOf(copy.stampInputs));
        // A build without an equation counts as having no outputs, so it passes only when the
        // closure expects none.
        checkBuildOutputs(closure.outputNames, copy.equation ? copy.equation->getOutputNames() : std::vector<std::string>{});
        return copy;
    }
    if (!PyDict_Check(result.ptr()))
        raiseArgumentTypeError("CustomLayer build(context) return value",
                               "dict[str, kavo.physical.Expression] or kavo.physical.DynamicExpressionBuild", result);
    nb::dict dict = nb::borrow<nb::dict>(result);
    std::vector<std::pair<std::string, Expression>> named;
    named.reserve(nb::len(dict));
    for (auto [key, value] : dict) {
        std::string name = castStringArgument(key, "CustomLayer build(context) return dict key", "str");
        if (!nb::isinstance<Expression>(value))
            raiseArgumentTypeError("CustomLayer build(context) return dict value", "kavo.physical.Expression", value);
        named.emplace_back(std::move(name), nb::cast<const Expression &>(value));
    }
    // Has to happen before the definition is made, so that the activation becomes part of the
    // fused equation and any input it refers to is seen by the checks below.
    if (closure.activation)
        for (auto &[name, expression] : named)
            expression = closure.activation->toExpression(expression);

    auto definition = std::make_shared<ExpressionDefinition>(ExpressionDefinition::fromOutputs(Expression::outputs(named)));
    const std::vector<std::string> used = definition->getOutputs().inputNames();
    checkDeclaredInputs(closure.declaredInputNames, used);
    const std::set<std::string> usedSet(used.begin(), used.end());
    const std::set<std::string> outputSet(closure.outputNames.begin(), closure.outputNames.end());
    // Every parameter must be read by the expression or share its name with an output. With
    // parameters {w, b}, used {x, w} and outputs {y}, w passes and b throws. Feature inputs are
    // not held to this rule and may go unused.
    for (const auto &[name, tensor] : parameters)
        if (!usedSet.count(name) && !outputSet.count(name))
            throw std::runtime_error("Unexpected input sent to fused equation: " + name);
    std::vector<std::string> returned;
    for (const auto &[name, expression] : named)
        returned.push_back(name);
    checkBuildOutputs(closure.outputNames, returned);

    NamedTensors stampInputs;
    // Only inputs the expression really reads are passed on. If x, m and w arrive but only x and w
    // are used, m is left out of the stamp inputs.
    for (const std::string &name : usedSet) {
        auto it = inputs.find(name);
        if (it == inputs.end())
            throw std::runtime_error("CustomLayer missing expression input '" + name + "'.");
        stampInputs.emplace(name, it->second);
    }
    DynamicExpressionBuild prepared;
    // Compilation comes after all name checks, so a rejected expression is never compiled. It
    // targets the GPU of the stream handed to this call.
    prepared.equation = std::make_shared<FusedEquation>(FusedEquation::compile(definition->getOutputs(), stream.getGpuNum()));
    prepared.stampInputs = std::move(stampInputs);
    prepared.preallocatedOutputs = outputs;
    // The definition is moved away last because the compile step above still reads its outputs.
    prepared.serializedDefinition = std::move(definition);
    return prepared;
}

// The self form: the Python CustomLayer is reached through a weak reference, and its build
// attribute is looked up on every call.
struct SelfFormBuilder {
    CustomLayerBuildClosure closure;

    DynamicExpressionBuild operator()(const NamedTensors &inputs, const NamedTensors &outputs, Stream &stream) const {
        // Must stay the first local: locals are destroyed in reverse order, so the lock is still
        // held when the Python references below are released, also when an exception leaves the
        // function.
        nb::gil_scoped_acquire gil;
        // Calling the weak reference yields None once the layer has been collected. Otherwise self
        // is a strong reference that keeps the layer alive until the build has finished.
        nb::object self = closure.target->get()();
        if (self.is_none())
            throw std::runtime_error("Python CustomLayer object no longer exists.");
        nb::object build = resolveAttribute(self, "build");
        if (!PyCallable_Check(build.ptr()))
            raiseArgumentTypeError("CustomLayer build attribute", "callable", build);
        // The incoming map holds feature inputs and parameters together; the closure's name lists
        // separate them. A missing tensor raises here, before any Python build code runs.
        const NamedTensors featureInputs = selectNamedTensors(inputs, closure.featureInputNames, "feature input");
        const NamedTensors parameters = selectNamedTensors(inputs, closure.parameterNames, "parameter");
        return runPythonBuild(build, closure, inputs, featureInputs, parameters, outputs, stream);
    }
};

// The callable form: the callable given as build=..., which the Python CustomLayer owns; it is
// reached through a weak reference to the layer.
struct CallableFormBuilder {
    CustomLayerBuildClosure closure;

    DynamicExpressionBuild operator()(const NamedTensors &inputs, const NamedTensors &outputs, Stream &stream) const {
        nb::gil_scoped_acquire gil;
        nb::object self = closure.target->get()();
        if (self.is_none())
            throw std::runtime_error("Python CustomLayer object no longer exists.");
        // A missing attribute is read as None, which is not callable, so an absent callable and
        // one reset to None end in the same error.
        nb::object build = nb::getattr(self, OWNED_CALLABLE_ATTRIBUTE, nb::none());
        if (!PyCallable_Check(build.ptr()))
            throw std::runtime_error("CustomLayer build: the Python callable has been released.");
        const NamedTensors featureInputs = selectNamedTensors(inputs, closure.featureInputNames, "feature input");
        const NamedTensors parameters = selectNamedTensors(inputs, closure.parameterNames, "parameter");
        return runPythonBuild(build, closure, inputs, featureInputs, parameters, outputs, stream);
    }
};

}  // namespace

// The name lists are copied out before the closure is moved. Reading them in the same call that
// moves the closure would depend on the order in which arguments are evaluated, and could see
// emptied lists.
DynamicExpression makeDynamicExpressionFromSelf(CustomLayerBuildClosure closure) {
    std::vector<std::string> inputs = closure.declaredInputNames, outputs = closure.outputNames;
    return DynamicExpression(std::move(inputs), std::move(outputs), SelfFormBuilder{std::move(closure)});
}

// Differs from the self form only in the builder type, and needs the same copies before the move.
DynamicExpression makeDynamicExpressionFromCallable(CustomLayerBuildClosure closure) {
    std::vector<std::string> inputs = closure.declaredInputNames, outputs = closure.outputNames;
    return DynamicExpression(std::move(inputs), std::move(outputs), CallableFormBuilder{std::move(closure)});
}

}  // namespace Kavo::PythonBindings
