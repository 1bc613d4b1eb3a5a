// kavo.data.BatchSession: the framework's batch source, seen from Python through its counts.
// Batches themselves are only acquired and recycled by the training loop.

#include "DeepLearning/Api/Data/BatchSession.h"
#include "core/support/PublicModule.h"
#include "core/training/TrainingBinders.h"

namespace Kavo::PythonBindings {

void bind_batch_session(nb::module_ &training) {
    // No constructor is bound, so Python code cannot create a session and only receives one from a
    // function that returns it.
    nb::class_<BatchSession> session(training, "BatchSession");
    setPublicModule(session, "kavo.data");
    session.def("get_batch_size", [](const BatchSession &self) { return self.getBatchSize(); });
    session.def("get_dataset_name", [](const BatchSession &self) { return self.getDatasetName(); });
    // The one bound method that changes the session; the others take it as const.
    session.def("cancel", [](BatchSession &self) { self.cancel(); });
    // Each split has its own pair of getters with the ExampleType fixed in the lambda, so the enum
    // stays out of this Python interface. A new split would need a getter here for examples and
    // another below for batches.
    session.def("get_num_train_examples", [](const BatchSession &self) { return self.getNumExamples(ExampleType::TRAIN); });
    session.def("get_num_validate_examples",
                [](const BatchSession &self) { return self.getNumExamples(ExampleType::VALIDATE); });
    session.def("get_num_test_examples", [](const BatchSession &self) { return self.getNumExamples(ExampleType::TEST); });
    session.def("get_num_train_batches", [](const BatchSession &self) { return self.getNumBatches(ExampleType::TRAIN); });
    session.def("get_num_validate_batches",
                [](const BatchSession &self) { return self.getNumBatches(ExampleType::VALIDATE); });
    session.def("get_num_test_batches", [](const BatchSession &self) { return self.getNumBatches(ExampleType::TEST); });
}

}  // namespace Kavo::PythonBindings
