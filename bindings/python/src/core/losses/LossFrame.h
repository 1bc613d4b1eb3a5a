#pragma once

// The construction frame every loss class follows: the shared checks, loss-shape mapping onto the
// builder and the descriptions of tensors in messages.

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "DeepLearning/Api/Layers/Loss/Loss.h"
#include "core/support/PublicModule.h"

namespace Kavo::PythonBindings {

namespace nb = nanobind;

// "Invalid value <n> passed for enum reported_loss_shape to <label>." (ValueError) for a value
// outside the five shapes.
void validateReportedLossShape(Loss::LossShape shape, const std::string &label);

// "[4, 8]"; "[]" for no dimensions.
std::string dimensionsToString(const std::vector<uint64_t> &dimensions);

// The checks of a loss's example weights, each a ValueError beginning with the context:
//   one of `distinctFrom`: "<context>: example_weights must be distinct from <distinctText>."
//   a type `dataTypeAccepted` refuses: "<context>: example_weights must use <typesText> dtype."
//   dimensions neither [1] nor the reference's: "<context>: example_weights dimensions must be [1]
//     for per-example weights or match <referenceName>. example_weights tensor is <description>;
//     <referenceName> tensor is <description>."
void checkExampleWeights(const std::string &context, const Tensor &exampleWeights, const std::vector<Tensor> &distinctFrom,
                         const std::string &distinctText, bool (*dataTypeAccepted)(DataType), const std::string &typesText,
                         const Tensor &reference, const std::string &referenceName);

// fp16 or fp32.
bool isHalfOrSingle(DataType dataType);

// Calls the builder's reporting setter of the shape.
template <class Builder>
void setReportedLossShape(Builder &builder, Loss::LossShape reported_loss_shape) {
    switch (reported_loss_shape) {
        case Loss::LossShape::NONE: builder.reportsNoLoss(); return;
        case Loss::LossShape::BATCH: builder.reportsBatchLoss(); return;
        case Loss::LossShape::PER_EXAMPLE: builder.reportsPerExampleLoss(); return;
        case Loss::LossShape::PER_OUTPUT: builder.reportsPerOutputLoss(); return;
        case Loss::LossShape::RAW: builder.reportsRawLoss(); return;
    }
    KAVO_CHECK(reported_loss_shape == Loss::LossShape::RAW);
}

// Registers a loss class held by value, deriving from kavo.losses.Loss, in `module` with its public
// module name.
template <class LossClass>
nb::class_<LossClass, Loss> bindLossClass(nb::module_ &module, const char *name, const char *publicModule) {
    nb::class_<LossClass, Loss> loss(module, name);
    setPublicModule(loss, publicModule);
    return loss;
}

}  // namespace Kavo::PythonBindings
