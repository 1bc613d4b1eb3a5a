// The segmentation overlap losses: Dice, Tversky and focal Tversky.

#include "DeepLearning/Api/Layers/Loss/DiceLoss.h"
#include "DeepLearning/Api/Layers/Loss/FocalTverskyLoss.h"
#include "DeepLearning/Api/Layers/Loss/LossLoading.h"
#include "DeepLearning/Api/Layers/Loss/LossStamping.h"
#include "DeepLearning/Api/Layers/Loss/TverskyLoss.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo {

using KavoImplementation::Expression;
using KavoImplementation::ExpressionLoss;

namespace {

// [N] is one group of N values; [C, ...spatial] is C groups over the spatial values.
std::pair<uint64_t, uint64_t> overlapGroups(const std::vector<uint64_t> &dimensions) {
    // The build macro refuses an empty shape, so dimensions[0] exists by the time a built loss
    // gets here.
    const uint64_t elements = flatShape(dimensions)[0];
    // A lone axis counts as values, not groups: [5] gives {1, 5}, one overlap score over all five
    // values.
    if (dimensions.size() == 1)
        return {1, elements};
    // The first axis is a factor of the element count, so the division is exact: [3, 4, 4] has 48
    // elements and gives {3, 16}.
    return {dimensions[0], elements / dimensions[0]};
}

// One raw loss value per group. This must agree with rawShape in overlapDefinition, which is why
// both take the group count from overlapGroups.
std::vector<uint64_t> overlapRawDimensions(const Tensor &predictions) { return {overlapGroups(predictions.getDimensions()).first}; }

// The soft counts of each group: TP = sum(p y), FP = sum(p (1 - y)), FN = sum((1 - p) y).
struct OverlapCounts {
    // predicted is sum(p), equal to TP + FP, and labelled is sum(y), equal to TP + FN. Dice reads
    // these two and TP; the Tversky index reads the first three.
    Expression truePositives, falsePositives, falseNegatives, predicted, labelled;
};

// For one group with p = [0.8, 0.4] and y = [1, 0] this gives TP = 0.8, FP = 0.4, FN = 0.2,
// predicted = 1.2 and labelled = 1.0.
OverlapCounts overlapCounts(const Expression &p, const Expression &y) {
    // The declared input shape [groups, values] has only axes 0 and 1, so axis 2 is the values
    // axis once a leading axis stands before them. The sums ask for FP32 even when the loss type
    // is FP16: a 512 x 512 mask can add up to 262144, beyond the FP16 maximum of 65504.
    auto groupSum = [](const Expression &x) { return x.reduce_sum({2}, {2}, DataType::FP32); };
    return {groupSum(p * y), groupSum(p * (1.0 - y)), groupSum((1.0 - p) * y), groupSum(p), groupSum(y)};
}

// Holds what the three losses share, so that each stamp() supplies only the formula turning the
// counts of its groups into a loss.
ExpressionLoss::Definition overlapDefinition(const Loss &loss, std::function<Expression(const OverlapCounts &)> formula) {
    const auto [groups, values] = overlapGroups(loss.getPredictions().getDimensions());
    ExpressionLoss::Definition definition;
    // The order is binding: rawLoss reads predictions as in[0] and labels as in[1], and the shapes
    // and gradient flags below follow the same positions.
    definition.inputNames = {"predictions", "labels"};
    definition.inputShapes = {{groups, values}, {groups, values}};
    // Only the predictions receive a gradient; the labels are treated as constants.
    definition.differentiableInputs = {true, false};
    definition.rawShape = {groups};
    // formula is captured by value because the definition is returned and its rawLoss can run
    // after this function has ended.
    definition.rawLoss = [formula](const std::vector<Expression> &in, uint64_t) { return formula(overlapCounts(in[0], in[1])); };
    return definition;
}

// With smooth > 0, a group with nothing predicted and nothing labelled gives smooth / smooth = 1,
// hence a loss of 0. With alpha = beta = 0.5 the index equals the Dice ratio taken with twice the
// smooth.
Expression tverskyIndex(const OverlapCounts &counts, double alpha, double beta, double smooth) {
    return (counts.truePositives + smooth) /
           (counts.truePositives + alpha * counts.falsePositives + beta * counts.falseNegatives + smooth);
}

}  // namespace

