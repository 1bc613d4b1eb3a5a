#pragma once

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Loss/LossBuilder.h"

namespace Kavo {

// Softmax cross-entropy over the final (class) dimension of logits z.
//   Dense labels y (one-hot or soft) of the predictions' dimensions: the raw loss keeps the
//   predictions' dimensions, element c being -y_c log softmax(z)_c.
//   Sparse labels (class indices, see SparseCategoricalCrossEntropy): the raw loss has the
//   predictions' prefix dimensions, logsumexp(z) - z[label].
class CategoricalCrossEntropy : public Loss {
   public:
    class Builder;

    CategoricalCrossEntropy() = default;
    KAVO_LAYER_COPY_OPERATIONS(CategoricalCrossEntropy)

    std::string getLayerType() const override { return "CategoricalCrossEntropy"; }
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    nlohmann::json architectureJson() const override;

    LabelType getLabelType() const { return _labelType; }
    uint32_t getNumClasses() const { return _numClasses; }
    std::optional<uint32_t> getIgnoreIndex() const { return _ignoreIndex; }
    std::optional<Tensor> getMask() const { return _mask; }
    // True when support layers compute the loss; false when the loss adds itself alone
    // (a raw report with the builder option of its label type).
    virtual bool usesSupportLayers() const;

    // Sparse labels and masks match the predictions' prefix (the dimensions without the class
    // dimension), or that prefix with a trailing 1; predictions of one dimension take labels [1].
    static bool sparseLabelDimensionsMatchPredictionPrefix(const std::vector<uint64_t> &labelDimensions,
                                                           const std::vector<uint64_t> &predictionDimensions);

   protected:
    std::vector<uint64_t> getRawLossDimensions() const override;

    LabelType _labelType = LabelType::ONE_HOT;
    uint32_t _numClasses = 0;
    bool _softmaxAddedToNetwork = false;
    bool _logitsNativeLossAddedToNetwork = false;
    Tensor _logits;
    std::optional<uint32_t> _ignoreIndex;
    std::optional<Tensor> _mask;
};

class CategoricalCrossEntropy::Builder : public LossBuilder<CategoricalCrossEntropy::Builder> {
   public:
    virtual Builder &lossDataType(DataType _lossDataType)
        KAVO_SET_ONCE(_lossDataType, _lossDataType,
                      KAVO_CHECK(_lossDataType == DataType::FP32 || _lossDataType == DataType::FP16))
    virtual Builder &softmaxAddedToNetwork() {
        KAVO_CHECK(!_softmaxAddedToNetwork.has_value());
        _softmaxAddedToNetwork = true;
        return *this;
    }
    virtual Builder &logitsNativeLossAddedToNetwork() {
        KAVO_CHECK(!_logitsNativeLossAddedToNetwork.has_value());
        _logitsNativeLossAddedToNetwork = true;
        return *this;
    }
    // Fills the loss (a CategoricalCrossEntropy or a class derived from it) and adds it to the
    // network. sparseNumClasses is required for INDEX labels.
    void populateAndAdd(CategoricalCrossEntropy &loss, LabelType labelType, std::optional<uint32_t> sparseNumClasses);

   protected:
    std::optional<bool> _softmaxAddedToNetwork;
    std::optional<bool> _logitsNativeLossAddedToNetwork;
    std::optional<uint32_t> _ignoreIndex;
    std::optional<Tensor> _mask;
};

// Cross-entropy of integer class ids (uint8, uint16 or uint32 labels of the predictions' prefix),
// computed natively from logits: logsumexp(z) - z[class], without a softmax or per-class raw loss.
// An ignored class id and masked entries (mask <= 0.5) contribute no loss and no gradient; the
// gradient of the logits is softmax(z) - one_hot(class). Class ids outside [0, num_classes) are
// refused when the loss runs.
class SparseCategoricalCrossEntropy : public CategoricalCrossEntropy {
   public:
    class Builder;

    SparseCategoricalCrossEntropy() = default;
    KAVO_LAYER_COPY_OPERATIONS(SparseCategoricalCrossEntropy)

    std::string getLayerType() const override { return "SparseCategoricalCrossEntropy"; }
    Tensor getPredictions() const override { return _logits.isInitialized() ? _logits : _predictions; }
    std::vector<Tensor> getLossInputTensors() const override;
    int getConnectionType(Tensor tensor) const override;
    uint64_t getMemRequirementInBytes(uint32_t batchSize) const override;
};

class SparseCategoricalCrossEntropy::Builder : public CategoricalCrossEntropy::Builder {
   public:
    virtual Builder &numClasses(uint32_t _numClasses)
        KAVO_SET_ONCE(_numClasses, _numClasses, KAVO_CHECK(_numClasses > 1))
    virtual Builder &ignoreIndex(uint32_t ignoreIndex) KAVO_SET_ONCE(_ignoreIndex, ignoreIndex)
    virtual Builder &mask(const Tensor &_mask) KAVO_SET_ONCE(_mask, _mask, KAVO_CHECK(!_mask.getDimensions().empty()))
    std::optional<uint32_t> getNumClasses() const { return _numClasses; }

   private:
    std::optional<uint32_t> _numClasses;
};

}  // namespace Kavo
