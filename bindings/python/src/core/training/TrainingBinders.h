#pragma once

// The binders of the data and training sub-module, in the order bind_training calls them.

#include <nanobind/nanobind.h>

namespace Kavo::PythonBindings {

namespace nb = nanobind;

void bind_batch_session(nb::module_ &training);
void bind_field_layouts(nb::module_ &training);
void bind_dataset_layout(nb::module_ &training);
void bind_dataset_schema(nb::module_ &training);
void bind_named_dataset(nb::module_ &training);
void bind_numpy_dataset(nb::module_ &training);
void bind_file_dataset(nb::module_ &training);
void bind_example_index_sets(nb::module_ &training);
void bind_dataset_split_manifest(nb::module_ &training);
void bind_training_data(nb::module_ &training);
void bind_dataset_writer(nb::module_ &training);
void bind_device_dataset_storage(nb::module_ &training);
void bind_trainer_fit_options(nb::module_ &training);
void bind_trainer(nb::module_ &training);
void bind_training_statistics(nb::module_ &training);
void bind_training_run_results(nb::module_ &training);
void bind_training_policies(nb::module_ &training);
void bind_training_runs(nb::module_ &training);
void bind_training_programs(nb::module_ &training);

// Private hooks of the test suite for the data classes, in kavo._kavo._testing.
void bind_data_testing(nb::module_ &testing);
void bind_training_testing(nb::module_ &testing);

}  // namespace Kavo::PythonBindings