// The checks every overlap build makes, reported in that build; sets the loss data type.
#define KAVO_OVERLAP_BUILD_CHECKS()                                                                           \
    do {                                                                                                      \
        KAVO_CHECK(_network.has_value());                                                                     \
        KAVO_CHECK(_predictions.has_value());                                                                 \
        KAVO_CHECK(_labels.has_value());                                                                      \
        KAVO_CHECK(_predictions.value() != _labels.value());                                                  \
        KAVO_CHECK(!_predictions.value().getDimensions().empty());                                            \
        KAVO_CHECK(_predictions.value().getDimensions() == _labels.value().getDimensions());                  \
        if (!_lossDataType.has_value())                                                                       \
            _lossDataType = _predictions->getDataType();                                                      \
        KAVO_CHECK(_lossDataType.value() == DataType::FP16 || _lossDataType.value() == DataType::FP32);       \
    } while (0)

DiceLoss DiceLoss::Builder::build() {
    KAVO_OVERLAP_BUILD_CHECKS();
    // Read only after the macro, which fills the type from the predictions when none was set.
    const DataType lossDataType = _lossDataType.value();
    const float smooth = _smooth.value_or(1.0f);
    KAVO_CHECK(smooth >= 0.0f);
    DiceLoss loss;
    loss.setCommonFields(_network.value(), _predictions.value(), _labels.value(), lossDataType, _lossWeight, lossShapeOrBatch());
    loss._smooth = smooth;
    // Stays after the last field assignment, so that the loss is complete when it is added to the
    // network.
    loss.buildSupportLayersAndAddToNetwork();
    return loss;
}

std::vector<uint64_t> DiceLoss::getRawLossDimensions() const { return overlapRawDimensions(_predictions); }

std::shared_ptr<KavoImplementation::Layer> DiceLoss::stamp(StampContext &context) const {
    // A local copy lets the lambda capture the value instead of this, so the formula does not
    // depend on the layer's lifetime.
    const double smooth = _smooth;
    return stampExpressionLoss(*this, overlapDefinition(*this, [smooth](const OverlapCounts &counts) {
        // For the counts 0.8, 1.2 and 1.0 (TP, predicted, labelled) and smooth = 1 the loss is 1 -
        // 2.6 / 3.2 = 0.1875.
        return 1.0 - (2.0 * counts.truePositives + smooth) / (counts.predicted + counts.labelled + smooth);
    }));
}

nlohmann::json DiceLoss::architectureJson() const {
    nlohmann::json j = Loss::architectureJson();
    // The key is the one the dice_loss loader reads back; rename both together.
    j["smooth"] = _smooth;
    return j;
}

TverskyLoss TverskyLoss::Builder::build() {
    KAVO_OVERLAP_BUILD_CHECKS();
    const DataType lossDataType = _lossDataType.value();
    // alpha weighs false positives and beta false negatives; equal halves treat both errors alike.
    const float alpha = _alpha.value_or(0.5f), beta = _beta.value_or(0.5f), smooth = _smooth.value_or(1.0f);
    KAVO_CHECK(alpha >= 0.0f);
    KAVO_CHECK(beta >= 0.0f);
    KAVO_CHECK(smooth >= 0.0f);
    TverskyLoss loss;
    loss.setCommonFields(_network.value(), _predictions.value(), _labels.value(), lossDataType, _lossWeight, lossShapeOrBatch());
    loss._alpha = alpha;
    loss._beta = beta;
    loss._smooth = smooth;
    loss.buildSupportLayersAndAddToNetwork();
    return loss;
}

std::vector<uint64_t> TverskyLoss::getRawLossDimensions() const { return overlapRawDimensions(_predictions); }

std::shared_ptr<KavoImplementation::Layer> TverskyLoss::stamp(StampContext &context) const {
    const double alpha = _alpha, beta = _beta, smooth = _smooth;
    return stampExpressionLoss(*this, overlapDefinition(*this, [alpha, beta, smooth](const OverlapCounts &counts) {
        // TP = 0.8, FP = 0.4, FN = 0.2 with the default settings give 1 - 1.8 / 2.1, about 0.143.
        return 1.0 - tverskyIndex(counts, alpha, beta, smooth);
    }));
}

nlohmann::json TverskyLoss::architectureJson() const {
    nlohmann::json j = Loss::architectureJson();
    j["alpha"] = _alpha;
    j["beta"] = _beta;
    j["smooth"] = _smooth;
    return j;
}

