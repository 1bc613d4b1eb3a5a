// The metric-learning losses: contrastive, InfoNCE, triplet and cosine embedding.

#include "DeepLearning/Api/Layers/Loss/ContrastiveLoss.h"
#include "DeepLearning/Api/Layers/Loss/CosineEmbeddingLoss.h"
#include "DeepLearning/Api/Layers/Loss/InfoNCELoss.h"
#include "DeepLearning/Api/Layers/Loss/LossLoading.h"
#include "DeepLearning/Api/Layers/Loss/LossStamping.h"
#include "DeepLearning/Api/Layers/Loss/TripletLoss.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo {

using KavoImplementation::Expression;
using KavoImplementation::ExpressionLoss;

namespace {

// Predictions receive the gradient, labels are data; both seen as [batch, elements].
ExpressionLoss::Definition pairDefinition(const Loss &loss, std::function<Expression(const Expression &, const Expression &)> formula) {
    // Flattening lets tensors of any rank share one formula layout: per-example dimensions [3, 4]
    // are seen as 12 elements.
    const std::vector<uint64_t> shape = flatShape(loss.getPredictions().getDimensions());
    ExpressionLoss::Definition definition;
    definition.inputNames = {"predictions", "labels"};
    definition.inputShapes = {shape, shape};
    definition.differentiableInputs = {true, false};
    definition.rawShape = shape;
    // The formula is captured by value because the definition is used after this function has
    // returned. Labels are cast to FP32 so that integer labels can enter the arithmetic;
    // predictions are passed on as they are.
    definition.rawLoss = [formula](const std::vector<Expression> &in, uint64_t) { return formula(in[0], in[1].cast(DataType::FP32)); };
    return definition;
}

// Axis 1 holds the elements in the [batch, elements] layout, so this leaves one value per example.
// The losses that use it declare a raw shape of {1}.
Expression sumOverExample(const Expression &x) { return x.reduce_sum({1}, {}, DataType::FP32); }

}  // namespace

// Predictions and labels must be two different tensors of the same non-empty shape, since the
// formula pairs them element by element.
ContrastiveLoss ContrastiveLoss::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_predictions.has_value());
    KAVO_CHECK(_labels.has_value());
    KAVO_CHECK(_predictions.value() != _labels.value());
    KAVO_CHECK(!_predictions.value().getDimensions().empty());
    KAVO_CHECK(_predictions.value().getDimensions() == _labels.value().getDimensions());
    if (!_lossDataType.has_value())
        _lossDataType = _predictions->getDataType();
    // Checked after the default is filled in, because the type taken from the predictions may be
    // neither of the two.
    KAVO_CHECK(_lossDataType.value() == DataType::FP16 || _lossDataType.value() == DataType::FP32);
    const float margin = _margin.value_or(1.0f);
    KAVO_CHECK(margin > 0.0f);

    ContrastiveLoss loss;
    loss.setCommonFields(_network.value(), _predictions.value(), _labels.value(), _lossDataType.value(), _lossWeight, lossShapeOrBatch());
    // Set before the loss is added to the network, so that the added layer holds the chosen margin
    // and not the class default.
    loss._margin = margin;
    loss.buildSupportLayersAndAddToNetwork();
    return loss;
}

std::shared_ptr<KavoImplementation::Layer> ContrastiveLoss::stamp(StampContext &context) const {
    // Copied to a local so that the lambda holds the value and not a pointer to this loss.
    const double margin = _margin;
    return stampExpressionLoss(*this, pairDefinition(*this, [margin](const Expression &distance, const Expression &label) {
        const Expression apart = (margin - distance).max(0.0);
        // Any label above 0.5 marks a pair that should be close; 0.5 itself counts as a pair to
        // keep apart.
        return Expression::where(label.greaterThan(0.5), distance * distance, apart * apart);
    }));
}

// The loader at the end of the file requires this key, so the two names must change together.
nlohmann::json ContrastiveLoss::architectureJson() const {
    nlohmann::json j = Loss::architectureJson();
    j["margin"] = _margin;
    return j;
}

