// kavo.data.NumpyDataset: an immutable in-memory dataset over numpy arrays, and the batch session
// it opens. The arrays are checked once, made read-only and kept for the dataset's life; batches
// and snapshots then read their memory directly, from any thread, without the interpreter.

#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <set>

#include "DeepLearning/Api/Data/DatasetSplitManifest.h"
#include "DeepLearning/Api/Data/HostBatchSession.h"
#include "DeepLearning/Api/Data/NamedDataset.h"
#include "core/support/ArgumentCasting.h"
#include "core/support/PublicModule.h"
#include "core/training/DataArguments.h"
#include "core/training/NumpyArrayInspection.h"
#include "core/training/TrainingBinders.h"

namespace Kavo::PythonBindings {
namespace {

using KavoImplementation::DataType;
using KavoImplementation::Tensor;
using KavoImplementation::TensorDescriptor;
using KavoImplementation::TensorPlacement;

const char *NUMPY_DATASET_DOC = R"(Create an immutable in-memory dataset over canonical dense and ragged numpy arrays.

Parameters
----------
tensors : dict
    Dense fields: field name to a C-contiguous numpy array of shape [N, ...].
ragged_tensors : dict
    Ragged fields: field name to a kavo.data.RaggedBatch with packed [total_values, ...] values
    and canonical uint32 or uint64 offsets of shape [N + 1].

Dense and ragged fields share the same example count N. All supplied arrays are marked read-only
and retained for the dataset's lifetime; callers must not change the underlying memory through
other aliases. Host-backed batching supports dense and ragged mixtures, arbitrary splits,
randomized training order, exact partial batches and wrapped tails. Device-resident storage uses
the framework's materialized-snapshot path for dense and ragged fields alike, so ragged values and
row-partition metadata support the BEST_EFFORT and STRICT device storage modes with the same
batching and the same requested capacity and per-row bound contract.
)";

// One dense field. Example i starts at data + i * bytesPerExample: a float32 array of shape [100,
// 3, 4] has 48 bytes per example, so example 5 starts at byte 240. The address is valid only while
// array holds its reference.
struct DenseFieldStorage {
    nb::object array;
    uintptr_t data = 0;
    uint64_t bytesPerExample = 0;
};

// One ragged field. Row i covers the values from offsets[i] up to, but not including, offsets[i +
// 1]: offsets 0, 2, 5 give row 0 two values and row 1 three. totalValues counts entries along the
// first axis of values, not scalars, and bytesPerValue is the size of one such entry with its
// trailing dimensions.
struct RaggedFieldStorage {
    nb::object values;
    nb::object offsets;
    uintptr_t valuesData = 0;
    uintptr_t offsetsData = 0;
    DataType offsetsDataType = DataType::UINT64;
    uint64_t totalValues = 0;
    uint64_t bytesPerValue = 0;
};

// Widens either offset type to 64 bits. Whatever is not UINT32 is read as 64-bit, so the
// constructor has to refuse other dtypes before the first call. The index is not checked; the
// valid range is 0 to N inclusive.
uint64_t readNumpyRaggedOffset(const RaggedFieldStorage &storage, uint64_t index) {
    if (storage.offsetsDataType == DataType::UINT32)
        return reinterpret_cast<const uint32_t *>(storage.offsetsData)[index];
    return reinterpret_cast<const uint64_t *>(storage.offsetsData)[index];
}

// used holds the names of both argument dicts, so a dense and a ragged field cannot share a name.
// The caller adds the returned name to the set itself.
std::string numpyTensorName(nb::handle key, const std::set<std::string> &used) {
    std::string name = castStringArgument(key, "NumpyDataset tensor name", "str");
    if (name.empty())
        throw nb::value_error("NumpyDataset tensor names must be non-empty");
    if (used.count(name))
        throw nb::value_error(("NumpyDataset duplicate field name: " + name).c_str());
    return name;
}

bool isInstance(nb::handle object, nb::handle type) {
    int result = PyObject_IsInstance(object.ptr(), type.ptr());
    if (result < 0)
        throw nb::python_error();
    return result == 1;
}

bool isCContiguous(nb::handle array) {
    int result = PyObject_IsTrue(resolveAttribute(resolveAttribute(array, "flags"), "c_contiguous").ptr());
    if (result < 0)
        throw nb::python_error();
    return result == 1;
}

// Clears the write flag of this array object only. Other views of the same memory that were
// writable stay so, which is why callers are asked not to write through aliases.
void makeReadOnly(nb::handle array) {
    nb::object setflags = resolveAttribute(array, "setflags");
    nb::dict keywords;
    keywords["write"] = false;
    PyObject *result = PyObject_Call(setflags.ptr(), nb::tuple().ptr(), keywords.ptr());
    if (result == nullptr)
        throw nb::python_error();
    Py_DECREF(result);
}

// The constructor does all the checking and Python attribute access; afterwards the const methods
// work from stored addresses and sizes. A field id is a key in exactly one of the two storage
// maps, chosen by the field's kind in the schema. Instances must be owned by a shared_ptr, since a
// session keeps its dataset alive through one.
class NumpyDataset final : public NamedDataset {
   public:
    NumpyDataset(nb::dict tensors, nb::dict raggedTensors);
    ~NumpyDataset() override;

