// Private hooks through which the test suite drives the framework side of datasets: opening
// batch sessions with explicit requirements, acquiring and recycling batches (without the
// interpreter lock, as the training loop does) and taking snapshots.

#include "DeepLearning/Api/Data/DatasetSplitManifest.h"
#include "DeepLearning/Api/Data/NamedDataset.h"
#include "core/support/ArgumentCasting.h"
#include "core/training/DataArguments.h"
#include "core/training/DatasetWriterInput.h"
#include "core/training/NumpyArrayInspection.h"
#include "core/training/TrainingBinders.h"

namespace Kavo::PythonBindings {
namespace {

using KavoImplementation::DataType;
using KavoImplementation::Tensor;

// (bytes, kavo.DataType, shape) of a host tensor; None for an uninitialized one.
nb::object tensorContents(const Tensor &tensor) {
    // Asking an uninitialized tensor for its memory or type is avoided by returning first.
    if (!tensor.isInitialized())
        return nb::none();
    // nb::bytes copies the memory, so the result stays valid after the batch has been recycled.
    // The pointer is read directly by the CPU, hence the need for a host tensor.
    return nb::make_tuple(nb::bytes(tensor.getMemPtr<const char>(), tensor.getArraySizeInBytes()),
                          nb::cast(tensor.getDataType()), nb::cast(tensor.getDimensions()));
}

struct AcquiredBatch {
    // Shared ownership keeps the session alive while Python holds the batch, so recycle has a
    // session to return it to.
    std::shared_ptr<BatchSession> session;
    // Kept because recycleBatch has to be told which split the batch came from.
    ExampleType exampleType;
    Batch batch;
    uint64_t batchNum = 0;
};

// Accepts a split name or an integer. Names must match exactly, so "Train" raises ValueError; an
// integer is converted without a range check.
ExampleType exampleTypeOf(nb::handle split) {
    if (nb::isinstance<nb::str>(split)) {
        const std::string name = nb::cast<std::string>(split);
        if (name == "train")
            return ExampleType::TRAIN;
        if (name == "validate")
            return ExampleType::VALIDATE;
        if (name == "test")
            return ExampleType::TEST;
        throw nb::value_error("split must be 'train', 'validate' or 'test'");
    }
    return static_cast<ExampleType>(nb::cast<int32_t>(split));
}

}  // namespace

void bind_data_testing(nb::module_ &testing) {
    // The argument conversions, one by one.
    testing.def(
        "inspect_numpy_array",
        [](nb::handle object, const std::string &label, DataType required, bool require) {
            // The data pointer itself is not exposed: Python only learns whether it is non-null,
            // next to the shape, element count and type.
            NumpyArrayView view = inspectNumpyArray(object, label, required, require);
            return nb::make_tuple(view.data != 0, view.shape, view.elementCount, view.dataType);
        },
        nb::arg("object").none(), nb::arg("label"), nb::arg("required"), nb::arg("require"));
    testing.def(
        "cast_iterable",
        [](nb::handle object, const std::string &context, const std::string &expected) {
            return castIterableArgument(object, context, expected);
        },
        nb::arg("object").none(), nb::arg("context"), nb::arg("expected"));
    testing.def(
        "cast_optional_uint64",
        [](nb::handle object, const std::string &name) { return optionalUInt64ToPython(castOptionalUInt64Argument(object, name)); },
        nb::arg("object").none(), nb::arg("name"));
    testing.def(
        "cast_optional_path",
        [](nb::handle object, const std::string &name) -> nb::object {
            std::optional<std::string> path = castOptionalPathArgument(object, name);
            // Only an absent path becomes None; an empty one that passes the cast would come back
            // as an empty string.
            return path ? nb::object(nb::str(path->c_str(), path->size())) : nb::none();
        },
        nb::arg("object").none(), nb::arg("name"));
    testing.def(
        "cast_path", [](nb::handle object, const std::string &name) { return castPathArgument(object, name); },
        nb::arg("object").none(), nb::arg("name"));
    testing.def("storage_element_size", [](DataType dataType) { return storageElementSize(dataType); }, nb::arg("data_type"));
    testing.def(
        "metadata_scalar",
        [](nb::handle value, DataType type, const std::string &label) {
            // Lives until the lambda returns, so it is still there when the bytes are copied out
            // of the returned pointer.
            WriteKeepAlive keepAlive;
            const void *bytes = metadataScalarBytes(value, type, label, keepAlive);
            // The pointer carries no length, so the width follows from the type: 4 bytes for INT32
            // and UINT32, 8 for every other type. The type passed in must have a scalar stored in
            // that width.
            return nb::bytes(static_cast<const char *>(bytes), (type == DataType::INT32 || type == DataType::UINT32) ? 4 : 8);
        },
        nb::arg("value").none(), nb::arg("type"), nb::arg("label"));
    testing.def(
        "metadata_index_array",
        [](nb::handle value, DataType type, const std::string &label) {
            WriteKeepAlive keepAlive;
            // Returns only the second member of the pair; the first is dropped together with
            // keepAlive.
            return metadataIndexArray(value, type, label, keepAlive).second;
        },
        nb::arg("value").none(), nb::arg("type"), nb::arg("label"));

    nb::class_<AcquiredBatch> acquired(testing, "AcquiredBatch");
    acquired.def_prop_ro("batch_num", [](const AcquiredBatch &self) { return self.batchNum; });
    acquired.def_prop_ro("valid_example_count",
                         [](const AcquiredBatch &self) { return optionalUInt64ToPython(self.batch.getValidExampleCount()); });
    // The entries of a batch are a variant. This property reports the plain tensors and skips the
    // rest, which the ragged property covers, so a field shows up in one dict only.
    acquired.def_prop_ro("dense", [](const AcquiredBatch &self) {
        nb::dict result;
        for (const auto &[name, value] : self.batch.getValues())
            if (const Tensor *tensor = std::get_if<Tensor>(&value))
                result[nb::str(name.c_str())] = tensorContents(*tensor);
        return result;
    });
    acquired.def_prop_ro("ragged", [](const AcquiredBatch &self) {
        nb::dict result;
        for (const auto &[name, value] : self.batch.getValues()) {
            const auto *raggedTensor = std::get_if<KavoImplementation::RaggedTensor>(&value);
            if (raggedTensor == nullptr)
                continue;
            const KavoImplementation::RaggedTensor &ragged = *raggedTensor;
            // A ragged entry is a flat values tensor plus row offsets: with offsets 0, 2, 5 the
            // first row has values 0 and 1 and the second has values 2 to 4.
            const auto &partition = ragged.getRowPartitionRuntime();
            // The bound is optional, so its presence is tested before it is read.
            nb::object maxValuesPerRow =
                partition.hasMaxValuesPerRow() ? nb::object(nb::int_(partition.getMaxValuesPerRow())) : nb::none();
            result[nb::str(name.c_str())] =
                nb::make_tuple(tensorContents(ragged.getValues()), tensorContents(partition.getOffsets()), maxValuesPerRow);
        }
        return result;
    });
    acquired.def("recycle", [](AcquiredBatch &self) {
        // With the lock released, other Python threads can run while the session takes the batch
        // back. Nothing in this scope may touch Python objects.
        nb::gil_scoped_release release;
        self.session->recycleBatch(self.exampleType, self.batch);
    });
    // A batch without one of its entries, to be handed back.
    acquired.def(
        "without", [](const AcquiredBatch &self, const std::string &name) {
            // The batch is rebuilt entry by entry, and only its entries are carried over. A name
            // that matches nothing gives a batch with all entries.
            AcquiredBatch copy;
            copy.session = self.session;
            copy.exampleType = self.exampleType;
            copy.batchNum = self.batchNum;
            for (const auto &[entry, value] : self.batch.getValues())
                if (entry != name)
                    std::visit([&](const auto &tensor) { copy.batch.insert(entry, tensor); }, value);
            return copy;
        },
        nb::arg("name"));

    // ragged: field name -> (values capacity, max total values, max values per row or None, offsets type).
    testing.def(
        "open_data_session",
        [](const NamedDataset &dataset, const DatasetSplitManifest &manifest, uint64_t batchSize, bool randomizeTrain,
           std::optional<uint64_t> randomSeed, uint64_t queueDepth, nb::dict ragged, nb::list dense) {
            // Python names fields by name, but requirements are keyed by field id, so each name is
            // looked up in the dataset first.
            FieldRequirements requirements;
            for (nb::handle name : dense) {
                const DatasetField &field = dataset.getField(nb::cast<std::string>(name));
                // No descriptor means that the field is wanted as a dense tensor. A field listed
                // in both arguments ends up ragged, because the loop below overwrites this entry.
                requirements[field.id] = FieldRequirement{field.id, std::nullopt};
            }
            for (auto [name, contract] : ragged) {
                const DatasetField &field = dataset.getField(nb::cast<std::string>(name));
                nb::tuple values = nb::cast<nb::tuple>(contract);
                // The values tensor has the capacity as its first dimension, followed by those of
                // one value: capacity 16 and field dimensions {3} give {16, 3}.
                std::vector<uint64_t> valueDimensions{nb::cast<uint64_t>(values[0])};
                valueDimensions.insert(valueDimensions.end(), field.dimensions.begin(), field.dimensions.end());
                // Optional fifth and sixth entries: the row count and the values type, when they
                // should differ from the session's batch size and the field's type.
                const uint64_t rows = values.size() > 4 ? nb::cast<uint64_t>(values[4]) : batchSize;
                const DataType valuesType = values.size() > 5 ? nb::cast<DataType>(values[5]) : field.dataType;
                // The order differs from the Python tuple. For (16, 12, None, UINT32) and a batch
                // size of 4, the partition becomes offsets type UINT32, 4 rows, at most 12 values
                // in total and no bound per row.
                KavoImplementation::RaggedTensor::Descriptor descriptor{
                    KavoImplementation::TensorDescriptor(valuesType, valueDimensions),
                    KavoImplementation::RowPartitionDescriptor{nb::cast<DataType>(values[3]), rows,
                                                               nb::cast<uint64_t>(values[1]),
                                                               nb::cast<std::optional<uint64_t>>(values[2])}};
                requirements[field.id] = FieldRequirement{field.id, descriptor};
            }
            return dataset.openSession(manifest, BatchPolicy(batchSize, randomizeTrain, randomSeed), DatasetAccessPolicy{},
                                       queueDepth, requirements);
        },
        nb::arg("dataset"), nb::arg("manifest"), nb::arg("batch_size"), nb::arg("randomize_train") = false,
        nb::arg("random_seed") = nb::none(), nb::arg("queue_depth") = 2, nb::arg("ragged") = nb::dict(),
        nb::arg("dense") = nb::list());
    // Requirements built by hand, for the checks of mismatching keys and descriptors.
    testing.def(
        "open_data_session_with_requirement",
        [](const NamedDataset &dataset, const DatasetSplitManifest &manifest, uint64_t batchSize, uint64_t key,
           uint64_t fieldId, bool withDescriptor, uint64_t queueDepth) {
            // The map key and the id inside the requirement come from separate arguments, so a
            // test can make them disagree.
            FieldRequirements requirements;
            std::optional<KavoImplementation::RaggedTensor::Descriptor> descriptor;
            if (withDescriptor)
                descriptor = KavoImplementation::RaggedTensor::Descriptor{
                    KavoImplementation::TensorDescriptor(DataType::FP32, {4}),
                    KavoImplementation::RowPartitionDescriptor{DataType::UINT32, batchSize, 4, std::nullopt}};
            requirements[key] = FieldRequirement{fieldId, descriptor};
            return dataset.openSession(manifest, BatchPolicy(batchSize, false), DatasetAccessPolicy{}, queueDepth,
                                       requirements);
        },
        nb::arg("dataset"), nb::arg("manifest"), nb::arg("batch_size"), nb::arg("key"), nb::arg("field_id"),
        nb::arg("with_descriptor"), nb::arg("queue_depth") = 2);
    testing.def(
        "acquire_batch",
        [](std::shared_ptr<BatchSession> session, nb::handle split, uint64_t batchNum) {
            AcquiredBatch acquired;
            acquired.session = session;
            // Reads a Python object, so it has to happen before the lock is released below.
            acquired.exampleType = exampleTypeOf(split);
            {
                // The inner block limits the release to the acquire call. The lock is back before
                // the result is turned into a Python object.
                nb::gil_scoped_release release;
                acquired.batch = session->acquireBatch(acquired.exampleType, batchNum);
            }
            // Records the number that was asked for, not one reported by the session: with the
            // default argument, batch_num reads UINT64_MAX.
            acquired.batchNum = batchNum;
            return acquired;
        },
        nb::arg("session"), nb::arg("split"), nb::arg("batch_num") = UINT64_MAX);
    testing.def(
        "next_batch_num",
        [](const BatchSession &session, nb::handle split) { return session.getNextBatchNum(exampleTypeOf(split)); },
        nb::arg("session"), nb::arg("split"));
    testing.def(
        "set_wrapped_tail_mode",
        [](BatchSession &session, bool wrapped) {
            // True selects WRAPPED_TAIL and false EXACT_PARTIAL. The mode is set on an already
            // open session.
            session.setBatchTailModeForRuntime(wrapped ? BatchTailMode::WRAPPED_TAIL : BatchTailMode::EXACT_PARTIAL);
        },
        nb::arg("session"), nb::arg("wrapped"));
    testing.def(
        "materialize_snapshot",
        [](const NamedDataset &dataset, uint64_t readerQueueDepth) {
            MaterializedDatasetSnapshot snapshot = dataset.materializeSnapshot(readerQueueDepth);
            // Both dicts are keyed by numeric field id, unlike those of AcquiredBatch, which use
            // names.
            nb::dict dense, ragged;
            for (const auto &[fieldId, tensor] : snapshot.denseTensors)
                dense[nb::int_(fieldId)] = tensorContents(tensor);
            for (const auto &[fieldId, field] : snapshot.raggedTensors)
                ragged[nb::int_(fieldId)] =
                    nb::make_tuple(tensorContents(field.values), tensorContents(field.offsets), field.totalValues);
            return nb::make_tuple(dense, ragged, snapshot.numExamples, snapshot.datasetId);
        },
        nb::arg("dataset"), nb::arg("reader_queue_depth"));
    testing.def(
        "describe_dataset",
        [](const NamedDataset &dataset) {
            // The description is owned here and freed on return, so its members are converted to
            // Python values while it is still alive.
            std::unique_ptr<DatasetDescription> description = dataset.describeDataset();
            nb::dict result;
            result["file_path"] = description->filePath.string();
            result["dataset_id"] = description->datasetId;
            result["num_examples"] = description->numExamples;
            result["source_kind"] = description->sourceKind;
            result["field_names"] = description->schema.names();
            result["record_size_bytes"] = description->layout.recordSizeBytes();
            return result;
        },
        nb::arg("dataset"));
}

}  // namespace Kavo::PythonBindings
