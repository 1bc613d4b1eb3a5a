// The GAN losses: hinge, least-squares and Wasserstein, discriminator (critic) and generator sides.

#include "DeepLearning/Api/Layers/Loss/HingeGANDiscriminatorLoss.h"
#include "DeepLearning/Api/Layers/Loss/HingeGANGeneratorLoss.h"
#include "DeepLearning/Api/Layers/Loss/LSGANDiscriminatorLoss.h"
#include "DeepLearning/Api/Layers/Loss/LSGANGeneratorLoss.h"
#include "DeepLearning/Api/Layers/Loss/LossLoading.h"
#include "DeepLearning/Api/Layers/Loss/LossStamping.h"
#include "DeepLearning/Api/Layers/Loss/WassersteinGANCriticGradientPenaltyLoss.h"
#include "DeepLearning/Api/Layers/Loss/WassersteinGANCriticLoss.h"
#include "DeepLearning/Api/Layers/Loss/WassersteinGANGeneratorLoss.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo {

using KavoImplementation::Expression;
using KavoImplementation::ExpressionLoss;

// Code that handles losses generically must not call this on a GAN loss. The message names the
// concrete layer type and suggests only the getters that would succeed for the scores this loss
// holds.
Tensor GanLoss::getPredictions() const {
    throw std::runtime_error(getLayerType() + " takes score tensors instead of predictions and labels: use " +
                             (_realScores.has_value() ? "get_real_scores() and get_fake_scores()." : "get_fake_scores()."));
}

// Delegates only for the exception, so no tensor is ever returned.
Tensor GanLoss::getLabels() const { return getPredictions(); }

// This order is what the formulas index by. With real scores, in[0] is real, in[1] is fake and
// in[2] the sample gradients; without them the fake scores move up to in[0]. Changing the order
// would silently swap signs or targets in the stamp methods.
std::vector<Tensor> GanLoss::getLossInputTensors() const {
    std::vector<Tensor> inputs;
    if (_realScores.has_value())
        inputs.push_back(_realScores.value());
    inputs.push_back(_fakeScores);
    if (_sampleGradients.has_value())
        inputs.push_back(_sampleGradients.value());
    return inputs;
}

// Generator-side losses hold no real scores, so the check fails for them; hasRealScores() tells
// the two cases apart beforehand.
Tensor GanLoss::getRealScores() const {
    KAVO_CHECK_TEXT(_realScores.has_value(), "realScores.has_value()");
    return _realScores.value();
}

// The fake scores are a plain Tensor rather than an optional, so a default-constructed loss is
// recognized by the tensor being uninitialized.
Tensor GanLoss::getFakeScores() const {
    KAVO_CHECK_TEXT(_fakeScores.isInitialized(), "fakeScores.isInitialized()");
    return _fakeScores;
}

// Finds the role of a tensor by comparing it with each one held, and gives nullopt for a tensor
// that is none of them. The first match wins, so two roles sharing one tensor would get the same
// name; the builders refuse such pairs. The names are the same as the keys in architectureJson.
std::optional<std::string> GanLoss::getOwnInputTensorName(Tensor tensor) const {
    if (_realScores.has_value() && tensor == _realScores.value())
        return "real_scores";
    if (_fakeScores.isInitialized() && tensor == _fakeScores)
        return "fake_scores";
    if (_sampleGradients.has_value() && tensor == _sampleGradients.value())
        return "sample_gradients";
    return std::nullopt;
}

// Optional tensors appear only when held, while fake_scores is written for every GAN loss.
// Subclasses call this first and add their own settings, and the loaders at the end read the same
// keys.
nlohmann::json GanLoss::architectureJson() const {
    nlohmann::json j = Loss::architectureJson();
    if (_realScores.has_value())
        j["real_scores"] = _realScores->architectureJson();
    j["fake_scores"] = _fakeScores.architectureJson();
    if (_sampleGradients.has_value())
        j["sample_gradients"] = _sampleGradients->architectureJson();
    return j;
}

