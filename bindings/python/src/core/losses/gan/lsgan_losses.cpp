// kavo.losses.gan.LSGANDiscriminatorLoss and kavo.losses.gan.LSGANGeneratorLoss.

#include "core/losses/LossBinders.h"
#include "core/losses/LossFrame.h"
#include "core/losses/gan/GanScoreChecks.h"
#include "DeepLearning/Api/Layers/Loss/LSGANDiscriminatorLoss.h"
#include "DeepLearning/Api/Layers/Loss/LSGANGeneratorLoss.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

namespace {

// With the default targets, a real score of 0.8 and a fake score of 0.3 give 0.5 * (0.04 + 0.09) =
// 0.065. The loss is zero only where both scores sit exactly on their targets.
constexpr const char *lsganDiscriminatorLossDoc = R"(
Discriminator-side least-squares GAN loss.

The raw elementwise loss is

    0.5 * ((real_scores - real_target)^2 + (fake_scores - fake_target)^2)

over the discriminator's scores of real and of generated samples, which have the same dimensions;
the default targets are real_target=1.0 and fake_target=0.0. Gradients are produced for both score
tensors. Pass the generated samples that feed the discriminator through StopGradient when the
discriminator step is not to backpropagate into the generator.
)";

// With the default target a fake score of 0.3 gives 0.5 * 0.49 = 0.245. Scores above the target
// are penalised just as those below it: 1.7 gives the same 0.245.
constexpr const char *lsganGeneratorLossDoc = R"(
Generator-side least-squares GAN loss.

The raw elementwise loss is

    0.5 * (fake_scores - target)^2

over the discriminator's scores of generated samples; the default target is 1.0. Gradients are
produced for fake_scores.
)";

// Runs as __init__ for the discriminator side: checks the pair, fills the builder, then constructs
// the loss in place. Nothing is written to self if a check throws, since self is touched only by
// the last statement.
void constructDiscriminator(LSGANDiscriminatorLoss *self, Network &network, const Tensor &realScores, const Tensor &fakeScores,
                            std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape, float realTarget,
                            float fakeTarget, std::optional<float> lossWeight) {
    const std::string prefix = "LSGANDiscriminatorLoss instance";
    validateGanScorePair(prefix, realScores, fakeScores, lossDataType, reportedLossShape);
    LSGANDiscriminatorLoss::Builder builder;
    builder.network(network);
    builder.realScores(realScores);
    builder.fakeScores(fakeScores);
    // The two targets are both floats, so swapping them here or in the signature would still
    // compile and would quietly turn the roles of real and fake around.
    builder.realTarget(realTarget);
    builder.fakeTarget(fakeTarget);
    // Either tensor could supply the default, since the pair check has already required one common
    // type.
    builder.lossDataType(lossDataType.value_or(realScores.getDataType()));
    builder.lossWeight(lossWeight.value_or(1.0f));
    setReportedLossShape(builder, reportedLossShape);
    new (self) LSGANDiscriminatorLoss(builder.build());
}

// The generator's counterpart, with one target and no real scores. It follows the same order:
// check, fill the builder, construct in the storage behind self.
void constructGenerator(LSGANGeneratorLoss *self, Network &network, const Tensor &fakeScores, std::optional<DataType> lossDataType,
                        Loss::LossShape reportedLossShape, float target, std::optional<float> lossWeight) {
    const std::string prefix = "LSGANGeneratorLoss instance";
    validateGanFakeScores(prefix, fakeScores, lossDataType, reportedLossShape);
    LSGANGeneratorLoss::Builder builder;
    builder.network(network);
    builder.fakeScores(fakeScores);
    // An empty optional selects the scores' type, which validateGanFakeScores has already limited
    // to fp16 or fp32.
    builder.target(target);
    builder.lossDataType(lossDataType.value_or(fakeScores.getDataType()));
    builder.lossWeight(lossWeight.value_or(1.0f));
    setReportedLossShape(builder, reportedLossShape);
    // self points to uninitialised memory supplied by nanobind, hence placement new with the built
    // loss.
    new (self) LSGANGeneratorLoss(builder.build());
}

}  // namespace

void bind_lsgan_discriminator_loss(nb::module_ &gan) {
    auto loss = bindLossClass<LSGANDiscriminatorLoss>(gan, "LSGANDiscriminatorLoss", "kavo.losses.gan");
    // The targets come before kw_only and after reported_loss_shape, so Python code may pass them
    // by position as the sixth and seventh arguments. Moving them would break such calls, and the
    // list must also keep the order of constructDiscriminator's parameters.
    loss.def("__init__", &constructDiscriminator, nb::arg("network"), nb::arg("real_scores"), nb::arg("fake_scores"),
             nb::arg("loss_data_type").none() = nb::none(), nb::arg("reported_loss_shape") = Loss::LossShape::BATCH,
             nb::arg("real_target") = 1.0f, nb::arg("fake_target") = 0.0f, nb::kw_only(), nb::arg("loss_weight").none() = nb::none(),
             "Construct the discriminator-side least-squares GAN loss over real and fake discriminator scores.");
    bindScoreGetters(loss);
    // Read-only: the targets are fixed when the loss is built, and assigning to the property from
    // Python raises an AttributeError.
    loss.def_prop_ro("real_target", [](const LSGANDiscriminatorLoss &self) { return self.getRealTarget(); });
    loss.def_prop_ro("fake_target", [](const LSGANDiscriminatorLoss &self) { return self.getFakeTarget(); });
    loss.doc() = lsganDiscriminatorLossDoc;
}

void bind_lsgan_generator_loss(nb::module_ &gan) {
    auto loss = bindLossClass<LSGANGeneratorLoss>(gan, "LSGANGeneratorLoss", "kavo.losses.gan");
    // Here target is the fifth positional argument; loss_weight stays keyword-only as in the
    // discriminator's signature.
    loss.def("__init__", &constructGenerator, nb::arg("network"), nb::arg("fake_scores"), nb::arg("loss_data_type").none() = nb::none(),
             nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::arg("target") = 1.0f, nb::kw_only(),
             nb::arg("loss_weight").none() = nb::none(),
             "Construct the generator-side least-squares GAN loss over fake discriminator scores.");
    // This class is built from fake scores, so get_real_scores is not wanted here; the helper
    // decides by looking for realScores on the Builder.
    bindScoreGetters(loss);
    loss.def_prop_ro("target", [](const LSGANGeneratorLoss &self) { return self.getTarget(); });
    loss.doc() = lsganGeneratorLossDoc;
}

}  // namespace Kavo::PythonBindings
