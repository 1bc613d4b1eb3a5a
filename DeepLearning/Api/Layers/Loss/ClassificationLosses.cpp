// The soft-target classification losses: KL divergence, soft-target cross entropy and the binary and
// categorical focal losses.

#include "DeepLearning/Api/Layers/Loss/BinaryFocalLoss.h"
#include "DeepLearning/Api/Layers/Loss/CategoricalFocalLoss.h"
#include "DeepLearning/Api/Layers/Loss/KLDivLoss.h"
#include "DeepLearning/Api/Layers/Loss/LossLoading.h"
#include "DeepLearning/Api/Layers/Loss/LossStamping.h"
#include "DeepLearning/Api/Layers/Loss/SoftTargetCrossEntropy.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo {

using KavoImplementation::Expression;
using KavoImplementation::ExpressionLoss;

namespace {

// Logits receive the gradient, labels are data; both [batch, elements], as is the raw loss.
ExpressionLoss::Definition logitsDefinition(const Loss &loss, std::function<Expression(const Expression &, const Expression &)> formula) {
    // The predictions' flattened shape stands for both inputs, which works because every build
    // here requires labels of equal dimensions.
    const std::vector<uint64_t> shape = flatShape(loss.getPredictions().getDimensions());
    ExpressionLoss::Definition definition;
    definition.inputNames = {"predictions", "labels"};
    definition.inputShapes = {shape, shape};
    definition.differentiableInputs = {true, false};
    definition.rawShape = shape;
    // The formula is captured by value because the definition outlives this call. Index 0 is the
    // predictions and index 1 the labels, in the order of inputNames.
    definition.rawLoss = [formula](const std::vector<Expression> &in, uint64_t) { return formula(in[0], in[1]); };
    return definition;
}

// Staying in log space keeps the logarithm finite where the probability itself would underflow to
// zero.
Expression logSoftmax(const Expression &z) { return z.logSoftmax(KavoImplementation::CUDNN_SOFTMAX_MODE_CHANNEL); }

// log(1 + exp(x)) without overflow.
Expression softplus(const Expression &x) { return x.max(0.0) + (-x.abs()).exp().log1p(); }

// The focusing factor x^gamma of a probability complement x in [0, 1]. x reaches 0 only when a
// probability saturates; the floor keeps x^(gamma - 1) in the gradient finite there.
Expression focusing(const Expression &x, double gamma) {
    // With gamma 0 the factor is the constant 1, so no power enters the loss or its gradient. With
    // gamma 2, a complement of 0.1 gives 0.01 and one of 0.9 gives 0.81, so well-classified
    // entries count far less.
    if (gamma == 0.0)
        return Expression(1.0);
    return x.max(1e-30).pow(gamma);
}

}  // namespace

// The checks the dense-target builds make, reported in that build; sets the loss data type.
#define KAVO_DENSE_TARGET_BUILD_CHECKS()                                                                      \
    do {                                                                                                      \
        KAVO_CHECK(_network.has_value());                                                                     \
        KAVO_CHECK(_predictions.has_value());                                                                 \
        KAVO_CHECK(_labels.has_value());                                                                      \
        KAVO_CHECK(_predictions.value() != _labels.value());                                                  \
        KAVO_CHECK(_predictions.value().getDimensions().size() == 1);                                         \
        KAVO_CHECK(_predictions.value().getDimensions() == _labels.value().getDimensions());                  \
        if (!_lossDataType.has_value())                                                                       \
            _lossDataType = _predictions->getDataType();                                                      \
        KAVO_CHECK(_lossDataType.value() == DataType::FP16 || _lossDataType.value() == DataType::FP32);       \
    } while (0)

// The check macro stores the predictions' data type in _lossDataType when none was chosen, so it
// has to run before the value() calls below.
KLDivLoss KLDivLoss::Builder::build() {
    KAVO_DENSE_TARGET_BUILD_CHECKS();
    KLDivLoss loss;
    loss.setCommonFields(_network.value(), _predictions.value(), _labels.value(), _lossDataType.value(), _lossWeight, lossShapeOrBatch());
    loss.buildSupportLayersAndAddToNetwork();
    return loss;
}

// Each class contributes y * (ln y - log_softmax(z)): a target of 0.5 against a probability of
// 0.25 gives 0.5 * ln 2, about 0.347. The floor under y keeps the logarithm finite at y = 0, so
// that no infinity or NaN arises in the branch that isn't selected.
std::shared_ptr<KavoImplementation::Layer> KLDivLoss::stamp(StampContext &context) const {
    return stampExpressionLoss(*this, logitsDefinition(*this, [](const Expression &z, const Expression &y) {
        // Zero targets contribute zero; their log is never selected.
        return Expression::where(y.greaterThan(0.0), y * (y.max(1e-30).ln() - logSoftmax(z)), 0.0);
    }));
}

