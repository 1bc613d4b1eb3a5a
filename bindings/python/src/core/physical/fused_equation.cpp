// kavo.physical: FusedEquation, the module function compile and Outputs.compile.

#include "core/support/Binders.h"
#include "core/support/InterruptibleWaits.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Implementation/Expression/FusedEquation.h"

#include <nanobind/stl/map.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace Kavo::PythonBindings {

using KavoImplementation::CompiledStageKind;
using KavoImplementation::Expression;
using KavoImplementation::FusedEquation;
using KavoImplementation::FusedKernelLaunch;
using KavoImplementation::Outputs;
using KavoImplementation::StampedExecutionPlan;
using KavoImplementation::Stream;
using KavoImplementation::Tensor;
using TensorMap = FusedEquation::TensorMap;
using ScalarMap = std::map<std::string, float>;
using BindingMap = FusedEquation::ScalarBindings;
using ShapeMap = FusedEquation::ShapeMap;

namespace {

// Compiles expressions or output sets into a FusedEquation and exposes that equation to Python for
// stamping, running, shape queries, differentiation and plan inspection. Control goes from a
// compile overload to a FusedEquation, whose methods then take input tensors by name and, for
// execution, a stream. Many methods are overloaded on a single tensor versus a dict, and nanobind
// picks the overload from argument count, types and keyword names. The Outputs class must already
// be registered when the binding function runs, because a compile method is attached to it. The
// two debug helpers turn compiled or prepared plans into lines of text.
FusedEquation compileOutputs(const Outputs &outputs, int32_t deviceNum) {
    // Compilation works on C++ objects only, so other Python threads may run meanwhile. If the
    // check below throws, the guard takes the GIL back during unwinding, before nanobind raises
    // the Python exception.
    nb::gil_scoped_release release;
    if (!outputs.isUsable())
        throw std::runtime_error("Outputs has no backing expression graph or conditional outputs.");
    // The braces fill the aggregate by position: expression, named outputs, then conditional.
    // Changing the field order of PhysicalOutputs requires changing this line too.
    KavoImplementation::PhysicalOutputs physical{outputs.getExpression(), outputs.getNamedOutputs(), outputs.getConditional()};
    return FusedEquation::compile(physical, deviceNum);
}

FusedEquation compileExpression(const Expression &expr, int32_t deviceNum) {
    // The shared pointer is taken while the GIL is still held and keeps the graph alive throughout
    // the compile, whatever other threads do with the Python expression.
    std::shared_ptr<KavoImplementation::PhysicalExpression> graph = expr.expression();
    nb::gil_scoped_release release;
    return FusedEquation::compile(graph, deviceNum);
}

// Returns string literals, which have static lifetime, so callers may keep the pointer. A kind
// added to FusedKernelLaunch prints as "<unknown>" until it gets a case here.
const char *launchKindName(uint32_t kind) {
    switch (kind) {
        case FusedKernelLaunch::Flat: return "Flat";
        case FusedKernelLaunch::BroadcastSingle: return "BroadcastSingle";
        case FusedKernelLaunch::BroadcastGrouped: return "BroadcastGrouped";
        case FusedKernelLaunch::FusedTiledTranspose: return "FusedTiledTranspose";
        default: return "<unknown>";
    }
}

// Compiles the plan for these inputs and writes one line for each stage, in plan order, so the
// index of a line equals the index of its stage.
std::vector<std::string> debugStageKinds(const FusedEquation &self, const TensorMap &inputs, const ScalarMap &scalars,
                                         const BindingMap &bindings) {
    std::shared_ptr<const KavoImplementation::CompiledPlan> plan = self.compileForInputs(inputs, scalars, bindings);
    std::vector<std::string> lines;
    for (const auto &stage : plan->stages) {
        std::string line = KavoImplementation::compiledStageKindName(static_cast<uint32_t>(stage->kind));
        // The detail pointer is checked along with the kind; a Matmul stage without details prints
        // just its kind name, with no parentheses.
        if (stage->kind == CompiledStageKind::Matmul && stage->matmul) {
            const auto &m = *stage->matmul;
            // The three transpose flags print as numbers even when zero, while the suffixes below
            // appear only when set. A product with just a transposed right side and a relu
            // epilogue ends in ",lhsT=0,rhsT=1,auxT=0,epilogue=relu)".
            line += "(op=" + std::string(KavoImplementation::opName(m.op)) + ",lhsT=" + std::to_string(m.transposeA) +
                    ",rhsT=" + std::to_string(m.transposeB) + ",auxT=" + std::to_string(m.transposeAux);
            if (m.bias)
                line += ",bias=1";
            // Zero means no epilogue and prints nothing; 1 is relu, 2 is gelu, and another nonzero
            // code prints "unknown" instead of failing. The backward epilogue follows the same
            // scheme with drelu and dgelu.
            if (m.epilogue)
                line += std::string(",epilogue=") + (m.epilogue == 1 ? "relu" : m.epilogue == 2 ? "gelu" : "unknown");
            if (m.backwardEpilogue)
                line += std::string(",backward_epilogue=") +
                        (m.backwardEpilogue == 1 ? "drelu" : m.backwardEpilogue == 2 ? "dgelu" : "unknown");
            if (m.biasGradient)
                line += ",bgrad=1";
            if (m.residual)
                line += ",residual=1";
            // Closes the parenthesis opened with "(op=", so it has to stay inside this branch and
            // after the optional suffixes.
            line += ")";
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// Prepares a run plan, which goes further than debugStageKinds, because launch data is held beside
// the compiled stages and not in them.
std::vector<std::string> debugFusedKernelLaunches(const FusedEquation &self, const TensorMap &inputs, const ScalarMap &scalars,
                                                  const BindingMap &bindings) {
    std::shared_ptr<KavoImplementation::PreparedRunPlan> prepared =
        self.prepareConvenienceRunPlanForInputs(inputs, scalars, bindings);
    std::shared_ptr<const KavoImplementation::CompiledPlan> plan = prepared->plan;
    std::vector<std::string> lines;
    // An index loop is needed because launches is read in parallel with plan->stages: entry i
    // describes stage i.
    for (size_t i = 0; i < plan->stages.size(); ++i) {
        const auto &stage = plan->stages[i];
        if (stage->kind != CompiledStageKind::FusedKernel)
            continue;
        // Guards the parallel indexing. With three stages and two launches, a fused kernel at
        // index 2 raises an error here rather than reading past the end.
        if (i >= prepared->launches.size())
            throw std::runtime_error("Prepared debug launch plan is missing a stage.");
        const std::optional<FusedKernelLaunch> &launch = prepared->launches[i].first;
        // A stage whose launch slot is empty yields no line, so the result can be shorter than the
        // number of fused-kernel stages.
        if (!launch)
            continue;
        // The original stage index is printed because skipped stages make line positions differ
        // from stage positions: with a Matmul at 0 and a fused kernel at 1, the first line says
        // stage=1. The transpose field is cast to int and so appears as a number, not a name.
        lines.push_back("FusedKernel(stage=" + std::to_string(i) + ",launch=" + launchKindName(launch->kind) +
                        ",outputs=" + std::to_string(stage->outputs.size()) +
                        ",elements_per_thread=" + std::to_string(launch->elementsPerThread) +
                        ",tiled_pack=" + std::to_string(launch->tiledPack) +
                        ",logical_transpose=" + std::to_string(static_cast<int>(launch->logicalTranspose)) +
                        ",logical_slot_bytes=" + std::to_string(launch->logicalSlotBytes) +
                        ",logical_dense_packed_loads=" + std::to_string(launch->logicalDensePackedLoads) +
                        ",logical_vectorized_outputs=" + std::to_string(launch->logicalVectorizedOutputs) + ")");
    }
    return lines;
}

const char *kCompileDoc =
    "Compile an expression into a fused equation.\n\n"
    "Parameters\n----------\nexpr : kavo.physical.Expression or kavo.physical.Outputs\n    The expression to compile.\n"
    "device_num : int, default 0\n    The GPU device number.\n\n"
    "Returns\n-------\nkavo.physical.FusedEquation\n    The compiled fused equation.\n";

}  // namespace

void bind_fused_equation(nb::module_ &physical) {
    physical.def("compile", &compileExpression, nb::arg("expr"), nb::arg("device_num") = 0, kCompileDoc);
    // Shares its name and argument name with the overload above; the type of expr decides,
    // Expression there and Outputs here.
    physical.def("compile", &compileOutputs, nb::arg("expr"), nb::arg("device_num") = 0, kCompileDoc);
    // This looks up the Python type that nanobind has registered for Outputs, which is why that
    // class has to be bound before this function is called.
    nb::handle outputsType = nb::type<Outputs>();
    // The class is not created here, so the method is built by hand and set as an attribute.
    // nb::is_method makes it bind self on instance access, and the scope and name make it appear
    // as a member of the class.
    nb::setattr(outputsType, "compile",
                nb::cpp_function([](const Outputs &self, int32_t deviceNum) { return compileOutputs(self, deviceNum); },
                                 nb::scope(outputsType), nb::name("compile"), nb::is_method(), nb::arg("device_num") = 0));

    nb::class_<FusedEquation> cls(physical, "FusedEquation");
    setPublicModule(cls, "kavo.physical");

    // The two stamp overloads differ only in keyword names, singular here and plural below. Since
    // those arguments are keyword-only, the name alone selects the overload, and a call that uses
    // neither form lands on this one, which is registered first.
    cls.def(
        "stamp",
        [](const FusedEquation &self, const TensorMap &inputs, const Stream &stream, const BindingMap &bindings,
           std::optional<Tensor> preallocated, const std::vector<uint64_t> &requestedShape) {
            return releasedWithInterruptibleWaits([&] {
                // A tensor or a nonempty shape asks for the single-output path; shape [2, 3] alone
                // is enough. With neither, the general stamp runs with empty maps, so a plain call
                // also serves equations with several outputs. Both branches must return the same
                // type, because the lambda's return type is deduced.
                if (preallocated || !requestedShape.empty())
                    return self.stampSingleOutput(inputs, stream, bindings, preallocated, requestedShape);
                return self.stamp(inputs, stream, bindings, {}, {});
            });
        },
        nb::arg("inputs"), nb::arg("stream"), nb::kw_only(), nb::arg("tensor_scalar_inputs") = BindingMap{},
        nb::arg("preallocated_output").none() = nb::none(), nb::arg("requested_output_shape") = std::vector<uint64_t>{},
        "Create an executable instance of the equation: a stamped execution plan.\n\n"
        "Parameters\n----------\ninputs : dict[str, kavo.physical.PhysicalTensor]\n    The input tensors by name.\n"
        "stream : kavo.physical.Stream\n    The stream the plan runs on.\n"
        "tensor_scalar_inputs : dict[str, kavo.physical.TensorScalarBinding]\n    GPU-backed runtime scalar bindings.\n"
        "preallocated_output : kavo.physical.PhysicalTensor or None\n    A tensor to write the single output into.\n"
        "requested_output_shape : list[int]\n    The shape of the single output (same element count).\n");
    // Reached when preallocated_outputs or requested_output_shapes is passed, since the overload
    // above does not know those keywords. Both maps default to empty, so either can be given
    // without the other.
    cls.def(
        "stamp",
        [](const FusedEquation &self, const TensorMap &inputs, const Stream &stream, const BindingMap &bindings,
           const TensorMap &preallocated, const ShapeMap &shapes) {
            return releasedWithInterruptibleWaits([&] { return self.stamp(inputs, stream, bindings, preallocated, shapes); });
        },
        nb::arg("inputs"), nb::arg("stream"), nb::kw_only(), nb::arg("tensor_scalar_inputs") = BindingMap{},
        nb::arg("preallocated_outputs") = TensorMap{}, nb::arg("requested_output_shapes") = ShapeMap{},
        "Create an executable instance of the equation: a stamped execution plan.\n\n"
        "Parameters\n----------\ninputs : dict[str, kavo.physical.PhysicalTensor]\n    The input tensors by name.\n"
        "stream : kavo.physical.Stream\n    The stream the plan runs on.\n"
        "tensor_scalar_inputs : dict[str, kavo.physical.TensorScalarBinding]\n    GPU-backed runtime scalar bindings.\n"
        "preallocated_outputs : dict[str, kavo.physical.PhysicalTensor]\n    Tensors to write outputs into, by output name.\n"
        "requested_output_shapes : dict[str, list[int]]\n    Output shapes by output name (same element counts).\n");

    const char *runDoc = "Run the equation with the physical tensors provided.";
    const char *runScalarsDoc = "Run the equation with bound tensor and runtime scalar inputs.";
    // First of six run overloads. Inputs and outputs can each be one tensor or a dict by name, and
    // the forms with runtime scalars take dict inputs and one more argument. The argument count
    // separates the scalar forms from the rest, and types do the remainder.
    cls.def("run", [](const FusedEquation &self, const Tensor &input, const Tensor &output, const Stream &stream) {
        self.run(input, output, stream);
    }, nb::arg("input"), nb::arg("output"), nb::arg("stream"), runDoc);
    cls.def(
        "get_parameter_fan_overrides",
        [](const FusedEquation &self, const TensorMap &inputs, const std::vector<std::string> &names, const BindingMap &bindings,
           const ShapeMap &shapes) {
            // The set drops repeated names, so passing ["w", "w"] asks for w once.
            std::set<std::string> nameSet(names.begin(), names.end());
            auto fans = self.getParameterFanOverrides(inputs, nameSet, bindings, shapes);
            // Built by hand as nested dicts, which needs the GIL, so this method keeps it held. An
            // entry looks like {"w": {"fan_in": 64, "fan_out": 32}}.
            nb::dict result;
            for (const auto &[name, fan] : fans) {
                nb::dict entry;
                entry["fan_in"] = fan.fanIn;
                entry["fan_out"] = fan.fanOut;
                result[nb::str(name.c_str())] = entry;
            }
            return result;
        },
        nb::arg("inputs"), nb::arg("parameter_names"), nb::kw_only(), nb::arg("tensor_scalar_inputs") = BindingMap{},
        nb::arg("requested_output_shapes") = ShapeMap{},
        "Infer initializer fan-in/fan-out overrides for the named parameter inputs.\n\n"
        "Returns a mapping from parameter name to a dict with \"fan_in\" and \"fan_out\".\n");
    // Scalars come second, between inputs and output, so a call without scalars has three
    // arguments and not an empty placeholder. Scalar values are converted to float.
    cls.def("run", [](const FusedEquation &self, const TensorMap &inputs, const ScalarMap &scalars, const Tensor &output,
                      const Stream &stream) { self.run(inputs, scalars, output, stream); },
            nb::arg("inputs"), nb::arg("scalar_inputs"), nb::arg("output"), nb::arg("stream"), runScalarsDoc);
    cls.def("run", [](const FusedEquation &self, const TensorMap &inputs, const Tensor &output, const Stream &stream) {
        self.run(inputs, output, stream);
    }, nb::arg("inputs"), nb::arg("output"), nb::arg("stream"), runDoc);
    cls.def("run", [](const FusedEquation &self, const Tensor &input, const TensorMap &outputs, const Stream &stream) {
        self.run(input, outputs, stream);
    }, nb::arg("input"), nb::arg("outputs"), nb::arg("stream"), runDoc);
    cls.def("run", [](const FusedEquation &self, const TensorMap &inputs, const ScalarMap &scalars, const TensorMap &outputs,
                      const Stream &stream) { self.run(inputs, scalars, outputs, stream); },
            nb::arg("inputs"), nb::arg("scalar_inputs"), nb::arg("outputs"), nb::arg("stream"), runScalarsDoc);
    // For three arguments with two dicts, the second is the output map and not scalars: run({"x":
    // x}, {"y": y}, stream) writes y.
    cls.def("run", [](const FusedEquation &self, const TensorMap &inputs, const TensorMap &outputs, const Stream &stream) {
        self.run(inputs, outputs, stream);
    }, nb::arg("inputs"), nb::arg("outputs"), nb::arg("stream"), runDoc);

    cls.def("_debug_stage_kinds", &debugStageKinds, nb::arg("inputs"), nb::kw_only(), nb::arg("scalar_inputs") = ScalarMap{},
            nb::arg("tensor_scalar_inputs") = BindingMap{});
    cls.def("_debug_fused_kernel_launches", &debugFusedKernelLaunches, nb::arg("inputs"), nb::kw_only(),
            nb::arg("scalar_inputs") = ScalarMap{}, nb::arg("tensor_scalar_inputs") = BindingMap{},
            "Describe the launch metadata of every fused-kernel stage compiled for these inputs, one line per stage.");

    // Chosen when the second argument is a string, None or omitted; a dict there selects the
    // overload below. An empty wrt_names list is the default and is passed on unchanged.
    cls.def(
        "compile_backward",
        [](const FusedEquation &self, const std::vector<std::string> &wrt, const std::optional<std::string> &errorInput,
           bool accumulate) {
            // The names are C++ strings by now, so no Python object is used while the GIL is
            // released.
            nb::gil_scoped_release release;
            return self.compileBackward(wrt, errorInput, accumulate);
        },
        nb::arg("wrt_names") = std::vector<std::string>{}, nb::arg("error_input_name").none() = nb::none(),
        nb::arg("accumulate_grad_outputs") = false,
        "Compile the backward equation of a single-output equation.\n\n"
        "The backward equation expects one extra input tensor named by error_input_name, shaped like the forward "
        "output. Omitting wrt_names differentiates all forward root inputs, which must then be supplied to the backward "
        "expression.\n");
    cls.def(
        "compile_backward",
        [](const FusedEquation &self, const std::vector<std::string> &wrt, const std::map<std::string, std::string> &mapping,
           bool accumulate) {
            // An empty dict selects this overload, not the one above, and is turned away before
            // any compilation starts. Without an error input there would be no upstream gradient
            // to propagate.
            if (mapping.empty())
                throw std::runtime_error("Cannot compute backward expression with no error inputs.");
            nb::gil_scoped_release release;
            return self.compileBackward(wrt, mapping, accumulate);
        },
        nb::arg("wrt_names"), nb::arg("feature_output_name_to_error_input_name"), nb::arg("accumulate_grad_outputs") = false,
        "Compile the backward equation of a multi-output equation.\n\n"
        "Each entry of feature_output_name_to_error_input_name maps a forward output name to the input that carries its "
        "upstream gradient. The backward equation supplies one gradient output per name in wrt_names (as x_grad for x); "
        "an upstream-gradient tensor that does not take part in those gradients is not accessed.\n");
    cls.def("output_names", &FusedEquation::getOutputNames, "Return the names of the equation's outputs.");
    // A lambda per argument type picks the C++ overload, and nanobind then chooses between a
    // tensor and a dict. The output_shapes pair below works the same way.
    cls.def("output_shape", [](const FusedEquation &self, const Tensor &input) { return self.getOutputShape(input); },
            nb::arg("input"), "Return the output dimensions for the given input tensor.");
    cls.def("output_shape", [](const FusedEquation &self, const TensorMap &inputs) { return self.getOutputShape(inputs); },
            nb::arg("inputs"), "Return the output dimensions for the given input tensors.");
    cls.def("output_shapes", [](const FusedEquation &self, const Tensor &input) { return self.getOutputShapes(input); },
            nb::arg("input"), "Return the dimensions of every output for the given input tensor.");
    cls.def("output_shapes", [](const FusedEquation &self, const TensorMap &inputs) { return self.getOutputShapes(inputs); },
            nb::arg("inputs"), "Return the dimensions of every output for the given input tensors.");
}

}  // namespace Kavo::PythonBindings
