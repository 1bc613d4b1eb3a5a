#include "core/support/Binders.h"

namespace Kavo::PythonBindings {

void bind_network(nb::module_ &kavo) {}

}  // namespace Kavo::PythonBindings

namespace Kavo::PythonBindings {

void bind_infer_network_for_tensors(nb::module_ &kavo) {}

}  // namespace Kavo::PythonBindings
