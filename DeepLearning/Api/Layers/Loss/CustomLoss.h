#pragma once

// CustomLoss: a loss given by two dynamic expressions over the predictions and labels (read under
// their names, and the batch-validity mask under BATCH_VALIDITY_MASK_NAME when the loss uses it):
//   the loss expression      -> the raw loss of each example, [batch, ...] (its per-example part
//                               is the raw loss tensor's shape)
//   the gradient expression  -> dLoss/dPredictions, the predictions' shape: the gradient of the
//                               raw loss summed over each example's positions.
// The training objective is the raw loss of the valid examples averaged over them, times the
// loss weight, so the error sent to the predictions' producer is the gradient expression's result
// times weight / valid examples (0 for padded examples). Both expressions are probed before the
// loss joins the network (see DynamicExpressionProbe.h).

#include <memory>
#include <optional>
#include <string>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Loss/Loss.h"
#include "DeepLearning/Implementation/Expression/DynamicExpression.h"

namespace Kavo {

class CustomLoss : public Loss {
   public:
    class Builder;

    CustomLoss() = default;
    CustomLoss(KavoImplementation::DynamicExpression lossExpression,
               KavoImplementation::DynamicExpression gradientExpression,
               Tensor predictions,
               Tensor labels,
               std::string predictionsName,
               std::string labelsName,
               std::string lossName,
               std::string gradientName,
               std::optional<Tensor> lossTensor,
               std::optional<DataType> lossDataType,
               std::optional<float> lossWeight,
               bool usesBatchValidity,
               bool requiresFullBatch);
    CustomLoss(const CustomLoss &) = default;
    CustomLoss &operator=(const CustomLoss &) = default;
    ~CustomLoss() override = default;
    KAVO_LAYER_COPY_OPERATIONS(CustomLoss)

    std::string getLayerType() const override { return "CustomLoss"; }
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    nlohmann::json architectureJson() const override;

    const KavoImplementation::DynamicExpression &getLossExpression() const { return *_lossExpression; }
    const KavoImplementation::DynamicExpression &getGradientExpression() const { return *_gradientExpression; }
    const std::string &getPredictionsName() const { return _predictionsName; }
    const std::string &getLabelsName() const { return _labelsName; }
    const std::string &getLossName() const { return _lossName; }
    const std::string &getGradientName() const { return _gradientName; }
    bool usesBatchValidity() const { return _usesBatchValidity; }
    bool requiresFullBatch() const { return _requiresFullBatch; }

   protected:
    std::vector<uint64_t> getRawLossDimensions() const override { return _rawLossDimensions; }

   private:
    std::string describe() const { return getLayerType() + " layer " + std::to_string(getId()); }
    void probe();

    std::shared_ptr<KavoImplementation::DynamicExpression> _lossExpression;
    std::shared_ptr<KavoImplementation::DynamicExpression> _gradientExpression;
    std::shared_ptr<KavoImplementation::ExpressionDefinition> _lossDefinition;
    std::shared_ptr<KavoImplementation::ExpressionDefinition> _gradientDefinition;
    std::string _predictionsName;
    std::string _labelsName;
    std::string _lossName;
    std::string _gradientName;
    std::vector<uint64_t> _rawLossDimensions;
    bool _usesBatchValidity = false;
    bool _requiresFullBatch = false;

    friend class Builder;
};

class CustomLoss::Builder {
   public:
    virtual ~Builder() = default;
    virtual CustomLoss build();

    virtual Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    virtual Builder &lossExpression(const KavoImplementation::DynamicExpression &expression) {
        KAVO_CHECK(this->_lossExpression == nullptr);
        _lossExpression = std::make_shared<KavoImplementation::DynamicExpression>(expression);
        return *this;
    }
    virtual Builder &gradientExpression(const KavoImplementation::DynamicExpression &expression) {
        KAVO_CHECK(this->_gradientExpression == nullptr);
        _gradientExpression = std::make_shared<KavoImplementation::DynamicExpression>(expression);
        return *this;
    }
    virtual Builder &predictions(const Tensor &predictions)
        KAVO_SET_ONCE(_predictions, predictions, KAVO_CHECK(predictions.isInitialized()))
    virtual Builder &labels(const Tensor &labels) KAVO_SET_ONCE(_labels, labels, KAVO_CHECK(labels.isInitialized()))
    virtual Builder &predictionsName(const std::string &name) KAVO_SET_ONCE(_predictionsName, name)
    virtual Builder &labelsName(const std::string &name) KAVO_SET_ONCE(_labelsName, name)
    virtual Builder &lossName(const std::string &name) KAVO_SET_ONCE(_lossName, name)
    virtual Builder &gradientName(const std::string &name) KAVO_SET_ONCE(_gradientName, name)
    virtual Builder &lossTensor(const Tensor &tensor)
        KAVO_SET_ONCE(_lossTensor, tensor, KAVO_CHECK(tensor.isInitialized()))
    virtual Builder &lossWeight(float lossWeight) {
        KAVO_CHECK_TEXT(!_lossWeightSet, "!this->_lossWeight.has_value()");
        _lossWeight = Loss::normalizeLossWeight(lossWeight);
        _lossWeightSet = true;
        return *this;
    }
    virtual Builder &lossDataType(DataType lossDataType)
        KAVO_SET_ONCE(_lossDataType, lossDataType,
                      KAVO_CHECK(lossDataType == DataType::FP32 || lossDataType == DataType::FP16))
    virtual Builder &reportsBatchLoss() { return reports(LossShape::BATCH); }
    virtual Builder &reportsPerExampleLoss() { return reports(LossShape::PER_EXAMPLE); }
    virtual Builder &reportsPerOutputLoss() { return reports(LossShape::PER_OUTPUT); }
    virtual Builder &reportsNoLoss() { return reports(LossShape::NONE); }
    virtual Builder &reportsRawLoss() { return reports(LossShape::RAW); }
    virtual Builder &usesBatchValidity() {
        KAVO_CHECK(!_usesBatchValidity);
        KAVO_CHECK(!_requiresFullBatch);
        _usesBatchValidity = true;
        return *this;
    }
    virtual Builder &requiresFullBatch() {
        KAVO_CHECK(!_requiresFullBatch);
        KAVO_CHECK(!_usesBatchValidity);
        _requiresFullBatch = true;
        return *this;
    }

   private:
    Builder &reports(LossShape shape) KAVO_SET_ONCE(_lossShape, shape)

    std::optional<Network *> _network;
    std::shared_ptr<KavoImplementation::DynamicExpression> _lossExpression;
    std::shared_ptr<KavoImplementation::DynamicExpression> _gradientExpression;
    std::optional<Tensor> _predictions;
    std::optional<Tensor> _labels;
    std::optional<Tensor> _lossTensor;
    std::optional<std::string> _predictionsName;
    std::optional<std::string> _labelsName;
    std::optional<std::string> _lossName;
    std::optional<std::string> _gradientName;
    std::optional<DataType> _lossDataType;
    std::optional<LossShape> _lossShape;
    // Normalized: 1 is stored as no weight, so _lossWeightSet tells a given weight apart.
    std::optional<float> _lossWeight;
    bool _lossWeightSet = false;
    bool _usesBatchValidity = false;
    bool _requiresFullBatch = false;
};

}  // namespace Kavo
