#pragma once

// The bridge from a Python callable to a dynamic-expression builder, shared by the bindings that
// make dynamic expressions.

#include <nanobind/nanobind.h>

#include <memory>
#include <string>

#include "core/support/PythonHolders.h"
#include "DeepLearning/Implementation/Expression/DynamicExpression.h"

namespace Kavo::PythonBindings {

namespace nb = nanobind;

// Holds the callable in a GilSafePythonObject shared by every copy of the builder. Each call takes
// the interpreter lock (also on a thread that does not hold it), hands the callable new dicts of
// PhysicalTensor copies and a Stream, and copies the DynamicExpressionBuild it returns; any other
// result raises TypeError("DynamicExpression builder return value: expected
// kavo.physical.DynamicExpressionBuild, got <type>"). Exceptions of the callable propagate.
//
// With ownerAttribute set, holder is a weak reference to the Python object that owns the callable
// under that attribute, so that the collector sees the reference where it is owned.
struct PythonDynamicExpressionBuilder {
    std::shared_ptr<GilSafePythonObject> holder;
    std::string ownerAttribute;
    KavoImplementation::DynamicExpressionBuild operator()(const KavoImplementation::NamedTensors &inputs,
                                                          const KavoImplementation::NamedTensors &outputs,
                                                          KavoImplementation::Stream &stream) const;
};

KavoImplementation::DynamicExpressionBuilder makePythonDynamicExpressionBuilder(nb::handle callable);

// When expression's builder is a Python callable: `owner` takes over the callable (as its
// attribute), and the result is an expression whose builder reaches it through a weak reference
// to `owner`. Any other expression is returned as it is.
KavoImplementation::DynamicExpression withBuilderOwnedBy(const KavoImplementation::DynamicExpression &expression, nb::handle owner,
                                                         const char *attribute);

}  // namespace Kavo::PythonBindings
