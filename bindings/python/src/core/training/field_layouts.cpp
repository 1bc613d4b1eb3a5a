// kavo.data field layouts and chunks: ConstantPad, TensorLayout, RaggedTensorLayout,
// RaggedWindowedTensorLayout, RaggedBatch, WindowedTensorSourceLayout, WindowedTensorLayout,
// WindowedTensorChunk, RaggedWindowedTensorChunk, AffineWindowedTensorChunk.

#include "core/support/ArgumentCasting.h"
#include "core/support/PublicModule.h"
#include "core/training/DataArguments.h"
#include "core/training/FieldLayouts.h"
#include "core/training/TrainingBinders.h"

namespace Kavo::PythonBindings {

using ReferenceMode = DatasetLayout::WindowedTensorReferenceMode;

// Turns a Python iterable of sizes into a vector, keeping the order. An empty iterable gives an
// empty vector, which suits callers where no dimensions means scalar values; callers that need at
// least one go through parseNonEmptyShapeArgument. For example (8, 3) gives {8, 3}, while (8, 0)
// throws once the second item is read, so no partial result gets out. The context text names the
// argument in the error messages.
std::vector<uint64_t> parseShapeArgument(nb::handle value, const std::string &context) {
    // A str is itself iterable and would yield one-character strings, so it is turned away here
    // with a message about the whole argument instead of one about its first item.
    if (PyUnicode_Check(value.ptr()))
        throw nb::type_error((context + " must be an iterable of positive integers, not str").c_str());
    nb::object iterable = castIterableArgument(value, context, "iterable of positive integers");
    // PyObject_GetIter hands back a new reference, or null with a Python error set. Stealing gives
    // that one reference to the nb::object, which releases it on every exit, including the throws
    // below.
    nb::object iterator = nb::steal(PyObject_GetIter(iterable.ptr()));
    if (!iterator.is_valid())
        throw nb::python_error();
    std::vector<uint64_t> dimensions;
    // The counter serves only the error text, so a bad second item of a TensorLayout shape is
    // reported as "TensorLayout shape[1]".
    for (uint64_t i = 0;; ++i) {
        nb::object item = nb::steal(PyIter_Next(iterator.ptr()));
        // PyIter_Next returns null both when the items run out and when the iterator raises. Only
        // the error indicator tells the two apart; without this check, an exception inside a
        // generator would pass for a normal end and yield a shortened shape.
        if (!item.is_valid()) {
            if (PyErr_Occurred())
                throw nb::python_error();
            break;
        }
        const uint64_t dimension = castUInt64Argument(item, context + "[" + std::to_string(i) + "]", "positive int", false);
        // Zero fits an unsigned integer but is no valid dimension, so it is refused separately, as
        // a ValueError that names the argument without the item's index.
        if (dimension == 0)
            throw nb::value_error((context + " dimensions must be positive").c_str());
        dimensions.push_back(dimension);
    }
    return dimensions;
}

// Adds one rule to parseShapeArgument: the shape must have a first dimension. TensorLayout and
// WindowedTensorLayout use it, whereas value_shape and step_shape call parseShapeArgument directly
// because () is a legal value there.
std::vector<uint64_t> parseNonEmptyShapeArgument(nb::handle value, const std::string &context) {
    std::vector<uint64_t> dimensions = parseShapeArgument(value, context);
    if (dimensions.empty())
        throw nb::value_error((context + " must contain at least one dimension").c_str());
    return dimensions;
}

namespace {

// The doc constants are handed to the constructor bindings, not to the class objects, so the text
// is attached to the constructor. Defaults and accepted values described in them have to be kept
// in step with the bindings by hand.
const char *RAGGED_TENSOR_LAYOUT_DOC = R"(Describe one variable-length rank-1 dataset field.

Parameters
----------
value_shape : iterable of int
    Trailing shape of one packed value; empty for scalar values.
data_type : kavo.DataType
    Element type of the packed values.

Row lengths are stored by the dataset writer; there is no padded row shape in the canonical
representation.
)";

const char *RAGGED_WINDOWED_TENSOR_LAYOUT_DOC = R"(Describe one variable-length dataset field backed by a named immutable window source.

Parameters
----------
source : str
    Name of the window source whose slices form the rows.
index_type : kavo.DataType
    Element type of the start stored in each example's reference.

Each example stores only a compact source/key/start/length reference; batching materializes the
selected source slices as one packed RaggedTensor.
)";

