#pragma once

#include "DeepLearning/Api/Layers/Loss/LossSettingsBuilder.h"

namespace Kavo {

// The bounding-box regression losses over predicted and target boxes in xyxy form: [4] (one box)
// or [boxes, 4] per example, fp16 or fp32, paired by position; one raw loss per box ([1] or
// [boxes]). The classes differ only in the kind of overlap measure they hand to the physical layer
// (DeepLearning/Implementation/Layers/Loss/BoxIouLoss.h gives the formulas).
class BoxIouLoss : public Loss {
   public:
    BoxIouLoss() = default;

    std::vector<Tensor> getOutputsFromInput(Tensor inputTensor) override;
    void resetGraphTraversalState() override { _numInputConnectionsMade = 0; }
    uint64_t getMemRequirementInBytes(uint32_t batchSize) const override;
    int getConnectionType(Tensor tensor) const override;
    std::vector<Tensor> getAllOutputTensors() const override { return {getRawLoss()}; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;

    // The physical layer's kind (KavoImplementation::BoxIouLoss::Kind) and its name.
    virtual int32_t getKind() const = 0;
    virtual std::string getKindName() const = 0;
    virtual std::shared_ptr<BoxIouLoss> newDefaultInstance() const = 0;
    virtual bool needsLossShaper() const { return _lossShape != LossShape::RAW; }

    float getEps() const { return _eps; }
    static constexpr float DEFAULT_EPS = 1e-7f;

    // Fills `loss` (every loss field and eps) and adds it and its report to the network.
    static void populateAndAdd(BoxIouLoss &loss, Network *network, Tensor predictions, Tensor labels, LossShape lossShape,
                               DataType lossDataType, float eps, std::optional<float> lossWeight);

   protected:
    std::vector<uint64_t> getRawLossDimensions() const override;

    float _eps = DEFAULT_EPS;
};

// The builder of every box IoU loss class; Derived is the class's Builder.
template <class Derived>
class BoxIouLossBuilderCommon : public LossSettingsBuilder<Derived> {
   public:
    Derived &predictions(const Tensor &predictions) {
        KAVO_CHECK(!this->_predictions.has_value());
        KAVO_CHECK(!predictions.getDimensions().empty());
        _predictions = predictions;
        return this->self();
    }
    Derived &labels(const Tensor &labels) {
        KAVO_CHECK(!this->_labels.has_value());
        KAVO_CHECK(!labels.getDimensions().empty());
        _labels = labels;
        return this->self();
    }
    Derived &eps(float eps) {
        KAVO_CHECK(!this->_eps.has_value());
        KAVO_CHECK(eps > 0.0f);
        _eps = eps;
        return this->self();
    }
    Derived &lossDataType(DataType lossDataType) override {
        KAVO_CHECK(!this->_lossDataType.has_value());
        KAVO_CHECK(lossDataType == DataType::FP16 || lossDataType == DataType::FP32);
        this->_lossDataType = lossDataType;
        return this->self();
    }
    // Fills `loss`, a default-constructed loss of the concrete class, and adds it to the network.
    void populate(BoxIouLoss &loss) {
        KAVO_CHECK(this->_network.has_value());
        KAVO_CHECK(_predictions.has_value());
        KAVO_CHECK(_labels.has_value());
        KAVO_CHECK(_predictions.value() != _labels.value());
        BoxIouLoss::populateAndAdd(loss, this->_network.value(), _predictions.value(), _labels.value(), this->lossShapeOrBatch(),
                                   this->_lossDataType.value_or(_predictions->getDataType()), _eps.value_or(BoxIouLoss::DEFAULT_EPS),
                                   Loss::normalizeLossWeight(this->_lossWeight));
    }

   protected:
    std::optional<Tensor> _predictions;
    std::optional<Tensor> _labels;
    std::optional<float> _eps;
};

#define KAVO_BOX_IOU_LOSS_CLASS(ClassName, kind, kindName)                                                          \
    class ClassName : public BoxIouLoss {                                                                          \
       public:                                                                                                     \
        class Builder : public BoxIouLossBuilderCommon<Builder> {};                                                \
        ClassName() = default;                                                                                     \
        KAVO_LAYER_COPY_OPERATIONS(ClassName)                                                                      \
        std::string getLayerType() const override { return #ClassName; }                                           \
        int32_t getKind() const override { return kind; }                                                          \
        std::string getKindName() const override { return kindName; }                                              \
        std::shared_ptr<BoxIouLoss> newDefaultInstance() const override { return std::make_shared<ClassName>(); } \
    };

KAVO_BOX_IOU_LOSS_CLASS(IoULoss, 0, "iou_loss")
KAVO_BOX_IOU_LOSS_CLASS(GIoULoss, 1, "giou_loss")
KAVO_BOX_IOU_LOSS_CLASS(DIoULoss, 2, "diou_loss")
KAVO_BOX_IOU_LOSS_CLASS(CIoULoss, 3, "ciou_loss")

#undef KAVO_BOX_IOU_LOSS_CLASS

}  // namespace Kavo
