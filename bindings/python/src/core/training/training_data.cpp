// kavo.data BatchPolicy and TrainingData, kavo.training DatasetInputBindings: the recipe a trainer
// reads its examples by.

#include "DeepLearning/Api/Data/DatasetInputBindings.h"
#include "DeepLearning/Api/Data/NamedDataset.h"
#include "DeepLearning/Api/Data/TrainingData.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "core/support/ArgumentCasting.h"
#include "core/support/PublicModule.h"
#include "core/training/DeviceStorageArguments.h"
#include "core/training/OptionalCount.h"
#include "core/training/TrainingBinders.h"

namespace Kavo::PythonBindings {
namespace {

// Binds the recipe that joins a dataset, its splits, a batch policy and device access settings,
// together with the map from network inputs to dataset fields. Python builds a BatchPolicy first,
// then passes it with the dataset and splits to TrainingData, whose __new__ calls makeTrainingData
// to convert the two storage arguments and construct the shared recipe. A recipe can then be given
// to a trainer or opened directly as a session. Getters return either references tied to the
// recipe or independent copies, depending on the lambda's return type.
std::shared_ptr<TrainingData> makeTrainingData(std::shared_ptr<const NamedDataset> dataset,
                                               const DatasetSplitManifest &splits,
                                               const BatchPolicy &batching,
                                               const std::string &datasetName,
                                               nb::handle deviceStorage,
                                               nb::handle windowedDeviceCache) {
    DatasetAccessPolicy access;
    // Both storage arguments arrive as raw handles and are converted before the recipe exists, so
    // a bad value raises without constructing anything. The strings passed along match the Python
    // argument names.
    access.deviceStorage = loadDeviceDatasetStorageArgument(deviceStorage, "device_storage");
    access.windowedDeviceCache = loadWindowedDeviceCacheArgument(windowedDeviceCache, "windowed_device_cache");
    return std::make_shared<TrainingData>(std::move(dataset), splits, batching, access, datasetName);
}

}  // namespace

void bind_training_data(nb::module_ &training) {
    // The public module name is switched before each group of classes: kavo.data, then
    // kavo.training for the input bindings, then kavo.data again. A class moved across one of
    // these switches needs its own setPublicModule name checked as well.
    usePublicModuleName(training, "kavo.data");
    nb::class_<BatchPolicy> policy(training, "BatchPolicy");
    setPublicModule(policy, "kavo.data");
    policy.def(
        "__init__",
        [](BatchPolicy *self, uint64_t batchSize, bool randomizeTrain, OptionalUInt64 randomSeed) {
            // nanobind passes __init__ a pointer to allocated but unconstructed storage, so the
            // object is built with placement new. Plain assignment would operate on an object that
            // does not exist yet.
            new (self) BatchPolicy(batchSize, randomizeTrain, randomSeed.value);
        },
        nb::arg("batch_size"), nb::arg("randomize_train") = true, nb::arg("random_seed").none() = nb::none());
    policy.def_prop_ro("batch_size", [](const BatchPolicy &self) { return self.getBatchSize(); });
    policy.def_prop_ro("randomize_train", [](const BatchPolicy &self) { return self.getRandomizeTrain(); });
    // The seed is optional on both sides: None on input becomes an empty value, and an empty value
    // is converted back for Python, so an unset seed stays distinct from a seed of 0.
    policy.def_prop_ro("random_seed", [](const BatchPolicy &self) { return optionalUInt64ToPython(self.getRandomSeed()); });

    usePublicModuleName(training, "kavo.training");
    nb::class_<DatasetInputBindings> bindings(training, "DatasetInputBindings");
    setPublicModule(bindings, "kavo.training");
    bindings.def(nb::init<>());
    // self is taken as a Python handle so that the same object can be returned. Calls can
    // therefore be chained: b.bind(x, f).bind(y, g) adds both entries to b.
    bindings.def(
        "bind",
        [](nb::handle self, const NetworkInput &networkInput, const DatasetField &field) -> nb::object {
            nb::cast<DatasetInputBindings &>(self).bind(networkInput, field);
            return nb::borrow(self);
        },
        nb::arg("network_input"), nb::arg("field"));
    bindings.def_static(
        "by_exact_name",
        [](const Network &network, const NamedDataset &dataset) { return DatasetInputBindings::byExactName(network, dataset); },
        nb::arg("network"), nb::arg("dataset"));
    // Defining __len__ also sets truthiness in Python: bindings without entries are false in a
    // condition, so code testing for None has to compare with None explicitly.
    bindings.def("__len__", [](const DatasetInputBindings &self) { return self.size(); });
    bindings.def_prop_ro("empty", [](const DatasetInputBindings &self) { return self.empty(); });

    usePublicModuleName(training, "kavo.data");
    nb::class_<TrainingData> data(training, "TrainingData");
    setPublicModule(data, "kavo.data");
    // The recipe comes from a shared_ptr, so construction happens in __new__ and the class
    // argument goes unused. Argument names, order and defaults have to be kept equal to those of
    // __init__ below.
    data.def_static(
        "__new__",
        [](nb::handle, std::shared_ptr<const NamedDataset> dataset, const DatasetSplitManifest &splits,
           const BatchPolicy &batching, const std::string &datasetName, nb::handle deviceStorage,
           nb::handle windowedDeviceCache) {
            return makeTrainingData(std::move(dataset), splits, batching, datasetName, deviceStorage, windowedDeviceCache);
        },
        nb::arg("cls"), nb::arg("dataset"), nb::arg("splits"), nb::arg("batching"), nb::arg("dataset_name") = "dataset",
        nb::arg("device_storage") = "off", nb::arg("windowed_device_cache") = "auto");
    // Accepts the arguments a second time and ignores them, since __new__ has done the work; the
    // body just confirms that self is a TrainingData.
    data.def(
        "__init__",
        [](nb::handle self, std::shared_ptr<const NamedDataset>, const DatasetSplitManifest &, const BatchPolicy &,
           const std::string &, nb::handle, nb::handle) {
            if (!nb::isinstance<TrainingData>(self))
                throw nb::next_overload();
        },
        nb::arg("dataset"), nb::arg("splits"), nb::arg("batching"), nb::arg("dataset_name") = "dataset",
        nb::arg("device_storage") = "off", nb::arg("windowed_device_cache") = "auto");
    // The default of 32 equals the Trainer's own max_in_flight_batches default; changing one does
    // not change the other.
    data.def(
        "open_session",
        [](const TrainingData &self, uint64_t maxInFlightBatches) { return self.openSession(maxInFlightBatches); },
        nb::arg("max_in_flight_batches") = 32);
    data.def(
        "open_validation_session",
        [](const TrainingData &self, const std::string &validationPopulation, uint64_t maxInFlightBatches) {
            return self.openValidationSession(validationPopulation, maxInFlightBatches);
        },
        nb::arg("validation_population"), nb::arg("max_in_flight_batches") = 32);
    // The recipe holds its dataset as const, and the cast removes that for the Python type. The
    // returned handle shares ownership, so the dataset outlives the recipe if Python still holds
    // it.
    data.def_prop_ro("dataset", [](const TrainingData &self) { return std::const_pointer_cast<NamedDataset>(self.getDataset()); });
    // Without the written reference return type the lambda would return a copy; reference_internal
    // then keeps the recipe alive while the splits object is in use. The batching property follows
    // the same pattern.
    data.def_prop_ro(
        "splits", [](const TrainingData &self) -> const DatasetSplitManifest & { return self.getSplits(); },
        nb::rv_policy::reference_internal);
    data.def_prop_ro(
        "batching", [](const TrainingData &self) -> const BatchPolicy & { return self.getBatching(); },
        nb::rv_policy::reference_internal);
    data.def_prop_ro("dataset_name", [](const TrainingData &self) { return self.getDatasetName(); });
    // This lambda has no declared return type, so it returns the setting by value. Python receives
    // its own copy, which needs no tie to the recipe.
    data.def_prop_ro("device_storage", [](const TrainingData &self) { return self.getAccessPolicy().deviceStorage; });
    data.def_prop_ro("windowed_device_cache",
                     [](const TrainingData &self) { return self.getAccessPolicy().windowedDeviceCache; });
}

}  // namespace Kavo::PythonBindings
