/*
 * Adapts a formula given as a Definition to the interface LossLayer compiles. The constructor
 * checks that the definition fits the settings; during compilation the base class asks for the
 * canonical shapes, views the tensors in them and calls rawLoss to build the expression it
 * differentiates.
 */
#include "DeepLearning/Implementation/Layers/Loss/ExpressionLoss.h"

namespace KavoImplementation {

namespace {

// An empty shape gives 1, so a scalar per example matches raw loss dimensions of {1}.
uint64_t product(const std::vector<uint64_t> &shape) {
    uint64_t elements = 1;
    for (uint64_t extent : shape)
        elements *= extent;
    return elements;
}

}  // namespace

ExpressionLoss::ExpressionLoss(Settings settings, Definition definition) : LossLayer(std::move(settings)), _definition(std::move(definition)) {
    // The parameter has been moved into the base class by now, so the count is read back through
    // the accessor.
    const size_t inputs = this->settings().numInputs;
    KAVO_CHECK(_definition.inputNames.size() == inputs && _definition.inputShapes.size() == inputs &&
               _definition.differentiableInputs.size() == inputs);
    KAVO_CHECK(_definition.rawLoss != nullptr);
    KAVO_CHECK(product(_definition.rawShape) == product(this->settings().rawLossDimensions));
}

std::vector<uint64_t> ExpressionLoss::canonicalShape(uint32_t connection, const Tensor &tensor) const {
    const uint64_t batch = tensor.getDimensions()[0];
    const std::vector<uint64_t> &perExample = _definition.inputShapes.at(connection);
    // Only the element count is compared: [8, 4, 1] may be viewed as [8, 4].
    KAVO_CHECK_TEXT(tensor.getTotalNumElements() == batch * product(perExample), "input elements match the loss input's shape");
    std::vector<uint64_t> shape = {batch};
    shape.insert(shape.end(), perExample.begin(), perExample.end());
    return shape;
}

std::vector<uint64_t> ExpressionLoss::canonicalRawShape(uint32_t batchSize) const {
    std::vector<uint64_t> shape = {batchSize};
    shape.insert(shape.end(), _definition.rawShape.begin(), _definition.rawShape.end());
    return shape;
}

// Ignores the validity, since the base class masks the result. The formula receives the compiled
// batch size, padding included.
Expression ExpressionLoss::rawLoss(const std::vector<Expression> &inputs, const Expression &validity) const {
    std::vector<Expression> widened;
    for (const Expression &input : inputs)
        widened.push_back(input.cast(DataType::FP32));
    return _definition.rawLoss(widened, physicalBatchSize());
}

Expression lastAxisColumn(const Expression &x, const std::vector<uint64_t> &shape, uint64_t index) {
    KAVO_CHECK(!shape.empty() && index < shape.back());
    std::vector<uint64_t> columnShape = shape;
    columnShape.back() = 1;
    std::vector<uint64_t> strides(shape.size());
    uint64_t stride = 1;
    // Strides come from the full shape, not the column's: shape {8, 5, 3} gives {15, 3, 1}, and
    // index 2 becomes the starting offset, so [b, i, 0] reads element 15b + 3i + 2.
    for (size_t axis = shape.size(); axis-- > 0;) {
        strides[axis] = stride;
        stride *= shape[axis];
    }
    return x.stridedView(columnShape, strides, index);
}

}  // namespace KavoImplementation