InfoNCELoss InfoNCELoss::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_predictions.has_value());
    KAVO_CHECK(_labels.has_value());
    KAVO_CHECK(_predictions.value() != _labels.value());
    KAVO_CHECK(_predictions.value().getDimensions().size() == 1);
    // A softmax over one entry is always 1 and its logarithm 0, so a single candidate would give a
    // constant zero loss.
    KAVO_CHECK(_predictions.value().getDimensions()[0] > 1);
    KAVO_CHECK(_predictions.value().getDimensions() == _labels.value().getDimensions());
    if (!_lossDataType.has_value())
        _lossDataType = _predictions->getDataType();
    KAVO_CHECK(_lossDataType.value() == DataType::FP16 || _lossDataType.value() == DataType::FP32);
    const float temperature = _temperature.value_or(1.0f);
    // The logits are divided by the temperature in stamp(), so zero is ruled out, and a negative
    // value would reverse their ranking.
    KAVO_CHECK(temperature > 0.0f);

    InfoNCELoss loss;
    loss.setCommonFields(_network.value(), _predictions.value(), _labels.value(), _lossDataType.value(), _lossWeight, lossShapeOrBatch());
    loss._temperature = temperature;
    loss.buildSupportLayersAndAddToNetwork();
    return loss;
}

std::shared_ptr<KavoImplementation::Layer> InfoNCELoss::stamp(StampContext &context) const {
    const double temperature = _temperature;
    return stampExpressionLoss(*this, pairDefinition(*this, [temperature](const Expression &logits, const Expression &target) {
        // The result keeps one value per candidate and is not summed here. Logits [2, 0] with
        // target [1, 0] give about [0.127, 0] at temperature 1; at 0.5 the logits become [4, 0]
        // and the first value falls to about 0.018. Soft targets work too, as each entry merely
        // scales its own term.
        return -(target * (logits / temperature).logSoftmax(KavoImplementation::CUDNN_SOFTMAX_MODE_CHANNEL));
    }));
}

nlohmann::json InfoNCELoss::architectureJson() const {
    nlohmann::json j = Loss::architectureJson();
    j["temperature"] = _temperature;
    return j;
}

TripletLoss TripletLoss::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_anchor.has_value());
    KAVO_CHECK(_positive.has_value());
    KAVO_CHECK(_negative.has_value());
    // The three tensors must differ pairwise; the same tensor in two roles would make a distance,
    // or the difference of the two distances, constant.
    KAVO_CHECK(_anchor.value() != _positive.value());
    KAVO_CHECK(_anchor.value() != _negative.value());
    KAVO_CHECK(_positive.value() != _negative.value());
    KAVO_CHECK(_anchor.value().getDimensions().size() == 1);
    KAVO_CHECK(_anchor.value().getDimensions()[0] > 0);
    KAVO_CHECK(_anchor.value().getDimensions() == _positive.value().getDimensions());
    KAVO_CHECK(_anchor.value().getDimensions() == _negative.value().getDimensions());
    if (!_lossDataType.has_value())
        _lossDataType = _anchor->getDataType();
    KAVO_CHECK(_lossDataType.value() == DataType::FP16 || _lossDataType.value() == DataType::FP32);
    const float margin = _margin.value_or(1.0f);
    const float eps = _eps.value_or(1e-6f);
    KAVO_CHECK(margin > 0.0f);
    KAVO_CHECK(eps > 0.0f);

    TripletLoss loss;
    // The names are also the input names in stamp() and the fields the loader reads, so a rename
    // has to reach all three places.
    loss._namedInputs = {{"anchor", _anchor.value()}, {"positive", _positive.value()}, {"negative", _negative.value()}};
    loss.setReportFields(_network.value(), _lossDataType.value(), _lossWeight, lossShapeOrBatch());
    loss._margin = margin;
    loss._eps = eps;
    loss.buildSupportLayersAndAddToNetwork();
    return loss;
}

