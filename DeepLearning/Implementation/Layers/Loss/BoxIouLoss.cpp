/*
 * Builds the loss as an Expression over the predicted and target corners and computes no values
 * itself. boxesPerExample gives the two canonical shapes and rawLoss the same box count, so they
 * have to stay in step. rawLoss starts from 1 - iou, and the kinds other than IOU add a penalty
 * measured against the enclosing box.
 */
#include "DeepLearning/Implementation/Layers/Loss/BoxIouLoss.h"

#include <numbers>

#include "DeepLearning/Implementation/Layers/Loss/ExpressionLoss.h"

namespace KavoImplementation {

namespace {

struct Box {
    Expression left, top, right, bottom;
    Expression width() const { return right - left; }
    Expression height() const { return bottom - top; }
};

// The corners of [batch, boxes, 4] xyxy boxes, ordered.
Box corners(const Expression &boxes, const std::vector<uint64_t> &shape) {
    const Expression x0 = lastAxisColumn(boxes, shape, 0), y0 = lastAxisColumn(boxes, shape, 1);
    const Expression x1 = lastAxisColumn(boxes, shape, 2), y1 = lastAxisColumn(boxes, shape, 3);
    // Ordering the corners keeps width and height from going negative: x values 5 and 2 become
    // left 2, right 5, width 3.
    return {x0.min(x1), y0.min(y1), x0.max(x1), y0.max(y1)};
}

}  // namespace

BoxIouLoss::BoxIouLoss(Kind kind, Settings settings, float eps) : LossLayer(std::move(settings)), _kind(kind), _eps(eps) {}

uint64_t BoxIouLoss::boxesPerExample() const {
    uint64_t boxes = 1;
    for (uint64_t extent : settings().rawLossDimensions)
        boxes *= extent;
    return boxes;
}

std::vector<uint64_t> BoxIouLoss::canonicalShape(uint32_t connection, const Tensor &tensor) const {
    return {tensor.getDimensions()[0], boxesPerExample(), 4};
}

std::vector<uint64_t> BoxIouLoss::canonicalRawShape(uint32_t batchSize) const { return {batchSize, boxesPerExample()}; }

Expression BoxIouLoss::rawLoss(const std::vector<Expression> &inputs, const Expression &validity) const {
    const std::vector<uint64_t> shape = {physicalBatchSize(), boxesPerExample(), 4};
    const Box p = corners(inputs[0].cast(DataType::FP32), shape), t = corners(inputs[1].cast(DataType::FP32), shape);
    const double eps = _eps;

    // Each axis is clamped before the product, since two negative overlaps would multiply to a
    // positive area: boxes 1 apart in x and 2 apart in y would otherwise intersect by 2.
    const Expression intersection = (p.right.min(t.right) - p.left.max(t.left)).max(0.0) * (p.bottom.min(t.bottom) - p.top.max(t.top)).max(0.0);
    const Expression unionArea = p.width() * p.height() + t.width() * t.height() - intersection;
    const Expression iou = intersection / (unionArea + eps);
    const Expression enclosingWidth = p.right.max(t.right) - p.left.min(t.left);
    const Expression enclosingHeight = p.bottom.max(t.bottom) - p.top.min(t.top);

    Expression loss = 1.0 - iou;
    if (_kind == Kind::GIOU) {
        const Expression enclosingArea = enclosingWidth * enclosingHeight;
        // Unit boxes with a gap of 1 in x have iou 0, union 2 and enclosing area 3, so the loss is
        // about 1 + 1/3 and still grows with distance.
        loss = loss + (enclosingArea - unionArea) / (enclosingArea + eps);
    } else if (_kind == Kind::DIOU || _kind == Kind::CIOU) {
        const Expression dx = (p.left + p.right - t.left - t.right) * 0.5, dy = (p.top + p.bottom - t.top - t.bottom) * 0.5;
        const Expression diagonal = enclosingWidth * enclosingWidth + enclosingHeight * enclosingHeight;
        loss = loss + (dx * dx + dy * dy) / (diagonal + eps);
        if (_kind == Kind::CIOU) {
            const Expression angle = (t.width() / (t.height() + eps)).atan() - (p.width() / (p.height() + eps)).atan();
            const Expression v = (4.0 / (std::numbers::pi * std::numbers::pi)) * angle * angle;
            loss = loss + v / (1.0 - iou + v + eps) * v;
        }
    }
    return loss.squeeze({2});
}

}  // namespace KavoImplementation
