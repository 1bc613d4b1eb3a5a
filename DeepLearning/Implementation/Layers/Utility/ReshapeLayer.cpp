/*
 * Reshapes by aliasing, so only the error needs work in the backward pass.
 */
#include "DeepLearning/Implementation/Layers/Utility/ReshapeLayer.h"

namespace KavoImplementation {

std::optional<Tensor> ReshapeLayer::createFeatureOutputTensor() {
    KAVO_CHECK_TEXT(_featureInput.has_value(), "featureInput.has_value()");
    // The leading size comes from the input: [8, 12] with feature dimensions {3, 4} becomes [8, 3,
    // 4]. An input without axes makes at(0) throw.
    std::vector<uint64_t> dimensions{_featureInput->getDimensions().at(0)};
    dimensions.insert(dimensions.end(), _featureDimensions.begin(), _featureDimensions.end());
    return _featureInput->aliasAs(TensorDescriptor(_featureInput->getDataType(), dimensions));
}

void ReshapeLayer::backProp(std::optional<Tensor>, std::optional<Tensor> errorIn, std::optional<Tensor> errorOut,
                            Stream stream) {
    if (errorOut.has_value())
        errorOut->copyFromAsync(errorIn.value(), stream);
}

}  // namespace KavoImplementation
