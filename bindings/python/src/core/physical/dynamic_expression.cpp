#include "core/support/Binders.h"

namespace Kavo::PythonBindings {

void bind_dynamic_expression(nb::module_ &physical) {}

}  // namespace Kavo::PythonBindings