    const DatasetId &getId() const override { return _id; }
    uint64_t getNumExamples() const override { return _numExamples; }
    const DatasetSchema &getSchema() const override { return *_schema; }
    const DatasetField &getField(std::string_view name) const override { return _schema->getField(name); }
    std::shared_ptr<BatchSession> openSession(const DatasetSplitManifest &manifest,
                                              const BatchPolicy &batchPolicy,
                                              const DatasetAccessPolicy &accessPolicy,
                                              uint64_t queueDepth,
                                              const FieldRequirements &requirements) const override;
    std::unique_ptr<DatasetDescription> describeDataset() const override;
    MaterializedDatasetSnapshot materializeSnapshot(uint64_t readerQueueDepth) const override;

    // An id of the wrong kind, or an unknown one, throws std::out_of_range instead of creating an
    // empty entry.
    const DenseFieldStorage &dense(uint64_t fieldId) const { return _dense.at(fieldId); }
    const RaggedFieldStorage &ragged(uint64_t fieldId) const { return _ragged.at(fieldId); }

   private:
    void acceptExampleCount(uint64_t count);

    DatasetId _id;
    uint64_t _numExamples = 0;
    bool _haveExampleCount = false;
    // Optional because it can be built only once the constructor has gathered the fields. It is
    // set in every fully constructed dataset, so the getters dereference it without a test.
    std::optional<DatasetSchema> _schema;
    DatasetLayout _layout;
    std::map<uint64_t, DenseFieldStorage> _dense;
    std::map<uint64_t, RaggedFieldStorage> _ragged;
};

// Batches of a numpy dataset, copied from its arrays.
class NumpyBatchSession final : public HostBatchSession {
   public:
    // The base class is initialised before the member, so dataset is still intact when handed to
    // HostBatchSession and is moved from only afterwards.
    NumpyBatchSession(std::shared_ptr<const NumpyDataset> dataset,
                      const DatasetSplitManifest &manifest,
                      const BatchPolicy &batchPolicy,
                      uint64_t queueDepth,
                      const FieldRequirements &requirements)
        : HostBatchSession("NumpyBatchSession", dataset, manifest, batchPolicy, queueDepth, requirements),
          _numpyDataset(std::move(dataset)) {}