// Sample gradients are not covered here; the gradient-penalty builder sets them itself. Passing
// nullopt for the real scores is what makes a loss generator-sided.
void GanLoss::setScores(const std::optional<Tensor> &realScores, const Tensor &fakeScores) {
    _realScores = realScores;
    _fakeScores = fakeScores;
}

// The shapes follow the order of getLossInputTensors, so an index here refers to the same input as
// in the formulas.
std::vector<std::vector<uint64_t>> GanLoss::flatInputShapes() const {
    std::vector<std::vector<uint64_t>> shapes;
    for (const Tensor &input : getLossInputTensors())
        shapes.push_back(flatShape(input.getDimensions()));
    return shapes;
}

// The checks and defaults shared by the discriminator-side builds, reported in that build; sets the
// loss data type.
#define KAVO_SCORE_PAIR_BUILD_CHECKS()                                                                        \
    do {                                                                                                      \
        KAVO_CHECK(_network.has_value());                                                                     \
        KAVO_CHECK(_realScores.has_value());                                                                  \
        KAVO_CHECK(_fakeScores.has_value());                                                                  \
        KAVO_CHECK(_realScores.value() != _fakeScores.value());                                               \
        KAVO_CHECK(!_realScores.value().getDimensions().empty());                                             \
        KAVO_CHECK(_realScores.value().getDimensions() == _fakeScores.value().getDimensions());               \
        if (!_lossDataType.has_value())                                                                       \
            _lossDataType = _realScores->getDataType();                                                       \
        KAVO_CHECK(_lossDataType.value() == DataType::FP16 || _lossDataType.value() == DataType::FP32);       \
    } while (0)

// The generator-side builds' checks.
#define KAVO_FAKE_SCORES_BUILD_CHECKS()                                                                       \
    do {                                                                                                      \
        KAVO_CHECK(_network.has_value());                                                                     \
        KAVO_CHECK(_fakeScores.has_value());                                                                  \
        KAVO_CHECK(!_fakeScores.value().getDimensions().empty());                                             \
        if (!_lossDataType.has_value())                                                                       \
            _lossDataType = _fakeScores->getDataType();                                                       \
        KAVO_CHECK(_lossDataType.value() == DataType::FP16 || _lossDataType.value() == DataType::FP32);       \
    } while (0)

namespace {

// Every score tensor is differentiable; the formula sees each as [batch, elements].
ExpressionLoss::Definition scoreDefinition(const GanLoss &loss, std::vector<uint64_t> rawShape,
                                           std::function<Expression(const std::vector<Expression> &)> formula) {
    ExpressionLoss::Definition definition;
    // Each tensor comes from the loss itself, so a name is expected; value() would throw if the
    // lookup found none.
    for (const Tensor &input : loss.getLossInputTensors())
        definition.inputNames.push_back(loss.getInputTensorName(input).value());
    for (const Tensor &input : loss.getLossInputTensors())
        definition.inputShapes.push_back(flatShape(input.getDimensions()));
    // Runs after the names are collected because it takes its length from them.
    definition.differentiableInputs.assign(definition.inputNames.size(), true);
    definition.rawShape = std::move(rawShape);
    // The formula is captured by value, since it is called after this function has returned. It
    // has no use for the second argument, which is dropped here.
    definition.rawLoss = [formula](const std::vector<Expression> &inputs, uint64_t) { return formula(inputs); };
    return definition;
}

ExpressionLoss::Definition elementwiseDefinition(const GanLoss &loss,
                                                 std::function<Expression(const std::vector<Expression> &)> formula) {
    // The raw loss has one value per score. The fake scores can supply the shape for both sides
    // because the discriminator builds require real scores of the same dimensions.
    return scoreDefinition(loss, flatShape(loss.getFakeScores().getDimensions()), std::move(formula));
}

}  // namespace

