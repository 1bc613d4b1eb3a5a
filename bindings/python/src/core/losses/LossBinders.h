/*
 * Declares the functions that attach the loss classes to their Python modules, grouped by the
 * submodule each expects as its argument. Each takes only a module handle and returns nothing, so
 * their shared state is nanobind's type registry. The binders that declare Loss as base class and
 * use LossShape or DataType values as defaults need those types registered first, because nanobind
 * looks up the base and converts the defaults while the binder runs. A new loss needs a
 * declaration here, a definition and a call.
 */
#pragma once

// The per-family binders bind_losses calls; each registers its classes in the given module.

#include <nanobind/nanobind.h>

namespace Kavo::PythonBindings {

namespace nb = nanobind;

// This first group takes the kavo.losses module itself; the groups below take one of its
// submodules.
void bind_custom_loss(nb::module_ &losses);
void bind_binary_cross_entropy(nb::module_ &losses);
void bind_categorical_cross_entropy(nb::module_ &losses);
// Defined in the same source file as bind_categorical_cross_entropy, as both constructors use the
// same argument checks and common setters.
void bind_sparse_categorical_cross_entropy(nb::module_ &losses);
void bind_mean_absolute_error(nb::module_ &losses);
void bind_mean_absolute_percentage_error(nb::module_ &losses);
void bind_mean_squared_error(nb::module_ &losses);
void bind_mean_power_error(nb::module_ &losses);
void bind_smooth_l1_loss(nb::module_ &losses);
void bind_huber_loss(nb::module_ &losses);
void bind_soft_target_cross_entropy(nb::module_ &losses);
void bind_kl_div_loss(nb::module_ &losses);
void bind_quantile_loss(nb::module_ &losses);
void bind_expectile_loss(nb::module_ &losses);
void bind_asymmetric_power_loss(nb::module_ &losses);
void bind_ctc_loss(nb::module_ &losses);

// kavo.losses.classification
void bind_binary_focal_loss(nb::module_ &classification);
void bind_categorical_focal_loss(nb::module_ &classification);

// kavo.losses.detection
void bind_box_iou_losses(nb::module_ &detection);

// kavo.losses.distribution.
void bind_poisson_nll_loss(nb::module_ &distribution);
void bind_gaussian_nll_loss(nb::module_ &distribution);
void bind_negative_binomial_nll_loss(nb::module_ &distribution);
void bind_laplace_nll_loss(nb::module_ &distribution);
void bind_student_t_nll_loss(nb::module_ &distribution);
void bind_gamma_tweedie_losses(nb::module_ &distribution);

// kavo.losses.gan
void bind_hinge_gan_discriminator_loss(nb::module_ &gan);
void bind_hinge_gan_generator_loss(nb::module_ &gan);
void bind_wasserstein_gan_losses(nb::module_ &gan);
void bind_lsgan_discriminator_loss(nb::module_ &gan);
void bind_lsgan_generator_loss(nb::module_ &gan);

// kavo.losses.metric_learning
void bind_contrastive_loss(nb::module_ &metricLearning);
void bind_info_nce_loss(nb::module_ &metricLearning);
void bind_triplet_loss(nb::module_ &metricLearning);
void bind_cosine_embedding_loss(nb::module_ &metricLearning);

// kavo.losses.ranking
void bind_list_net_loss(nb::module_ &ranking);
void bind_listwise_softmax_cross_entropy_loss(nb::module_ &ranking);
void bind_margin_ranking_loss(nb::module_ &ranking);

// kavo.losses.segmentation
void bind_dice_loss(nb::module_ &segmentation);
void bind_tversky_loss(nb::module_ &segmentation);
void bind_focal_tversky_loss(nb::module_ &segmentation);

}  // namespace Kavo::PythonBindings
