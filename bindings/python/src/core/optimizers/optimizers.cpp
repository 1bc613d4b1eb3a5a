#include "core/support/Binders.h"

namespace Kavo::PythonBindings {

void bind_optimizers(nb::module_ &optimizers) { optimizers.doc() = "Kavo optimizers"; }

}  // namespace Kavo::PythonBindings
