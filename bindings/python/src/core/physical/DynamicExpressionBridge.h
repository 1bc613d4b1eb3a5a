#pragma once

// The bridge from a Python callable to a dynamic-expression builder, shared by the bindings that
// make dynamic expressions.

#include <nanobind/nanobind.h>

#include <memory>

#include "core/support/PythonHolders.h"
#include "DeepLearning/Implementation/Expression/DynamicExpression.h"

namespace Kavo::PythonBindings {

namespace nb = nanobind;

// Holds the callable in a GilSafePythonObject shared by every copy of the builder. Each call takes
// the interpreter lock (also on a thread that does not hold it), hands the callable new dicts of
// PhysicalTensor copies and a Stream, and copies the DynamicExpressionBuild it returns; any other
// result raises TypeError("DynamicExpression builder return value: expected
// kavo.physical.DynamicExpressionBuild, got <type>"). Exceptions of the callable propagate.
struct PythonDynamicExpressionBuilder {
    std::shared_ptr<GilSafePythonObject> holder;
    KavoImplementation::DynamicExpressionBuild operator()(const KavoImplementation::NamedTensors &inputs,
                                                          const KavoImplementation::NamedTensors &outputs,
                                                          Stream &stream) const;
};

KavoImplementation::DynamicExpressionBuilder makePythonDynamicExpressionBuilder(nb::handle callable);

}  // namespace Kavo::PythonBindings
