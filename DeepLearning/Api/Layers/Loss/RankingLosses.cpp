// The ranking losses: ListNet, list-wise softmax cross entropy and margin ranking.

#include "DeepLearning/Api/Layers/Loss/ListNetLoss.h"
#include "DeepLearning/Api/Layers/Loss/ListwiseSoftmaxCrossEntropyLoss.h"
#include "DeepLearning/Api/Layers/Loss/LossLoading.h"
#include "DeepLearning/Api/Layers/Loss/LossStamping.h"
#include "DeepLearning/Api/Layers/Loss/MarginRankingLoss.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo {

using KavoImplementation::Expression;
using KavoImplementation::ExpressionLoss;

// Throws std::invalid_argument at the first rule broken, with the loss name in front. The later
// checks and the stamping code rely on the earlier ones having passed.
void ListwiseLossCommon::validateFixedSizeListwiseTensors(const std::string &lossName, const Tensor &predictions, const Tensor &labels,
                                                          const std::optional<Tensor> &mask) {
    auto refuse = [&](const std::string &text) { throw std::invalid_argument(lossName + ": " + text + "."); };
    const std::vector<uint64_t> dimensions = predictions.getDimensions();
    // The size test comes first so that dimensions[0] is read only when it exists. A list of one
    // document is refused: its log-softmax is 0 whatever the score, so it could teach nothing.
    if (dimensions.size() != 1 || dimensions[0] < 2)
        refuse("predictions must hold one fixed-size list of at least two documents per example");
    if (labels.getDimensions() != dimensions)
        refuse("labels must have the dimensions of the predictions");
    if (mask.has_value() && mask->getDimensions() != dimensions)
        refuse("the mask must have the dimensions of the predictions");
    // The mask may have more types than the scores because validDocuments casts it to fp32 and
    // only compares it with 0.5.
    auto halfOrSingle = [](DataType type) { return type == DataType::FP16 || type == DataType::FP32; };
    if (!halfOrSingle(predictions.getDataType()) || !halfOrSingle(labels.getDataType()))
        refuse("predictions and labels must be fp16 or fp32");
    if (mask.has_value()) {
        const DataType type = mask->getDataType();
        if (type != DataType::BOOLEAN && type != DataType::UINT8 && !halfOrSingle(type))
            refuse("the mask must be bool, uint8, fp16 or fp32");
    }
}

void ListwiseLossCommon::validateLossDataType(const std::string &lossName, DataType lossDataType) {
    if (lossDataType != DataType::FP16 && lossDataType != DataType::FP32)
        throw std::invalid_argument(lossName + ": the loss data type must be fp16 or fp32.");
}

void ListwiseLossCommon::validatePositiveTemperature(const std::string &lossName, const std::string &parameterName, float temperature) {
    // Written as a negated comparison so that NaN is refused too; temperature <= 0 would be false
    // for NaN and let it through.
    if (!(temperature > 0.0f))
        throw std::invalid_argument(lossName + ": " + parameterName + " must be greater than zero.");
}

