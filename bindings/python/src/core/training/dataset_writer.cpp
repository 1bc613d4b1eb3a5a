// kavo.data.DatasetWriter: writes dataset files under a DatasetLayout, example by example.

#include "DeepLearning/Api/Data/DatasetWriter.h"
#include "core/support/ArgumentCasting.h"
#include "core/support/PublicModule.h"
#include "core/training/DataArguments.h"
#include "core/training/DatasetWriterInput.h"
#include "core/training/NumpyArrayInspection.h"
#include "core/training/TrainingBinders.h"

namespace Kavo::PythonBindings {
namespace {

// Passes Python arrays to DatasetWriter as views of their memory. Each write function reads the
// layout from the writer, builds typed views of the arguments, and then calls the overload that
// fits the layout's field kinds. A local WriteKeepAlive is handed to the builders and lives until
// the write call has returned, because the views are only pointers and sizes. Rows go in one at a
// time, in indexed batches or as affine segments, while window sources are written as separate
// keyed sequences. Closing is explicit, or happens on leaving a with block.
const char *WRITE_AFFINE_EXAMPLES_DOC = R"(Append one compact affine row segment of count examples.

Parameters
----------
count : int
    Number of examples (rows) in the segment.
tensors : dict
    Dense tensor values, as arrays with leading dimension count, and one
    kavo.data.AffineWindowedTensorChunk per affine windowed field: within the appended segment,
    start(row) = base + row * stride + field_offset.
ragged_tensors : dict or None
    The ragged fields' batches, as for write_indexed_examples.
)";

const char *WRITE_WINDOW_SOURCE_DOC = R"(Write one keyed contiguous sequence into a named window source.

Parameters
----------
source_name : str
    Name of the window source.
key : int
    Key of the sequence, in the source's key type.
start_index : int
    Step index of the sequence's first step.
values : numpy.ndarray
    The steps, of shape [num_steps, *step_shape], in the exact canonical numpy or ml_dtypes
    representation of the source's storage data type.

Several windowed fields may reference the same persisted sequence.
)";

// Rejects a zero shard size first, before the path is converted or a writer is constructed. The
// layout is copied, so the writer does not depend on the Python object passed in. An expected
// count of None becomes an empty optional.
std::shared_ptr<DatasetWriter> makeWriter(nb::handle datasetPath, const DatasetLayout &layout, uint64_t examplesPerShard,
                                          nb::handle expectedNumExamples, bool preallocate) {
    if (examplesPerShard == 0)
        throw nb::value_error("DatasetWriter examples_per_shard must be >= 1");
    std::optional<uint64_t> expected = castOptionalUInt64Argument(expectedNumExamples, "expected_num_examples");
    std::filesystem::path path(castPathArgument(datasetPath, "dataset_path"));
    return std::make_shared<DatasetWriter>(std::move(path), DatasetLayout(layout), examplesPerShard, expected, preallocate);
}

// Dense and windowed values share the tensors dict, so both builders receive it and use the layout
// to tell the fields apart. Ragged values come in their own argument.
void writeIndexedExample(DatasetWriter &writer, nb::dict tensors, nb::handle raggedTensors) {
    const std::string context = "DatasetWriter.write_indexed_example";
    const DatasetLayout &layout = writer.getLayout();
    // Declared before the views so that it is destroyed after them, and it has to stay in scope
    // until the write call returns.
    WriteKeepAlive keepAlive;
    DatasetWriter::TensorViews dense = buildTensorViews(tensors, layout, context, keepAlive);
    DatasetWriter::RaggedTensorViews ragged = buildRaggedTensorViews(raggedTensors, layout, context, keepAlive);
    // The two layout flags select one of four overloads. The early return means the windowed
    // builder is not run for a layout that has no windowed fields.
    if (!layout.hasWindowedTensors()) {
        if (layout.hasRaggedTensors())
            writer.writeIndexedExample(dense, ragged);
        else
            writer.writeIndexedExample(dense);
        return;
    }
    DatasetWriter::WindowedTensorReferenceViews windowed = buildWindowedReferenceViews(tensors, layout, context, keepAlive);
    if (layout.hasRaggedTensors())
        writer.writeIndexedExample(dense, windowed, ragged);
    else
        writer.writeIndexedExample(dense, windowed);
}

// Batch form of writeIndexedExample with the same four-way choice. No row count is passed, so it
// has to follow from the batch views themselves.
void writeIndexedExamples(DatasetWriter &writer, nb::dict tensors, nb::handle raggedTensors) {
    const std::string context = "DatasetWriter.write_indexed_examples";
    const DatasetLayout &layout = writer.getLayout();
    WriteKeepAlive keepAlive;
    DatasetWriter::TensorBatchViews dense = buildTensorBatchViews(tensors, layout, context, keepAlive);
    DatasetWriter::RaggedTensorBatchViews ragged = buildRaggedTensorBatchViews(raggedTensors, layout, context, keepAlive);
    if (!layout.hasWindowedTensors()) {
        if (layout.hasRaggedTensors())
            writer.writeIndexedExamples(dense, ragged);
        else
            writer.writeIndexedExamples(dense);
        return;
    }
    DatasetWriter::WindowedTensorReferenceBatchViews windowed =
        buildWindowedReferenceBatchViews(tensors, layout, context, keepAlive);
    if (layout.hasRaggedTensors())
        writer.writeIndexedExamples(dense, windowed, ragged);
    else
        writer.writeIndexedExamples(dense, windowed);
}

