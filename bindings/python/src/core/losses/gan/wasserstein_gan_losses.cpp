// kavo.losses.gan: WassersteinGANCriticLoss, WassersteinGANGeneratorLoss and
// WassersteinGANCriticGradientPenaltyLoss.

#include "core/losses/LossBinders.h"
#include "core/losses/LossFrame.h"
#include "core/losses/gan/GanScoreChecks.h"
#include "DeepLearning/Api/Layers/Loss/WassersteinGANCriticGradientPenaltyLoss.h"
#include "DeepLearning/Api/Layers/Loss/WassersteinGANCriticLoss.h"
#include "DeepLearning/Api/Layers/Loss/WassersteinGANGeneratorLoss.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

namespace {

// A real score of 2 and a fake score of 0.5 give -1.5. The value may be negative and has no lower
// bound, so a negative loss is no sign of an error.
constexpr const char *criticLossDoc = R"(
Critic-side Wasserstein GAN loss.

The raw elementwise loss is

    fake_scores - real_scores

over the critic's scores of real and of generated samples, which have the same dimensions.
Minimising this critic loss maximises the Wasserstein distance estimate. Weight clipping as in the
first WGAN formulation is to be done by a post-update parameter constraint, since this loss models
only the differentiable score objective.
)";

constexpr const char *generatorLossDoc = R"(
Generator-side Wasserstein GAN loss.

The raw elementwise loss is

    -fake_scores

over the critic's scores of generated samples.
)";

// Worked example with weight 10 and target norm 1: scores of 0.5 fake and 2 real with a gradient
// norm of 1.2 give 0.5 - 2 + 10 * 0.2^2 = -1.1. A norm of 0.8 costs the same, since the penalty
// acts on both sides of the target.
constexpr const char *gradientPenaltyLossDoc = R"(
Critic-side Wasserstein GAN loss with gradient penalty.

The raw loss is one scalar per example:

    fake_scores - real_scores + gradient_penalty_weight * (||sample_gradients||_2 - target_gradient_norm)^2

where ||sample_gradients||_2 is the Euclidean norm of each example's sample gradients, computed as
sqrt(sum(sample_gradients^2) + eps). The scores hold one value per example ([1]).
sample_gradients is expected to be the gradient of the critic output with respect to interpolated
input samples; this loss consumes that tensor directly, and the training scaffolding must produce it
as a differentiable tensor of its own for end-to-end WGAN-GP training.
)";

// Runs as the critic's __init__. The shared pair check covers all arguments that can be refused
// here, and the loss is constructed in self's raw storage only after it has passed.
void constructCritic(WassersteinGANCriticLoss *self, Network &network, const Tensor &realScores, const Tensor &fakeScores,
                     std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape, std::optional<float> lossWeight) {
    const std::string prefix = "WassersteinGANCriticLoss instance";
    validateGanScorePair(prefix, realScores, fakeScores, lossDataType, reportedLossShape);
    WassersteinGANCriticLoss::Builder builder;
    builder.network(network);
    builder.realScores(realScores);
    builder.fakeScores(fakeScores);
    // Falls back to the type the two score tensors share.
    builder.lossDataType(lossDataType.value_or(realScores.getDataType()));
    builder.lossWeight(lossWeight.value_or(1.0f));
    setReportedLossShape(builder, reportedLossShape);
    new (self) WassersteinGANCriticLoss(builder.build());
}

// Runs as the generator's __init__, with the same steps as the critic but the check for fake
// scores alone.
void constructGenerator(WassersteinGANGeneratorLoss *self, Network &network, const Tensor &fakeScores,
                        std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape, std::optional<float> lossWeight) {
    const std::string prefix = "WassersteinGANGeneratorLoss instance";
    validateGanFakeScores(prefix, fakeScores, lossDataType, reportedLossShape);
    WassersteinGANGeneratorLoss::Builder builder;
    builder.network(network);
    builder.fakeScores(fakeScores);
    builder.lossDataType(lossDataType.value_or(fakeScores.getDataType()));
    builder.lossWeight(lossWeight.value_or(1.0f));
    setReportedLossShape(builder, reportedLossShape);
    new (self) WassersteinGANGeneratorLoss(builder.build());
}

