/*
 * Validates, wires, saves, stamps and reloads a layer normalisation whose scale and bias are input
 * tensors. build() settles the defaults, checks the shapes and fixes the input order of data,
 * scale, bias and, for ragged input, offsets. architectureJson() and stamp() both read the inputs
 * by those positions, so a change of order has to be made in all three. stamp() describes the
 * computation as an expression, with one branch for dense input and one for ragged. The loader
 * feeds the saved fields back through the builder, which repeats the checks.
 */
#include "DeepLearning/Api/Layers/Utility/AdaptiveLayerNorm.h"

#include <cmath>
#include <stdexcept>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

namespace Kavo {
namespace {

const std::string LABEL = "AdaptiveLayerNorm instance: ";

// Formats a shape for error messages: {16, 32} becomes "[16 32]" and an empty shape becomes "[]".
std::string shapeText(const std::vector<uint64_t> &shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i)
        text += (i ? " " : "") + std::to_string(shape[i]);
    return text + "]";
}

}  // namespace

AdaptiveLayerNorm::Builder &AdaptiveLayerNorm::Builder::biasInput(const Tensor &biasInput)
    KAVO_SET_CHECKED(_biasInput, biasInput,
                     KAVO_CHECK(biasInput.isInitialized());
                     KAVO_CHECK(!this->_biasInput.has_value()))
AdaptiveLayerNorm::Builder &AdaptiveLayerNorm::Builder::normalizedShape(const std::vector<uint64_t> &normalizedShape)
    KAVO_SET_CHECKED(_normalizedShape, normalizedShape, KAVO_CHECK(this->_normalizedShape.empty()))
AdaptiveLayerNorm::Builder &AdaptiveLayerNorm::Builder::epsilon(double epsilon) KAVO_SET_ONCE(_epsilon, epsilon)
AdaptiveLayerNorm::Builder &AdaptiveLayerNorm::Builder::scaleBiasDataType(DataType dataType)
    KAVO_SET_ONCE(_scaleBiasDataType, dataType)

AdaptiveLayerNorm AdaptiveLayerNorm::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_featureInput.has_value());
    KAVO_CHECK(_scaleInput.has_value());
    KAVO_CHECK(_biasInput.has_value());
    const double epsilon = _epsilon.value_or(1e-5);
    // The finiteness test also turns away NaN and infinity. A positive epsilon keeps the divisor
    // above zero when all normalised elements are equal and their variance is 0.
    if (!(std::isfinite(epsilon) && epsilon > 0.0))
        throw std::invalid_argument(LABEL + "epsilon must be > 0.");
    const DataType scaleBiasType = _scaleBiasDataType.value_or(DataType::FP32);
    if (scaleBiasType != DataType::FP32)
        throw std::invalid_argument(LABEL + "scale_bias_data_type must be fp32.");

    // Set for ragged input as well, because the ragged setter stores the values tensor here.
    const Tensor &input = _featureInput.value();
    const DataType inputType = input.getDataType();
    if (inputType != DataType::FP32 && inputType != DataType::FP16 && inputType != DataType::BF16)
        throw std::invalid_argument(LABEL + "feature_input must be fp32, fp16 or bf16, but it is\n" + describeTensor(input));
    const bool ragged = _raggedFeatureInput.has_value();
    // The dimensions one example (dense) or one token (ragged) has.
    std::vector<uint64_t> featureDimensions = ragged ? _raggedFeatureInput->getTrailingDimensions() : input.getDimensions();
    if (ragged && featureDimensions.size() != 1)
        throw std::invalid_argument(LABEL + "a ragged feature_input must have exactly one trailing channel dimension, but its values are\n" +
                                    describeTensor(input));
    // With no shape given, only the last dimension is normalised: [16, 32] gives [32]. If the
    // input has no dimensions either, the shape stays empty and is refused below.
    const std::vector<uint64_t> normalized = _normalizedShape.empty() && !featureDimensions.empty()
                                                 ? std::vector<uint64_t>{featureDimensions.back()}
                                                 : _normalizedShape;
    // The size comparison must come first: it keeps the unsigned subtraction in the loop from
    // wrapping around when the normalised shape is longer than the input's.
    bool trailing = !normalized.empty() && normalized.size() <= featureDimensions.size();
    // Aligns the two shapes at their ends. For [4, 16, 32] and a normalised shape of [16, 32], i =
    // 0 compares with index 3 - 2 + 0 = 1 and i = 1 with index 2. A zero dimension fails even if
    // it matches.
    for (size_t i = 0; trailing && i < normalized.size(); ++i)
        trailing = normalized[i] != 0 && normalized[i] == featureDimensions[featureDimensions.size() - normalized.size() + i];
    if (!trailing)
        throw std::invalid_argument(LABEL + "normalized_shape " + shapeText(normalized) +
                                    " must be the trailing dimensions of feature_input " + shapeText(featureDimensions) + ".");
    for (const auto &[name, tensor] : {std::pair<const char *, const Tensor &>{"scale_input", _scaleInput.value()},
                                       std::pair<const char *, const Tensor &>{"bias_input", _biasInput.value()}}) {
        // The dimensions must match exactly, with no broadcasting: a normalised shape of [32]
        // needs a scale of [32], not [1] or [1, 32].
        if (tensor.getDimensions() != normalized || tensor.getDataType() != scaleBiasType)
            throw std::invalid_argument(LABEL + name + " must be an fp32 tensor of dimensions normalized_shape " + shapeText(normalized) +
                                        " (one per example, or per row of a ragged input), but it is\n" + describeTensor(tensor));
    }

    AdaptiveLayerNorm layer;
    const Tensor output(inputType, input.getDimensions());
    // The positions are a contract: stamp() and architectureJson() index this list, and the
    // offsets may only come last because dense layers lack them.
    layer._featureInputs = {input, _scaleInput.value(), _biasInput.value()};
    if (ragged)
        layer._featureInputs.push_back(_raggedFeatureInput->getOffsets());
    layer._featureOutputs = {output};
    // One tensor may serve as both scale and bias; the second assignment then just repeats the
    // same entry.
    for (const Tensor &tensor : layer._featureInputs)
        layer._outputTensorFromInputTensor[tensor] = output;
    // Going back from the output leads to the data input only, not to the scale, bias or offsets.
    layer._inputTensorFromOutputTensor[output] = input;
    layer._normalizedShape = normalized;
    layer._epsilon = epsilon;
    layer._scaleBiasDataType = scaleBiasType;
    layer._raggedFeatureInput = _raggedFeatureInput;
    if (ragged)
        layer._raggedOutput = _raggedFeatureInput->withValues(output);
    for (const Tensor &tensor : layer._featureInputs)
        layer._tensorIds.insert(tensor.getId());
    layer._tensorIds.insert(output.getId());
    layer._initialized = true;
    // Done last, so the network receives a completely filled layer and a failed check above leaves
    // it unchanged.
    layer.addToNetwork(_network.value());
    return layer;
}

