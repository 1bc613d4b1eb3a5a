#include "core/support/Binders.h"

namespace Kavo::PythonBindings {

void bind_random(nb::module_ &random) {}

}  // namespace Kavo::PythonBindings