HingeGANDiscriminatorLoss HingeGANDiscriminatorLoss::Builder::build() {
    KAVO_SCORE_PAIR_BUILD_CHECKS();
    // Read only after the checks, which fill in a missing type from the real scores. That default
    // is stored in the builder itself, so a later build from the same builder keeps it.
    const DataType lossDataType = _lossDataType.value();
    HingeGANDiscriminatorLoss loss;
    loss.setScores(_realScores, _fakeScores.value());
    loss.setReportFields(_network.value(), lossDataType, _lossWeight, lossShapeOrBatch());
    // Comes last, so that the loss joins the network with its scores and report settings already
    // in place. The other builds in these losses keep the same order.
    loss.buildSupportLayersAndAddToNetwork();
    return loss;
}

std::shared_ptr<KavoImplementation::Layer> HingeGANDiscriminatorLoss::stamp(StampContext &context) const {
    return stampExpressionLoss(*this, elementwiseDefinition(*this, [](const std::vector<Expression> &in) {
        // A real score of 0.3 and a fake score of -0.4 give 0.7 + 0.6 = 1.3. Real scores of at
        // least 1 and fake scores of at most -1 add nothing, and so no longer push the
        // discriminator.
        return (1.0 - in[0]).relu() + (1.0 + in[1]).relu();
    }));
}

HingeGANGeneratorLoss HingeGANGeneratorLoss::Builder::build() {
    KAVO_FAKE_SCORES_BUILD_CHECKS();
    const DataType lossDataType = _lossDataType.value();
    HingeGANGeneratorLoss loss;
    // Without real scores the fake ones are the sole input, which is why the stamped formula reads
    // them as in[0].
    loss.setScores(std::nullopt, _fakeScores.value());
    loss.setReportFields(_network.value(), lossDataType, _lossWeight, lossShapeOrBatch());
    loss.buildSupportLayersAndAddToNetwork();
    return loss;
}

std::shared_ptr<KavoImplementation::Layer> HingeGANGeneratorLoss::stamp(StampContext &context) const {
    // There is no hinge on this side: the loss falls linearly as the score rises and can be
    // negative, so a score of 3 gives -3.
    return stampExpressionLoss(*this, elementwiseDefinition(*this, [](const std::vector<Expression> &in) { return -in[0]; }));
}

LSGANDiscriminatorLoss LSGANDiscriminatorLoss::Builder::build() {
    KAVO_SCORE_PAIR_BUILD_CHECKS();
    const DataType lossDataType = _lossDataType.value();
    LSGANDiscriminatorLoss loss;
    loss.setScores(_realScores, _fakeScores.value());
    // The targets are copied as the builder holds them, with no range check in this build.
    loss._realTarget = _realTarget;
    loss._fakeTarget = _fakeTarget;
    loss.setReportFields(_network.value(), lossDataType, _lossWeight, lossShapeOrBatch());
    loss.buildSupportLayersAndAddToNetwork();
    return loss;
}

std::shared_ptr<KavoImplementation::Layer> LSGANDiscriminatorLoss::stamp(StampContext &context) const {
    // Copied into locals so that the lambda holds the numbers and not a pointer to this loss,
    // which may be gone when the formula runs.
    const double realTarget = _realTarget, fakeTarget = _fakeTarget;
    return stampExpressionLoss(*this, elementwiseDefinition(*this, [realTarget, fakeTarget](const std::vector<Expression> &in) {
        const Expression real = in[0] - realTarget, fake = in[1] - fakeTarget;
        // With targets 1 and 0, a real score of 0.8 and a fake score of 0.3 give 0.5 * (0.04 +
        // 0.09) = 0.065. The factor 0.5 makes the gradient of each score simply its difference
        // from the target.
        return 0.5 * (real * real + fake * fake);
    }));
}

// The loader requires both targets by these names, so a renamed key must be changed there too.
nlohmann::json LSGANDiscriminatorLoss::architectureJson() const {
    nlohmann::json j = GanLoss::architectureJson();
    j["real_target"] = _realTarget;
    j["fake_target"] = _fakeTarget;
    return j;
}

