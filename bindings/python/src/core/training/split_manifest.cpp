// kavo.data.DatasetSplitManifest: train, validation and test populations of one dataset.

#include "DeepLearning/Api/Data/DatasetSplitManifest.h"
#include "DeepLearning/Api/Data/NamedDataset.h"
#include "core/support/ArgumentCasting.h"
#include "core/support/PublicModule.h"
#include "core/training/DataArguments.h"
#include "core/training/IndexArguments.h"
#include "core/training/TrainingBinders.h"

namespace Kavo::PythonBindings {
namespace {

// Exposes dataset split manifests to Python, accepting validation data in one of two forms: a
// single unnamed index set, or a dict of named sets with a default. makeManifest acts as the
// constructor: it rejects mixed forms, converts the Python index arguments and picks the matching
// C++ constructor. The bindings then read the finished manifest, and the validate property
// resolves the default name through the same lookup that validation(name) uses. Index sets are
// handed out as references into the manifest, so their Python wrappers have to keep that manifest
// alive.
std::shared_ptr<DatasetSplitManifest> makeManifest(const NamedDataset &dataset,
                                                   nb::handle trainIndices,
                                                   nb::handle validateIndices,
                                                   nb::handle testIndices,
                                                   nb::handle validationIndices,
                                                   nb::handle defaultValidation) {
    ExampleIndexSet train = castExampleIndexSetArgument(trainIndices, "DatasetSplitManifest train_indices");
    std::optional<ExampleIndexSet> test;
    // The optional stays disengaged for None, so an omitted test split remains distinct from one
    // passed as an empty set.
    if (!testIndices.is_none())
        test = castExampleIndexSetArgument(testIndices, "DatasetSplitManifest test_indices");
    if (validationIndices.is_none()) {
        if (validateIndices.is_none())
            throw nb::value_error("DatasetSplitManifest requires validate_indices or validation_indices");
        // With one unnamed set there is nothing for a default name to select, so passing one
        // raises instead of being ignored.
        if (!defaultValidation.is_none())
            throw nb::value_error("DatasetSplitManifest default_validation is only valid with validation_indices");
        ExampleIndexSet validation = castExampleIndexSetArgument(validateIndices, "DatasetSplitManifest validate_indices");
        return std::make_shared<DatasetSplitManifest>(dataset, std::move(train), std::move(validation), std::move(test));
    }
    if (!validateIndices.is_none())
        throw nb::value_error("DatasetSplitManifest accepts either validate_indices or validation_indices, not both");
    // This must come before nb::borrow below, which wraps the handle without checking its type.
    // Dict subclasses pass; other mapping types raise TypeError.
    if (!PyDict_Check(validationIndices.ptr()))
        throw nb::type_error("DatasetSplitManifest validation_indices must be a dict");
    std::map<std::string, ExampleIndexSet> populations;
    for (auto [key, value] : nb::borrow<nb::dict>(validationIndices)) {
        std::string name = castStringArgument(key, "DatasetSplitManifest validation population name", "str");
        // The key goes into the label, so a bad set under 'holdout' is reported as
        // validation_indices['holdout']. The label has to be built before the next line moves name
        // away.
        ExampleIndexSet set = castExampleIndexSetArgument(value, "DatasetSplitManifest validation_indices['" + name + "']");
        populations.emplace(std::move(name), std::move(set));
    }
    std::string defaultName;
    if (defaultValidation.is_none()) {
        // A lone population names the default itself: {'holdout': ids} gives 'holdout'. Any other
        // count, including zero for an empty dict, raises, which also guarantees that begin()
        // below points at an element.
        if (populations.size() != 1)
            throw nb::value_error(
                "DatasetSplitManifest default_validation is required when validation_indices contains multiple populations");
        defaultName = populations.begin()->first;
    } else {
        defaultName = castStringArgument(defaultValidation, "DatasetSplitManifest default_validation", "str");
    }
    return std::make_shared<DatasetSplitManifest>(dataset, std::move(train), std::move(populations),
                                                  std::move(defaultName), std::move(test));
}

}  // namespace

void bind_dataset_split_manifest(nb::module_ &training) {
    nb::class_<DatasetSplitManifest> manifest(training, "DatasetSplitManifest");
    setPublicModule(manifest, "kavo.data");
    // nb::new_ turns the factory into __new__, so the shared_ptr it returns becomes the Python
    // object. Both validation arguments default to None here; makeManifest enforces that exactly
    // one is given.
    manifest.def(nb::new_(&makeManifest), nb::arg("dataset"), nb::arg("train_indices"),
                 nb::arg("validate_indices") = nb::none(), nb::arg("test_indices") = nb::none(),
                 nb::arg("validation_indices") = nb::none(), nb::arg("default_validation") = nb::none());
    manifest.def_static(
        "load",
        [](nb::handle path) { return DatasetSplitManifest::load(std::filesystem::path(castPathArgument(path, "path"))); },
        nb::arg("path"));
    manifest.def(
        "save",
        [](const DatasetSplitManifest &self, nb::handle path) {
            self.save(std::filesystem::path(castPathArgument(path, "path")));
        },
        nb::arg("path"));
    manifest.def(
        "validate_against", [](const DatasetSplitManifest &self, const NamedDataset &dataset) { self.validateAgainst(dataset); },
        nb::arg("dataset"));
    // The explicit reference return type keeps the lambda from copying, and reference_internal
    // keeps the manifest alive for as long as the returned wrapper exists.
    manifest.def_prop_ro(
        "dataset_id", [](const DatasetSplitManifest &self) -> const DatasetId & { return self.getDatasetId(); },
        nb::rv_policy::reference_internal);
    manifest.def_prop_ro("num_examples", [](const DatasetSplitManifest &self) { return self.getNumExamples(); });
    manifest.def_prop_ro(
        "train", [](const DatasetSplitManifest &self) -> const ExampleIndexSet & { return self.getTrain(); },
        nb::rv_policy::reference_internal);
    manifest.def_prop_ro(
        "validate",
        [](const DatasetSplitManifest &self) -> const ExampleIndexSet & {
            return self.getValidation(self.getDefaultValidationName());
        },
        nb::rv_policy::reference_internal);
    manifest.def_prop_ro("default_validation",
                         [](const DatasetSplitManifest &self) { return self.getDefaultValidationName(); });
    manifest.def_prop_ro("validation_names", [](const DatasetSplitManifest &self) { return self.getValidationNames(); });
    manifest.def(
        "validation",
        [](const DatasetSplitManifest &self, const std::string &name) -> const ExampleIndexSet & {
            return self.getValidation(name);
        },
        nb::arg("name"), nb::rv_policy::reference_internal);
    // Takes the Python handle because the cast below needs the owning object as parent for
    // reference_internal. The result is a plain nb::object so that it can also be None.
    manifest.def_prop_ro(
        "test",
        [](nb::handle self) -> nb::object {
            const DatasetSplitManifest &manifest = nb::cast<const DatasetSplitManifest &>(self);
            if (!manifest.getTest())
                return nb::none();
            return nb::cast(*manifest.getTest(), nb::rv_policy::reference_internal, self);
        });
    manifest.def_prop_ro("has_explicit_test_split",
                         [](const DatasetSplitManifest &self) { return self.hasExplicitTestSplit(); });
    // The exact negation of has_explicit_test_split. The test property does no substitution
    // itself: it returns None when getTest() is empty.
    manifest.def_prop_ro("test_aliases_validate",
                         [](const DatasetSplitManifest &self) { return !self.hasExplicitTestSplit(); });
    manifest.def("__eq__", [](const DatasetSplitManifest &self, const DatasetSplitManifest &other) { return self == other; },
                 nb::arg("other"));
}

}  // namespace Kavo::PythonBindings