namespace {

// The inputs of a list loss, the mask last when there is one, and the name of the mask among them.
std::vector<Tensor> listInputs(const Tensor &predictions, const Tensor &labels, const std::optional<Tensor> &mask) {
    // The order is a contract with listDefinition and the rawLoss lambdas, which read predictions
    // as in[0], labels as in[1] and the mask as in[2].
    std::vector<Tensor> inputs = {predictions, labels};
    if (mask.has_value())
        inputs.push_back(mask.value());
    return inputs;
}

// Names the mask only; any other tensor, predictions and labels included, gives nullopt.
std::optional<std::string> maskInputName(const std::optional<Tensor> &mask, const Tensor &tensor) {
    if (mask.has_value() && tensor == mask.value())
        return "mask";
    return std::nullopt;
}

// Predictions, labels and the optional mask, each [batch, documents]; only the predictions
// receive a gradient.
ExpressionLoss::Definition listDefinition(const Loss &loss, bool masked) {
    // The shape of the predictions stands for all inputs, since build() has refused labels or a
    // mask of other dimensions.
    const std::vector<uint64_t> shape = loss.getLossInputTensors().front().getDimensions();
    ExpressionLoss::Definition definition;
    definition.inputNames = {"predictions", "labels"};
    if (masked)
        definition.inputNames.push_back("mask");
    definition.inputShapes.assign(definition.inputNames.size(), shape);
    // Sized from inputNames, so the flags cover two or three inputs. Labels and mask stay false,
    // and only entry 0, the predictions, is switched on.
    definition.differentiableInputs.assign(definition.inputNames.size(), false);
    definition.differentiableInputs[0] = true;
    // One raw loss value per example, because listSum folds the whole list into a single number.
    definition.rawShape = {1};
    return definition;
}

// Documents with mask > 0.5 take part; the others (and every document of a fully masked list)
// get a log-probability that the loss multiplies by a zero target.
std::optional<Expression> validDocuments(const std::vector<Expression> &in) {
    // A third input exists only when listDefinition was told there is a mask, so the count is
    // enough to tell. An empty result means that every document takes part.
    if (in.size() > 2)
        return in[2].cast(DataType::FP32).greaterThan(0.5);
    return std::nullopt;
}

// Log-probabilities over the documents that take part. With scores 2, 1, 0 and the third document
// masked, the normaliser is log(e^2 + e^1) = 2.313, so the first two get -0.313 and -1.313, as if
// the third were not in the list. The third gets about -1e30, which is finite, so multiplying it
// by a zero target gives 0 where minus infinity would give NaN.
Expression maskedLogSoftmax(const Expression &scores, const std::optional<Expression> &valid) {
    // Large enough to vanish in the normaliser, small enough to stay finite in fp32.
    const Expression kept = valid.has_value() ? Expression::where(valid.value(), scores, -1e30) : scores;
    // Channel mode normalises over dimension 1, the documents, which is the dimension listSum
    // reduces. The two must stay on the same axis.
    return kept.logSoftmax(KavoImplementation::CUDNN_SOFTMAX_MODE_CHANNEL);
}

// Puts 0 in place of masked entries and returns x unchanged without a mask. The losses apply it to
// the targets, which removes masked documents from the sum.
Expression onValid(const std::optional<Expression> &valid, const Expression &x) {
    return valid.has_value() ? Expression::where(valid.value(), x, 0.0) : x;
}

Expression listSum(const Expression &x) { return x.reduce_sum({1}, {}, DataType::FP32); }

template <class Builder>
void setLoadedMask(Builder &builder, const nlohmann::json &layer, ArchitectureLoader &loader) {
    // architectureJson writes "mask" only for a loss that has one, so its absence is normal and
    // leaves the builder without a mask.
    if (layer.contains("mask"))
        builder.mask(loader.tensor(layer.at("mask")));
}

}  // namespace

