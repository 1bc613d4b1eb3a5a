/*
 * Decides whether a dataset is copied into the memory of the model's GPU, and opens the batch
 * sessions on that copy or on the dataset itself. openDeviceDatasetSessions() compares an estimate
 * of the dataset's size with the free memory, then asks a process-wide cache for a copy, which is
 * shared per dataset and device while something still holds it. Sessions on a copy fill their
 * batches from it through the hooks of HostBatchSession. Strict modes turn an unmet condition into
 * an exception, while best effort falls back to the dataset and records the reason in the report.
 */
#include "DeepLearning/Api/Training/DeviceDatasetStorage.h"

#include <chrono>
#include <cstring>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>

#include "DeepLearning/Api/Data/DatasetSplitManifest.h"
#include "DeepLearning/Api/Data/HostBatchSession.h"
#include "DeepLearning/Api/Data/NamedDataset.h"
#include "DeepLearning/Implementation/Data/DataTypeText.h"
#include "DeepLearning/Implementation/Device/DeviceRegistry.h"
#include "DeepLearning/Implementation/Tensor/ElementConversion.h"

namespace Kavo {
namespace {

using KavoImplementation::DataType;
using KavoImplementation::DeviceRegistry;
using KavoImplementation::TensorPlacement;
using KavoImplementation::copyBytes;

// Widens either offsets type to uint64_t. A type other than UINT32 is read as 64 bits wide, and
// index is not checked, so callers must stay within the offsets.
uint64_t offsetAt(const KavoImplementation::Tensor &offsets, uint64_t index) {
    return offsets.getDataType() == DataType::UINT32 ? offsets.getMemPtr<uint32_t>()[index] : offsets.getMemPtr<uint64_t>()[index];
}

// A copy of every field of a dataset in the memory of one device. It answers as the dataset it was
// copied from (the same identity, schema and examples), so manifests made for that dataset fit it.
class ResidentDataset final : public NamedDataset {
   public:
    // Materializes the whole dataset into host tensors first and then copies it field by field, so
    // the host and device copies exist side by side until the constructor returns.
    ResidentDataset(std::shared_ptr<const NamedDataset> source, const TensorPlacement &placement)
        : _source(std::move(source)) {
        MaterializedDatasetSnapshot snapshot = _source->materializeSnapshot(1);
        _materializationSeconds = snapshot.materializationSeconds;
        const uint64_t n = _source->getNumExamples();
        auto deviceCopy = [&placement](const KavoImplementation::Tensor &host) {
            KavoImplementation::Tensor device(placement, host.getDescriptor());
            copyBytes(device.getMemPtr(), host.getMemPtr(), host.getArraySizeInBytes());
            return device;
        };
        for (const auto &[fieldId, tensor] : snapshot.denseTensors) {
            const DatasetField &field = _source->getSchema().getField(fieldId);
            // The first dimension must count the examples, because copyExample() finds an example
            // by multiplying its index by a fixed size.
            if (tensor.getDimensions().empty() || tensor.getDimensions()[0] != n)
                throw std::runtime_error("Device dataset storage: field '" + field.name + "' did not materialize " +
                                         std::to_string(n) + " examples.");
            // Bytes of one example: a [100, 16] tensor of 4-byte elements takes 6400 bytes, so 64
            // each, and example 7 starts at byte 448. The test for zero examples avoids a division
            // by zero.
            Dense dense{deviceCopy(tensor), n == 0 ? 0 : tensor.getArraySizeInBytes() / n};
            _bytes += tensor.getArraySizeInBytes();
            _dense.emplace(fieldId, std::move(dense));
        }
        for (const auto &[fieldId, ragged] : snapshot.raggedTensors) {
            const DatasetField &field = _source->getSchema().getField(fieldId);
            // The offsets come from the data: they must rise from 0 to the number of values.
            uint64_t previous = 0;
            // n examples have n + 1 offsets, hence the <=. With 7 values, [0, 3, 3, 7] passes and
            // its second row is empty, while [0, 4, 3, 7] fails at index 2. Row lengths are
            // unsigned differences, so a falling offset would wrap to a huge length.
            for (uint64_t i = 0; i <= n; ++i) {
                const uint64_t offset = offsetAt(ragged.offsets, i);
                if ((i == 0 && offset != 0) || offset < previous || offset > ragged.totalValues)
                    throw std::runtime_error("Device dataset storage: ragged field '" + field.name + "' has offset " +
                                             std::to_string(offset) + " at example " + std::to_string(i) +
                                             ", outside its values.");
                previous = offset;
            }
            Ragged copy;
            copy.offsets = deviceCopy(ragged.offsets);
            copy.bytesPerValue = ragged.bytesPerValue;
            _bytes += ragged.offsets.getArraySizeInBytes();
            // A ragged field may come without a values tensor; the copy then holds the offsets
            // alone, and only those are counted.
            if (ragged.values.isInitialized()) {
                copy.values = deviceCopy(ragged.values);
                _bytes += ragged.values.getArraySizeInBytes();
            }
            _ragged.emplace(fieldId, std::move(copy));
        }
    }

