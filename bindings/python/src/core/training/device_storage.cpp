// kavo.data DeviceDatasetStorage, WindowedDeviceCache and DatasetAccessPolicy; kavo.training
// WindowedDeviceCacheReport and DeviceDatasetStorageReport, what a fit did about them.

#include "DeepLearning/Api/Data/DeviceDatasetStorageReport.h"
#include "core/support/PublicModule.h"
#include "core/training/DeviceStorageArguments.h"
#include "core/training/TrainingBinders.h"

namespace Kavo::PythonBindings {

// Registers the types that ask for device storage of a dataset and the types that report what came
// of the request. DatasetAccessPolicy is the only class here that Python can construct and change;
// its two settings use the enums registered before it. The two reports have read-only properties
// and no bound constructor, and the storage report contains the cache report. The public module
// name is switched between the two groups, so the order of registration matters: policy types
// belong under kavo.data and reports under kavo.training.
void bind_device_dataset_storage(nb::module_ &training) {
    usePublicModuleName(training, "kavo.data");
    nb::enum_<DeviceDatasetStorage> storage(training, "DeviceDatasetStorage");
    setPublicModule(storage, "kavo.data");
    // The Python names repeat the C++ enumerators one by one, so a new enumerator has to be added
    // here before Python can name it.
    storage.value("OFF", DeviceDatasetStorage::OFF)
        .value("BEST_EFFORT", DeviceDatasetStorage::BEST_EFFORT)
        .value("STRICT", DeviceDatasetStorage::STRICT)
        .value("STRICT_WINDOWED_ONLY", DeviceDatasetStorage::STRICT_WINDOWED_ONLY);

    nb::enum_<WindowedDeviceCache> cache(training, "WindowedDeviceCache");
    setPublicModule(cache, "kavo.data");
    cache.value("OFF", WindowedDeviceCache::OFF).value("AUTO", WindowedDeviceCache::AUTO).value("REQUIRED", WindowedDeviceCache::REQUIRED);

    nb::class_<DatasetAccessPolicy> policy(training, "DatasetAccessPolicy");
    setPublicModule(policy, "kavo.data");
    // The default constructor leaves both settings at the initial values of the C++ struct; Python
    // code then changes them through the properties.
    policy.def(nb::init<>());
    // The setter takes a raw handle so that the loader decides which Python values are accepted,
    // and the property name is passed along as the argument name. If the loader throws, the
    // assignment has not happened and the old setting stays. Reading gives back the stored C++
    // value, not the Python object that was assigned.
    policy.def_prop_rw(
        "device_storage", [](const DatasetAccessPolicy &self) { return self.deviceStorage; },
        [](DatasetAccessPolicy &self, nb::handle value) {
            self.deviceStorage = loadDeviceDatasetStorageArgument(value, "device_storage");
        });
    // Follows the same pattern with its own loader, so the two settings are converted and changed
    // independently.
    policy.def_prop_rw(
        "windowed_device_cache", [](const DatasetAccessPolicy &self) { return self.windowedDeviceCache; },
        [](DatasetAccessPolicy &self, nb::handle value) {
            self.windowedDeviceCache = loadWindowedDeviceCacheArgument(value, "windowed_device_cache");
        });

    // Has to come before the report classes and after the policy types. The name stays at
    // kavo.training when the function ends.
    usePublicModuleName(training, "kavo.training");
    // This class is also the type of the windowed_device_cache property on the storage report, so
    // it must be registered for that property to be readable.
    nb::class_<WindowedDeviceCacheReport> cacheReport(training, "WindowedDeviceCacheReport");
    setPublicModule(cacheReport, "kavo.training");
    // The requested, attempted and used values are separate members, so Python can compare what
    // was asked for with what took place; the reason accompanies them.
    cacheReport.def_prop_ro("requested", [](const WindowedDeviceCacheReport &self) { return self.requested; });
    cacheReport.def_prop_ro("attempted", [](const WindowedDeviceCacheReport &self) { return self.attempted; });
    cacheReport.def_prop_ro("used", [](const WindowedDeviceCacheReport &self) { return self.used; });
    cacheReport.def_prop_ro("reason", [](const WindowedDeviceCacheReport &self) { return self.reason; });
    cacheReport.def_prop_ro("eligible_sources", [](const WindowedDeviceCacheReport &self) { return self.eligibleSources; });
    cacheReport.def_prop_ro("active_sources", [](const WindowedDeviceCacheReport &self) { return self.activeSources; });
    cacheReport.def_prop_ro("eligible_source_bytes", [](const WindowedDeviceCacheReport &self) { return self.eligibleSourceBytes; });
    cacheReport.def_prop_ro("budget_bytes", [](const WindowedDeviceCacheReport &self) { return self.budgetBytes; });
    cacheReport.def_prop_ro("max_access_policy_window_bytes",
                            [](const WindowedDeviceCacheReport &self) { return self.maxAccessPolicyWindowBytes; });
    cacheReport.def_prop_ro("active_unique_bytes", [](const WindowedDeviceCacheReport &self) { return self.activeUniqueBytes; });
    // The cast fixes the result as a double, which Python receives as a float whatever numeric
    // type the member has.
    cacheReport.def_prop_ro("hit_ratio", [](const WindowedDeviceCacheReport &self) { return static_cast<double>(self.hitRatio); });

    nb::class_<DeviceDatasetStorageReport> report(training, "DeviceDatasetStorageReport");
    setPublicModule(report, "kavo.training");
    report.def_prop_ro("requested", [](const DeviceDatasetStorageReport &self) { return self.requested; });
    report.def_prop_ro("attempted", [](const DeviceDatasetStorageReport &self) { return self.attempted; });
    report.def_prop_ro("used", [](const DeviceDatasetStorageReport &self) { return self.used; });
    report.def_prop_ro("reason", [](const DeviceDatasetStorageReport &self) { return self.reason; });
    report.def_prop_ro("examples", [](const DeviceDatasetStorageReport &self) { return self.examples; });
    report.def_prop_ro("required_bytes", [](const DeviceDatasetStorageReport &self) { return self.requiredBytes; });
    // Kept as its own property beside required_bytes and resident_bytes, so the need, the room and
    // the result can be compared from one report.
    report.def_prop_ro("available_bytes_after_model_placement",
                       [](const DeviceDatasetStorageReport &self) { return self.availableBytesAfterModelPlacement; });
    report.def_prop_ro("resident_bytes", [](const DeviceDatasetStorageReport &self) { return self.residentBytes; });
    report.def_prop_ro("resident_cache_hit", [](const DeviceDatasetStorageReport &self) { return self.residentCacheHit; });
    report.def_prop_ro("resident_construction_joined",
                       [](const DeviceDatasetStorageReport &self) { return self.residentConstructionJoined; });
    report.def_prop_ro("resident_construction_started",
                       [](const DeviceDatasetStorageReport &self) { return self.residentConstructionStarted; });
    report.def_prop_ro("materialization_seconds", [](const DeviceDatasetStorageReport &self) { return self.materializationSeconds; });
    // Returns the nested report by reference. The explicit return type prevents a copy, and
    // reference_internal keeps the outer report alive while Python holds the inner one. Without
    // that policy the inner object could outlive the memory it points to.
    report.def_prop_ro(
        "windowed_device_cache",
        [](const DeviceDatasetStorageReport &self) -> const WindowedDeviceCacheReport & { return self.windowedDeviceCache; },
        nb::rv_policy::reference_internal);
}

}  // namespace Kavo::PythonBindings
