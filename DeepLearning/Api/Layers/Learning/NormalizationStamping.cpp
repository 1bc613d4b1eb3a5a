/*
 * Assembles the physical layer behind the trailing-axes normalisations, along with the row masks
 * and shape checks that normalisation layers use. stampTrailingNormalization lays out the physical
 * inputs, wires them to connections and stores a closure that later builds the expression for a
 * connection. For ragged inputs that closure reads the "__active" mask, which is refilled from the
 * row offsets. The masks are described by a shape function and a fill function, so their size
 * follows the input while their content follows the pass.
 */
#include "DeepLearning/Api/Layers/Learning/NormalizationStamping.h"

#include <algorithm>
#include <stdexcept>

#include "DeepLearning/Api/Layers/Learning/ConvolutionStamping.h"
#include "DeepLearning/Api/Layers/Learning/LearningLayerSupport.h"
#include "DeepLearning/Api/Layers/Ragged/RaggedLayerSupport.h"
#include "DeepLearning/Implementation/Kernels/Ragged/RaggedKernels.h"
#include "Utilities/Common/CheckedArithmetic.h"

namespace Kavo {

using KavoImplementation::TensorDescriptor;
using KavoImplementation::TrainableExpressionLayer;
using KavoImplementation::productChecked;

namespace {

// [rows, 1, ...] with the rank of `like`.
TensorDescriptor rowMaskDescriptor(const TensorDescriptor &like) {
    // Extents of 1 on the other axes let the mask broadcast over a whole row: an input of [32,
    // 128, 64] gives a mask of [32, 1, 1]. The input must have at least one dimension.
    std::vector<uint64_t> dimensions(like.getDimensions().size(), 1);
    dimensions[0] = like.getDimensions()[0];
    return TensorDescriptor(DataType::FP32, dimensions);
}

// Writes 1 to the first `count` rows of a [rows, 1, ...] fp32 mask and 0 to the rest.
void fillRowMask(const KavoImplementation::Tensor &mask, uint64_t count) {
    float *values = mask.getMemPtr<float>();
    // The element count equals the row count only because all other extents are 1.
    const uint64_t rows = mask.getTotalNumElements();
    // The count is clamped so that the fill stays inside the buffer: with 8 rows, a count of 5
    // writes five ones and three zeros, and a count of 10 writes eight ones. The whole mask is
    // rewritten, so nothing remains from an earlier pass.
    std::fill(values, values + std::min(count, rows), 1.0f);
    std::fill(values + std::min(count, rows), values + rows, 0.0f);
}

}  // namespace

// Takes its count from the batch size of the pass and ignores the inputs' contents: 20 examples in
// a batch of 32 give 20 ones and 12 zeros.
TrainableExpressionLayer::Auxiliary exampleValidityMask() {
    TrainableExpressionLayer::Auxiliary mask;
    mask.name = "__validity";
    mask.descriptor = [](const std::vector<TensorDescriptor> &inputs) { return rowMaskDescriptor(inputs.at(0)); };
    mask.fill = [](const std::vector<KavoImplementation::Tensor> &, const KavoImplementation::Tensor &auxiliary, uint32_t batchSize) {
        fillRowMask(auxiliary, batchSize);
    };
    return mask;
}

TrainableExpressionLayer::Auxiliary activeTokenMask(const std::string &layerType) {
    TrainableExpressionLayer::Auxiliary mask;
    // The build closure in stampTrailingNormalization looks the mask up by this exact name.
    mask.name = "__active";
    mask.descriptor = [](const std::vector<TensorDescriptor> &inputs) { return rowMaskDescriptor(inputs.at(0)); };
    // The layer type is captured by value because the fill function outlives this call. The batch
    // size is unused, since the offsets already say how many tokens are active.
    mask.fill = [layerType](const std::vector<KavoImplementation::Tensor> &inputs, const KavoImplementation::Tensor &auxiliary,
                            uint32_t) {
        const uint64_t capacity = inputs.at(0).getDimensions()[0];
        // The last offset is the total number of active tokens: offsets [0, 3, 7] with a capacity
        // of 10 mark rows 0 to 6 as active and rows 7 to 9 as inactive.
        const std::vector<uint64_t> offsets = KavoImplementation::readRowOffsets(inputs.at(1), capacity, layerType);
        fillRowMask(auxiliary, offsets.back());
    };
    return mask;
}

// Only FP64 keeps its own precision; every other type, the half precisions included, maps to FP32.
DataType reductionComputeType(DataType dataType) { return dataType == DataType::FP64 ? DataType::FP64 : DataType::FP32; }

using KavoImplementation::Expression;

std::shared_ptr<KavoImplementation::Layer> stampTrailingNormalization(const TrailingNormalization &normalization,
                                                                      const std::vector<std::shared_ptr<ParameterSpecification>> &parameters,
                                                                      const TrainableLayer &layer,
                                                                      const StampContext &context) {
    TrainableExpressionLayer::Definition definition;
    definition.layerType = normalization.layerType;
    const uint32_t n = normalization.numConnections;
    const uint32_t auxiliaries = static_cast<uint32_t>(normalization.epilogueInputNames.size());
    // One ragged connection with two auxiliary inputs has its values at 0, offsets at 1 and
    // auxiliaries at 2 and 3, four inputs in total. Three dense connections use 0 to 2 and have no
    // offsets block.
    const uint32_t offsetsBase = n, auxiliaryBase = normalization.ragged ? 2 * n : n;
    definition.numInputs = auxiliaryBase + auxiliaries;
    definition.numOutputs = n;
    // Everything starts as differentiable, epilogue inputs included, and the loop then clears the
    // flag for the offsets, which are row positions and carry no gradient.
    definition.differentiableInputs.assign(definition.numInputs, true);
    for (uint32_t i = 0; i < n; ++i) {
        TrainableExpressionLayer::Connection connection{{i}, i};
        if (normalization.ragged) {
            connection.inputs.push_back(offsetsBase + i);
            definition.differentiableInputs[offsetsBase + i] = false;
        }
        // The epilogue inputs are attached to connection 0 alone, after its values and offsets.
        // The build closure depends on this order.
        if (i == 0)
            for (uint32_t a = 0; a < auxiliaries; ++a)
                connection.inputs.push_back(auxiliaryBase + a);
        definition.connections.push_back(connection);
    }
    // Normalisation keeps shape and data type, so the output is described exactly like the values.
    definition.outputDescriptor = [](const std::vector<KavoImplementation::TensorDescriptor> &inputs) { return inputs.at(0); };
    if (normalization.ragged)
        definition.auxiliaries = {activeTokenMask(normalization.layerType)};
    // The settings are captured by value because the closure is kept in the definition and can run
    // after the caller's struct is gone. Input indices inside it are those of a connection, not of
    // the whole layer.
    definition.build = [normalization](const TrainableExpressionLayer::BuildContext &build) {
        const DataType dataType = build.inputDescriptors[0].getDataType();
        Expression x = build.inputs[0];
        std::optional<Expression> active;
        if (normalization.ragged) {
            // The mask holds 0 or 1, so comparing with 0.5 turns it into a condition. Inactive
            // rows are replaced by zero before the norm, so leftover content there does not enter
            // the computation.
            active = build.auxiliaries.at("__active").greaterThan(0.5);
            x = Expression::where(active.value(), x, 0.0);
        }
        const std::optional<Expression> biases =
            normalization.hasBiases ? std::optional<Expression>(build.parameter("biases")) : std::nullopt;
        Expression y = normalization.centered
                           ? Expression::layerNorm(x, build.parameter("weights"), biases, normalization.normalizedRank, normalization.epsilon)
                           : Expression::rmsNorm(x, build.parameter("weights"), normalization.normalizedRank, normalization.epsilon);
        std::map<std::string, Expression> auxiliaryInputs;
        // Auxiliaries follow the values and, for ragged inputs, the offsets. The size test in the
        // loop ends it at once for a connection that has no auxiliaries attached.
        const size_t first = normalization.ragged ? 2 : 1;
        for (size_t a = 0; a < normalization.epilogueInputNames.size() && first + a < build.inputs.size(); ++a)
            auxiliaryInputs.emplace(normalization.epilogueInputNames[a], build.inputs[first + a]);
        y = activationThenEpilogue(y, nullptr, normalization.epilogue, normalization.epilogueNames, auxiliaryInputs);
        // Masking the input is not enough: biases or an epilogue that adds a constant would turn
        // zero rows into non-zero ones, so the inactive rows are cleared again.
        if (active.has_value())
            y = Expression::where(active.value(), y, 0.0);
        TrainableExpressionLayer::Forward forward;
        // Returns the result in the data type of the values, as outputDescriptor promises.
        forward.output = y.withOutputDType(dataType);
        return forward;
    };
    return std::make_shared<TrainableExpressionLayer>(std::move(definition), parameters, trainableLayerSettings(layer, context));
}

// Zero extents are refused before multiplying, so the error can name the real cause instead of a
// count of 0. A shape of [4, 8] returns 32.
uint64_t checkedNormalizedFeatureCount(const std::string &layerType, const std::vector<uint64_t> &shape, const std::string &label) {
    if (shape.empty())
        throw std::invalid_argument(layerType + " " + label + " must be non-empty.");
    for (uint64_t extent : shape)
        if (extent == 0)
            throw std::invalid_argument(layerType + " " + label + " dimensions must all be > 0, but " + label + " is " +
                                        dimensionsText(shape) + ".");
    bool overflowed = false;
    const uint64_t count = productChecked(shape, overflowed);
    if (overflowed)
        throw std::invalid_argument(layerType + " " + label + " has too many elements: " + dimensionsText(shape) + ".");
    return count;
}

void checkNormalizedShapeFits(const std::string &layerType, const std::vector<uint64_t> &normalizedShape,
                              const std::vector<uint64_t> &featureDimensions) {
    // The length test must come first: for a longer normalized shape, end() minus its size would
    // point before the beginning. [8, 16] fits features [4, 8, 16], while [4, 8] does not. An
    // empty shape would pass here; checkedNormalizedFeatureCount is what refuses it.
    const bool fits = normalizedShape.size() <= featureDimensions.size() &&
                      std::equal(normalizedShape.begin(), normalizedShape.end(), featureDimensions.end() - normalizedShape.size());
    if (!fits)
        throw std::invalid_argument(layerType + " instance: normalized_shape " + dimensionsText(normalizedShape) +
                                    " must equal the trailing dimensions of feature_input, whose dimensions are " +
                                    dimensionsText(featureDimensions) + ".");
}

}  // namespace Kavo