LSGANGeneratorLoss LSGANGeneratorLoss::Builder::build() {
    KAVO_FAKE_SCORES_BUILD_CHECKS();
    const DataType lossDataType = _lossDataType.value();
    LSGANGeneratorLoss loss;
    loss.setScores(std::nullopt, _fakeScores.value());
    // The single target is the value the generator's scores are pulled towards; it is separate
    // from the discriminator's fake target.
    loss._target = _target;
    loss.setReportFields(_network.value(), lossDataType, _lossWeight, lossShapeOrBatch());
    loss.buildSupportLayersAndAddToNetwork();
    return loss;
}

std::shared_ptr<KavoImplementation::Layer> LSGANGeneratorLoss::stamp(StampContext &context) const {
    const double target = _target;
    return stampExpressionLoss(*this, elementwiseDefinition(*this, [target](const std::vector<Expression> &in) {
        const Expression difference = in[0] - target;
        // A score of 0.4 against a target of 1 gives 0.5 * 0.36 = 0.18. Scores above the target
        // are penalized just as much as those below it.
        return 0.5 * (difference * difference);
    }));
}

nlohmann::json LSGANGeneratorLoss::architectureJson() const {
    nlohmann::json j = GanLoss::architectureJson();
    j["target"] = _target;
    return j;
}

// This loss carries no setting of its own, and nothing here limits how steep the critic may
// become; the gradient-penalty variant adds such a term.
WassersteinGANCriticLoss WassersteinGANCriticLoss::Builder::build() {
    KAVO_SCORE_PAIR_BUILD_CHECKS();
    const DataType lossDataType = _lossDataType.value();
    WassersteinGANCriticLoss loss;
    loss.setScores(_realScores, _fakeScores.value());
    loss.setReportFields(_network.value(), lossDataType, _lossWeight, lossShapeOrBatch());
    loss.buildSupportLayersAndAddToNetwork();
    return loss;
}

std::shared_ptr<KavoImplementation::Layer> WassersteinGANCriticLoss::stamp(StampContext &context) const {
    // Fake minus real, so minimizing it raises real scores and lowers fake ones. Real 2 and fake
    // -1 give -3: the value has no lower bound, and a negative loss is normal.
    return stampExpressionLoss(*this, elementwiseDefinition(*this, [](const std::vector<Expression> &in) { return in[1] - in[0]; }));
}

// Takes fake scores only, like the other generator sides, and has no settings beyond the shared
// report fields.
WassersteinGANGeneratorLoss WassersteinGANGeneratorLoss::Builder::build() {
    KAVO_FAKE_SCORES_BUILD_CHECKS();
    const DataType lossDataType = _lossDataType.value();
    WassersteinGANGeneratorLoss loss;
    loss.setScores(std::nullopt, _fakeScores.value());
    loss.setReportFields(_network.value(), lossDataType, _lossWeight, lossShapeOrBatch());
    loss.buildSupportLayersAndAddToNetwork();
    return loss;
}

std::shared_ptr<KavoImplementation::Layer> WassersteinGANGeneratorLoss::stamp(StampContext &context) const {
    // The same formula as the hinge generator loss. The two remain distinct layer types, each with
    // its own registered loader.
    return stampExpressionLoss(*this, elementwiseDefinition(*this, [](const std::vector<Expression> &in) { return -in[0]; }));
}

