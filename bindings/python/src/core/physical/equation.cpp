// kavo.physical.Equation: a fused equation stamped onto tensors and a stream.

#include "core/support/Binders.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Implementation/Expression/StampedExecutionPlan.h"

#include <nanobind/stl/map.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace Kavo::PythonBindings {

using KavoImplementation::StampedExecutionPlan;

// Exposes a stamped execution plan to Python as kavo.physical.Equation. Each method forwards to a
// member of the C++ plan, and the binding keeps no state of its own. Executing and reading are
// separate steps: run works on the tensors the plan was stamped with, and output or outputs then
// hand the result tensors to Python. The remaining methods describe the plan, through its output
// names, operation counts and stage kinds.
void bind_equation(nb::module_ &physical) {
    nb::class_<StampedExecutionPlan> cls(physical, "Equation");
    setPublicModule(cls, "kavo.physical");
    cls.def("run", [](const StampedExecutionPlan &self) { self.run(); },
            "Execute the stamped fused equation on the bound tensors.");
    // nanobind chooses between the two overloads by the arguments: run() takes the one above,
    // run({"alpha": 0.5}) this one. The dict is converted to a std::map that lives for this call,
    // so the binding carries no override over to a later run.
    cls.def("run", [](const StampedExecutionPlan &self, const std::map<std::string, float> &scalars) { self.run(scalars); },
            nb::arg("runtime_scalars"),
            "Execute the stamped fused equation on the bound tensors, overriding any bound runtime scalar values for this "
            "run.");
    // The lambda's deduced return type is a value, so Python receives its own Tensor object rather
    // than a reference into the plan.
    cls.def("output", [](const StampedExecutionPlan &self) { return self.output(); },
            "Return the output tensor owned by this equation instance. Valid when the equation has a single output "
            "tensor.");
    cls.def("output", [](const StampedExecutionPlan &self, const std::string &name) { return self.output(name); },
            nb::arg("name"), "Return a named output tensor from a stamped multi-output execution plan.");
    cls.def("outputs", [](const StampedExecutionPlan &self) { return self.getOutputs(); },
            "Return a dict of named output tensor from a stamped multi-output execution plan.");
    cls.def("output_names", &StampedExecutionPlan::getOutputNames);
    cls.def("flop_count", &StampedExecutionPlan::flopCount,
            "Return the semantic floating-point operation count represented by this stamped execution plan.\n\n"
            "Conventions:\n"
            "- elementwise arithmetic/transcendentals count as 1 op per output element\n"
            "- GEMM / matmul / convolution use 2 FLOPs per multiply-accumulate\n"
            "- shape-only ops and transpose count as 0\n"
            "- this is a semantic model FLOP count, not a backend-instruction count\n");
    cls.def("stage_flop_counts", &StampedExecutionPlan::stageFlopCounts,
            "Return the per-stage semantic FLOP counts for this stamped execution plan.");
    cls.def("_debug_stage_kinds", &StampedExecutionPlan::debugStageKinds,
            "Return the concrete runtime stage kinds in this stamped execution plan.\n\n"
            "This reflects stages that will actually run, after runtime-stage elision such as\n"
            "direct packed-QKV attention-backward outputs.\n");
}

}  // namespace Kavo::PythonBindings
