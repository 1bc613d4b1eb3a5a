#pragma once

// The physical layer of a dense convolution (1-d, 2-d or 3-d), shared by the three API classes:
// for every connection
//     y = epilogue(activation(conv(x, weights) + biases))
// compiled from expressions; a 1-d convolution runs as a 2-d one of height 1.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Api/Layers/EpilogueExpressions.h"
#include "DeepLearning/Api/Parameters/ParameterSpecification.h"
#include "DeepLearning/Implementation/Expression/Expression.h"

namespace KavoImplementation {
class Layer;
struct TrainableLayerSettings;
}  // namespace KavoImplementation

namespace Kavo {

class Activation;
class TrainableLayer;
struct StampContext;

struct DenseConvolution {
    std::string layerType;
    uint32_t spatialDims = 2;
    uint32_t numFeatureInputs = 1;
    // Output of one example (no batch dimension): [K, spatial...].
    std::vector<uint64_t> outputDimensions;
    uint64_t outputChannels = 0;
    uint64_t groups = 1;
    // Per spatial axis (outermost first).
    std::vector<int32_t> strides;
    std::vector<int32_t> dilations;
    std::vector<int32_t> paddingBefore;
    std::vector<int32_t> paddingAfter;
    bool hasBias = false;
    DataType dataType = DataType::FP32;
    DataType computeDataType = DataType::FP32;
    std::shared_ptr<Activation> activation;
    std::optional<KavoImplementation::Expression> epilogue;
    EpilogueNames epilogueNames;
    std::vector<std::string> epilogueInputNames;
};

// The settings a physical trainable layer takes from its API layer and the stamp.
KavoImplementation::TrainableLayerSettings trainableLayerSettings(const TrainableLayer &layer, const StampContext &context);

std::shared_ptr<KavoImplementation::Layer> stampDenseConvolution(const DenseConvolution &convolution,
                                                                 const std::vector<std::shared_ptr<ParameterSpecification>> &parameters,
                                                                 const TrainableLayer &layer,
                                                                 const StampContext &context);

// Bytes of the workspaces of one connection's convolution stages (forward, data and filter
// gradients) at a batch size: example shapes [C, spatial...] and [K, spatial...], filter
// [spatial...], per spatial axis (outermost first) strides, dilations and padding before.
uint64_t convolutionWorkspaceBytes(uint32_t batchSize, const std::vector<uint64_t> &inputDimensions, const std::vector<uint64_t> &filter,
                                   const std::vector<uint64_t> &outputDimensions, const std::vector<int64_t> &strides,
                                   const std::vector<int64_t> &dilations, const std::vector<int64_t> &paddingBefore, uint64_t groups,
                                   DataType dataType);

// Bytes of one stamp: the outputs, and the parameters with their gradients and optimizer state.
uint64_t trainableLayerMemoryBytes(uint64_t outputBytes, const std::vector<std::shared_ptr<ParameterSpecification>> &parameters);

// Bytes a training stamp keeps beside the outputs for the backward pass: a relu activation's
// operand (the outputs' size again) when the layer ends in it and stores fp32 or fp64.
uint64_t keptReluOperandBytes(uint64_t outputBytes, const std::shared_ptr<Activation> &activation, bool hasEpilogue, DataType dataType);

}  // namespace Kavo