// Runs as __init__ for the critic with gradient penalty. It does its own checks instead of calling
// validateGanScorePair, because the scores must be exactly [1] and a third tensor takes part.
// Later checks rely on earlier ones, so their order matters.
void constructGradientPenalty(WassersteinGANCriticGradientPenaltyLoss *self, Network &network, const Tensor &realScores,
                              const Tensor &fakeScores, const Tensor &sampleGradients, float gradientPenaltyWeight,
                              float targetGradientNorm, float eps, std::optional<DataType> lossDataType,
                              Loss::LossShape reportedLossShape, std::optional<float> lossWeight) {
    const std::string prefix = "WassersteinGANCriticGradientPenaltyLoss instance";
    // A local helper that adds the prefix; the function of the same name used by the shared checks
    // is private to its own source file.
    auto refuse = [&](const std::string &text) { throw nb::value_error((prefix + ": " + text).c_str()); };
    // Dimensions leave out the batch, so [1] means one score per example. That matches the
    // penalty, which is also one number per example; scores of [4] are refused even though the
    // plain critic loss takes them.
    if (realScores.getDimensions() != std::vector<uint64_t>{1})
        refuse("real_scores must be a scalar 1D score tensor [1] for WGAN-GP but real_scores is " + describeTensor(realScores));
    if (fakeScores.getDimensions() != realScores.getDimensions())
        refuse("fake_scores dimensions " + describeTensor(fakeScores) + " must match real_scores dimensions " +
               describeTensor(realScores));
    // The norm is taken over these dimensions, so there must be at least one. Their sizes are
    // otherwise free and need not match the scores.
    if (sampleGradients.getDimensions().empty())
        refuse("sample_gradients must have at least one feature dimension");
    // Covers all three pairs, so no tensor can serve in two roles.
    if (realScores == fakeScores || realScores == sampleGradients || fakeScores == sampleGradients)
        refuse("real_scores, fake_scores, and sample_gradients must be distinct tensors");
    validateGanScoreDataType(prefix, "real_scores", realScores);
    if (fakeScores.getDataType() != realScores.getDataType())
        refuse("real_scores and fake_scores must use the same fp16 or fp32 dtype");
    // Checked apart from the scores, so the gradients may differ in type: fp16 scores with fp32
    // sample gradients pass.
    validateGanScoreDataType(prefix, "sample_gradients", sampleGradients);
    // Zero is allowed and leaves just fake_scores - real_scores; a negative weight would reward
    // gradient norms far from the target.
    if (gradientPenaltyWeight < 0)
        refuse("gradient_penalty_weight must be non-negative");
    if (targetGradientNorm <= 0)
        refuse("target_gradient_norm must be greater than zero");
    // The derivative of sqrt grows without bound at zero, so eps keeps it finite when an example's
    // gradients are all zero. With the default 1e-12 the norm is then 1e-6 instead of 0.
    if (eps <= 0)
        refuse("eps must be greater than zero");
    // The fallback is the scores' type, not that of the sample gradients, and must agree with the
    // one given to the builder below.
    validateGanLossDataType(prefix, lossDataType, realScores.getDataType());
    validateReportedLossShape(reportedLossShape, prefix);

    WassersteinGANCriticGradientPenaltyLoss::Builder builder;
    builder.network(network);
    builder.realScores(realScores);
    builder.fakeScores(fakeScores);
    builder.sampleGradients(sampleGradients);
    builder.gradientPenaltyWeight(gradientPenaltyWeight);
    builder.targetGradientNorm(targetGradientNorm);
    builder.epsilon(eps);
    builder.lossDataType(lossDataType.value_or(realScores.getDataType()));
    builder.lossWeight(lossWeight.value_or(1.0f));
    setReportedLossShape(builder, reportedLossShape);
    // All arguments have passed by now; this constructs the object in the memory nanobind reserved
    // for it.
    new (self) WassersteinGANCriticGradientPenaltyLoss(builder.build());
}

}  // namespace

// Registers the three classes on the gan submodule. Each follows the same pattern: create the
// class, attach its __init__, add the getters, then set the docstring.
void bind_wasserstein_gan_losses(nb::module_ &gan) {
    auto critic = bindLossClass<WassersteinGANCriticLoss>(gan, "WassersteinGANCriticLoss", "kavo.losses.gan");
    // None for loss_data_type or loss_weight reaches constructCritic as an empty optional and is
    // resolved there.
    critic.def("__init__", &constructCritic, nb::arg("network"), nb::arg("real_scores"), nb::arg("fake_scores"),
               nb::arg("loss_data_type").none() = nb::none(), nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::kw_only(),
               nb::arg("loss_weight").none() = nb::none(),
               "Construct the critic-side Wasserstein GAN loss over real and fake critic scores.");
    bindScoreGetters(critic);
    critic.doc() = criticLossDoc;

    auto generator = bindLossClass<WassersteinGANGeneratorLoss>(gan, "WassersteinGANGeneratorLoss", "kavo.losses.gan");
    generator.def("__init__", &constructGenerator, nb::arg("network"), nb::arg("fake_scores"),
                  nb::arg("loss_data_type").none() = nb::none(), nb::arg("reported_loss_shape") = Loss::LossShape::BATCH,
                  nb::kw_only(), nb::arg("loss_weight").none() = nb::none(),
                  "Construct the generator-side Wasserstein GAN loss over fake critic scores.");
    bindScoreGetters(generator);
    generator.doc() = generatorLossDoc;

    using GradientPenalty = WassersteinGANCriticGradientPenaltyLoss;
    auto penalty = bindLossClass<GradientPenalty>(gan, "WassersteinGANCriticGradientPenaltyLoss", "kavo.losses.gan");
    // The penalty settings stand between the tensors and loss_data_type, so loss_data_type is the
    // eighth positional argument here but the fourth for the plain critic. Callers switching
    // between the two classes do best to pass it by name.
    penalty.def("__init__", &constructGradientPenalty, nb::arg("network"), nb::arg("real_scores"), nb::arg("fake_scores"),
                nb::arg("sample_gradients"), nb::arg("gradient_penalty_weight") = 10.0f, nb::arg("target_gradient_norm") = 1.0f,
                nb::arg("eps") = 1e-12f, nb::arg("loss_data_type").none() = nb::none(),
                nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::kw_only(), nb::arg("loss_weight").none() = nb::none(),
                "Construct the WGAN-GP critic loss over scalar scores and a materialized per-sample input-gradient tensor.");
    // Adds the getters for both score tensors; the sample gradients are peculiar to this class and
    // get their own getter next.
    bindScoreGetters(penalty);
    penalty.def("get_sample_gradients", [](const GradientPenalty &self) { return self.getSampleGradients(); });
    penalty.def_prop_ro("gradient_penalty_weight", [](const GradientPenalty &self) { return self.getGradientPenaltyWeight(); });
    penalty.def_prop_ro("target_gradient_norm", [](const GradientPenalty &self) { return self.getTargetGradientNorm(); });
    penalty.def_prop_ro("eps", [](const GradientPenalty &self) { return self.getEps(); });
    penalty.doc() = gradientPenaltyLossDoc;
}

}  // namespace Kavo::PythonBindings
