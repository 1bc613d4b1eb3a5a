// kavo.losses.gan.HingeGANDiscriminatorLoss.

#include "core/losses/LossBinders.h"
#include "core/losses/LossFrame.h"
#include "core/losses/gan/GanScoreChecks.h"
#include "DeepLearning/Api/Layers/Loss/HingeGANDiscriminatorLoss.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

namespace {

// For example, a real score of 0.5 and a fake score of -2 give relu(0.5) + relu(-1) = 0.5. Real
// scores of 1 or more and fake scores of -1 or less add nothing.
constexpr const char *hingeGanDiscriminatorLossDoc = R"(
Discriminator-side hinge GAN loss.

The raw elementwise loss is

    relu(1 - real_scores) + relu(1 + fake_scores)

over the discriminator's scores of real samples and of generated samples, which have the same
dimensions. Gradients are produced for both real_scores and fake_scores. Pass the generated samples
that feed the discriminator through StopGradient when the discriminator step is not to
backpropagate into the generator.
)";

// Runs as __init__ on storage that nanobind has allocated but not initialised. The checks come
// first, so a refused argument throws before any builder or loss object exists.
void construct(HingeGANDiscriminatorLoss *self, Network &network, const Tensor &realScores, const Tensor &fakeScores,
               std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape, std::optional<float> lossWeight) {
    const std::string prefix = "HingeGANDiscriminatorLoss instance";
    validateGanScorePair(prefix, realScores, fakeScores, lossDataType, reportedLossShape);
    HingeGANDiscriminatorLoss::Builder builder;
    builder.network(network);
    builder.realScores(realScores);
    builder.fakeScores(fakeScores);
    // The pair check has made both score tensors share one type, so taking the default from the
    // real scores favours neither.
    builder.lossDataType(lossDataType.value_or(realScores.getDataType()));
    builder.lossWeight(lossWeight.value_or(1.0f));
    setReportedLossShape(builder, reportedLossShape);
    // Placement new puts the loss into the Python object's own storage; a plain assignment would
    // act on an object that was never constructed.
    new (self) HingeGANDiscriminatorLoss(builder.build());
}

}  // namespace

void bind_hinge_gan_discriminator_loss(nb::module_ &gan) {
    auto loss = bindLossClass<HingeGANDiscriminatorLoss>(gan, "HingeGANDiscriminatorLoss", "kavo.losses.gan");
    loss.def("__init__", &construct, nb::arg("network"), nb::arg("real_scores"), nb::arg("fake_scores"),
             nb::arg("loss_data_type").none() = nb::none(), nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::kw_only(),
             nb::arg("loss_weight").none() = nb::none(),
             "Construct the discriminator-side hinge GAN loss over real and fake discriminator scores.");
    // The Builder has realScores, so this adds get_real_scores as well as get_fake_scores.
    bindScoreGetters(loss);
    loss.doc() = hingeGanDiscriminatorLossDoc;
}

}  // namespace Kavo::PythonBindings