    const DatasetId &getId() const override { return _source->getId(); }
    uint64_t getNumExamples() const override { return _source->getNumExamples(); }
    const DatasetSchema &getSchema() const override { return _source->getSchema(); }
    const DatasetField &getField(std::string_view name) const override { return _source->getField(name); }
    std::shared_ptr<BatchSession> openSession(const DatasetSplitManifest &manifest,
                                              const BatchPolicy &batchPolicy,
                                              const DatasetAccessPolicy &accessPolicy,
                                              uint64_t queueDepth,
                                              const FieldRequirements &requirements) const override;
    std::unique_ptr<DatasetDescription> describeDataset() const override { return _source->describeDataset(); }
    // Goes to the source and not to the device copy, so a snapshot is made as if no copy existed.
    MaterializedDatasetSnapshot materializeSnapshot(uint64_t readerQueueDepth) const override {
        return _source->materializeSnapshot(readerQueueDepth);
    }

    uint64_t getResidentBytes() const { return _bytes; }
    double getMaterializationSeconds() const { return _materializationSeconds; }

    // The example indexes the first dimension of the copied tensor, and destination needs room for
    // bytesPerExample bytes. An unknown field id throws from at().
    void copyExample(uint64_t fieldId, uint64_t example, uint8_t *destination) const {
        const Dense &dense = _dense.at(fieldId);
        std::memcpy(destination, dense.values.getMemPtr<uint8_t>() + example * dense.bytesPerExample, dense.bytesPerExample);
    }
    // The example must be below the number of examples, because the offset after it is read as
    // well. Offsets [0, 3, 3, 7] give the lengths 3, 0 and 4.
    uint64_t raggedRowLength(uint64_t fieldId, uint64_t example) const {
        const Ragged &ragged = _ragged.at(fieldId);
        return offsetAt(ragged.offsets, example + 1) - offsetAt(ragged.offsets, example);
    }
    void copyRaggedRow(uint64_t fieldId, uint64_t example, uint64_t numValues, uint8_t *destination) const {
        const Ragged &ragged = _ragged.at(fieldId);
        // A count that differs from the stored row is refused, so a row is copied whole or not at
        // all.
        KAVO_CHECK(numValues == raggedRowLength(fieldId, example));
        std::memcpy(destination, ragged.values.getMemPtr<uint8_t>() + offsetAt(ragged.offsets, example) * ragged.bytesPerValue,
                    numValues * ragged.bytesPerValue);
    }

   private:
    struct Dense {
        KavoImplementation::Tensor values;
        uint64_t bytesPerExample = 0;
    };
    struct Ragged {
        KavoImplementation::Tensor values;
        KavoImplementation::Tensor offsets;
        // Turns an offset counted in values into a byte position: offset 3 at 8 bytes per value is
        // byte 24.
        uint64_t bytesPerValue = 0;
    };

    std::shared_ptr<const NamedDataset> _source;
    std::map<uint64_t, Dense> _dense;
    std::map<uint64_t, Ragged> _ragged;
    uint64_t _bytes = 0;
    double _materializationSeconds = 0.0;
};

class ResidentBatchSession final : public HostBatchSession {
   public:
    // Base classes are initialized before members, so the base receives its pointer before the
    // member initializer moves dataset away.
    ResidentBatchSession(std::shared_ptr<const ResidentDataset> dataset, const DatasetSplitManifest &manifest,
                         const BatchPolicy &batchPolicy, uint64_t queueDepth, const FieldRequirements &requirements)
        : HostBatchSession("ResidentBatchSession", dataset, manifest, batchPolicy, queueDepth, requirements),
          _resident(std::move(dataset)) {}

