#include "core/support/Binders.h"

namespace Kavo::PythonBindings {

void bind_initializers(nb::module_ &initializers) {}

}  // namespace Kavo::PythonBindings
