#pragma once

#include <optional>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

namespace Kavo {

// Converts the element type of a tensor (rounding to nearest even, saturating as the storage
// conversions do); the error flows back converted to the input's type. A ragged input keeps its
// row partition and only its packed values are converted.
class TypeConverter : public MultiConnectionLayer {
   public:
    class Builder;

    TypeConverter() = default;
    KAVO_LAYER_COPY_OPERATIONS(TypeConverter)

    std::string getLayerType() const override { return "TypeConverter"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    // Packed ragged values are sized by their capacity, not per example.
    uint64_t getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const override {
        return isRagged() ? getFeatureOutput()->getTotalSizeInBytes() : MultiConnectionLayer::getFeatureOutputMemRequirementInBytes(batchSize);
    }

    DataType getNewDataType() const { return _newDataType; }
    bool isRagged() const { return _raggedFeatureInput.has_value(); }
    std::optional<RaggedTensor> getRaggedFeatureInput() const { return _raggedFeatureInput; }
    std::optional<RaggedTensor> getRaggedFeatureOutput() const { return _raggedFeatureOutput; }

   private:
    std::optional<RaggedTensor> _raggedFeatureInput;
    std::optional<RaggedTensor> _raggedFeatureOutput;
    DataType _newDataType = DataType::FP32;
};

class TypeConverter::Builder {
   public:
    virtual TypeConverter build();
    virtual Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    virtual Builder &featureInput(const Tensor &featureInput)
        KAVO_SET_ONCE(_featureInput, featureInput, KAVO_CHECK(!this->_raggedFeatureInput.has_value()))
    virtual Builder &featureInput(const RaggedTensor &featureInput) {
        KAVO_CHECK(!this->_featureInput.has_value());
        KAVO_CHECK(!this->_raggedFeatureInput.has_value());
        KAVO_CHECK_TEXT(featureInput.isInitialized(), "_featureInput.isInitialized()");
        _raggedFeatureInput = featureInput;
        _featureInput = featureInput.getValues();
        return *this;
    }
    virtual Builder &newDataType(DataType newDataType)
        KAVO_SET_ONCE(_newDataType, newDataType,
                      KAVO_CHECK_TEXT(KavoImplementation::isStorageDataType(newDataType), "Tensor::dataTypeValid(_newDataType)"))

   private:
    std::optional<Network *> _network;
    std::optional<Tensor> _featureInput;
    std::optional<RaggedTensor> _raggedFeatureInput;
    std::optional<DataType> _newDataType;
};

}  // namespace Kavo