   protected:
    void copyExample(uint64_t fieldId, uint64_t example, uint8_t *destination) const override {
        _resident->copyExample(fieldId, example, destination);
    }
    uint64_t raggedRowLength(uint64_t fieldId, uint64_t example) const override {
        return _resident->raggedRowLength(fieldId, example);
    }
    void copyRaggedRow(uint64_t fieldId, uint64_t example, uint64_t numValues, uint8_t *destination) const override {
        _resident->copyRaggedRow(fieldId, example, numValues, destination);
    }

   private:
    // Keeps the device copy alive for as long as the session exists, and gives the hooks above the
    // concrete type they need.
    std::shared_ptr<const ResidentDataset> _resident;
};

std::shared_ptr<BatchSession> ResidentDataset::openSession(const DatasetSplitManifest &manifest,
                                                           const BatchPolicy &batchPolicy,
                                                           const DatasetAccessPolicy &accessPolicy,
                                                           uint64_t queueDepth,
                                                           const FieldRequirements &requirements) const {
    // The session shares ownership of this object, so the object must itself be held by a
    // shared_ptr; ResidentCache creates it with make_shared. The cast restores the concrete type.
    auto self = std::static_pointer_cast<const ResidentDataset>(shared_from_this());
    return std::make_shared<ResidentBatchSession>(self, manifest, batchPolicy, queueDepth, requirements);
}

// Resident copies by dataset identity and device; a copy lives as long as a fit uses it.
class ResidentCache {
   public:
    // get() sets exactly one flag: hit for a copy that already existed, joined for one that
    // another caller was building, started for one built by this call.
    struct Lookup {
        std::shared_ptr<ResidentDataset> dataset;
        bool hit = false;
        bool joined = false;
        bool started = false;
    };

    static ResidentCache &instance() {
        // One cache for the whole process, constructed on first use; the language makes that
        // initialization thread-safe.
        static ResidentCache cache;
        return cache;
    }

    // Finds a live copy, joins a build in progress or becomes the builder. The mutex covers only
    // the map operations, so a long build for one key does not hold up callers with other keys.
    Lookup get(const std::shared_ptr<const NamedDataset> &source, const TensorPlacement &placement) {
        // The placement is part of the key, so the same dataset on two devices gets two copies.
        const std::string key = source->getId().value() + "@" + placement.toString();
        std::shared_future<std::shared_ptr<ResidentDataset>> pending;
        std::promise<std::shared_ptr<ResidentDataset>> promise;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            // An entry can outlive its copy. When lock() yields null the search goes on as if
            // nothing had been found.
            if (auto found = _copies.find(key); found != _copies.end())
                if (std::shared_ptr<ResidentDataset> alive = found->second.lock())
                    return Lookup{alive, true, false, false};
            if (auto building = _building.find(key); building != _building.end()) {
                pending = building->second;
            } else {
                // The future is registered under the same lock as the lookups, so two callers
                // cannot both become the builder for one key.
                _building.emplace(key, promise.get_future().share());
            }
        }
        // Waits outside the lock, since the builder needs the mutex to finish. If the build
        // failed, get() rethrows its exception here.
        if (pending.valid())
            return Lookup{pending.get(), false, true, false};
        try {
            auto dataset = std::make_shared<ResidentDataset>(source, placement);
            promise.set_value(dataset);
            std::lock_guard<std::mutex> lock(_mutex);
            // The entry moves from _building to _copies in one locked step, so a caller arriving
            // at any moment finds one or the other. Assignment also replaces an expired entry.
            _copies[key] = dataset;
            _building.erase(key);
            return Lookup{dataset, false, false, true};
        } catch (...) {
            // Callers that joined receive the same exception, and erasing the entry lets a later
            // call try again.
            promise.set_exception(std::current_exception());
            std::lock_guard<std::mutex> lock(_mutex);
            _building.erase(key);
            throw;
        }
    }