// Has its own checks instead of the shared ones because it takes a third tensor and restricts the
// score shape. The three inputs must be pairwise different, which also keeps their names
// unambiguous.
WassersteinGANCriticGradientPenaltyLoss WassersteinGANCriticGradientPenaltyLoss::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_realScores.has_value());
    KAVO_CHECK(_fakeScores.has_value());
    KAVO_CHECK(_sampleGradients.has_value());
    KAVO_CHECK(_realScores.value() != _fakeScores.value());
    KAVO_CHECK(_realScores.value() != _sampleGradients.value());
    KAVO_CHECK(_fakeScores.value() != _sampleGradients.value());
    // The penalty is a single number per example, so each score must have dimensions [1] to be
    // combined with it. That also matches the raw shape {1} used when stamping.
    KAVO_CHECK(_realScores.value().getDimensions().size() == 1);
    KAVO_CHECK(_realScores.value().getDimensions()[0] == 1);
    KAVO_CHECK(_realScores.value().getDimensions() == _fakeScores.value().getDimensions());
    // The gradients may have any non-empty dimensions, such as those of an image, since stamping
    // flattens them to one axis.
    KAVO_CHECK(!_sampleGradients.value().getDimensions().empty());
    if (!_lossDataType.has_value())
        _lossDataType = _realScores->getDataType();
    // Defaults are filled in before the range checks below, so those can call value() on every
    // setting.
    if (!_gradientPenaltyWeight.has_value())
        _gradientPenaltyWeight = 10.0f;
    if (!_targetGradientNorm.has_value())
        _targetGradientNorm = 1.0f;
    if (!_eps.has_value())
        _eps = 1e-12f;
    KAVO_CHECK(_lossDataType.value() == DataType::FP16 || _lossDataType.value() == DataType::FP32);
    // A weight of 0 is accepted and leaves just the plain critic loss. The target norm and eps
    // must be strictly positive.
    KAVO_CHECK(_gradientPenaltyWeight.value() >= 0.0f);
    KAVO_CHECK(_targetGradientNorm.value() > 0.0f);
    KAVO_CHECK(_eps.value() > 0.0f);

    WassersteinGANCriticGradientPenaltyLoss loss;
    loss.setScores(_realScores, _fakeScores.value());
    // Must be set before the loss is added to the network, because it decides whether
    // getLossInputTensors reports the third input that the formula reads as in[2].
    loss._sampleGradients = _sampleGradients;
    loss._gradientPenaltyWeight = _gradientPenaltyWeight.value();
    loss._targetGradientNorm = _targetGradientNorm.value();
    loss._eps = _eps.value();
    loss.setReportFields(_network.value(), _lossDataType.value(), _lossWeight, lossShapeOrBatch());
    loss.buildSupportLayersAndAddToNetwork();
    return loss;
}

// Fails on a default-constructed loss; one that came from the builder has the gradients.
Tensor WassersteinGANCriticGradientPenaltyLoss::getSampleGradients() const {
    KAVO_CHECK_TEXT(_sampleGradients.has_value(), "sampleGradients.has_value()");
    return _sampleGradients.value();
}

std::shared_ptr<KavoImplementation::Layer> WassersteinGANCriticGradientPenaltyLoss::stamp(StampContext &context) const {
    // The settings are captured as plain numbers, so the formula does not depend on this object's
    // lifetime.
    const double weight = _gradientPenaltyWeight, target = _targetGradientNorm, eps = _eps;
    return stampExpressionLoss(*this, scoreDefinition(*this, {1}, [weight, target, eps](const std::vector<Expression> &in) {
        // The sum runs over axis 1, the flattened elements of each example, so every example gets
        // its own norm rather than sharing one across the batch. Adding eps under the root keeps
        // the derivative of sqrt finite when all gradients are 0.
        const Expression norm = ((in[2] * in[2]).reduce_sum({1}, {}, DataType::FP32) + eps).sqrt();
        const Expression deviation = norm - target;
        // Gradients (3, 4) have norm 5; with target 1 and weight 10 the penalty is 10 * 4 * 4 =
        // 160. With real 2 and fake 0.5 the loss is 0.5 - 2 + 160 = 158.5. Norms below the target
        // are penalized as well.
        return in[1] - in[0] + weight * deviation * deviation;
    }));
}

