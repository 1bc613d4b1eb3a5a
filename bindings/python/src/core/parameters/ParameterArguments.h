#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Api/Parameters/ParameterConstraint.h"

namespace Kavo {
class Optimizer;
}

namespace Kavo::PythonBindings {

namespace nb = nanobind;

// A kavo.constraints.ParameterConstraint (a handle keeping the Python object alive), None (an
// empty handle), or nothing for any other object. No implicit conversions.
std::optional<std::shared_ptr<ParameterConstraint>> loadParameterConstraint(nb::handle object);

// The constraints argument of FullyConnected (argumentName "weights_constraints" or
// "biases_constraints"): None, one constraint or a sequence of them, each copied.
std::vector<std::shared_ptr<ParameterConstraint>> parseFullyConnectedConstraints(nb::handle object,
                                                                                 const std::string &argumentName);

// A kavo.optimizers.Optimizer argument, or None (an empty handle); anything else raises
// TypeError "<context>: expected kavo.optimizers.Optimizer or None, got <type>".
std::shared_ptr<Optimizer> castOptionalOptimizerArgument(nb::handle object, const std::string &context);

}  // namespace Kavo::PythonBindings
