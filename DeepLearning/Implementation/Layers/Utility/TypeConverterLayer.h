/*
 * Converts element types by copying between tensors of different types, forward for the values and
 * backward for the error. Whether an error flows at all is decided when the error tensor is
 * created, and backProp follows that decision.
 */
#pragma once

#include "DeepLearning/Implementation/Layers/Layer.h"

namespace KavoImplementation {

// Converts each element to another storage type; the error is converted back to the input's.
// Conversions to or from integers and bool carry no gradient.
class TypeConverterLayer : public Layer {
   public:
    explicit TypeConverterLayer(DataType outputDataType) : _outputDataType(outputDataType) {}

    std::string getLayerType() const override { return "TypeConverter"; }
    std::optional<Tensor> createFeatureOutputTensor() override {
        KAVO_CHECK_TEXT(_featureInput.has_value(), "featureInput.has_value()");
        return _featureInput->clone(_outputDataType);
    }
    // An error exists only if both sides are floating: fp32 to fp64 passes one back, fp32 to an
    // integer type does not. The input must be connected first, as its type is part of the test.
    std::optional<Tensor> createErrorOutputTensor(bool backPropagateError) override {
        if (!isFloating(_outputDataType) || !_featureInput.has_value() || !isFloating(_featureInput->getDataType()))
            return std::nullopt;
        return Layer::createErrorOutputTensor(backPropagateError);
    }
    void infer(std::optional<Tensor> inputTensor, std::optional<Tensor> outputTensor, Stream stream) override {
        if (outputTensor.has_value())
            outputTensor->copyFromAsync(inputTensor.value(), stream);
    }
    void backProp(std::optional<Tensor>, std::optional<Tensor> errorIn, std::optional<Tensor> errorOut,
                  Stream stream) override {
        // Tested before errorIn is unwrapped, so a pruned backward path may pass no error at all.
        if (errorOut.has_value())
            errorOut->copyFromAsync(errorIn.value(), stream);
    }

   private:
    // Defined by exclusion: whatever is neither integral nor bool counts as floating.
    static bool isFloating(DataType dataType) {
        return !TensorDescriptor::isIntegralType(dataType) && !TensorDescriptor::isBooleanType(dataType);
    }

    DataType _outputDataType;
};

}  // namespace KavoImplementation