std::shared_ptr<KavoImplementation::Layer> TripletLoss::stamp(StampContext &context) const {
    const std::vector<uint64_t> shape = getAnchor().getDimensions();
    // The epsilon is squared in double precision, as it is added to a squared distance: 1e-6
    // becomes about 1e-12.
    const double margin = _margin, epsSquared = static_cast<double>(_eps) * _eps;
    ExpressionLoss::Definition definition;
    definition.inputNames = {"anchor", "positive", "negative"};
    definition.inputShapes = {shape, shape, shape};
    definition.differentiableInputs = {true, true, true};
    // One value per example, since the distances sum over the elements.
    definition.rawShape = {1};
    definition.rawLoss = [margin, epsSquared](const std::vector<Expression> &in, uint64_t) {
        auto distance = [epsSquared](const Expression &a, const Expression &b) {
            const Expression difference = a - b;
            // The added term keeps the root away from zero, where its gradient is unbounded. Two
            // identical vectors therefore have distance eps instead of 0.
            return (sumOverExample(difference * difference) + epsSquared).sqrt();
        };
        // With margin 1, a positive distance of 0.5 and a negative distance of 1.2 cost 0.3; once
        // the negative distance reaches 1.5, the loss is 0.
        return (distance(in[0], in[1]) - distance(in[0], in[2]) + margin).max(0.0);
    };
    return stampExpressionLoss(*this, std::move(definition));
}

// The loader reads both keys back as required fields, so a defaulted margin or eps is saved like a
// given one.
nlohmann::json TripletLoss::architectureJson() const {
    nlohmann::json j = NamedInputLoss::architectureJson();
    j["margin"] = _margin;
    j["eps"] = _eps;
    return j;
}

CosineEmbeddingLoss CosineEmbeddingLoss::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_input1.has_value());
    KAVO_CHECK(_input2.has_value());
    KAVO_CHECK(_target.has_value());
    KAVO_CHECK(_input1.value() != _input2.value());
    KAVO_CHECK(_input1.value() != _target.value());
    KAVO_CHECK(_input2.value() != _target.value());
    KAVO_CHECK(_input1.value().getDimensions().size() == 1);
    KAVO_CHECK(_input1.value().getDimensions()[0] > 0);
    KAVO_CHECK(_input1.value().getDimensions() == _input2.value().getDimensions());
    KAVO_CHECK(_target.value().getDimensions().size() == 1);
    // The target holds a single value per example, which decides whether the two vectors should be
    // alike.
    KAVO_CHECK(_target.value().getDimensions()[0] == 1);
    if (!_lossDataType.has_value())
        _lossDataType = _input1->getDataType();
    KAVO_CHECK(_lossDataType.value() == DataType::FP16 || _lossDataType.value() == DataType::FP32);
    const float margin = _margin.value_or(0.0f);
    const float eps = _eps.value_or(1e-8f);
    // A cosine lies between -1 and 1, so a margin outside that range would make the hinge in
    // stamp() always or never active.
    KAVO_CHECK(margin >= -1.0f && margin <= 1.0f);
    KAVO_CHECK(eps > 0.0f);

    CosineEmbeddingLoss loss;
    loss._namedInputs = {{"input1", _input1.value()}, {"input2", _input2.value()}, {"target", _target.value()}};
    loss.setReportFields(_network.value(), _lossDataType.value(), _lossWeight, lossShapeOrBatch());
    loss._margin = margin;
    loss._eps = eps;
    loss.buildSupportLayersAndAddToNetwork();
    return loss;
}

