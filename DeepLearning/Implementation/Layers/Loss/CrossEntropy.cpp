/*
 * Expresses three cross-entropy variants over logits and, for sparse labels, checks the class ids
 * on the host. The canonical shapes put the classes on the last axis for the categorical and
 * sparse kinds, which is what the log softmax and the class lookup in rawLoss work along.
 * enqueueChecks and rawLoss each decide which sparse positions count, so a change to the ignore id
 * or the mask threshold has to be made in both.
 */
#include "DeepLearning/Implementation/Layers/Loss/CrossEntropy.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "DeepLearning/Implementation/Layers/BatchExampleError.h"
#include "DeepLearning/Implementation/Tensor/ElementConversion.h"

namespace KavoImplementation {

CrossEntropy::CrossEntropy(Kind kind, Settings settings, uint32_t numClasses, std::optional<uint32_t> ignoreIndex)
    : LossLayer(std::move(settings)), _kind(kind), _numClasses(numClasses), _ignoreIndex(ignoreIndex) {}

std::vector<std::string> CrossEntropy::inputNames() const {
    std::vector<std::string> names = {"predictions", "labels"};
    if (settings().numInputs > 2)
        names.push_back("mask");
    return names;
}

// Binary: [batch, elements]. Categorical: [batch, positions, classes]. Sparse: the predictions
// [batch, positions, classes], labels and mask [batch, positions, 1].
std::vector<uint64_t> CrossEntropy::canonicalShape(uint32_t connection, const Tensor &tensor) const {
    const uint64_t batch = tensor.getDimensions()[0];
    const uint64_t elements = tensor.getTotalNumElements() / batch;
    if (_kind == Kind::BINARY)
        return {batch, elements};
    // Sparse labels and masks hold one element per position, so only predictions and dense labels
    // are divided by the class count. With 10 classes, predictions of 50 elements per example
    // become 5 positions of 10, while 5 labels become [batch, 5, 1].
    if (connection == 0 || _kind == Kind::CATEGORICAL)
        return {batch, elements / _numClasses, _numClasses};
    return {batch, elements, 1};
}

std::vector<uint64_t> CrossEntropy::canonicalRawShape(uint32_t batchSize) const {
    uint64_t elements = 1;
    for (uint64_t extent : settings().rawLossDimensions)
        elements *= extent;
    if (_kind == Kind::BINARY)
        return {batchSize, elements};
    if (_kind == Kind::CATEGORICAL)
        return {batchSize, elements / _numClasses, _numClasses};
    return {batchSize, elements};
}

Expression CrossEntropy::rawLoss(const std::vector<Expression> &inputs, const Expression &validity) const {
    const Expression &z = inputs[0];
    const Expression &y = inputs[1];
    switch (_kind) {
        case Kind::BINARY:
            // No exponent here is positive, so large logits do not overflow: z = 1000 with y = 1
            // gives 1000 - 1000 + log1p(exp(-1000)) = 0.
            return z.max(0.0) - z * y + (-z.abs()).exp().log1p();
        case Kind::CATEGORICAL:
            return -(y * z.logSoftmax(CUDNN_SOFTMAX_MODE_CHANNEL));
        case Kind::SPARSE: {
            // validity has the raw loss's rank; the labels have one axis more.
            Expression keep = validity.unsqueeze({2}).greaterThan(0.5);
            if (_ignoreIndex.has_value())
                keep = keep.logicalAnd(y.notEqual(static_cast<double>(_ignoreIndex.value())));
            if (inputs.size() > 2)
                keep = keep.logicalAnd(inputs[2].greaterThan(0.5));
            // Positions that do not count read class 0, so that no index the loss ignores is used.
            const Expression classes = Expression::where(keep, y, 0.0).cast(DataType::UINT32);
            const Expression negativeLogLikelihood = -z.logSoftmax(CUDNN_SOFTMAX_MODE_CHANNEL).takeAlongAxis(classes, -1);
            // The second selection is needed because an excluded position looked up class 0 and
            // would otherwise add that class's loss.
            return Expression::where(keep, negativeLogLikelihood, 0.0).squeeze({2});
        }
    }
    KAVO_UNREACHABLE();
}

// Every class id that the loss uses must name a class: refused with the example (its row in the
// batch, which a trainer names as its dataset example) and position rather than read outside the
// logits.
void CrossEntropy::enqueueChecks(uint32_t validExamples) {
    if (_kind != Kind::SPARSE)
        return;
    const Tensor labels = canonicalInputs()[1];
    const std::optional<Tensor> mask = canonicalInputs().size() > 2 ? std::optional<Tensor>(canonicalInputs()[2]) : std::nullopt;
    const uint32_t numClasses = _numClasses;
    const std::optional<uint32_t> ignoreIndex = _ignoreIndex;
    // The work runs later on the stream, so it captures tensors and copies of the members by value
    // and does not use this object.
    _stream.enqueue([labels, mask, numClasses, ignoreIndex, validExamples]() {
        const uint64_t positions = labels.getDimensions()[1];
        // Only rows of valid examples are converted and checked; whatever padding rows hold cannot
        // fail the pass.
        const uint64_t count = static_cast<uint64_t>(validExamples) * positions;
        std::vector<double> ids(count), keep;
        convertElements(labels.getMemPtr<void>(), labels.getDataType(), ids.data(), DataType::FP64, count, false);
        if (mask.has_value()) {
            keep.resize(count);
            convertElements(mask->getMemPtr<void>(), mask->getDataType(), keep.data(), DataType::FP64, count, false);
        }
        for (uint64_t i = 0; i < count; ++i) {
            // Tested before the range, so the ignored id may itself lie outside the classes, for
            // example 255 with 21 classes.
            if (ignoreIndex.has_value() && ids[i] == static_cast<double>(ignoreIndex.value()))
                continue;
            // Written as a negation so that a NaN mask value also counts as masked, as the
            // greater-than test in rawLoss treats it.
            if (mask.has_value() && !(keep[i] > 0.5))
                continue;
            // The flat index yields both parts of the message: with 5 positions per example, i = 7
            // is example 1, position 2.
            if (ids[i] >= static_cast<double>(numClasses))
                throw BatchExampleError("SparseCategoricalCrossEntropy: class id " + std::to_string(static_cast<uint64_t>(ids[i])) + " of ",
                                        i / positions,
                                        (positions > 1 ? ", position " + std::to_string(i % positions) : std::string()) +
                                            " is not below num_classes " + std::to_string(numClasses) + ".");
        }
    });
}

}  // namespace KavoImplementation