const char *WINDOWED_TENSOR_SOURCE_LAYOUT_DOC = R"(Describe one immutable named source for windowed dataset fields.

Parameters
----------
step_shape : iterable of int
    Shape of one source step; empty for scalar sources.
data_type : kavo.DataType
    Element type of the source's values.
key_type : kavo.DataType
    Element type of the keys that identify the source's sequences.

Several WindowedTensorLayout fields may reference the same source without duplicating its
persisted bytes.
)";

const char *WINDOWED_TENSOR_LAYOUT_DOC = R"(Describe one field materialized as a fixed window over a named source.

Parameters
----------
shape : iterable of int
    The window length, followed by the dimensions of the referenced source's step_shape.
source : str
    Name of the window source.
index_type : kavo.DataType
    Element type of the window start stored in each example's reference.
pad : kavo.data.ConstantPad or None
    Value of window positions the source does not supply (0.0 when None).
mask_name : str or None
    Name of an extra field of the window's length marking supplied positions (1) and pad (0).
reference_mode : str
    "indexed": every appended row carries its own WindowedTensorChunk; "affine": one
    AffineWindowedTensorChunk formula for each appended row segment.
)";

const char *RAGGED_BATCH_DOC = "Packed values plus canonical uint32/uint64 row offsets for a batched ragged dataset write.";

const char *RAGGED_WINDOWED_TENSOR_CHUNK_DOC = R"(Reference one source-backed ragged row, or a batch of rows.

Parameters
----------
key : int or numpy.ndarray
    Key of the source sequence.
start : int or numpy.ndarray
    First source step of the row.
length : int or numpy.ndarray
    Number of logical source steps in the row.

For a batch of rows, key, start and length are one-dimensional numpy arrays of equal length.
)";

// Maps the text given from Python to the enum. The match is exact and case-sensitive, so "Indexed"
// raises ValueError like any unknown word. The reference_mode getter goes the other way through
// windowedTensorReferenceModeName, so a new mode needs handling in both directions.
ReferenceMode parseReferenceMode(const std::string &mode) {
    if (mode == "indexed")
        return ReferenceMode::INDEXED;
    if (mode == "affine")
        return ReferenceMode::AFFINE;
    throw nb::value_error("WindowedTensorLayout reference_mode must be 'indexed' or 'affine'");
}

// Checks and assembles every WindowedTensorLayout argument in one place, shared by __new__ and
// __init__. The checks run in the order source, shape, pad, mask name, mode, and the first failure
// decides which error the caller sees. The source is kept by name only, so the shape is not
// compared with that source's step_shape here.
PythonWindowedTensorLayout makeWindowedTensorLayout(nb::handle shape,
                                                    const std::string &source,
                                                    DataType indexType,
                                                    nb::handle pad,
                                                    nb::handle maskName,
                                                    const std::string &referenceMode) {
    if (source.empty())
        throw nb::value_error("WindowedTensorLayout source must not be empty");
    PythonWindowedTensorLayout layout;
    layout.shape = parseNonEmptyShapeArgument(shape, "WindowedTensorLayout shape");
    layout.source = source;
    layout.indexType = indexType;
    // None leaves padValue at the default of PythonWindowedTensorLayout. The doc text promises 0.0
    // for that case, so the struct's default and the doc belong together.
    if (!pad.is_none()) {
        // The type is tested before the cast so that the error names the pad argument and the
        // expected class. A bare number such as 0.5 is refused as well; it has to be wrapped as
        // ConstantPad(0.5).
        if (!nb::isinstance<PythonConstantPad>(pad))
            raiseArgumentTypeError("WindowedTensorLayout pad", "kavo.data.ConstantPad", pad);
        // Only the number is copied out. The layout keeps no link to the ConstantPad object, and
        // pad_value later returns this number.
        layout.padValue = nb::cast<const PythonConstantPad &>(pad).value;
    }
    if (!maskName.is_none()) {
        std::string mask = castStringArgument(maskName, "WindowedTensorLayout mask_name", "str or None");
        // None is the one way to ask for no mask. An empty string is an error, not a second
        // spelling of None, so a maskName that is set always holds at least one character.
        if (mask.empty())
            throw nb::value_error("WindowedTensorLayout mask_name must not be empty");
        layout.maskName = std::move(mask);
    }
    layout.referenceMode = parseReferenceMode(referenceMode);
    return layout;
}