   protected:
    // Reads without the interpreter lock, touching only the stored address and size and never the
    // Python object. example must be below the dataset's example count; it is not checked here.
    void copyExample(uint64_t fieldId, uint64_t example, uint8_t *destination) const override {
        const DenseFieldStorage &storage = _numpyDataset->dense(fieldId);
        std::memcpy(destination, reinterpret_cast<const uint8_t *>(storage.data) + example * storage.bytesPerExample,
                    storage.bytesPerExample);
    }
    // Needs the offset after the row's own, which exists for the last row too because there are N
    // + 1 offsets. An empty row gives 0. The check keeps the unsigned subtraction from wrapping.
    uint64_t raggedRowLength(uint64_t fieldId, uint64_t example) const override {
        const RaggedFieldStorage &storage = _numpyDataset->ragged(fieldId);
        const uint64_t begin = readNumpyRaggedOffset(storage, example);
        const uint64_t end = readNumpyRaggedOffset(storage, example + 1);
        KAVO_CHECK(end >= begin);
        return end - begin;
    }
    // numValues comes from the caller and is held against the end of the values, not against the
    // length of this row. The test subtracts begin rather than adding numValues to it, so a huge
    // count cannot wrap past it: with 5 values and begin 2, a count of 3 passes and 4 fails.
    void copyRaggedRow(uint64_t fieldId, uint64_t example, uint64_t numValues, uint8_t *destination) const override {
        const RaggedFieldStorage &storage = _numpyDataset->ragged(fieldId);
        const uint64_t begin = readNumpyRaggedOffset(storage, example);
        // The offsets were checked at construction; reading stays inside the values regardless.
        KAVO_CHECK(begin <= storage.totalValues && numValues <= storage.totalValues - begin);
        std::memcpy(destination, reinterpret_cast<const uint8_t *>(storage.valuesData) + begin * storage.bytesPerValue,
                    numValues * storage.bytesPerValue);
    }

