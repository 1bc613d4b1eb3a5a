#pragma once

// The per-family binders bind_losses calls; each registers its classes in the given module.

#include <nanobind/nanobind.h>

namespace Kavo::PythonBindings {

namespace nb = nanobind;

void bind_binary_cross_entropy(nb::module_ &losses);
void bind_categorical_cross_entropy(nb::module_ &losses);
void bind_sparse_categorical_cross_entropy(nb::module_ &losses);

// kavo.losses.gan
void bind_hinge_gan_discriminator_loss(nb::module_ &gan);
void bind_hinge_gan_generator_loss(nb::module_ &gan);
void bind_wasserstein_gan_losses(nb::module_ &gan);
void bind_lsgan_discriminator_loss(nb::module_ &gan);
void bind_lsgan_generator_loss(nb::module_ &gan);

}  // namespace Kavo::PythonBindings