// Takes the row count explicitly, since an affine chunk describes its rows by a formula and not by
// an array with one entry per row. With base 100, stride 5 and field offset 2, row 3 starts at 100
// + 3 * 5 + 2 = 117. The affine views are built without testing hasWindowedTensors, and only the
// ragged flag picks the overload.
void writeAffineExamples(DatasetWriter &writer, uint64_t count, nb::dict tensors, nb::handle raggedTensors) {
    const std::string context = "DatasetWriter.write_affine_examples";
    const DatasetLayout &layout = writer.getLayout();
    WriteKeepAlive keepAlive;
    DatasetWriter::TensorBatchViews dense = buildTensorBatchViews(tensors, layout, context, keepAlive);
    DatasetWriter::RaggedTensorBatchViews ragged = buildRaggedTensorBatchViews(raggedTensors, layout, context, keepAlive);
    DatasetWriter::AffineWindowedTensorReferenceViews affine = buildAffineReferenceViews(tensors, layout, context, keepAlive);
    if (layout.hasRaggedTensors())
        writer.writeAffineExamples(count, dense, affine, ragged);
    else
        writer.writeAffineExamples(count, dense, affine);
}

// Looks up the source first, because its key type and data type decide how the key and the values
// are read. The view is then filled from the array without copying the steps here.
void writeWindowSource(DatasetWriter &writer, const std::string &sourceName, nb::handle key, int64_t startIndex,
                       nb::handle values) {
    const std::string context = "DatasetWriter.write_window_source";
    const DatasetLayout::WindowedTensorSourceSpec &source = writer.getLayout().windowedTensorSource(sourceName);
    WriteKeepAlive keepAlive;
    DatasetWriter::WindowedTensorSourceView view;
    view.dataType = source.dataType;
    view.keyValue = metadataScalarBytes(key, source.keyType, context + " key", keepAlive);
    NumpyArrayView array = inspectNumpyArray(values, context + " values", source.dataType, true);
    // Holds an extra reference to the array, because view.data points into its buffer until
    // writeWindowSource returns.
    keepAlive.objects.push_back(nb::borrow(values));
    view.startIndex = startIndex;
    view.dimensions = array.shape;
    view.data = reinterpret_cast<const void *>(array.data);
    // The size in bytes is the element count times the storage element size: 40 elements of 2
    // bytes each give 80.
    view.numBytes = array.elementCount * storageElementSize(source.dataType);
    writer.writeWindowSource(sourceName, view);
}

}  // namespace

void bind_dataset_writer(nb::module_ &training) {
    nb::class_<DatasetWriter> writer(training, "DatasetWriter");
    setPublicModule(writer, "kavo.data");
    writer.def(nb::new_(&makeWriter), nb::arg("dataset_path"), nb::arg("layout"), nb::arg("examples_per_shard") = 100000,
               nb::arg("expected_num_examples") = nb::none(), nb::arg("preallocate") = false);
    writer.def("write_indexed_example", &writeIndexedExample, nb::arg("tensors"), nb::arg("ragged_tensors") = nb::none());
    writer.def("write_indexed_examples", &writeIndexedExamples, nb::arg("tensors"),
               nb::arg("ragged_tensors") = nb::none());
    writer.def("write_affine_examples", &writeAffineExamples, nb::arg("count"), nb::arg("tensors"),
               nb::arg("ragged_tensors") = nb::none(), WRITE_AFFINE_EXAMPLES_DOC);
    // The none() marks let None through the argument matching for key and values, so it reaches
    // the checks inside writeWindowSource.
    writer.def("write_window_source", &writeWindowSource, nb::arg("source_name"), nb::arg("key").none(),
               nb::arg("start_index"), nb::arg("values").none(), WRITE_WINDOW_SOURCE_DOC);
    writer.def("close", [](DatasetWriter &self) { self.close(); });
    writer.def("is_closed", [](const DatasetWriter &self) { return self.isClosed(); });
    writer.def("get_path", [](const DatasetWriter &self) { return self.path(); });
    writer.def("get_manifest_path", [](const DatasetWriter &self) { return self.manifestPath(); });
    // Returns a reference to the id held by the writer, and reference_internal keeps the writer
    // alive while Python uses it. The layout getter below returns a copy instead, so that object
    // is independent of the writer.
    writer.def(
        "get_dataset_id", [](const DatasetWriter &self) -> const DatasetId & { return self.getDatasetId(); },
        nb::rv_policy::reference_internal);
    writer.def("get_layout", [](const DatasetWriter &self) { return DatasetLayout(self.getLayout()); });
    writer.def("get_expected_num_examples",
               [](const DatasetWriter &self) { return optionalUInt64ToPython(self.getExpectedNumExamples()); });
    writer.def("get_preallocate", [](const DatasetWriter &self) { return self.getPreallocate(); });
    writer.def("get_num_examples", [](const DatasetWriter &self) { return self.numExamples(); });
    // Returns the same Python object, so the name bound by a with statement is the writer itself;
    // nb::borrow adds the reference that the caller will own.
    writer.def("__enter__", [](nb::handle self) { return nb::borrow(self); });
    writer.def(
        "__exit__",
        [](DatasetWriter &self, nb::handle, nb::handle, nb::handle) {
            // Closes the writer even when the block raised, and returning false lets that
            // exception continue to the caller.
            self.close();
            return false;
        },
        nb::arg().none(), nb::arg().none(), nb::arg().none());
}

}  // namespace Kavo::PythonBindings
