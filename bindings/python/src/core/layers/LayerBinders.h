/*
 * Declares the functions that fill the kavo.layers sub-module, so that bind_layers can call them
 * without seeing the layer classes behind them. Every function takes the sub-module and adds to
 * it, and they share no other state through this interface. The order in which classes are
 * registered is set by the calls in bind_layers, not by the order of the declarations here. A new
 * binder therefore needs both a declaration here and a call there, placed after its base class.
 */
#pragma once

// The per-type binders that bind_layers calls, in its order. Each registers one class in the
// layers sub-module.

#include <nanobind/nanobind.h>

namespace Kavo::PythonBindings {

namespace nb = nanobind;

// CustomLayer and its companions; before every class that derives from CustomLayer.
void bind_custom_layer(nb::module_ &layers);
void bind_add(nb::module_ &layers);
void bind_batch_normalization(nb::module_ &layers);
void bind_convolution_1d(nb::module_ &layers);
void bind_convolution_2d(nb::module_ &layers);
void bind_convolution_3d(nb::module_ &layers);
void bind_embedding(nb::module_ &layers);
void bind_instance_norm(nb::module_ &layers);
void bind_layer_norm(nb::module_ &layers);
void bind_rms_norm(nb::module_ &layers);
void bind_adaptive_layer_norm(nb::module_ &layers);
// Needs CustomLayer, its base class, and kavo.DataType, whose FP32 member is a default argument,
// to be registered before it runs.
void bind_attention(nb::module_ &layers);
void bind_drop_out(nb::module_ &layers);
void bind_concatenate(nb::module_ &layers);
void bind_flatten(nb::module_ &layers);
void bind_finite_check(nb::module_ &layers);
void bind_einsum(nb::module_ &layers);
void bind_scale_gradient(nb::module_ &layers);
void bind_segmented_broadcast(nb::module_ &layers);
void bind_segmented_log_softmax(nb::module_ &layers);
void bind_segmented_reduction(nb::module_ &layers);
void bind_segmented_softmax(nb::module_ &layers);
void bind_slice(nb::module_ &layers);
void bind_stop_gradient(nb::module_ &layers);
void bind_network_input(nb::module_ &layers);
void bind_ragged_network_input(nb::module_ &layers);
void bind_ragged_filter(nb::module_ &layers);
void bind_ragged_gather(nb::module_ &layers);
void bind_ragged_row_lengths(nb::module_ &layers);
void bind_ragged_to_padded_dense(nb::module_ &layers);
void bind_ragged_sequence_concatenate(nb::module_ &layers);
void bind_ragged_sequence_slice(nb::module_ &layers);
void bind_network_output(nb::module_ &layers);
void bind_ragged_network_output(nb::module_ &layers);
void bind_pooling(nb::module_ &layers);
void bind_padded_dense_to_ragged(nb::module_ &layers);
void bind_reshape(nb::module_ &layers);
void bind_stub(nb::module_ &layers);
void bind_type_converter(nb::module_ &layers);
void bind_transpose(nb::module_ &layers);
void bind_fully_connected(nb::module_ &layers);
void bind_scaled_dot_product_attention(nb::module_ &layers);

}  // namespace Kavo::PythonBindings