// The sample gradients themselves are written by the base; only the numeric settings are added
// here.
nlohmann::json WassersteinGANCriticGradientPenaltyLoss::architectureJson() const {
    nlohmann::json j = GanLoss::architectureJson();
    j["gradient_penalty_weight"] = _gradientPenaltyWeight;
    j["target_gradient_norm"] = _targetGradientNorm;
    j["eps"] = _eps;
    return j;
}

namespace {

// Reads whatever a loss has beyond scores and common settings. An empty function stands for a loss
// with nothing extra.
template <class LossClass>
using OwnSettingsLoader = std::function<void(typename LossClass::Builder &, const nlohmann::json &, ArchitectureLoader &)>;

// Rebuilds a saved loss through its ordinary builder, so loaded values pass the same checks as
// those set in code. The loader is stored under the snake-case form of the type name, and own is
// captured by value because loading happens long after registration.
template <class LossClass>
void registerGanLoader(const std::string &typeName, OwnSettingsLoader<LossClass> own) {
    ArchitectureLoader::registerLayerLoader(Layer::toSnakeCase(typeName), [own](const nlohmann::json &layer, ArchitectureLoader &loader) {
        typename LossClass::Builder builder;
        builder.network(loader.network());
        // Generator builders have no realScores setter. The test is made at compile time, so for
        // them the call is discarded and a real_scores key is not demanded.
        if constexpr (requires(typename LossClass::Builder &b) { b.realScores(Tensor()); })
            builder.realScores(loader.tensor(requiredField(layer, "real_scores")));
        builder.fakeScores(loader.tensor(requiredField(layer, "fake_scores")));
        // True only if a function was supplied; calling an empty std::function would throw.
        if (own)
            own(builder, layer, loader);
        setLoadedLossSettings(builder, layer);
        // Every setting has to be in the builder by now. The tensors are bound on the loss that
        // build() returns, as the last step.
        builder.build().bindLoadedTensors(layer, loader);
    });
}

// The lambda is invoked on the spot during static initialization, and the bool merely gives that
// call somewhere to live. A new GAN loss needs its own line here before it can be loaded.
const bool ganLoadersRegistered = [] {
    registerGanLoader<HingeGANDiscriminatorLoss>("HingeGANDiscriminatorLoss", nullptr);
    registerGanLoader<HingeGANGeneratorLoss>("HingeGANGeneratorLoss", nullptr);
    // The type is given explicitly because it cannot be deduced from a generic lambda, nor from
    // the nullptr used for losses without extra settings.
    registerGanLoader<LSGANDiscriminatorLoss>("LSGANDiscriminatorLoss", [](auto &builder, const nlohmann::json &layer, ArchitectureLoader &loader) {
        builder.realTarget(loadedFloatField(layer, "real_target")).fakeTarget(loadedFloatField(layer, "fake_target"));
    });
    registerGanLoader<LSGANGeneratorLoss>("LSGANGeneratorLoss", [](auto &builder, const nlohmann::json &layer, ArchitectureLoader &loader) {
        builder.target(loadedFloatField(layer, "target"));
    });
    registerGanLoader<WassersteinGANCriticLoss>("WassersteinGANCriticLoss", nullptr);
    registerGanLoader<WassersteinGANGeneratorLoss>("WassersteinGANGeneratorLoss", nullptr);
    registerGanLoader<WassersteinGANCriticGradientPenaltyLoss>(
        "WassersteinGANCriticGradientPenaltyLoss", [](auto &builder, const nlohmann::json &layer, ArchitectureLoader &loader) {
            // This is the only GAN loader with a third tensor, and it is required. The key is eps,
            // though the builder's setter is called epsilon.
            builder.sampleGradients(loader.tensor(requiredField(layer, "sample_gradients")))
                .gradientPenaltyWeight(loadedFloatField(layer, "gradient_penalty_weight"))
                .targetGradientNorm(loadedFloatField(layer, "target_gradient_norm"))
                .epsilon(loadedFloatField(layer, "eps"));
        });
    return true;
}();

}  // namespace

}  // namespace Kavo