std::shared_ptr<KavoImplementation::Layer> CosineEmbeddingLoss::stamp(StampContext &context) const {
    const std::vector<uint64_t> shape = getInput1().getDimensions();
    const double margin = _margin, eps = _eps;
    ExpressionLoss::Definition definition;
    definition.inputNames = {"input1", "input2", "target"};
    definition.inputShapes = {shape, shape, {1}};
    // The target only selects a branch and gets no gradient.
    definition.differentiableInputs = {true, true, false};
    definition.rawShape = {1};
    definition.rawLoss = [margin, eps](const std::vector<Expression> &in, uint64_t) {
        const Expression &a = in[0], &b = in[1];
        // eps is added to each squared length, so an all-zero vector divides 0 by a positive
        // number and yields cosine 0 instead of NaN.
        const Expression cosine = sumOverExample(a * b) / ((sumOverExample(a * a) + eps) * (sumOverExample(b * b) + eps)).sqrt();
        // Only a target above 0 asks for similar vectors; 0 and negative values both take the
        // second branch. With cosine 0.8 and margin 0.5 the loss is 0.2 for target 1 and 0.3 for
        // target -1.
        return Expression::where(in[2].cast(DataType::FP32).greaterThan(0.0), 1.0 - cosine, (cosine - margin).max(0.0));
    };
    return stampExpressionLoss(*this, std::move(definition));
}

nlohmann::json CosineEmbeddingLoss::architectureJson() const {
    nlohmann::json j = NamedInputLoss::architectureJson();
    j["margin"] = _margin;
    j["eps"] = _eps;
    return j;
}

namespace {

// The field holds a reference to a tensor, which the loader resolves to the tensor in the network
// being rebuilt.
Tensor savedTensor(const nlohmann::json &layer, ArchitectureLoader &loader, const std::string &field) {
    return loader.tensor(requiredField(layer, field));
}

// The lambda is called at once, so the loaders register during static initialization; the constant
// exists to trigger that.
const bool metricLearningLoadersRegistered = [] {
    ArchitectureLoader::registerLayerLoader("contrastive_loss", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        ContrastiveLoss::Builder builder;
        // Loading goes through the public builder, so saved values meet the same checks as values
        // set in code.
        builder.network(loader.network())
            .predictions(savedTensor(layer, loader, "predictions"))
            .labels(savedTensor(layer, loader, "labels"))
            .margin(loadedFloatField(layer, "margin"));
        setLoadedLossSettings(builder, layer);
        // build() comes first because binding needs the finished loss, whose tensors then take the
        // place of the saved ones.
        builder.build().bindLoadedTensors(layer, loader);
    });
    // The key is computed, so it follows however toSnakeCase() splits the run of capitals in this
    // name.
    ArchitectureLoader::registerLayerLoader(Layer::toSnakeCase("InfoNCELoss"), [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        InfoNCELoss::Builder builder;
        builder.network(loader.network())
            .predictions(savedTensor(layer, loader, "predictions"))
            .labels(savedTensor(layer, loader, "labels"))
            .temperature(loadedFloatField(layer, "temperature"));
        setLoadedLossSettings(builder, layer);
        builder.build().bindLoadedTensors(layer, loader);
    });
    ArchitectureLoader::registerLayerLoader("triplet_loss", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        TripletLoss::Builder builder;
        builder.network(loader.network())
            .anchor(savedTensor(layer, loader, "anchor"))
            .positive(savedTensor(layer, loader, "positive"))
            .negative(savedTensor(layer, loader, "negative"))
            .margin(loadedFloatField(layer, "margin"))
            .eps(loadedFloatField(layer, "eps"));
        setLoadedLossSettings(builder, layer);
        builder.build().bindLoadedTensors(layer, loader);
    });
    // The key and field names must stay as they are for already saved networks to load.
    ArchitectureLoader::registerLayerLoader("cosine_embedding_loss", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        CosineEmbeddingLoss::Builder builder;
        builder.network(loader.network())
            .input1(savedTensor(layer, loader, "input1"))
            .input2(savedTensor(layer, loader, "input2"))
            .target(savedTensor(layer, loader, "target"))
            .margin(loadedFloatField(layer, "margin"))
            .eps(loadedFloatField(layer, "eps"));
        setLoadedLossSettings(builder, layer);
        builder.build().bindLoadedTensors(layer, loader);
    });
    return true;
}();

}  // namespace

}  // namespace Kavo
