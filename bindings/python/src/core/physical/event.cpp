#include "core/support/Binders.h"

namespace Kavo::PythonBindings {

void bind_event(nb::module_ &physical) {}

}  // namespace Kavo::PythonBindings