// Accepts the same inputs and takes the same steps as the KL divergence build; the two losses part
// only in the formula they stamp.
SoftTargetCrossEntropy SoftTargetCrossEntropy::Builder::build() {
    KAVO_DENSE_TARGET_BUILD_CHECKS();
    SoftTargetCrossEntropy loss;
    loss.setCommonFields(_network.value(), _predictions.value(), _labels.value(), _lossDataType.value(), _lossWeight, lossShapeOrBatch());
    loss.buildSupportLayersAndAddToNetwork();
    return loss;
}

std::shared_ptr<KavoImplementation::Layer> SoftTargetCrossEntropy::stamp(StampContext &context) const {
    return stampExpressionLoss(*this, logitsDefinition(*this, [](const Expression &z, const Expression &y) { return -(y * logSoftmax(z)); }));
}

// Makes its own checks instead of using the macro because predictions may have several dimensions
// here, such as [4, 8]; each element is an independent binary decision, and stamping flattens the
// shape.
BinaryFocalLoss BinaryFocalLoss::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_predictions.has_value());
    KAVO_CHECK(_labels.has_value());
    KAVO_CHECK(_predictions.value() != _labels.value());
    const std::vector<uint64_t> predictionDimensions = _predictions->getDimensions();
    const std::vector<uint64_t> labelDimensions = _labels->getDimensions();
    // Has to precede the next check, which reads the first dimension.
    KAVO_CHECK(!predictionDimensions.empty());
    KAVO_CHECK(predictionDimensions[0] > 0);
    KAVO_CHECK(predictionDimensions == labelDimensions);
    if (!_lossShape.has_value())
        _lossShape = LossShape::BATCH;
    KAVO_CHECK(_lossShape.value() == LossShape::NONE || _lossShape.value() == LossShape::BATCH ||
               _lossShape.value() == LossShape::PER_EXAMPLE || _lossShape.value() == LossShape::RAW);
    if (!_lossDataType.has_value())
        _lossDataType = _predictions->getDataType();
    KAVO_CHECK(_lossDataType.value() == DataType::FP16 || _lossDataType.value() == DataType::FP32);
    const float gamma = _gamma.value_or(2.0f), alpha = _alpha.value_or(0.25f);
    KAVO_CHECK(gamma >= 0.0f);
    // Alpha is capped at 1 because negative targets are weighted by 1 - alpha, which would
    // otherwise turn negative and reward wrong predictions.
    KAVO_CHECK(alpha >= 0.0f && alpha <= 1.0f);

    BinaryFocalLoss loss;
    loss.setCommonFields(_network.value(), _predictions.value(), _labels.value(), _lossDataType.value(), _lossWeight, _lossShape.value());
    // Gamma and alpha are set before the loss joins the network, so it isn't added with the class
    // defaults in place of the chosen values.
    loss._gamma = gamma;
    loss._alpha = alpha;
    loss.buildSupportLayersAndAddToNetwork();
    return loss;
}

std::shared_ptr<KavoImplementation::Layer> BinaryFocalLoss::stamp(StampContext &context) const {
    // Copied into locals so that the formula holds the values themselves and doesn't refer back to
    // this layer.
    const double gamma = _gamma, alpha = _alpha;
    return stampExpressionLoss(*this, logitsDefinition(*this, [gamma, alpha](const Expression &z, const Expression &y) {
        // Binary cross-entropy taken straight from the logit, which avoids the logarithm of a
        // saturated sigmoid. For z = 0 and y = 1 it is ln 2, about 0.693.
        const Expression crossEntropy = softplus(z) - z * y;
        // 1 - p_t = y sigmoid(-z) + (1 - y) sigmoid(z), with sigmoid(x) = exp(-softplus(-x)).
        const Expression complement = y * (-softplus(z)).exp() + (1.0 - y) * (-softplus(-z)).exp();
        // A target of 1 is weighted by alpha and a target of 0 by 1 - alpha, so alpha 0.25 gives
        // 0.25 and 0.75. Soft targets fall in between: y = 0.5 gives 0.5.
        const Expression alphaT = alpha * y + (1.0 - alpha) * (1.0 - y);
        // For z = 0, y = 1, gamma 2 and alpha 0.25 the complement is 0.5, and the loss is 0.25 *
        // 0.25 * 0.693, about 0.043.
        return alphaT * focusing(complement, gamma) * crossEntropy;
    }));
}

