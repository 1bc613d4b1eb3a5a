#include "core/support/Binders.h"

namespace Kavo::PythonBindings {

void bind_equation(nb::module_ &physical) {}

}  // namespace Kavo::PythonBindings
