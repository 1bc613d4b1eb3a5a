#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Api/Parameters/ParameterConstraint.h"
#include "DeepLearning/Api/Parameters/ParameterSpecification.h"

namespace Kavo::PythonBindings {

namespace nb = nanobind;

// A kavo.constraints.ParameterConstraint (a handle keeping the Python object alive), None (an
// empty handle), or nothing for any other object. No implicit conversions.
std::optional<std::shared_ptr<ParameterConstraint>> loadParameterConstraint(nb::handle object);

// The constraints argument of FullyConnected (argumentName "weights_constraints" or
// "biases_constraints"): None, one constraint or a sequence of them, each copied.
std::vector<std::shared_ptr<ParameterConstraint>> parseFullyConnectedConstraints(nb::handle object,
                                                                                 const std::string &argumentName);

// For a ParameterSpecification whose storage callback is a Python callable: a copy whose callback reaches
// that callable through a weak reference to `owner`, which takes the callable over as its
// attribute `attribute` (so the collector sees the reference where it is owned). Null for any
// other ParameterSpecification.
std::shared_ptr<ParameterSpecification> withStorageCallbackOwnedBy(nb::handle declared, nb::handle owner,
                                                                   const std::string &attribute);

}  // namespace Kavo::PythonBindings