   private:
    std::shared_ptr<const NumpyDataset> _numpyDataset;
};

// The first field, dense or ragged, fixes the example count and every later one must match it.
// Callers refuse a count of zero before coming here.
void NumpyDataset::acceptExampleCount(uint64_t count) {
    if (!_haveExampleCount) {
        _numExamples = count;
        _haveExampleCount = true;
    } else if (count != _numExamples) {
        throw nb::value_error("NumpyDataset fields must all have the same leading dimension and the same example count");
    }
}

// Validates and records the dense fields, then the ragged ones, and builds the schema and layout
// last from the collected lists. Runs with the interpreter lock held, as it reads Python
// attributes and takes references.
NumpyDataset::NumpyDataset(nb::dict tensors, nb::dict raggedTensors) : _id(DatasetId::generate()) {
    if (tensors.size() == 0 && raggedTensors.size() == 0)
        throw nb::value_error("NumpyDataset must contain at least one dense or ragged field");
    nb::object numpy = importPythonModule("numpy");
    nb::object ndarray = resolveAttribute(numpy, "ndarray");
    std::vector<DatasetField> fields;
    fields.reserve(tensors.size() + raggedTensors.size());
    std::vector<DatasetLayout::TensorShape> tensorShapes;
    std::vector<DatasetLayout::RaggedTensorShape> raggedShapes;
    std::set<std::string> names;
    // Ids run on across both loops in dict order, dense fields first: two dense fields and one
    // ragged field get 1, 2 and 3. They link the schema's fields to the storage maps.
    uint64_t nextId = 1;

    for (auto [key, value] : tensors) {
        std::string name = numpyTensorName(key, names);
        names.insert(name);
        const std::string label = "NumpyDataset tensors['" + name + "']";
        if (!isInstance(value, ndarray))
            throw nb::type_error((label + " must be a numpy.ndarray").c_str());
        if (!isCContiguous(value))
            throw nb::type_error((label + " must be C-contiguous").c_str());
        // With require false the FP32 argument is ignored, and each storable dtype is accepted.
        NumpyArrayView view = inspectNumpyArray(value, label, DataType::FP32, false);
        // A zero-dimensional array has an empty shape, so that test must come before shape[0] is
        // read.
        if (view.shape.empty() || view.shape[0] == 0)
            throw nb::value_error((label + " must have shape [N, ...] with N >= 1").c_str());
        const uint64_t elementSize = storageElementSize(view.dataType);
        acceptExampleCount(view.shape[0]);
        std::vector<uint64_t> dimensions;
        uint64_t product = 1;
        // A rank-one array holds one scalar per example and is recorded with dimensions {1}: shape
        // [100] is described like [100, 1]. The product stays 1, so an example is one element
        // wide.
        if (view.shape.size() == 1) {
            dimensions = {1};
        } else {
            for (size_t i = 1; i < view.shape.size(); ++i) {
                if (view.shape[i] == 0)
                    throw nb::value_error((label + " dimensions must all be positive").c_str());
                // With zero dimensions already refused, the product is at least 1. For shape [100,
                // 3, 4] it grows from 1 to 3 to 12 elements per example; the leading 100 is left
                // out.
                if (__builtin_mul_overflow(product, view.shape[i], &product))
                    throw nb::value_error((label + " dimensions overflow uint64_t").c_str());
                dimensions.push_back(view.shape[i]);
            }
        }
        // Comes after this array's checks, so an array refused by them keeps its write flag.
        makeReadOnly(value);
        // The borrowed reference keeps the array, and with it the stored address, alive for as
        // long as the map entry exists.
        _dense.emplace(nextId, DenseFieldStorage{nb::borrow(value), view.data, product * elementSize});
        tensorShapes.emplace_back(name, dimensions, view.dataType);
        fields.push_back(DatasetField{nextId, name, view.dataType, dimensions, DatasetFieldKind::DENSE});
        ++nextId;
    }

    for (auto [key, value] : raggedTensors) {
        std::string name = numpyTensorName(key, names);
        names.insert(name);
        const std::string label = "NumpyDataset ragged_tensors['" + name + "']";
        auto [values, offsets] = castRaggedBatchArgument(value, label, "kavo.data.RaggedBatch");
        if (!isInstance(values, ndarray))
            throw nb::type_error((label + ".values must be a numpy.ndarray").c_str());
        if (!isInstance(offsets, ndarray))
            throw nb::type_error((label + ".offsets must be a numpy.ndarray").c_str());
        if (!isCContiguous(values))
            throw nb::type_error((label + ".values must be C-contiguous").c_str());
        if (!isCContiguous(offsets))
            throw nb::type_error((label + ".offsets must be C-contiguous").c_str());
        NumpyArrayView valuesView = inspectNumpyArray(values, label + ".values", DataType::FP32, false);
        NumpyArrayView offsetsView = inspectNumpyArray(offsets, label + ".offsets", DataType::FP32, false);
        // Only a zero-dimensional array is refused. A first dimension of 0 is allowed, unlike for
        // dense fields, and means that all rows are empty.
        if (valuesView.shape.empty())
            throw nb::value_error((label + ".values must have shape [total_values, ...]").c_str());
        // At least two offsets are needed to describe one row, so the example count derived below
        // is never zero.
        if (offsetsView.shape.size() != 1 || offsetsView.shape[0] < 2)
            throw nb::value_error((label + ".offsets must have shape [N + 1] with N >= 1").c_str());
        // inspectNumpyArray was called without a required dtype because two are acceptable here.
        // This test must precede any readNumpyRaggedOffset call, which treats the memory as one of
        // these two types.
        if (offsetsView.dataType != DataType::UINT32 && offsetsView.dataType != DataType::UINT64)
            throw nb::type_error((label + ".offsets dtype must be numpy.uint32 or numpy.uint64").c_str());
        const uint64_t count = offsetsView.shape[0] - 1;
        acceptExampleCount(count);
        // Stays empty for rank-one values, where each value is a scalar; the dense loop records
        // {1} in the same case.
        std::vector<uint64_t> valueDimensions;
        uint64_t product = 1;
        for (size_t i = 1; i < valuesView.shape.size(); ++i) {
            if (valuesView.shape[i] == 0)
                throw nb::value_error((label + ".values trailing dimensions must all be positive").c_str());
            if (__builtin_mul_overflow(product, valuesView.shape[i], &product))
                throw nb::value_error((label + ".values trailing dimensions overflow uint64_t").c_str());
            valueDimensions.push_back(valuesView.shape[i]);
        }
        uint64_t bytesPerValue;
        if (__builtin_mul_overflow(product, storageElementSize(valuesView.dataType), &bytesPerValue))
            throw nb::value_error((label + ".values bytes per logical value overflow uint64_t").c_str());

        // Only the members needed to read and bound the offsets are set at first; the references
        // and the values address follow once the offsets have passed.
        RaggedFieldStorage storage;
        storage.offsetsData = offsetsView.data;
        storage.offsetsDataType = offsetsView.dataType;
        storage.totalValues = valuesView.shape[0];
        // Starting at zero and ending at totalValues, without ever decreasing, makes each value
        // belong to exactly one row. For 5 values, offsets 0, 2, 2, 5 pass and give rows of 2, 0
        // and 3 values.
        if (readNumpyRaggedOffset(storage, 0) != 0)
            throw nb::value_error((label + ".offsets[0] must be zero").c_str());
        for (uint64_t i = 1; i <= count; ++i) {
            const uint64_t offset = readNumpyRaggedOffset(storage, i);
            // Equal neighbours are valid and describe an empty row. Later row lengths are unsigned
            // differences, so a decrease would turn into an enormous length.
            if (offset < readNumpyRaggedOffset(storage, i - 1))
                throw nb::value_error((label + ".offsets must be nondecreasing").c_str());
            if (offset > storage.totalValues)
                throw nb::value_error((label + ".offsets cannot reference past values.shape[0]").c_str());
        }
        // Without this test trailing values that belong to no row would go unnoticed: offsets 0,
        // 2, 4 over 5 values pass the loop and are refused here.
        if (readNumpyRaggedOffset(storage, count) != storage.totalValues)
            throw nb::value_error((label + ".offsets[-1] must equal values.shape[0]").c_str());
        makeReadOnly(values);
        makeReadOnly(offsets);
        storage.values = values;
        storage.offsets = offsets;
        storage.valuesData = valuesView.data;
        storage.bytesPerValue = bytesPerValue;
        _ragged.emplace(nextId, std::move(storage));
        raggedShapes.emplace_back(name, valueDimensions, valuesView.dataType);
        fields.push_back(DatasetField{nextId, name, valuesView.dataType, valueDimensions, DatasetFieldKind::RAGGED});
        ++nextId;
    }
    _schema.emplace(std::move(fields));
    _layout = DatasetLayout::fromTensorShapes(std::move(tensorShapes), std::move(raggedShapes));
}

// The last owner may let go on a thread that does not hold the interpreter lock, so the lock is
// taken here. The maps are emptied inside the body because members are destroyed only after it
// ends, when the lock has been given back.
NumpyDataset::~NumpyDataset() {
    if (nb::is_alive()) {
        PyGILState_STATE state = PyGILState_Ensure();
        _dense.clear();
        _ragged.clear();
        PyGILState_Release(state);
    } else {
        // The interpreter is gone: the references are forgotten, not dropped.
        for (auto &entry : _dense)
            entry.second.array.release();
        for (auto &entry : _ragged) {
            entry.second.values.release();
            entry.second.offsets.release();
        }
    }
}

// The session gets a shared reference to the dataset, so the arrays outlive the caller's own
// handle. The access policy is left unnamed because it has no effect here.
std::shared_ptr<BatchSession> NumpyDataset::openSession(const DatasetSplitManifest &manifest,
                                                        const BatchPolicy &batchPolicy,
                                                        const DatasetAccessPolicy &,
                                                        uint64_t queueDepth,
                                                        const FieldRequirements &requirements) const {
    // lock() gives null when no shared_ptr owns the object, for example a dataset on the stack,
    // and that is refused.
    std::shared_ptr<const NumpyDataset> self = std::static_pointer_cast<const NumpyDataset>(weak_from_this().lock());
    if (self == nullptr)
        throw std::runtime_error("NumpyDataset must be owned by std::shared_ptr before opening a session.");
    return std::make_shared<NumpyBatchSession>(std::move(self), manifest, batchPolicy, queueDepth, requirements);
}

// Schema and layout are copied, so the description does not depend on the dataset's lifetime.
std::unique_ptr<DatasetDescription> NumpyDataset::describeDataset() const {
    auto description = std::make_unique<DatasetDescription>();
    description->datasetId = _id.value();
    description->schema = *_schema;
    description->layout = _layout;
    description->numExamples = _numExamples;
    description->sourceKind = IN_MEMORY_NUMPY;
    return description;
}

// Copies every field into newly made host tensors on the calling thread. readerQueueDepth is only
// checked for being positive; it does not change how the copying is done. No Python object is
// touched.
MaterializedDatasetSnapshot NumpyDataset::materializeSnapshot(uint64_t readerQueueDepth) const {
    if (readerQueueDepth == 0)
        throw std::runtime_error("NumpyDataset materialization reader_queue_depth must be >= 1.");
    const auto started = std::chrono::steady_clock::now();
    MaterializedDatasetSnapshot snapshot;
    snapshot.datasetId = _id.value();
    snapshot.schema = *_schema;
    snapshot.layout = _layout;
    snapshot.numExamples = _numExamples;
    const TensorPlacement host(TensorPlacement::MemDevices::CPU, 0);
    const uint64_t n = _numExamples;
    for (const DatasetField &field : _schema->fields()) {
        if (field.kind == DatasetFieldKind::DENSE) {
            const DenseFieldStorage &storage = _dense.at(field.id);
            // Puts the example count back in front of the per-example dimensions, so a field given
            // as [100] becomes a [100, 1] tensor with the same bytes.
            std::vector<uint64_t> dimensions{n};
            dimensions.insert(dimensions.end(), field.dimensions.begin(), field.dimensions.end());
            Tensor tensor(host, TensorDescriptor(field.dataType, dimensions), 0);
            // Compares the size recorded at construction with the one the tensor derives from
            // dtype and dimensions before the copy relies on it. n is at least 1, so the division
            // is defined.
            if (storage.bytesPerExample != tensor.getArraySizeInBytes() / n)
                throw std::runtime_error("NumpyDataset field storage changed after dataset construction: " + field.name);
            // C-contiguous arrays have no gaps between examples, so one copy moves the whole
            // field.
            std::memcpy(tensor.getMemPtr(), reinterpret_cast<const void *>(storage.data), tensor.getArraySizeInBytes());
            snapshot.denseTensors.emplace(field.id, std::move(tensor));
            continue;
        }
        const RaggedFieldStorage &storage = _ragged.at(field.id);
        MaterializedRaggedTensor ragged;
        ragged.valuesDataType = field.dataType;
        ragged.valueDimensions = field.dimensions;
        ragged.totalValues = storage.totalValues;
        ragged.bytesPerValue = storage.bytesPerValue;
        // The offsets keep their original width: 100 examples take 101 entries, 404 bytes as
        // UINT32 or 808 as UINT64.
        ragged.offsets = Tensor(host, TensorDescriptor(storage.offsetsDataType, {n + 1}), 0);
        std::memcpy(ragged.offsets.getMemPtr(), reinterpret_cast<const void *>(storage.offsetsData),
                    (n + 1) * (storage.offsetsDataType == DataType::UINT32 ? 4 : 8));
        // When all rows are empty, values is left as it was default-constructed and only the
        // offsets, all zero, are copied. Readers should consult totalValues before using values.
        if (storage.totalValues != 0) {
            std::vector<uint64_t> dimensions{storage.totalValues};
            dimensions.insert(dimensions.end(), field.dimensions.begin(), field.dimensions.end());
            ragged.values = Tensor(host, TensorDescriptor(field.dataType, dimensions), 0);
            if (storage.totalValues * storage.bytesPerValue != ragged.values.getArraySizeInBytes())
                throw std::runtime_error("NumpyDataset ragged field storage changed after dataset construction: " +
                                         field.name);
            std::memcpy(ragged.values.getMemPtr(), reinterpret_cast<const void *>(storage.valuesData),
                        ragged.values.getArraySizeInBytes());
        }
        snapshot.raggedTensors.emplace(field.id, std::move(ragged));
    }
    // Uses the steady clock, so changes to the system time do not affect it; 2,500,000 ns becomes
    // 0.0025 seconds.
    snapshot.materializationSeconds =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count()) /
        1000000000.0;
    return snapshot;
}

}  // namespace

// NamedDataset must already be registered with nanobind, as it is named as the base class.
void bind_numpy_dataset(nb::module_ &training) {
    nb::class_<NumpyDataset, NamedDataset> dataset(training, "NumpyDataset");
    setPublicModule(dataset, "kavo.data");
    // Creating the object through make_shared gives it the shared ownership that openSession
    // requires. Both arguments default to empty dicts, so a call without arguments reaches the
    // constructor and gets its ValueError about needing at least one field.
    dataset.def(nb::new_([](nb::dict tensors, nb::dict raggedTensors) {
                    return std::make_shared<NumpyDataset>(std::move(tensors), std::move(raggedTensors));
                }),
                nb::arg("tensors") = nb::dict(), nb::arg("ragged_tensors") = nb::dict(), NUMPY_DATASET_DOC);
}

}  // namespace Kavo::PythonBindings