nlohmann::json AdaptiveLayerNorm::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["feature_input"] = _featureInputs.at(0).architectureJson();
    j["scale_input"] = _featureInputs.at(1).architectureJson();
    j["bias_input"] = _featureInputs.at(2).architectureJson();
    j["ragged"] = _raggedFeatureInput.has_value();
    if (_raggedFeatureInput.has_value()) {
        // Index 3 exists only for ragged input, hence the guard.
        j["offsets"] = _featureInputs.at(3).architectureJson();
        // A missing maximum is saved as null rather than left out, since the loader requires the
        // field and picks the RaggedTensor constructor by it.
        j["max_values_per_row"] =
            _raggedFeatureInput->hasMaxValuesPerRow() ? nlohmann::json(_raggedFeatureInput->getMaxValuesPerRow()) : nlohmann::json();
    }
    j["output"] = _featureOutputs.at(0).architectureJson();
    j["normalized_shape"] = _normalizedShape;
    j["epsilon"] = _epsilon;
    j["scale_bias_data_type"] = KavoImplementation::TensorDescriptor::getElementTypeName(_scaleBiasDataType);
    return j;
}

}  // namespace Kavo

#include "DeepLearning/Api/Network/StampContext.h"
#include "DeepLearning/Implementation/Layers/ExpressionLayer.h"
#include "DeepLearning/Implementation/Layers/RaggedRowExpressions.h"

