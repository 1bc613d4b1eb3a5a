#include "core/support/Binders.h"

namespace Kavo::PythonBindings {

void bind_fused_equation(nb::module_ &physical) {}

}  // namespace Kavo::PythonBindings
