#include "core/support/Binders.h"

namespace Kavo::PythonBindings {

void bind_training(nb::module_ &training) { training.doc() = "Kavo training program scaffolding"; }

}  // namespace Kavo::PythonBindings