// Checks the required tensors and that no tensor is used in two roles, resolves the defaults,
// validates, and only then fills the loss and adds it to the network. A refused configuration
// therefore throws before the loss is added.
ListNetLoss ListNetLoss::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_predictions.has_value());
    KAVO_CHECK(_labels.has_value());
    KAVO_CHECK(_predictions.value() != _labels.value());
    if (_mask.has_value()) {
        KAVO_CHECK(_mask.value() != _predictions.value());
        KAVO_CHECK(_mask.value() != _labels.value());
    }
    // An unset loss data type follows the predictions. The tensor check below runs before the loss
    // type check, so predictions of an unsupported type are reported as such and not as a loss
    // data type the caller never set.
    if (!_lossDataType.has_value())
        _lossDataType = _predictions->getDataType();
    // A temperature of 1 leaves the values as they are; a higher one flattens the distribution and
    // a lower one sharpens it.
    const float scoreTemperature = _scoreTemperature.value_or(1.0f);
    const float labelTemperature = _labelTemperature.value_or(1.0f);
    ListwiseLossCommon::validateFixedSizeListwiseTensors("ListNetLoss", _predictions.value(), _labels.value(), _mask);
    ListwiseLossCommon::validateLossDataType("ListNetLoss", _lossDataType.value());
    ListwiseLossCommon::validatePositiveTemperature("ListNetLoss", "scoreTemperature", scoreTemperature);
    ListwiseLossCommon::validatePositiveTemperature("ListNetLoss", "labelTemperature", labelTemperature);

    ListNetLoss loss;
    loss.setCommonFields(_network.value(), _predictions.value(), _labels.value(), _lossDataType.value(), _lossWeight, lossShapeOrBatch());
    loss._scoreTemperature = scoreTemperature;
    loss._labelTemperature = labelTemperature;
    // Set before the loss joins the network, because getLossInputTensors and getOwnInputTensorName
    // answer from this field.
    loss._mask = _mask;
    loss.buildSupportLayersAndAddToNetwork();
    return loss;
}

std::vector<Tensor> ListNetLoss::getLossInputTensors() const { return listInputs(_predictions, _labels, _mask); }

std::optional<std::string> ListNetLoss::getOwnInputTensorName(Tensor tensor) const { return maskInputName(_mask, tensor); }

std::shared_ptr<KavoImplementation::Layer> ListNetLoss::stamp(StampContext &context) const {
    ExpressionLoss::Definition definition = listDefinition(*this, _mask.has_value());
    // Local copies let the lambda hold plain values and not a pointer to this loss, so it stays
    // valid if this object is gone when it runs.
    const double scoreTemperature = _scoreTemperature, labelTemperature = _labelTemperature;
    definition.rawLoss = [scoreTemperature, labelTemperature](const std::vector<Expression> &in, uint64_t) {
        const std::optional<Expression> valid = validDocuments(in);
        // Labels become a probability distribution over the list. The division by the temperature
        // comes before masking, so the -1e30 filler is not scaled; divided by 1e-9 it would leave
        // the fp32 range. Zeroing after exp matters for a fully masked list: its equal fillers
        // give every document 1/n, and the loss would be log n and not 0.
        const Expression target = onValid(valid, maskedLogSoftmax(in[1] / labelTemperature, valid).exp());
        // Cross entropy of the two distributions. Labels 1, 0 at temperature 1 give targets 0.731
        // and 0.269; equal scores give -0.693 for each document, so the loss is 0.693. Its minimum
        // is the entropy of the targets, here 0.582, and not 0.
        return -listSum(target * maskedLogSoftmax(in[0] / scoreTemperature, valid));
    };
    return stampExpressionLoss(*this, std::move(definition));
}

nlohmann::json ListNetLoss::architectureJson() const {
    nlohmann::json j = Loss::architectureJson();
    j["score_temperature"] = _scoreTemperature;
    j["label_temperature"] = _labelTemperature;
    if (_mask.has_value())
        j["mask"] = _mask->architectureJson();
    return j;
}

// Follows the same order as the ListNet build, with a single temperature that applies to the
// predictions only.
ListwiseSoftmaxCrossEntropyLoss ListwiseSoftmaxCrossEntropyLoss::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_predictions.has_value());
    KAVO_CHECK(_labels.has_value());
    KAVO_CHECK(_predictions.value() != _labels.value());
    if (_mask.has_value()) {
        KAVO_CHECK(_mask.value() != _predictions.value());
        KAVO_CHECK(_mask.value() != _labels.value());
    }
    if (!_lossDataType.has_value())
        _lossDataType = _predictions->getDataType();
    const float temperature = _temperature.value_or(1.0f);
    const std::string name = "ListwiseSoftmaxCrossEntropyLoss";
    ListwiseLossCommon::validateFixedSizeListwiseTensors(name, _predictions.value(), _labels.value(), _mask);
    ListwiseLossCommon::validateLossDataType(name, _lossDataType.value());
    ListwiseLossCommon::validatePositiveTemperature(name, "temperature", temperature);

    ListwiseSoftmaxCrossEntropyLoss loss;
    loss.setCommonFields(_network.value(), _predictions.value(), _labels.value(), _lossDataType.value(), _lossWeight, lossShapeOrBatch());
    loss._temperature = temperature;
    loss._mask = _mask;
    loss.buildSupportLayersAndAddToNetwork();
    return loss;
}

