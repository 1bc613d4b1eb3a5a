#include "core/support/Binders.h"

namespace Kavo::PythonBindings {

void bind_parameter(nb::module_ &kavo) {}

}  // namespace Kavo::PythonBindings
