#include "core/support/Binders.h"

namespace Kavo::PythonBindings {

void bind_layers(nb::module_ &layers) { layers.doc() = "Kavo layers"; }

}  // namespace Kavo::PythonBindings
