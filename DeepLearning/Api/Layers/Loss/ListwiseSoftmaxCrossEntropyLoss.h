#pragma once

#include "DeepLearning/Api/Layers/Loss/ListwiseLossCommon.h"
#include "DeepLearning/Api/Layers/Loss/LossSettingsBuilder.h"

namespace Kavo {

// List-wise softmax cross entropy over fixed-size lists, one value per list:
//     -sum(labels * log_softmax(predictions / temperature))
// the softmax taken over the valid documents (mask > 0.5); masked documents contribute nothing and
// a fully masked list has zero loss and zero gradient. With non-negative target weights the
// gradient of a list is (target mass) * softmax - labels.
class ListwiseSoftmaxCrossEntropyLoss : public Loss {
   public:
    class Builder;

    ListwiseSoftmaxCrossEntropyLoss() = default;
    KAVO_LAYER_COPY_OPERATIONS(ListwiseSoftmaxCrossEntropyLoss)

    std::string getLayerType() const override { return "ListwiseSoftmaxCrossEntropyLoss"; }
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    nlohmann::json architectureJson() const override;
    std::vector<Tensor> getLossInputTensors() const override;

    float getTemperature() const { return _temperature; }
    std::optional<Tensor> getMask() const { return _mask; }

   protected:
    std::vector<uint64_t> getRawLossDimensions() const override { return {1}; }
    std::optional<std::string> getOwnInputTensorName(Tensor tensor) const override;

   private:
    float _temperature = 1.0f;
    std::optional<Tensor> _mask;
};

class ListwiseSoftmaxCrossEntropyLoss::Builder : public LossSettingsBuilder<ListwiseSoftmaxCrossEntropyLoss::Builder> {
   public:
    virtual ListwiseSoftmaxCrossEntropyLoss build();
    KAVO_LOSS_TENSOR_SETTER(predictions)
    KAVO_LOSS_TENSOR_SETTER(labels)
    KAVO_LOSS_PARAMETER_SETTER(temperature, _temperature, _temperature > 0.0f)
    KAVO_LOSS_TENSOR_SETTER(mask)

   private:
    std::optional<Tensor> _predictions;
    std::optional<Tensor> _labels;
    std::optional<float> _temperature;
    std::optional<Tensor> _mask;
};

}  // namespace Kavo
