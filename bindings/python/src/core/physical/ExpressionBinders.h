#pragma once

// The parts of kavo.physical's expression binder, called in this order by bind_physical_expressions.

#include <nanobind/nanobind.h>

#include "DeepLearning/Implementation/Expression/Expression.h"

namespace Kavo::PythonBindings {

namespace nb = nanobind;

void bindExpressionElementwise(nb::class_<KavoImplementation::Expression> &expression);
void bindExpressionShapes(nb::class_<KavoImplementation::Expression> &expression);
void bindExpressionContractions(nb::class_<KavoImplementation::Expression> &expression);
void bindExpressionScansAndReductions(nb::class_<KavoImplementation::Expression> &expression);
// The attention enumerations and cudnn_frontend_attention_available; rope and attention functions.
void bindAttentionEnumerations(nb::module_ &physical);
void bindExpressionAttention(nb::class_<KavoImplementation::Expression> &expression);
void bindOutputsAndDefinitions(nb::module_ &physical);
// The three kernel-source module functions (registered first) and the CUDA kernel classes.
void bindCudaKernelSourceFunctions(nb::module_ &physical);
void bindCudaKernelExpressions(nb::module_ &physical);

}  // namespace Kavo::PythonBindings
