#include "core/support/Binders.h"

namespace Kavo::PythonBindings {

void bind_machine_evaluator(nb::module_ &physical) {}

}  // namespace Kavo::PythonBindings
