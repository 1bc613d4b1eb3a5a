// kavo.losses: the Loss base, LabelType and LossShape, the loss classes and the seven family
// sub-modules.

#include "core/losses/LossBinders.h"
#include "core/losses/LossFrame.h"
#include "core/support/Binders.h"
#include "core/support/PublicModule.h"
#include "core/support/StrictEnums.h"

#include <nanobind/stl/optional.h>

namespace Kavo::PythonBindings {

// Fills the kavo.losses Python module and supplies two helpers, one that range-checks the reported
// loss shape and one that prints dimensions for messages. The check takes values 0 to 4 and turns
// anything else into a Python ValueError naming the caller's label. bind_losses drives the rest:
// it registers the Loss base with its two enums, then the top-level losses, then a sub-module per
// loss family. The base has to come first, because the concrete classes name Loss as their parent
// and use a LossShape value as a default argument, which nanobind converts to a Python object
// while the binding is being defined.
void validateReportedLossShape(Loss::LossShape shape, const std::string &label) {
    const int32_t value = static_cast<int32_t>(shape);
    if (value < 0 || value > 4)
        throw nb::value_error(("Invalid value " + std::to_string(value) + " passed for enum reported_loss_shape to " + label + ".").c_str());
}

// The separator is put before every element but the first, so {3, 224} gives "[3, 224]" and an
// empty vector gives "[]".
std::string dimensionsToString(const std::vector<uint64_t> &dimensions) {
    std::string text = "[";
    for (size_t i = 0; i < dimensions.size(); ++i)
        text += (i ? ", " : "") + std::to_string(dimensions[i]);
    return text + "]";
}

namespace {

constexpr const char *lossShapeDoc =
    "\nControls only the reported loss tensor shape. ``none`` disables the user-facing\n"
    "loss report while retaining the raw training objective. ``per_example`` sums\n"
    "all non-batch loss values independently for each example. ``per_output`` averages\n"
    "over the batch while preserving every non-batch loss dimension.\n";

// Both enums are created as members of the losses module and then attached to the Loss class as
// well, so each can be reached by two paths.
void bindLossBase(nb::module_ &losses) {
    nb::class_<Loss> loss(losses, "Loss");
    setPublicModule(loss, "kavo.losses");
    loss.def("get_predictions", &Loss::getPredictions);
    loss.def("get_labels", &Loss::getLabels);
    loss.def("get_loss", &Loss::getLoss);
    loss.def("get_example_weights", &Loss::getExampleWeights);
    loss.def_prop_ro("loss_weight", &Loss::getLossWeight);
    // Uses the same getter as get_example_weights, so the method and the property report the same
    // thing.
    loss.def_prop_ro("example_weights", &Loss::getExampleWeights);

    nb::enum_<Loss::LabelType> labelType(losses, "LabelType");
    labelType.value("index", Loss::LabelType::INDEX).value("one_hot", Loss::LabelType::ONE_HOT);
    setPublicModule(labelType, "kavo.losses");
    // This stores the existing enum object, not a second enum: Loss.LabelType and losses.LabelType
    // are identical, and Python subclasses of Loss find it by ordinary attribute lookup.
    nb::setattr(loss, "LabelType", labelType);

    nb::enum_<Loss::LossShape> lossShape(losses, "LossShape");
    lossShape.value("none", Loss::LossShape::NONE)
        .value("batch", Loss::LossShape::BATCH)
        .value("per_example", Loss::LossShape::PER_EXAMPLE)
        .value("per_output", Loss::LossShape::PER_OUTPUT)
        .value("raw", Loss::LossShape::RAW);
    setPublicModule(lossShape, "kavo.losses");
    // The docstring is set as an attribute after the values are registered; nb::str makes a Python
    // string from the constant.
    nb::setattr(lossShape, "__doc__", nb::str(lossShapeDoc));
    nb::setattr(loss, "LossShape", lossShape);
}

// A family sub-module of kavo.losses, given its docstring as soon as it exists.
nb::module_ lossSubmodule(nb::module_ &losses, const char *name, const char *doc) {
    nb::module_ submodule = defineSubmodule(losses, name);
    submodule.doc() = doc;
    // For "gan" the public name becomes "kavo.losses.gan". The temporary string lives until the
    // call returns, so its c_str() pointer must not be kept beyond that.
    usePublicModuleName(submodule, ("kavo.losses." + std::string(name)).c_str());
    return submodule;
}

}  // namespace

void bind_losses(nb::module_ &losses) {
    losses.doc() = "Kavo losses";
    // Must stay ahead of every other bind call here: a class bound with Loss as its base needs
    // that base to be registered already.
    bindLossBase(losses);
    bind_custom_loss(losses);
    bind_binary_cross_entropy(losses);
    bind_categorical_cross_entropy(losses);
    bind_sparse_categorical_cross_entropy(losses);
    bind_mean_absolute_error(losses);
    bind_mean_absolute_percentage_error(losses);
    bind_mean_squared_error(losses);
    bind_mean_power_error(losses);
    bind_smooth_l1_loss(losses);
    bind_huber_loss(losses);
    bind_soft_target_cross_entropy(losses);
    bind_kl_div_loss(losses);
    bind_quantile_loss(losses);
    bind_expectile_loss(losses);
    bind_asymmetric_power_loss(losses);
    bind_ctc_loss(losses);

    // Each family's binders receive the sub-module instead of losses, so their classes appear one
    // level down, as in kavo.losses.classification.
    nb::module_ classification = lossSubmodule(losses, "classification", "Kavo classification losses");
    bind_binary_focal_loss(classification);
    bind_categorical_focal_loss(classification);

    nb::module_ detection = lossSubmodule(losses, "detection", "Kavo object detection losses");
    bind_box_iou_losses(detection);

    nb::module_ distribution = lossSubmodule(losses, "distribution", "Kavo distributional likelihood and deviance losses");
    bind_poisson_nll_loss(distribution);
    bind_gaussian_nll_loss(distribution);
    bind_negative_binomial_nll_loss(distribution);
    bind_laplace_nll_loss(distribution);
    bind_student_t_nll_loss(distribution);
    bind_gamma_tweedie_losses(distribution);

    nb::module_ gan = lossSubmodule(losses, "gan", "Kavo GAN losses");
    bind_hinge_gan_discriminator_loss(gan);
    bind_hinge_gan_generator_loss(gan);
    bind_wasserstein_gan_losses(gan);
    bind_lsgan_discriminator_loss(gan);
    bind_lsgan_generator_loss(gan);

    nb::module_ metricLearning = lossSubmodule(losses, "metric_learning", "Kavo metric learning losses");
    bind_contrastive_loss(metricLearning);
    bind_info_nce_loss(metricLearning);
    bind_triplet_loss(metricLearning);
    bind_cosine_embedding_loss(metricLearning);
    nb::module_ ranking = lossSubmodule(losses, "ranking", "Kavo ranking losses");
    bind_list_net_loss(ranking);
    bind_listwise_softmax_cross_entropy_loss(ranking);
    bind_margin_ranking_loss(ranking);
    nb::module_ segmentation = lossSubmodule(losses, "segmentation", "Kavo segmentation losses");
    bind_dice_loss(segmentation);
    bind_tversky_loss(segmentation);
    bind_focal_tversky_loss(segmentation);
}

}  // namespace Kavo::PythonBindings