namespace Kavo {

// Dense: x [B, ..., N...] with scale and bias [B, N...], broadcast over the axes between.
// Ragged: x [capacity, C] with one scale and bias row per logical row [B, C]; each token reads the
// row that holds it. Tokens past offsets[B] (the unused tail) are zero and carry no gradient.
std::shared_ptr<KavoImplementation::Layer> AdaptiveLayerNorm::stamp(StampContext &context) const {
    using KavoImplementation::DataType;
    using KavoImplementation::Expression;
    using KavoImplementation::ExpressionLayer;
    ExpressionLayer::Definition definition;
    definition.layerType = "AdaptiveLayerNorm";
    const bool ragged = _raggedFeatureInput.has_value();
    definition.inputNames = {"x", "scale", "bias"};
    definition.differentiableInputs = {true, true, true};
    if (ragged) {
        definition.inputNames.push_back("offsets");
        // Kept in step with inputNames, one flag per input; offsets are positions and carry no
        // gradient.
        definition.differentiableInputs.push_back(false);
    }
    definition.outputNames = {"y"};
    const uint64_t normalizedRank = _normalizedShape.size();
    const double epsilon = _epsilon;
    const DataType outputType = _featureOutputs.at(0).getDataType();
    // Captures by value, so the expression can be built without this API layer. The shapes seen
    // inside include the batch dimension, which the shapes checked in build() lack.
    definition.build = [ragged, normalizedRank, epsilon, outputType](const ExpressionLayer::BuildContext &build) {
        const Expression &x = build.inputs[0];
        const std::vector<uint64_t> &xShape = build.inputDescriptors[0].getDimensions();
        const std::vector<uint64_t> &scaleShape = build.inputDescriptors[1].getDimensions();
        if (!ragged) {
            // [B, N...] -> [B, 1, ..., 1, N...]
            std::vector<uint64_t> broadcastShape = {scaleShape[0]};
            // Inserts a 1 for each axis between the batch and the normalised ones. With x [8, 16,
            // 32], rank 1 and scale [8, 32], the count is 3 - 1 - 1 = 1 and the result is [8, 1,
            // 32]. With x [8, 32] it is 0 and the shape stays [8, 32].
            broadcastShape.insert(broadcastShape.end(), xShape.size() - 1 - normalizedRank, 1);
            broadcastShape.insert(broadcastShape.end(), scaleShape.begin() + 1, scaleShape.end());
            Expression y = Expression::layerNorm(x, build.inputs[1].reshape(broadcastShape), build.inputs[2].reshape(broadcastShape),
                                                 normalizedRank, epsilon);
            // The scale and bias are FP32 even for a half-precision x, so the output type is set
            // explicitly to that of the data input.
            return std::vector<Expression>{y.withOutputDType(outputType)};
        }
        const uint64_t channels = xShape[1];
        // Offsets hold one entry more than there are rows, so [0, 2, 5] describes 3 - 1 = 2 rows.
        // The last argument is the token capacity of x.
        const KavoImplementation::RaggedRows rows(build.inputs[3], build.inputDescriptors[3].getDataType(),
                                                  build.inputDescriptors[3].getDimensions()[0] - 1, xShape[0]);
        // Spreads the per-row values over the tokens: with offsets [0, 2, 5], tokens 0 and 1 read
        // row 0 and tokens 2 to 4 read row 1.
        const Expression scale = rows.perToken(build.inputs[1], channels);
        const Expression bias = rows.perToken(build.inputs[2], channels);
        // Clears the tail first, so that leftover values there do not enter the normalisation.
        Expression y = Expression::layerNorm(rows.zeroUnused(x), scale, bias, 1, epsilon);
        // The tail is cleared again because a zero token normalises to 0 and then has the bias
        // added, which need not be zero.
        return std::vector<Expression>{rows.zeroUnused(y).withOutputDType(outputType)};
    };
    return std::make_shared<ExpressionLayer>(std::move(definition));
}

}  // namespace Kavo

#include "DeepLearning/Api/Network/ArchitectureLoader.h"

namespace Kavo {
namespace {

void loadAdaptiveLayerNorm(const nlohmann::json &layer, ArchitectureLoader &loader) {
    AdaptiveLayerNorm::Builder builder;
    builder.network(loader.network());
    Tensor values = loader.tensor(requiredField(layer, "feature_input"));
    // Chooses the featureInput overload; the builder accepts a dense or a ragged input, not both.
    if (typedField<bool>(layer, "ragged")) {
        Tensor offsets = loader.tensor(requiredField(layer, "offsets"));
        const nlohmann::json &maximum = requiredField(layer, "max_values_per_row");
        builder.featureInput(maximum.is_null() ? RaggedTensor(values, offsets) : RaggedTensor(values, offsets, typedField<uint64_t>(layer, "max_values_per_row")));
    } else {
        builder.featureInput(values);
    }
    builder.scaleInput(loader.tensor(requiredField(layer, "scale_input")));
    builder.biasInput(loader.tensor(requiredField(layer, "bias_input")));
    // The saved shape is the one build() settled on, so a defaulted shape comes back as an
    // explicit one.
    builder.normalizedShape(dimensionsField(layer, "normalized_shape"));
    builder.epsilon(typedField<double>(layer, "epsilon"));
    builder.scaleBiasDataType(dataTypeField(layer, "scale_bias_data_type"));
    AdaptiveLayerNorm built = builder.build();
    // Ties the saved output entry to the tensor the rebuilt layer has just created.
    loader.bind(requiredField(layer, "output"), built.getFeatureOutputs()[0]);
}

const bool adaptiveLayerNormLoaderRegistered = ArchitectureLoader::registerLayerLoader("adaptive_layer_norm", loadAdaptiveLayerNorm);

}  // namespace
}  // namespace Kavo
