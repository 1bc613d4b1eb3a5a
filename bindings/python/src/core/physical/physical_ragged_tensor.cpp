#include "core/support/Binders.h"

namespace Kavo::PythonBindings {

void bind_physical_ragged_tensor(nb::module_ &physical) {}

}  // namespace Kavo::PythonBindings
