// kavo.data NamedDataset (the base every dataset answers to) and FileDataset (a dataset opened
// from the files a DatasetWriter wrote).

#include "DeepLearning/Api/Data/FileDataset.h"
#include "core/support/PublicModule.h"
#include "core/training/DataArguments.h"
#include "core/training/TrainingBinders.h"

namespace Kavo::PythonBindings {

// Exposes the read-only view that every dataset class shares. No constructor is bound, so Python
// can't create a NamedDataset directly.
void bind_named_dataset(nb::module_ &training) {
    nb::class_<NamedDataset> dataset(training, "NamedDataset");
    setPublicModule(dataset, "kavo.data");
    dataset.def_prop_ro(
        "id", [](const NamedDataset &self) -> const DatasetId & { return self.getId(); }, nb::rv_policy::reference_internal);
    dataset.def_prop_ro("num_examples", [](const NamedDataset &self) { return self.getNumExamples(); });
    dataset.def_prop_ro(
        "schema", [](const NamedDataset &self) -> const DatasetSchema & { return self.getSchema(); },
        nb::rv_policy::reference_internal);
    dataset.def(
        "field",
        [](const NamedDataset &self, const std::string &name) -> const DatasetField & { return self.getField(name); },
        nb::arg("name"), nb::rv_policy::reference_internal);
}

void bind_file_dataset(nb::module_ &training) {
    // nanobind looks up the base class when the derived one is created, so bind_named_dataset has
    // to run before this function.
    nb::class_<FileDataset, NamedDataset> dataset(training, "FileDataset");
    setPublicModule(dataset, "kavo.data");
    dataset.def_static(
        "open",
        [](nb::handle datasetPath) {
            return FileDataset::open(std::filesystem::path(castPathArgument(datasetPath, "dataset_path")));
        },
        nb::arg("dataset_path"));
    // Returned as text, so Python sees a str and not a pathlib.Path.
    dataset.def_prop_ro("dataset_path", [](const FileDataset &self) { return self.getDatasetPath().string(); });
    // Returns None when the call succeeds; a caller has no result to test.
    dataset.def(
        "assert_schema", [](const FileDataset &self, const DatasetSchema &expected) { self.assertSchema(expected); },
        nb::arg("expected_schema"));
}

}  // namespace Kavo::PythonBindings
