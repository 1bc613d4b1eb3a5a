#pragma once

// Pieces of the physical layers of the normalisation layers: the per-pass masks they read, the
// stamp of the trailing-axes normalisations and the checks of their normalized shapes.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Api/Layers/EpilogueExpressions.h"
#include "DeepLearning/Api/Parameters/ParameterSpecification.h"
#include "DeepLearning/Implementation/Layers/Learning/TrainableExpressionLayer.h"

namespace Kavo {

// "__validity": [N, 1, ...] (the rank of connection input 0), 1 for the pass's valid examples and
// 0 for the padding of a partial batch.
KavoImplementation::TrainableExpressionLayer::Auxiliary exampleValidityMask();

// "__active": [capacity, 1, ...] (the rank of connection input 0, the packed values), 1 for the
// active tokens [0, offsets[B]) and 0 for the inactive capacity; connection input 1 holds the
// offsets. Offsets that are not a valid row partition of the capacity fail the pass.
KavoImplementation::TrainableExpressionLayer::Auxiliary activeTokenMask(const std::string &layerType);

// Floating types whose lanes compute in double.
DataType reductionComputeType(DataType dataType);


class TrainableLayer;
struct StampContext;

// LayerNorm and RMSNorm over the trailing `normalizedRank` axes of each connection's input:
// dense inputs [N, ...], or ragged packed values [capacity, ...] normalised token by token (the
// inactive capacity reads as zero and is written as zero). Physical inputs: the values of every
// connection, then (ragged) the offsets of every connection, then (one connection only) the
// auxiliary epilogue inputs.
struct TrailingNormalization {
    std::string layerType;
    bool centered = true;  // LayerNorm; RMSNorm otherwise
    bool hasBiases = true;
    uint64_t normalizedRank = 1;
    double epsilon = 1e-5;
    bool ragged = false;
    uint32_t numConnections = 1;
    std::optional<KavoImplementation::Expression> epilogue;
    EpilogueNames epilogueNames;
    std::vector<std::string> epilogueInputNames;
};

std::shared_ptr<KavoImplementation::Layer> stampTrailingNormalization(const TrailingNormalization &normalization,
                                                                      const std::vector<std::shared_ptr<ParameterSpecification>> &parameters,
                                                                      const TrainableLayer &layer,
                                                                      const StampContext &context);

// The product of a normalized shape, refusing an empty shape, a zero extent or an overflow with
// std::invalid_argument "<layerType> <label> ...".
uint64_t checkedNormalizedFeatureCount(const std::string &layerType, const std::vector<uint64_t> &shape, const std::string &label);

// Refuses (std::invalid_argument "<layerType> instance: ...") a normalized shape that is not the
// trailing part of the feature dimensions (for ragged inputs, of the per-token dimensions).
void checkNormalizedShapeFits(const std::string &layerType,
                              const std::vector<uint64_t> &normalizedShape,
                              const std::vector<uint64_t> &featureDimensions);

}  // namespace Kavo
