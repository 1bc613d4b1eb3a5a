#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Api/Parameters/ParameterConstraint.h"

namespace Kavo::PythonBindings {

namespace nb = nanobind;

// A kavo.constraints.ParameterConstraint (a handle keeping the Python object alive), None (an
// empty handle), or nothing for any other object. No implicit conversions.
std::optional<std::shared_ptr<ParameterConstraint>> loadParameterConstraint(nb::handle object);

// The constraints argument of FullyConnected (argumentName "weights_constraints" or
// "biases_constraints"): None, one constraint or a sequence of them, each copied.
std::vector<std::shared_ptr<ParameterConstraint>> parseFullyConnectedConstraints(nb::handle object,
                                                                                 const std::string &argumentName);

}  // namespace Kavo::PythonBindings