// Gives None for an absent text and a str otherwise. Passing the size along with the pointer keeps
// a text that contains a NUL character whole.
nb::object optionalText(const std::optional<std::string> &text) {
    return text ? nb::object(nb::str(text->c_str(), text->size())) : nb::none();
}

}  // namespace

// Registers the layout and chunk classes on the module passed in, giving each the public module
// name kavo.data. Defaults such as DataType::FP32 are converted to Python objects while the
// bindings are being defined, so DataType must already be known to nanobind when this runs. The
// properties are all read-only, which means a value checked at construction can't be replaced from
// Python afterwards.
void bind_field_layouts(nb::module_ &training) {
    nb::class_<PythonConstantPad> constantPad(training, "ConstantPad");
    setPublicModule(constantPad, "kavo.data");
    // ConstantPad() without an argument is the same as ConstantPad(0.0).
    constantPad.def(nb::init<double>(), nb::arg("value") = 0.0);
    constantPad.def_prop_ro("value", [](const PythonConstantPad &self) { return self.value; });

    nb::class_<PythonTensorLayout> tensorLayout(training, "TensorLayout");
    setPublicModule(tensorLayout, "kavo.data");
    // The object is built complete in __new__, with its shape already checked, so Python code
    // never holds a TensorLayout without a valid shape. The first parameter is the class that
    // Python passes to __new__, and it is not used.
    tensorLayout.def_static(
        "__new__",
        [](nb::handle, nb::handle shape, DataType dataType) {
            return std::make_shared<PythonTensorLayout>(
                PythonTensorLayout{parseNonEmptyShapeArgument(shape, "TensorLayout shape"), dataType});
        },
        nb::arg("cls"), nb::arg("shape"), nb::arg("data_type") = DataType::FP32);
    // Python calls __init__ after __new__ with the same arguments, so both need matching
    // parameters and defaults. This one stores nothing: the parsed vector is dropped, and the
    // layout keeps what __new__ put there.
    tensorLayout.def(
        "__init__", [](nb::handle, nb::handle shape, DataType) { parseNonEmptyShapeArgument(shape, "TensorLayout shape"); },
        nb::arg("shape"), nb::arg("data_type") = DataType::FP32);
    // The lambda returns the vector by value, so changing the result in Python does not change the
    // layout.
    tensorLayout.def_prop_ro("shape", [](const PythonTensorLayout &self) { return self.shape; });
    tensorLayout.def_prop_ro("data_type", [](const PythonTensorLayout &self) { return self.dataType; });

    nb::class_<PythonRaggedTensorLayout> raggedTensorLayout(training, "RaggedTensorLayout");
    setPublicModule(raggedTensorLayout, "kavo.data");
    // Follows the same __new__ and __init__ pairing as TensorLayout, but with the parser that
    // accepts an empty shape: value_shape=() describes rows of scalars, and (3,) describes rows
    // whose values each have three elements.
    raggedTensorLayout.def_static(
        "__new__",
        [](nb::handle, nb::handle valueShape, DataType dataType) {
            return std::make_shared<PythonRaggedTensorLayout>(
                PythonRaggedTensorLayout{parseShapeArgument(valueShape, "RaggedTensorLayout value_shape"), dataType});
        },
        nb::arg("cls"), nb::arg("value_shape"), nb::arg("data_type") = DataType::FP32, RAGGED_TENSOR_LAYOUT_DOC);
    // Repeats the parse without keeping the result; the parameters and the FP32 default must
    // follow those of __new__ above.
    raggedTensorLayout.def(
        "__init__",
        [](nb::handle, nb::handle valueShape, DataType) { parseShapeArgument(valueShape, "RaggedTensorLayout value_shape"); },
        nb::arg("value_shape"), nb::arg("data_type") = DataType::FP32);
    raggedTensorLayout.def_prop_ro("value_shape", [](const PythonRaggedTensorLayout &self) { return self.valueShape; });
    raggedTensorLayout.def_prop_ro("data_type", [](const PythonRaggedTensorLayout &self) { return self.dataType; });

    nb::class_<PythonRaggedWindowedTensorLayout> raggedWindowedTensorLayout(training, "RaggedWindowedTensorLayout");
    setPublicModule(raggedWindowedTensorLayout, "kavo.data");
    // nb::new_ registers the factory as __new__ together with an __init__ that does nothing, so
    // the arguments are handled once. That is enough here because they are a plain string and an
    // enum.
    raggedWindowedTensorLayout.def(
        nb::new_([](const std::string &source, DataType indexType) {
            // The source name is how the field refers to its window source, so an empty one is
            // refused at construction.
            if (source.empty())
                throw nb::value_error("RaggedWindowedTensorLayout source must not be empty");
            return std::make_shared<PythonRaggedWindowedTensorLayout>(PythonRaggedWindowedTensorLayout{source, indexType});
        }),
        nb::arg("source"), nb::arg("index_type") = DataType::INT64, RAGGED_WINDOWED_TENSOR_LAYOUT_DOC);
    raggedWindowedTensorLayout.def_prop_ro("source", [](const PythonRaggedWindowedTensorLayout &self) { return self.source; });
    raggedWindowedTensorLayout.def_prop_ro("index_type",
                                           [](const PythonRaggedWindowedTensorLayout &self) { return self.indexType; });

    nb::class_<PythonRaggedBatch> raggedBatch(training, "RaggedBatch");
    setPublicModule(raggedBatch, "kavo.data");
    // Keeps the two Python objects themselves. nb::borrow takes an extra reference, so they live
    // as long as the batch, and the caller goes on sharing them: an array changed in place after
    // construction is seen changed through the batch. Types, lengths and offsets are not examined
    // at this point.
    raggedBatch.def(nb::new_([](nb::handle values, nb::handle offsets) {
                        return std::make_shared<PythonRaggedBatch>(PythonRaggedBatch{nb::borrow(values), nb::borrow(offsets)});
                    }),
                    nb::arg("values").none(), nb::arg("offsets").none(), RAGGED_BATCH_DOC);
    raggedBatch.def_prop_ro("values", [](const PythonRaggedBatch &self) { return self.values; });
    raggedBatch.def_prop_ro("offsets", [](const PythonRaggedBatch &self) { return self.offsets; });

    nb::class_<PythonWindowedTensorSourceLayout> sourceLayout(training, "WindowedTensorSourceLayout");
    setPublicModule(sourceLayout, "kavo.data");
    // An empty step_shape is allowed and stands for a scalar source. The data type and the key
    // type are independent of each other and default to FP32 and UINT64.
    sourceLayout.def_static(
        "__new__",
        [](nb::handle, nb::handle stepShape, DataType dataType, DataType keyType) {
            return std::make_shared<PythonWindowedTensorSourceLayout>(PythonWindowedTensorSourceLayout{
                parseShapeArgument(stepShape, "WindowedTensorSourceLayout step_shape"), dataType, keyType});
        },
        nb::arg("cls"), nb::arg("step_shape"), nb::arg("data_type") = DataType::FP32,
        nb::arg("key_type") = DataType::UINT64, WINDOWED_TENSOR_SOURCE_LAYOUT_DOC);
    // Runs the same shape parse as __new__ and drops the result, so a step_shape that can't be
    // parsed raises from here too when __init__ is called on its own.
    sourceLayout.def(
        "__init__",
        [](nb::handle, nb::handle stepShape, DataType, DataType) {
            parseShapeArgument(stepShape, "WindowedTensorSourceLayout step_shape");
        },
        nb::arg("step_shape"), nb::arg("data_type") = DataType::FP32, nb::arg("key_type") = DataType::UINT64);
    sourceLayout.def_prop_ro("step_shape", [](const PythonWindowedTensorSourceLayout &self) { return self.stepShape; });
    sourceLayout.def_prop_ro("data_type", [](const PythonWindowedTensorSourceLayout &self) { return self.dataType; });
    sourceLayout.def_prop_ro("key_type", [](const PythonWindowedTensorSourceLayout &self) { return self.keyType; });

    nb::class_<PythonWindowedTensorLayout> windowedLayout(training, "WindowedTensorLayout");
    setPublicModule(windowedLayout, "kavo.data");
    // All checking is left to makeWindowedTensorLayout. Its result is moved into shared storage,
    // and if it throws, no Python object is created.
    windowedLayout.def_static(
        "__new__",
        [](nb::handle, nb::handle shape, const std::string &source, DataType indexType, nb::handle pad,
           nb::handle maskName, const std::string &referenceMode) {
            return std::make_shared<PythonWindowedTensorLayout>(
                makeWindowedTensorLayout(shape, source, indexType, pad, maskName, referenceMode));
        },
        nb::arg("cls"), nb::arg("shape"), nb::arg("source"), nb::arg("index_type") = DataType::INT32,
        nb::arg("pad") = nb::none(), nb::arg("mask_name") = nb::none(), nb::arg("reference_mode") = "indexed",
        WINDOWED_TENSOR_LAYOUT_DOC);
    // Goes through the full builder again and discards the layout it returns. Because the builder
    // is shared, a rule added there applies to both steps without a change here; a new parameter,
    // however, has to be added to both lambdas and both argument lists.
    windowedLayout.def(
        "__init__",
        [](nb::handle, nb::handle shape, const std::string &source, DataType indexType, nb::handle pad,
           nb::handle maskName, const std::string &referenceMode) {
            makeWindowedTensorLayout(shape, source, indexType, pad, maskName, referenceMode);
        },
        nb::arg("shape"), nb::arg("source"), nb::arg("index_type") = DataType::INT32, nb::arg("pad") = nb::none(),
        nb::arg("mask_name") = nb::none(), nb::arg("reference_mode") = "indexed");
    windowedLayout.def_prop_ro("shape", [](const PythonWindowedTensorLayout &self) { return self.shape; });
    windowedLayout.def_prop_ro("source", [](const PythonWindowedTensorLayout &self) { return self.source; });
    windowedLayout.def_prop_ro("index_type", [](const PythonWindowedTensorLayout &self) { return self.indexType; });
    windowedLayout.def_prop_ro("pad_value", [](const PythonWindowedTensorLayout &self) { return self.padValue; });
    windowedLayout.def_prop_ro("mask_name", [](const PythonWindowedTensorLayout &self) { return optionalText(self.maskName); });
    // Gives the mode back as text, matching the way it was passed in, so Python code needs no enum
    // for it.
    windowedLayout.def_prop_ro("reference_mode", [](const PythonWindowedTensorLayout &self) {
        return std::string(windowedTensorReferenceModeName(self.referenceMode));
    });

    nb::class_<PythonWindowedTensorChunk> windowedChunk(training, "WindowedTensorChunk");
    setPublicModule(windowedChunk, "kavo.data");
    // Stores key and start as the Python objects they came as, holding a reference to each. One
    // row's integers and a batch's arrays therefore take the same path, and nothing is compared or
    // converted at this point.
    windowedChunk.def(nb::new_([](nb::handle key, nb::handle start) {
                          return std::make_shared<PythonWindowedTensorChunk>(
                              PythonWindowedTensorChunk{nb::borrow(key), nb::borrow(start)});
                      }),
                      nb::arg("key").none(), nb::arg("start").none());
    windowedChunk.def_prop_ro("key", [](const PythonWindowedTensorChunk &self) { return self.key; });
    windowedChunk.def_prop_ro("start", [](const PythonWindowedTensorChunk &self) { return self.start; });

    nb::class_<PythonRaggedWindowedTensorChunk> raggedWindowedChunk(training, "RaggedWindowedTensorChunk");
    setPublicModule(raggedWindowedChunk, "kavo.data");
    // Works like WindowedTensorChunk with a length added, since ragged rows differ in length and
    // no fixed window shape supplies it. The equal-length rule for batches given in the doc text
    // is not tested in this constructor.
    raggedWindowedChunk.def(nb::new_([](nb::handle key, nb::handle start, nb::handle length) {
                                return std::make_shared<PythonRaggedWindowedTensorChunk>(
                                    PythonRaggedWindowedTensorChunk{nb::borrow(key), nb::borrow(start), nb::borrow(length)});
                            }),
                            nb::arg("key").none(), nb::arg("start").none(), nb::arg("length").none(),
                            RAGGED_WINDOWED_TENSOR_CHUNK_DOC);
    raggedWindowedChunk.def_prop_ro("key", [](const PythonRaggedWindowedTensorChunk &self) { return self.key; });
    raggedWindowedChunk.def_prop_ro("start", [](const PythonRaggedWindowedTensorChunk &self) { return self.start; });
    raggedWindowedChunk.def_prop_ro("length", [](const PythonRaggedWindowedTensorChunk &self) { return self.length; });

    nb::class_<PythonAffineWindowedTensorChunk> affineChunk(training, "AffineWindowedTensorChunk");
    setPublicModule(affineChunk, "kavo.data");
    // Unlike the other chunks, the numbers here are converted to int64_t on entry, so an array for
    // base, stride or field_offset is refused by the argument conversion. Only key stays an
    // arbitrary Python object, shared with the caller.
    affineChunk.def(nb::new_([](nb::handle key, int64_t base, int64_t stride, int64_t fieldOffset) {
                        // A stride of 1 is the smallest accepted; 0 and -1 both raise ValueError.
                        // base and field_offset have no such limit, so negative values are stored
                        // as given.
                        if (stride < 1)
                            throw nb::value_error("AffineWindowedTensorChunk stride must be >= 1");
                        return std::make_shared<PythonAffineWindowedTensorChunk>(
                            PythonAffineWindowedTensorChunk{nb::borrow(key), base, stride, fieldOffset});
                    }),
                    nb::arg("key").none(), nb::arg("base") = 0, nb::arg("stride") = 1, nb::arg("field_offset") = 0);
    affineChunk.def_prop_ro("key", [](const PythonAffineWindowedTensorChunk &self) { return self.key; });
    affineChunk.def_prop_ro("base", [](const PythonAffineWindowedTensorChunk &self) { return self.base; });
    affineChunk.def_prop_ro("stride", [](const PythonAffineWindowedTensorChunk &self) { return self.stride; });
    affineChunk.def_prop_ro("field_offset", [](const PythonAffineWindowedTensorChunk &self) { return self.fieldOffset; });
}

}  // namespace Kavo::PythonBindings
