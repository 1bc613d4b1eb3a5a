// kavo.losses.gan.HingeGANGeneratorLoss.

#include "core/losses/LossBinders.h"
#include "core/losses/LossFrame.h"
#include "core/losses/gan/GanScoreChecks.h"
#include "DeepLearning/Api/Layers/Loss/HingeGANGeneratorLoss.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

namespace {

constexpr const char *hingeGanGeneratorLossDoc = R"(
Generator-side hinge GAN loss.

The raw elementwise loss is

    -fake_scores

over the discriminator's scores of generated samples. Gradients are produced for fake_scores, so
that the generator step can backpropagate through the discriminator graph to the generator, while
step-scoped update sets control which parameters are updated.
)";

// Runs as __init__ over fake scores alone. Everything is checked before the builder is filled, and
// self is raw storage until the last statement constructs the loss in it.
void construct(HingeGANGeneratorLoss *self, Network &network, const Tensor &fakeScores, std::optional<DataType> lossDataType,
               Loss::LossShape reportedLossShape, std::optional<float> lossWeight) {
    const std::string prefix = "HingeGANGeneratorLoss instance";
    validateGanFakeScores(prefix, fakeScores, lossDataType, reportedLossShape);
    HingeGANGeneratorLoss::Builder builder;
    builder.network(network);
    builder.fakeScores(fakeScores);
    // None means the loss is computed in the scores' own type, so fp16 scores give an fp16 loss
    // unless the caller asks for fp32. The weight likewise falls back to 1.
    builder.lossDataType(lossDataType.value_or(fakeScores.getDataType()));
    builder.lossWeight(lossWeight.value_or(1.0f));
    setReportedLossShape(builder, reportedLossShape);
    new (self) HingeGANGeneratorLoss(builder.build());
}

}  // namespace

void bind_hinge_gan_generator_loss(nb::module_ &gan) {
    auto loss = bindLossClass<HingeGANGeneratorLoss>(gan, "HingeGANGeneratorLoss", "kavo.losses.gan");
    // Arguments are matched to construct by position, so a change in either list must be made in
    // both. Only loss_weight has to be passed by keyword.
    loss.def("__init__", &construct, nb::arg("network"), nb::arg("fake_scores"), nb::arg("loss_data_type").none() = nb::none(),
             nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::kw_only(), nb::arg("loss_weight").none() = nb::none(),
             "Construct the generator-side hinge GAN loss over fake discriminator scores.");
    bindScoreGetters(loss);
    loss.doc() = hingeGanGeneratorLossDoc;
}

}  // namespace Kavo::PythonBindings