nlohmann::json BinaryFocalLoss::architectureJson() const {
    nlohmann::json j = Loss::architectureJson();
    // The loader reads these two keys back by the same names, so a renamed key has to change in
    // both places.
    j["gamma"] = _gamma;
    j["alpha"] = _alpha;
    return j;
}

CategoricalFocalLoss CategoricalFocalLoss::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_predictions.has_value());
    KAVO_CHECK(_labels.has_value());
    KAVO_CHECK(_predictions.value() != _labels.value());
    KAVO_CHECK(_predictions.value().getDimensions().size() == 1);
    KAVO_CHECK(_predictions.value().getDimensions() == _labels.value().getDimensions());
    if (!_lossDataType.has_value())
        _lossDataType = _predictions->getDataType();
    KAVO_CHECK(_lossDataType.value() == DataType::FP16 || _lossDataType.value() == DataType::FP32);
    const float gamma = _gamma.value_or(2.0f), alpha = _alpha.value_or(1.0f);
    KAVO_CHECK(gamma >= 0.0f);
    // No upper bound is needed, unlike in the binary loss: alpha scales all classes alike and 1 -
    // alpha never appears.
    KAVO_CHECK(alpha >= 0.0f);

    CategoricalFocalLoss loss;
    loss.setCommonFields(_network.value(), _predictions.value(), _labels.value(), _lossDataType.value(), _lossWeight, lossShapeOrBatch());
    loss._gamma = gamma;
    loss._alpha = alpha;
    loss.buildSupportLayersAndAddToNetwork();
    return loss;
}

std::shared_ptr<KavoImplementation::Layer> CategoricalFocalLoss::stamp(StampContext &context) const {
    const double gamma = _gamma, alpha = _alpha;
    return stampExpressionLoss(*this, logitsDefinition(*this, [gamma, alpha](const Expression &z, const Expression &y) {
        // Computed once and used twice: its exponential gives the probabilities for the focusing
        // factor, and the value itself is the cross-entropy term.
        const Expression logProbabilities = logSoftmax(z);
        // Classes with a zero target contribute nothing. For y = 1, a probability of 0.5, gamma 2
        // and alpha 1, the result is 0.25 * 0.693, about 0.173.
        return -alpha * y * focusing(1.0 - logProbabilities.exp(), gamma) * logProbabilities;
    }));
}

nlohmann::json CategoricalFocalLoss::architectureJson() const {
    nlohmann::json j = Loss::architectureJson();
    j["gamma"] = _gamma;
    j["alpha"] = _alpha;
    return j;
}

namespace {

template <class Builder>
Builder &pairFromSaved(Builder &builder, const nlohmann::json &layer, ArchitectureLoader &loader) {
    // Sets the three fields that every builder registered below requires.
    builder.network(loader.network())
        .predictions(loader.tensor(requiredField(layer, "predictions")))
        .labels(loader.tensor(requiredField(layer, "labels")));
    return builder;
}

template <class LossClass>
void registerLoader(const std::string &typeName) {
    ArchitectureLoader::registerLayerLoader(Layer::toSnakeCase(typeName), [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        typename LossClass::Builder builder;
        pairFromSaved(builder, layer, loader);
        // Detects the focal builders at compile time. The other two have no such setter, and since
        // the branch is discarded for them, the template still compiles.
        if constexpr (requires(typename LossClass::Builder &b) { b.focusingParameter(1.0f); })
            builder.focusingParameter(loadedFloatField(layer, "gamma")).alpha(loadedFloatField(layer, "alpha"));
        // Has to happen before build, which reads the loss settings and fills in defaults for
        // those left unset.
        setLoadedLossSettings(builder, layer);
        builder.build().bindLoadedTensors(layer, loader);
    });
}

// Initializing this constant performs the registration during static initialization, so no
// explicit call is needed. A new loss class needs its own line here to be loadable through this
// template.
const bool classificationLoadersRegistered = [] {
    registerLoader<KLDivLoss>("KLDivLoss");
    registerLoader<SoftTargetCrossEntropy>("SoftTargetCrossEntropy");
    registerLoader<BinaryFocalLoss>("BinaryFocalLoss");
    registerLoader<CategoricalFocalLoss>("CategoricalFocalLoss");
    return true;
}();

}  // namespace

}  // namespace Kavo
