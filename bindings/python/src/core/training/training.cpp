// The data and training sub-module _kavo.training. Its classes carry the public module names
// kavo.data and kavo.training; they are registered in a fixed order, each base before the classes
// derived from it.

#include "core/support/Binders.h"
#include "core/support/PublicModule.h"
#include "core/training/TrainingBinders.h"
#include "core/training/TrainingCallbacks.h"

namespace Kavo::PythonBindings {
namespace {

// Batch sessions, field layouts and chunks, the dataset layout, identities and schemas, the
// datasets themselves, index sets and split manifests.
void bindDatasets(nb::module_ &training) {
    usePublicModuleName(training, "kavo.data");
    bind_batch_session(training);
    bind_field_layouts(training);
    bind_dataset_layout(training);
    bind_dataset_schema(training);
    bind_named_dataset(training);
    bind_numpy_dataset(training);
    bind_file_dataset(training);
    bind_example_index_sets(training);
    bind_dataset_split_manifest(training);
}

// The training-data recipe (BatchPolicy, DatasetInputBindings, TrainingData) registers between
// the split manifest and the writer.
void bindTrainingDataRecipe(nb::module_ &training) { bind_training_data(training); }

void bindDatasetWriting(nb::module_ &training) {
    usePublicModuleName(training, "kavo.data");
    bind_dataset_writer(training);
}

// After the writer: device dataset storage and its reports, fit options and the trainer, training
// statistics, run results and policies, training runs, and training steps and programs.
void bindTraining(nb::module_ &training) {
    bind_device_dataset_storage(training);
    usePublicModuleName(training, "kavo.training");
    bind_trainer_fit_options(training);
    bind_trainer(training);
    bind_training_statistics(training);
    bind_training_run_results(training);
    bind_training_policies(training);
    bind_training_runs(training);
    bind_training_programs(training);
}

}  // namespace

void bind_training(nb::module_ &training) {
    training.doc() = "Kavo training program scaffolding";
    bindDatasets(training);
    bindTrainingDataRecipe(training);
    bindDatasetWriting(training);
    bindTraining(training);
    // Failed training runs name the Python exception a callback raised.
    installPythonExceptionDescriber();
    installTrainingInterruptCheck();
    installStatsOutputThroughPython();
}

}  // namespace Kavo::PythonBindings