   private:
    std::mutex _mutex;
    // Weak references, so the cache alone keeps no device memory occupied; after the last user
    // lets go, the next get() builds a new copy.
    std::map<std::string, std::weak_ptr<ResidentDataset>> _copies;
    // Entries last only as long as a build, because a finished shared_future holds a strong
    // reference and would keep the copy alive.
    std::map<std::string, std::shared_future<std::shared_ptr<ResidentDataset>>> _building;
};

// Bytes the fields take in memory: dense-shaped fields exactly, ragged fields their offsets (their
// values are counted once they are read).
uint64_t estimatedBytes(const NamedDataset &dataset) {
    uint64_t bytes = 0;
    const uint64_t n = dataset.getNumExamples();
    for (const DatasetField &field : dataset.getSchema().fields()) {
        uint64_t perExample = storedElementSize(field.dataType);
        for (uint64_t dimension : field.dimensions)
            perExample *= dimension;
        // With 1000 examples, a dense [3, 4] field of 4-byte elements counts 48 * 1000 = 48,000
        // bytes. A ragged field counts 1001 * 8 = 8008, taking its offsets as 8 bytes each.
        bytes += field.kind == DatasetFieldKind::RAGGED ? (n + 1) * 8 : perExample * n;
    }
    return bytes;
}

bool hasWindowedFields(const NamedDataset &dataset) {
    for (const DatasetField &field : dataset.getSchema().fields())
        if (field.kind == DatasetFieldKind::WINDOWED)
            return true;
    return false;
}

}  // namespace