std::vector<Tensor> ListwiseSoftmaxCrossEntropyLoss::getLossInputTensors() const { return listInputs(_predictions, _labels, _mask); }

std::optional<std::string> ListwiseSoftmaxCrossEntropyLoss::getOwnInputTensorName(Tensor tensor) const { return maskInputName(_mask, tensor); }

std::shared_ptr<KavoImplementation::Layer> ListwiseSoftmaxCrossEntropyLoss::stamp(StampContext &context) const {
    ExpressionLoss::Definition definition = listDefinition(*this, _mask.has_value());
    const double temperature = _temperature;
    definition.rawLoss = [temperature](const std::vector<Expression> &in, uint64_t) {
        const std::optional<Expression> valid = validDocuments(in);
        // Labels are used as weights as they stand, without a softmax or normalisation. Labels 3,
        // 0 with equal scores cost 3 * 0.693 = 2.079; doubling the labels doubles loss and
        // gradient, and a list whose labels are all 0 costs 0.
        const Expression target = onValid(valid, in[1]);
        return -listSum(target * maskedLogSoftmax(in[0] / temperature, valid));
    };
    return stampExpressionLoss(*this, std::move(definition));
}

nlohmann::json ListwiseSoftmaxCrossEntropyLoss::architectureJson() const {
    nlohmann::json j = Loss::architectureJson();
    // This key and "mask" are the ones the loader below reads back, so a rename has to be made in
    // both places.
    j["temperature"] = _temperature;
    if (_mask.has_value())
        j["mask"] = _mask->architectureJson();
    return j;
}

// Unlike the list losses, this one takes tensors of any rank from one up, provided all three have
// equal dimensions, and compares them element by element.
MarginRankingLoss MarginRankingLoss::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_input1.has_value());
    KAVO_CHECK(_input2.has_value());
    KAVO_CHECK(_target.has_value());
    KAVO_CHECK(_input1.value() != _input2.value());
    KAVO_CHECK(_input1.value() != _target.value());
    KAVO_CHECK(_input2.value() != _target.value());
    KAVO_CHECK(!_input1.value().getDimensions().empty());
    KAVO_CHECK(_input1.value().getDimensions() == _input2.value().getDimensions());
    KAVO_CHECK(_input1.value().getDimensions() == _target.value().getDimensions());
    if (!_lossDataType.has_value())
        _lossDataType = _input1->getDataType();
    KAVO_CHECK(_lossDataType.value() == DataType::FP16 || _lossDataType.value() == DataType::FP32);
    // With the default margin of 0, a pair in the right order costs nothing however small the gap.
    // A negative margin is refused.
    const float margin = _margin.value_or(0.0f);
    KAVO_CHECK(margin >= 0.0f);

    MarginRankingLoss loss;
    // This order is what getLossInputTensors returns, and it must match inputNames in stamp(),
    // where the lambda reads the inputs by position.
    loss._namedInputs = {{"input1", _input1.value()}, {"input2", _input2.value()}, {"target", _target.value()}};
    // No predictions or labels are passed on here; the named inputs set above take their place.
    loss.setReportFields(_network.value(), _lossDataType.value(), _lossWeight, lossShapeOrBatch());
    loss._margin = margin;
    loss.buildSupportLayersAndAddToNetwork();
    return loss;
}

