#include "core/support/Binders.h"

namespace Kavo::PythonBindings {

void bind_stream(nb::module_ &physical) {}

}  // namespace Kavo::PythonBindings
