#include "core/support/Binders.h"

namespace Kavo::PythonBindings {

void bind_physical_expressions(nb::module_ &physical) {}

}  // namespace Kavo::PythonBindings