std::shared_ptr<KavoImplementation::Layer> MarginRankingLoss::stamp(StampContext &context) const {
    // The shape of input1 serves all three inputs and the raw loss, since build() requires equal
    // dimensions.
    const std::vector<uint64_t> shape = flatShape(getInput1().getDimensions());
    const double margin = _margin;
    ExpressionLoss::Definition definition;
    definition.inputNames = {"input1", "input2", "target"};
    definition.inputShapes = {shape, shape, shape};
    // Both scores receive gradients; the target does not.
    definition.differentiableInputs = {true, true, false};
    definition.rawShape = shape;
    definition.rawLoss = [margin](const std::vector<Expression> &in, uint64_t) {
        // Target 1 asks for input1 above input2 and -1 for the reverse. With margin 0.5 and inputs
        // 2 and 1.8, target 1 costs 0.5 - 0.2 = 0.3 and target -1 costs 0.5 + 0.2 = 0.7. Inputs 3
        // and 1.8 with target 1 give -0.7, which is cut to 0, so pairs separated by more than the
        // margin add nothing.
        return (margin - in[2].cast(DataType::FP32) * (in[0] - in[1])).max(0.0);
    };
    return stampExpressionLoss(*this, std::move(definition));
}

nlohmann::json MarginRankingLoss::architectureJson() const {
    // The base description already holds input1, input2 and target under their names, which are
    // the keys the loader asks for.
    nlohmann::json j = NamedInputLoss::architectureJson();
    j["margin"] = _margin;
    return j;
}

namespace {

// The initialiser runs once as a static of this source file and registers the three loaders as its
// side effect; the bool only gives it something to initialise. Each loader is filed under the
// snake-case form of the type name.
const bool rankingLoadersRegistered = [] {
    ArchitectureLoader::registerLayerLoader(Layer::toSnakeCase("ListNetLoss"), [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        ListNetLoss::Builder builder;
        builder.network(loader.network())
            .predictions(loader.tensor(requiredField(layer, "predictions")))
            .labels(loader.tensor(requiredField(layer, "labels")))
            .scoreTemperature(loadedFloatField(layer, "score_temperature"))
            .labelTemperature(loadedFloatField(layer, "label_temperature"));
        setLoadedMask(builder, layer, loader);
        setLoadedLossSettings(builder, layer);
        // build() adds the loss to the loader's network, so mask and settings must be on the
        // builder before it. The described tensors are bound afterwards, on the loss it returns.
        builder.build().bindLoadedTensors(layer, loader);
    });
    ArchitectureLoader::registerLayerLoader(
        Layer::toSnakeCase("ListwiseSoftmaxCrossEntropyLoss"), [](const nlohmann::json &layer, ArchitectureLoader &loader) {
            ListwiseSoftmaxCrossEntropyLoss::Builder builder;
            builder.network(loader.network())
                .predictions(loader.tensor(requiredField(layer, "predictions")))
                .labels(loader.tensor(requiredField(layer, "labels")))
                .temperature(loadedFloatField(layer, "temperature"));
            setLoadedMask(builder, layer, loader);
            setLoadedLossSettings(builder, layer);
            builder.build().bindLoadedTensors(layer, loader);
        });
    ArchitectureLoader::registerLayerLoader(
        Layer::toSnakeCase("MarginRankingLoss"), [](const nlohmann::json &layer, ArchitectureLoader &loader) {
            MarginRankingLoss::Builder builder;
            builder.network(loader.network())
                .input1(loader.tensor(requiredField(layer, "input1")))
                .input2(loader.tensor(requiredField(layer, "input2")))
                .target(loader.tensor(requiredField(layer, "target")))
                .margin(loadedFloatField(layer, "margin"));
            setLoadedLossSettings(builder, layer);
            builder.build().bindLoadedTensors(layer, loader);
        });
    return true;
}();

}  // namespace

}  // namespace Kavo
