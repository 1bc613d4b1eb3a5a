#pragma once

#include "DeepLearning/Implementation/Layers/Loss/LossLayer.h"

namespace KavoImplementation {

// Bounding-box regression losses between predicted and target boxes [batch, boxes, 4] in xyxy form
// (the corners in either order), one raw loss per box [batch, boxes]. With the intersection I, the
// union U, iou = I / (U + eps), the smallest enclosing box C (area A_C, squared diagonal c^2) and
// the squared distance rho^2 of the two centres:
//   IOU:  1 - iou
//   GIOU: 1 - iou + (A_C - U) / (A_C + eps)                 ("Generalized Intersection over Union",
//                                                           Rezatofighi et al., 2019)
//   DIOU: 1 - iou + rho^2 / (c^2 + eps)                     ("Distance-IoU Loss", Zheng et al., 2020)
//   CIOU: DIOU + a v, v = 4 / pi^2 (atan(w_t / (h_t + eps)) - atan(w_p / (h_p + eps)))^2,
//         a = v / (1 - iou + v + eps)                       (the same paper), differentiated in full
class BoxIouLoss : public LossLayer {
   public:
    enum class Kind : int32_t { IOU = 0, GIOU = 1, DIOU = 2, CIOU = 3 };

    BoxIouLoss(Kind kind, Settings settings, float eps);

   protected:
    std::vector<std::string> inputNames() const override { return {"predictions", "labels"}; }
    std::vector<uint64_t> canonicalShape(uint32_t connection, const Tensor &tensor) const override;
    std::vector<uint64_t> canonicalRawShape(uint32_t batchSize) const override;
    Expression rawLoss(const std::vector<Expression> &inputs, const Expression &validity) const override;

   private:
    uint64_t boxesPerExample() const;

    Kind _kind;
    float _eps;
};

}  // namespace KavoImplementation
