/*
 * Checks the Python arguments of a dataset write against the layout and turns them into views that
 * point at the arguments' memory. Each builder walks the fields the layout declares, looks each
 * one up in the dict, checks its form and stores a view under its name. Arrays stay alive through
 * references in the WriteKeepAlive, while single metadata numbers are copied into its 8-byte
 * slots, so it must outlive the views. Dense tensors and window references can share one dict: the
 * dense builder accepts windowed names without converting them, and the reference builders look up
 * only windowed names.
 */
#include "core/training/DatasetWriterInput.h"

#include <nanobind/ndarray.h>

#include <cstring>
#include <set>

#include "core/support/ArgumentCasting.h"
#include "core/training/DataArguments.h"
#include "core/training/NumpyArrayInspection.h"

namespace Kavo::PythonBindings {

using KavoImplementation::DataType;

namespace {

// A separate presence test lets callers raise their own message for a missing field before
// requireDictItem would raise its general one.
bool dictHas(nb::dict dict, const std::string &name) {
    nb::str key(name.c_str(), name.size());
    // The result is 1, 0 or -1. With -1 a Python error is pending, for instance from comparing
    // keys, and it must be passed on rather than read as "absent".
    int result = PyDict_Contains(dict.ptr(), key.ptr());
    if (result < 0)
        throw nb::python_error();
    return result == 1;
}

// Checks by attribute, not by class: an object with all the names passes whatever its type,
// although the callers' messages name a kavo.data class. A getter that raises counts as a missing
// attribute.
bool hasAttributes(nb::handle value, std::initializer_list<const char *> names) {
    for (const char *name : names) {
        int result = PyObject_HasAttrString(value.ptr(), name);
        if (result != 1)
            return false;
    }
    return true;
}

// Gives a pointer into the array's own buffer together with its length. The pointer stays good
// after the return only because the array object is added to the keep-alive list.
template <class T>
std::pair<const void *, uint64_t> importMetadataArray(nb::handle value, const std::string &label, const char *expected,
                                                      WriteKeepAlive &keepAlive) {
    nb::ndarray<const T, nb::c_contig, nb::device::cpu> array;
    // The false forbids conversion, so an array of another element type or a strided one is
    // refused instead of being replaced by a temporary copy that the returned pointer would not
    // belong to.
    if (!nb::try_cast(value, array, false)) {
        // A pending Python error from the failed cast is dropped so that the TypeError raised next
        // is the one the caller sees.
        if (PyErr_Occurred())
            PyErr_Clear();
        raiseArgumentTypeError(label, expected, value);
    }
    // Contiguity does not imply one dimension: shape (4, 1) passes the cast and is refused here,
    // while shape (4,) gives length 4. An empty array passes with length 0.
    if (array.ndim() != 1)
        throw nb::value_error((label + " must be a 1D C-contiguous numpy array").c_str());
    keepAlive.objects.push_back(nb::borrow(value));
    return {array.data(), static_cast<uint64_t>(array.shape(0))};
}

// One body serves single examples and batches because both view types have the same dataType,
// dimensions, data and numBytes members. Unknown names are refused in a first pass, before any
// view is built or any object is kept.
template <class View>
std::map<std::string, View> buildDenseViews(nb::dict tensors, const DatasetLayout &layout, const std::string &context,
                                            WriteKeepAlive &keepAlive) {
    // Windowed names are allowed too, since their references may sit in the same dict. They get no
    // view here; the window reference builders handle them.
    std::set<std::string> allowed;
    for (const DatasetLayout::TensorSpec &declared : layout.tensors())
        allowed.insert(declared.name);
    for (const DatasetLayout::WindowedTensorSpec &declared : layout.windowedTensors())
        allowed.insert(declared.name);
    for (auto [key, value] : tensors) {
        std::string name = fieldNameFromKey(key, context);
        if (allowed.count(name) == 0)
            throw nb::value_error((context + " unexpected tensor name '" + name + "'").c_str());
    }
    std::map<std::string, View> views;
    for (const DatasetLayout::TensorSpec &declared : layout.tensors()) {
        // std::runtime_error reaches Python as RuntimeError, so a missing dense tensor differs in
        // type from a missing ragged one, which is a ValueError.
        if (!dictHas(tensors, declared.name))
            throw std::runtime_error(context + " missing tensor '" + declared.name + "'");
        nb::object value = requireDictItem(tensors, declared.name, context);
        NumpyArrayView array = inspectNumpyArray(value, context + "['" + declared.name + "']", declared.dataType, true);
        // The view holds a bare pointer, so this reference is what keeps the array's memory in
        // place once the local value goes away.
        keepAlive.objects.push_back(value);
        View view;
        view.dataType = declared.dataType;
        view.dimensions = array.shape;
        view.data = reinterpret_cast<const void *>(array.data);
        // The size follows the declared type: 6 elements of FP32 give 6 * 4 = 24 bytes. A tf32
        // declaration makes storageElementSize throw.
        view.numBytes = array.elementCount * storageElementSize(declared.dataType);
        // A dict cannot hold the same key twice, so this can fail only when the layout itself
        // declares one name twice.
        if (!views.emplace(declared.name, std::move(view)).second)
            throw nb::value_error((context + " duplicate tensor name '" + declared.name + "'").c_str());
    }
    return views;
}

// Accepts None or an empty dict for a layout without ragged fields; otherwise the ragged dict.
std::optional<nb::dict> raggedDictFor(nb::handle raggedTensors, const DatasetLayout &layout, const std::string &context) {
    if (!layout.hasRaggedTensors()) {
        if (raggedTensors.is_none())
            return std::nullopt;
        nb::dict dict = castDictArgument(raggedTensors, context + " ragged_tensors", "dict or None");
        // An empty dict ends up the same as None: the callers receive nothing and return an empty
        // view map.
        if (dict.size() != 0)
            throw nb::value_error((context + " received ragged_tensors for a layout without ragged fields").c_str());
        return std::nullopt;
    }
    if (raggedTensors.is_none())
        throw nb::value_error((context + " requires ragged_tensors for this dataset layout").c_str());
    return castDictArgument(raggedTensors, context + " ragged_tensors", "dict");
}

// A count is enough because the callers' loops have already found each declared name. With two
// distinct declared fields, a dict of three entries must hold a name the layout lacks.
void refuseExtraRaggedEntries(nb::dict dict, const DatasetLayout &layout, const std::string &context) {
    if (dict.size() > layout.raggedTensors().size())
        throw nb::value_error((context + " ragged_tensors contains unexpected field names").c_str());
}

}  // namespace

nb::object requireDictItem(nb::dict dict, const std::string &name, const std::string &context) {
    nb::str key(name.c_str(), name.size());
    // A null result means either an absent key or a failed lookup, and only the pending error
    // tells them apart. The pointer is borrowed from the dict, so the return statement takes a
    // reference of its own.
    PyObject *value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (value == nullptr) {
        if (PyErr_Occurred())
            throw nb::python_error();
        throw nb::value_error((context + " missing key '" + name + "'").c_str());
    }
    return nb::borrow(value);
}

// Copies one number into a keep-alive slot and returns the slot's address. The address carries no
// type, so the callers record the type in the view beside it.
const void *metadataScalarBytes(nb::handle value, DataType type, const std::string &label, WriteKeepAlive &keepAlive) {
    // The slot fits the widest type and starts at zero. An int32 fills only the first 4 bytes and
    // leaves the other 4 at zero, so the bytes have to be read back with the same type.
    std::array<unsigned char, 8> bytes{};
    switch (type) {
        case DataType::INT32: {
            int32_t v = castInt32Argument(value, label, "int32-compatible integer", true);
            std::memcpy(bytes.data(), &v, 4);
            break;
        }
        case DataType::UINT32: {
            uint32_t v = castUInt32Argument(value, label, "uint32-compatible integer", true);
            std::memcpy(bytes.data(), &v, 4);
            break;
        }
        case DataType::INT64: {
            int64_t v = castInt64Argument(value, label, "int64-compatible integer", true);
            std::memcpy(bytes.data(), &v, 8);
            break;
        }
        case DataType::UINT64: {
            uint64_t v = castUInt64Argument(value, label, "uint64-compatible integer", true);
            std::memcpy(bytes.data(), &v, 8);
            break;
        }
        default:
            throw nb::value_error((label + " supports only int32, uint32, int64, or uint64 metadata types").c_str());
    }
    // Adding to the end of a deque leaves its existing elements where they are, so addresses
    // returned by earlier calls stay good. A vector could move them when it grows.
    keepAlive.scalars.push_back(bytes);
    return keepAlive.scalars.back().data();
}

// The type picks which element type the array must have exactly. The pointer comes back untyped,
// so the caller has to store the same type in its view.
std::pair<const void *, uint64_t> metadataIndexArray(nb::handle value, DataType type, const std::string &label,
                                                     WriteKeepAlive &keepAlive) {
    switch (type) {
        case DataType::INT32:
            return importMetadataArray<int32_t>(value, label, "a C-contiguous numpy.int32 array", keepAlive);
        case DataType::UINT32:
            return importMetadataArray<uint32_t>(value, label, "a C-contiguous numpy.uint32 array", keepAlive);
        case DataType::INT64:
            return importMetadataArray<int64_t>(value, label, "a C-contiguous numpy.int64 array", keepAlive);
        case DataType::UINT64:
            return importMetadataArray<uint64_t>(value, label, "a C-contiguous numpy.uint64 array", keepAlive);
        default:
            throw nb::value_error((label + " supports only int32, uint32, int64, or uint64 metadata arrays").c_str());
    }
}

DatasetWriter::TensorViews buildTensorViews(nb::dict tensors, const DatasetLayout &layout, const std::string &context,
                                            WriteKeepAlive &keepAlive) {
    return buildDenseViews<DatasetWriter::TensorView>(tensors, layout, context, keepAlive);
}

// Differs from buildTensorViews only in the view type. No number of examples is worked out or
// compared between tensors here.
DatasetWriter::TensorBatchViews buildTensorBatchViews(nb::dict tensors, const DatasetLayout &layout,
                                                      const std::string &context, WriteKeepAlive &keepAlive) {
    return buildDenseViews<DatasetWriter::TensorBatchView>(tensors, layout, context, keepAlive);
}

// Each field takes one of two forms set by the layout: a reference into a source, given by key,
// start and length, or the values themselves as an array.
DatasetWriter::RaggedTensorViews buildRaggedTensorViews(nb::handle raggedTensors, const DatasetLayout &layout,
                                                        const std::string &context, WriteKeepAlive &keepAlive) {
    DatasetWriter::RaggedTensorViews views;
    std::optional<nb::dict> dict = raggedDictFor(raggedTensors, layout, context);
    if (!dict)
        return views;
    for (const DatasetLayout::RaggedTensorSpec &declared : layout.raggedTensors()) {
        if (!dictHas(*dict, declared.name))
            throw nb::value_error((context + " missing ragged tensor '" + declared.name + "'").c_str());
        nb::object value = requireDictItem(*dict, declared.name, context + " ragged_tensors");
        const std::string label = context + " ragged_tensors['" + declared.name + "']";
        DatasetWriter::RaggedTensorView view;
        view.valuesDataType = declared.dataType;
        if (declared.isSourceBacked()) {
            if (!hasAttributes(value, {"key", "start", "length"}))
                throw nb::type_error((label + " must be kavo.data.RaggedWindowedTensorChunk").c_str());
            // The key's type belongs to the source, while the start's type belongs to the field.
            // The declared source is dereferenced only in this branch, after isSourceBacked has
            // been tested.
            const DatasetLayout::WindowedTensorSourceSpec &source = layout.windowedTensorSource(*declared.source);
            view.sourceBacked = true;
            view.keyDataType = source.keyType;
            view.indexDataType = declared.indexType;
            // Key, start and length each get their own slot, so key 7, start 128 and length 32 add
            // three entries. The attribute objects may go away afterwards because their numbers
            // are copied. The length is stored as UINT64 whatever the index type is.
            view.keyValue = metadataScalarBytes(resolveAttribute(value, "key"), source.keyType, label + ".key", keepAlive);
            view.startValue =
                metadataScalarBytes(resolveAttribute(value, "start"), declared.indexType, label + ".start", keepAlive);
            view.lengthValue =
                metadataScalarBytes(resolveAttribute(value, "length"), DataType::UINT64, label + ".length", keepAlive);
        } else {
            NumpyArrayView array = inspectNumpyArray(value, label, declared.dataType, true);
            keepAlive.objects.push_back(value);
            view.valuesDimensions = array.shape;
            view.valuesData = reinterpret_cast<const void *>(array.data);
            view.valuesNumBytes = array.elementCount * storageElementSize(declared.dataType);
            // Inline values have no key or start, so both pointers are left unset and these two
            // types are fixed instead of coming from the layout.
            view.keyDataType = DataType::UINT64;
            view.indexDataType = DataType::INT64;
        }
        views.emplace(declared.name, std::move(view));
    }
    refuseExtraRaggedEntries(*dict, layout, context);
    return views;
}

// Works like buildRaggedTensorViews for many examples at once. Source-backed fields bring three
// parallel arrays, and inline fields bring joined values with an offsets array that splits them.
DatasetWriter::RaggedTensorBatchViews buildRaggedTensorBatchViews(nb::handle raggedTensors, const DatasetLayout &layout,
                                                                  const std::string &context, WriteKeepAlive &keepAlive) {
    DatasetWriter::RaggedTensorBatchViews views;
    std::optional<nb::dict> dict = raggedDictFor(raggedTensors, layout, context);
    if (!dict)
        return views;
    for (const DatasetLayout::RaggedTensorSpec &declared : layout.raggedTensors()) {
        if (!dictHas(*dict, declared.name))
            throw nb::value_error((context + " missing ragged tensor batch '" + declared.name + "'").c_str());
        nb::object value = requireDictItem(*dict, declared.name, context + " ragged_tensors");
        const std::string label = context + " ragged_tensors['" + declared.name + "']";
        DatasetWriter::RaggedTensorBatchView view;
        view.valuesDataType = declared.dataType;
        if (declared.isSourceBacked()) {
            if (!hasAttributes(value, {"key", "start", "length"}))
                throw nb::type_error((label + " must be kavo.data.RaggedWindowedTensorChunk").c_str());
            const DatasetLayout::WindowedTensorSourceSpec &source = layout.windowedTensorSource(*declared.source);
            // Each attribute is read once and held, so the object that is inspected is the same
            // one that is kept alive. A property could return a new array on every read.
            nb::object key = resolveAttribute(value, "key");
            nb::object start = resolveAttribute(value, "start");
            nb::object length = resolveAttribute(value, "length");
            NumpyArrayView keys = inspectNumpyArray(key, label + ".key", source.keyType, true);
            NumpyArrayView starts = inspectNumpyArray(start, label + ".start", declared.indexType, true);
            NumpyArrayView lengths = inspectNumpyArray(length, label + ".length", DataType::UINT64, true);
            // This must come before the length comparison, which reads shape[0] and needs that
            // dimension to exist.
            if (keys.shape.size() != 1 || starts.shape.size() != 1 || lengths.shape.size() != 1)
                throw nb::value_error((label + " key, start, and length must be one-dimensional arrays").c_str());
            // Entry i of the three arrays describes example i, so the lengths must agree. Lengths
            // 4, 4 and 3 are refused, and so are three empty arrays.
            if (keys.shape[0] != starts.shape[0] || keys.shape[0] != lengths.shape[0] || keys.shape[0] == 0)
                throw nb::value_error((label + " key, start, and length arrays must have the same non-zero length").c_str());
            // The view points into these three arrays and not into the chunk object, so the arrays
            // are what has to be held.
            keepAlive.objects.push_back(key);
            keepAlive.objects.push_back(start);
            keepAlive.objects.push_back(length);
            view.sourceBacked = true;
            view.keyDataType = source.keyType;
            view.indexDataType = declared.indexType;
            // There is no offsets array in this form, so offsetsData stays unset and the sizes
            // come from the lengths array.
            view.offsetsDataType = DataType::UINT32;
            view.numExamples = keys.shape[0];
            view.keysData = reinterpret_cast<const void *>(keys.data);
            view.startsData = reinterpret_cast<const void *>(starts.data);
            view.lengthsData = reinterpret_cast<const void *>(lengths.data);
        } else {
            auto [values, offsets] = castRaggedBatchArgument(value, label);
            NumpyArrayView valuesArray = inspectNumpyArray(values, label + ".values", declared.dataType, true);
            // The offsets may have either of two types, so the dtype has to be read before
            // inspectNumpyArray can be told which one to expect. A plain list has no dtype and
            // gets this TypeError instead of an attribute error.
            if (PyObject_HasAttrString(offsets.ptr(), "dtype") != 1)
                throw nb::type_error((label + ".offsets must be a C-contiguous numpy uint32 or uint64 array").c_str());
            const std::string offsetsName = castStringArgument(resolveAttribute(resolveAttribute(offsets, "dtype"), "name"),
                                                               label + ".offsets.dtype.name", "str");
            DataType offsetsType;
            if (offsetsName == "uint32")
                offsetsType = DataType::UINT32;
            else if (offsetsName == "uint64")
                offsetsType = DataType::UINT64;
            else
                throw nb::type_error((label + ".offsets dtype must be numpy.uint32 or numpy.uint64").c_str());
            NumpyArrayView offsetsArray = inspectNumpyArray(offsets, label + ".offsets", offsetsType, true);
            // The number of dimensions is tested first because shape[0] needs one. Two entries are
            // the least that can bound one example, and this minimum also keeps the subtraction
            // below from reaching zero or wrapping.
            if (offsetsArray.shape.size() != 1 || offsetsArray.shape[0] < 2)
                throw nb::value_error(
                    (label + ".offsets must have shape [num_examples + 1] with num_examples >= 1").c_str());
            // The values and offsets are held separately because the view points into both.
            keepAlive.objects.push_back(values);
            keepAlive.objects.push_back(offsets);
            view.valuesDimensions = valuesArray.shape;
            view.valuesData = reinterpret_cast<const void *>(valuesArray.data);
            view.valuesNumBytes = valuesArray.elementCount * storageElementSize(declared.dataType);
            view.offsetsDataType = offsetsType;
            view.offsetsData = reinterpret_cast<const void *>(offsetsArray.data);
            // Offsets [0, 3, 5] have 3 entries and so describe 3 - 1 = 2 examples.
            view.numExamples = offsetsArray.shape[0] - 1;
            view.keyDataType = DataType::UINT64;
            view.indexDataType = DataType::INT64;
        }
        views.emplace(declared.name, std::move(view));
    }
    refuseExtraRaggedEntries(*dict, layout, context);
    return views;
}

// Builds references only: the view carries a key and a start, and no window data is read. Other
// entries of the dict are left alone, because it may hold dense tensors as well.
DatasetWriter::WindowedTensorReferenceViews buildWindowedReferenceViews(nb::dict tensors, const DatasetLayout &layout,
                                                                        const std::string &context,
                                                                        WriteKeepAlive &keepAlive) {
    DatasetWriter::WindowedTensorReferenceViews views;
    for (const DatasetLayout::WindowedTensorSpec &declared : layout.windowedTensors()) {
        if (!dictHas(tensors, declared.name))
            throw std::runtime_error(context + " missing windowed tensor reference '" + declared.name + "'");
        nb::object value = requireDictItem(tensors, declared.name, context);
        const std::string label = context + "['" + declared.name + "']";
        if (!hasAttributes(value, {"key", "start"}))
            throw nb::type_error((label + " must be kavo.data.WindowedTensorChunk").c_str());
        DatasetWriter::WindowedTensorReferenceView view;
        view.keyDataType = declared.keyType;
        view.indexDataType = declared.indexType;
        view.keyValue = metadataScalarBytes(resolveAttribute(value, "key"), declared.keyType, label + ".key", keepAlive);
        view.startValue = metadataScalarBytes(resolveAttribute(value, "start"), declared.indexType, label + ".start", keepAlive);
        // The view can be copied freely, since its pointers lead to keep-alive slots and not into
        // the view itself.
        views.emplace(declared.name, view);
    }
    return views;
}

// The batch form takes key and start arrays of exactly the declared types and points into them,
// where the single form copies converted numbers.
DatasetWriter::WindowedTensorReferenceBatchViews buildWindowedReferenceBatchViews(nb::dict tensors,
                                                                                  const DatasetLayout &layout,
                                                                                  const std::string &context,
                                                                                  WriteKeepAlive &keepAlive) {
    DatasetWriter::WindowedTensorReferenceBatchViews views;
    for (const DatasetLayout::WindowedTensorSpec &declared : layout.windowedTensors()) {
        if (!dictHas(tensors, declared.name))
            throw std::runtime_error(context + " missing windowed tensor reference batch '" + declared.name + "'");
        nb::object value = requireDictItem(tensors, declared.name, context);
        const std::string label = context + "['" + declared.name + "']";
        if (!hasAttributes(value, {"key", "start"}))
            throw nb::type_error((label + " must be kavo.data.WindowedTensorChunk").c_str());
        auto [keys, numKeys] = metadataIndexArray(resolveAttribute(value, "key"), declared.keyType, label + ".key", keepAlive);
        auto [starts, numStarts] =
            metadataIndexArray(resolveAttribute(value, "start"), declared.indexType, label + ".start", keepAlive);
        // Key i pairs with start i, so the counts must match before either can serve as the number
        // of examples. Two empty arrays pass and give 0.
        if (numKeys != numStarts)
            throw nb::value_error((label + " key and start arrays must have the same length").c_str());
        DatasetWriter::WindowedTensorReferenceBatchView view;
        view.keyDataType = declared.keyType;
        view.indexDataType = declared.indexType;
        view.keysData = keys;
        view.startsData = starts;
        view.numExamples = numKeys;
        views.emplace(declared.name, view);
    }
    return views;
}

// The chunk describes its windows by numbers instead of a start array, so the view holds one key,
// base, stride and field offset for each field.
DatasetWriter::AffineWindowedTensorReferenceViews buildAffineReferenceViews(nb::dict tensors,
                                                                            const DatasetLayout &layout,
                                                                            const std::string &context,
                                                                            WriteKeepAlive &keepAlive) {
    DatasetWriter::AffineWindowedTensorReferenceViews views;
    for (const DatasetLayout::WindowedTensorSpec &declared : layout.windowedTensors()) {
        if (!dictHas(tensors, declared.name))
            throw std::runtime_error(context + " missing affine window reference '" + declared.name + "'");
        nb::object value = requireDictItem(tensors, declared.name, context);
        const std::string label = context + "['" + declared.name + "']";
        if (!hasAttributes(value, {"key", "base", "stride", "field_offset"}))
            throw nb::type_error((label + " must be kavo.data.AffineWindowedTensorChunk").c_str());
        DatasetWriter::AffineWindowedTensorReferenceView view;
        view.keyDataType = declared.keyType;
        view.keyValue = metadataScalarBytes(resolveAttribute(value, "key"), declared.keyType, label + ".key", keepAlive);
        // These three are stored in the view by value as int64, whatever index type the field
        // declares. Only the key needs a keep-alive slot.
        view.baseValue = castInt64Argument(resolveAttribute(value, "base"), label + ".base", "int", false);
        view.strideValue = castInt64Argument(resolveAttribute(value, "stride"), label + ".stride", "int", false);
        view.fieldOffsetValue =
            castInt64Argument(resolveAttribute(value, "field_offset"), label + ".field_offset", "int", false);
        views.emplace(declared.name, view);
    }
    return views;
}

}  // namespace Kavo::PythonBindings
