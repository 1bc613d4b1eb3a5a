#include "core/support/Binders.h"

namespace Kavo::PythonBindings {

void bind_scoped_gpu(nb::module_ &physical) {}

}  // namespace Kavo::PythonBindings
