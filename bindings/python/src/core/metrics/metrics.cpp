#include "core/support/Binders.h"

namespace Kavo::PythonBindings {

void bind_metrics(nb::module_ &metrics) { metrics.doc() = "Kavo metrics"; }

}  // namespace Kavo::PythonBindings