DeviceDatasetSessions openDeviceDatasetSessions(const TrainingData &data,
                                                uint64_t queueDepth,
                                                const FieldRequirements &requirements,
                                                const TensorPlacement &modelPlacement) {
    const DatasetAccessPolicy &access = data.getAccessPolicy();
    const std::shared_ptr<const NamedDataset> &dataset = data.getDataset();
    DeviceDatasetSessions sessions;
    DeviceDatasetStorageReport &report = sessions.report;
    report.requested = access.deviceStorage;
    report.examples = dataset->getNumExamples();
    report.requiredBytes = estimatedBytes(*dataset);
    const bool windowed = hasWindowedFields(*dataset);
    const bool onGpu = modelPlacement.getMemDevice() == TensorPlacement::MemDevices::GPU;
    DeviceRegistry &registry = DeviceRegistry::instance();
    if (onGpu) {
        const uint64_t budget = registry.getGpuMemoryBudgetBytes(modelPlacement.getDeviceNum());
        const uint64_t inUse = registry.getBytesInUse(modelPlacement);
        // Taking the smaller of the two keeps the unsigned subtraction from wrapping: a budget of
        // 8 with 10 in use gives 0.
        report.availableBytesAfterModelPlacement = budget - std::min(budget, inUse);
    }
    // STRICT_WINDOWED_ONLY is strict only for a dataset with windowed fields; without them it
    // neither wants a copy nor throws for lack of one.
    const bool strict = access.deviceStorage == DeviceDatasetStorage::STRICT ||
                        (access.deviceStorage == DeviceDatasetStorage::STRICT_WINDOWED_ONLY && windowed);
    const bool wanted = access.deviceStorage == DeviceDatasetStorage::BEST_EFFORT || strict;

    std::shared_ptr<ResidentDataset> resident;
    // The order of the cases matters: the available bytes are computed only for a GPU, so the size
    // comparison has to come after the test for one.
    if (access.deviceStorage == DeviceDatasetStorage::OFF) {
        report.reason = "device dataset storage is off: batches are read from the dataset";
    } else if (!wanted) {
        report.reason = "the dataset has no windowed fields: batches are read from the dataset";
    } else if (!onGpu) {
        if (strict)
            throw std::invalid_argument("Device dataset storage '" + std::string(deviceDatasetStorageName(access.deviceStorage)) +
                                        "' needs a GPU, but the model is placed on " + modelPlacement.toString() + ".");
        report.reason = "the model is placed on the CPU: batches are read from the dataset";
    } else if (report.requiredBytes > report.availableBytesAfterModelPlacement) {
        if (strict)
            throw std::runtime_error("Out of memory on " + modelPlacement.toString() + ": device dataset storage needs " +
                                     std::to_string(report.requiredBytes) + " bytes, but " +
                                     std::to_string(report.availableBytesAfterModelPlacement) +
                                     " are free after the model's placement.");
        report.attempted = true;
        report.reason = "the dataset does not fit the device memory left after the model's placement: batches are read "
                        "from the dataset";
    } else {
        report.attempted = true;
        try {
            ResidentCache::Lookup lookup = ResidentCache::instance().get(dataset, modelPlacement);
            resident = lookup.dataset;
            report.used = true;
            report.residentCacheHit = lookup.hit;
            report.residentConstructionJoined = lookup.joined;
            report.residentConstructionStarted = lookup.started;
            report.residentBytes = resident->getResidentBytes();
            // The estimate leaves out ragged values, so the exact size of the copy replaces it.
            report.requiredBytes = resident->getResidentBytes();
            // The time is reported by the call that built the copy; a hit or a join reports 0.
            report.materializationSeconds = lookup.started ? resident->getMaterializationSeconds() : 0.0;
            report.reason = lookup.hit ? "batches are read from a resident copy of the dataset made by an earlier fit"
                                       : "batches are read from a copy of the dataset in device memory";
        } catch (const std::runtime_error &error) {
            // Another allocation may have taken the memory meanwhile.
            if (strict)
                throw;
            // Best effort continues with resident still null, which sends the sessions to the
            // dataset below. Only std::runtime_error is handled this way; exceptions of unrelated
            // types leave the function in each mode.
            report.reason = std::string("the resident copy could not be made (") + error.what() +
                            "): batches are read from the dataset";
        }
    }

    WindowedDeviceCacheReport &cache = report.windowedDeviceCache;
    cache.requested = access.windowedDeviceCache;
    if (windowed) {
        for (const DatasetField &field : dataset->getSchema().fields())
            if (field.kind == DatasetFieldKind::WINDOWED) {
                ++cache.eligibleSources;
                // The full size of the field: 1000 examples of [64, 4] with 4-byte elements count
                // 1000 * 4 * 64 * 4 = 1,024,000 bytes.
                uint64_t bytes = storedElementSize(field.dataType) * dataset->getNumExamples();
                for (uint64_t dimension : field.dimensions)
                    bytes *= dimension;
                cache.eligibleSourceBytes += bytes;
            }
        cache.budgetBytes = report.availableBytesAfterModelPlacement;
        if (access.windowedDeviceCache == WindowedDeviceCache::OFF) {
            cache.reason = "the windowed device cache is off";
        } else if (resident) {
            // No separate cache is built. The resident copy already contains these fields in full,
            // so each eligible source counts as active and the hit ratio is 1.
            cache.attempted = true;
            cache.used = true;
            cache.activeSources = cache.eligibleSources;
            cache.activeUniqueBytes = cache.eligibleSourceBytes;
            cache.hitRatio = 1.0f;
            cache.reason = "the resident copy of the dataset holds every window of the windowed fields";
        } else if (access.windowedDeviceCache == WindowedDeviceCache::REQUIRED) {
            // Can be reached with device storage off or best effort, since neither guarantees a
            // copy. The storage reason goes into the message to show why there is none.
            throw std::invalid_argument("windowed_device_cache 'required' needs the windowed fields in device memory, but "
                                        "the dataset is read from its files (" + report.reason + ").");
        } else {
            cache.reason = "windows are read from the dataset with its other fields";
        }
    } else {
        cache.reason = "the dataset has no windowed fields";
    }

    if (resident) {
        // The lambda below copies this pointer, so the device copy stays alive, and can be found
        // in the cache, for as long as openValidation exists.
        std::shared_ptr<const NamedDataset> source = resident;
        sessions.session = source->openSession(data.getSplits(), data.getBatching(), access, queueDepth, requirements);
        // Captured as a plain pointer, so data must outlive every call of openValidation. The
        // manifest, batching and access policy are read from it at the time of each call.
        const TrainingData *recipe = &data;
        sessions.openValidation = [recipe, source, queueDepth, requirements](const std::string &population) {
            return source->openSession(recipe->manifestForValidation(population), recipe->getBatching(),
                                       recipe->getAccessPolicy(), queueDepth, requirements);
        };
        return sessions;
    }
    // Without a copy, data opens both the training and the validation sessions, with the same
    // queue depth and requirements. The captured pointer sets the same lifetime rule for data as
    // above.
    sessions.session = data.openSession(queueDepth, requirements);
    const TrainingData *recipe = &data;
    sessions.openValidation = [recipe, queueDepth, requirements](const std::string &population) {
        return recipe->openValidationSession(population, queueDepth, requirements);
    };
    return sessions;
}

}  // namespace Kavo