FocalTverskyLoss FocalTverskyLoss::Builder::build() {
    KAVO_OVERLAP_BUILD_CHECKS();
    const DataType lossDataType = _lossDataType.value();
    // These defaults make a missed label cost more than a false positive, and a gamma below 1
    // raises losses between 0 and 1: 0.126 becomes about 0.212.
    const float alpha = _alpha.value_or(0.3f), beta = _beta.value_or(0.7f), gamma = _gamma.value_or(0.75f),
                smooth = _smooth.value_or(1.0f);
    KAVO_CHECK(alpha >= 0.0f);
    KAVO_CHECK(beta >= 0.0f);
    // Strictly positive, because x^0 would be 1 for every group and carry no gradient.
    KAVO_CHECK(gamma > 0.0f);
    KAVO_CHECK(smooth >= 0.0f);
    FocalTverskyLoss loss;
    loss.setCommonFields(_network.value(), _predictions.value(), _labels.value(), lossDataType, _lossWeight, lossShapeOrBatch());
    loss._alpha = alpha;
    loss._beta = beta;
    loss._gamma = gamma;
    loss._smooth = smooth;
    loss.buildSupportLayersAndAddToNetwork();
    return loss;
}

std::vector<uint64_t> FocalTverskyLoss::getRawLossDimensions() const { return overlapRawDimensions(_predictions); }

std::shared_ptr<KavoImplementation::Layer> FocalTverskyLoss::stamp(StampContext &context) const {
    const double alpha = _alpha, beta = _beta, gamma = _gamma, smooth = _smooth;
    // The 1e-30 floor needs FP32, whose smallest normal value is about 1.2e-38; in FP16 it would
    // round to zero.
    return stampExpressionLoss(*this, overlapDefinition(*this, [alpha, beta, gamma, smooth](const OverlapCounts &counts) {
        // A perfect overlap has 1 - index = 0, where x^gamma (gamma < 1) has no finite slope: the
        // floor keeps the loss ~0 there and its gradient 0.
        return (1.0 - tverskyIndex(counts, alpha, beta, smooth)).max(1e-30).pow(gamma);
    }));
}

nlohmann::json FocalTverskyLoss::architectureJson() const {
    nlohmann::json j = Loss::architectureJson();
    j["alpha"] = _alpha;
    j["beta"] = _beta;
    j["gamma"] = _gamma;
    j["smooth"] = _smooth;
    return j;
}

namespace {

// A template because each loss has its own Builder type; returning that type lets callers go on
// chaining setters such as alpha().
template <class Builder>
Builder &pairFromSaved(Builder &builder, const nlohmann::json &layer, ArchitectureLoader &loader) {
    builder.network(loader.network())
        .predictions(loader.tensor(requiredField(layer, "predictions")))
        .labels(loader.tensor(requiredField(layer, "labels")));
    return builder;
}

// The constant exists for its initializer, which registers the loaders during static
// initialization. They are therefore available only in programs that link this translation unit.
const bool segmentationLoadersRegistered = [] {
    ArchitectureLoader::registerLayerLoader("dice_loss", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        DiceLoss::Builder builder;
        pairFromSaved(builder, layer, loader).smooth(loadedFloatField(layer, "smooth"));
        // Saved settings go in before build(), which would otherwise fill in defaults.
        setLoadedLossSettings(builder, layer);
        builder.build().bindLoadedTensors(layer, loader);
    });
    ArchitectureLoader::registerLayerLoader("tversky_loss", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        TverskyLoss::Builder builder;
        pairFromSaved(builder, layer, loader)
            .alpha(loadedFloatField(layer, "alpha"))
            .beta(loadedFloatField(layer, "beta"))
            .smooth(loadedFloatField(layer, "smooth"));
        setLoadedLossSettings(builder, layer);
        // Binding comes last because it works on the built loss, not on the builder.
        builder.build().bindLoadedTensors(layer, loader);
    });
    ArchitectureLoader::registerLayerLoader("focal_tversky_loss", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        FocalTverskyLoss::Builder builder;
        pairFromSaved(builder, layer, loader)
            .alpha(loadedFloatField(layer, "alpha"))
            .beta(loadedFloatField(layer, "beta"))
            .gamma(loadedFloatField(layer, "gamma"))
            .smooth(loadedFloatField(layer, "smooth"));
        setLoadedLossSettings(builder, layer);
        builder.build().bindLoadedTensors(layer, loader);
    });
    return true;
}();

}  // namespace

}  // namespace Kavo
