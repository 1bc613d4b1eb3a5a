#include "core/support/Binders.h"

namespace Kavo::PythonBindings {

void bind_placed_network(nb::module_ &kavo) {}

}  // namespace Kavo::PythonBindings
