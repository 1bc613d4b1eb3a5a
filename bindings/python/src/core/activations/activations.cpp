#include "core/support/Binders.h"

namespace Kavo::PythonBindings {

void bind_activations(nb::module_ &activations) { activations.doc() = "Kavo activations"; }

}  // namespace Kavo::PythonBindings
