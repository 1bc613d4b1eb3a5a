// kavo.data.DatasetLayout: a persistent record layout built from field layouts, with its manifest
// file and its per-field descriptions as plain dicts.

#include <map>

#include "core/support/ArgumentCasting.h"
#include "core/support/PublicModule.h"
#include "core/training/DataArguments.h"
#include "core/training/FieldLayouts.h"
#include "core/training/TrainingBinders.h"

namespace Kavo::PythonBindings {
namespace {

// Turns Python dicts of field layouts into a DatasetLayout and turns the finished layout back into
// plain Python values. Construction runs through makeLayout, which sorts the four dicts into five
// typed shape lists and passes them to DatasetLayout::fromTensorShapes in one call. The read
// helpers go the other way: each walks one or two spec lists of a const layout and builds new
// Python lists and dicts, so editing a result leaves the layout alone. bind_dataset_layout joins
// both directions to the Python class, next to the manifest and validation calls, which go
// straight to the C++ object.
const char *DATASET_LAYOUT_DOC = R"(Define a persistent dataset record layout.

Parameters
----------
tensors : dict
    Dense field names to kavo.data.TensorLayout.
window_sources : dict or None
    Independent source names to kavo.data.WindowedTensorSourceLayout.
windowed_tensors : dict or None
    Output field names to kavo.data.WindowedTensorLayout; several fields may point at the same
    source.
ragged_tensors : dict or None
    Logical variable-length fields to kavo.data.RaggedTensorLayout or
    kavo.data.RaggedWindowedTensorLayout; source-backed ragged fields reuse a named window source
    and store only compact row references.
)";

// Wrapping the string in nb::object gives both arms of the conditional one common type. An unset
// optional becomes None, while a set but empty string stays an empty str, so callers can tell the
// two apart. The explicit size keeps text whole even if it holds a null character.
nb::object optionalText(const std::optional<std::string> &text) {
    return text ? nb::object(nb::str(text->c_str(), text->size())) : nb::none();
}

// Only tensors is typed as a dict, so a wrong type there is refused before the body runs; the
// other three arrive as raw handles because they may be None. The ragged, windowed, source and
// dense groups are checked in that order, and the first bad entry throws before any layout exists.
// Source names are passed on as given: nothing here compares a field's source with the keys of
// window_sources.
std::shared_ptr<DatasetLayout> makeLayout(nb::dict tensors, nb::handle windowSources, nb::handle windowedTensors,
                                          nb::handle raggedTensors) {
    std::vector<DatasetLayout::TensorShape> tensorShapes;
    std::vector<DatasetLayout::WindowedTensorSourceShape> sourceShapes;
    std::vector<DatasetLayout::WindowedTensorShape> windowedShapes;
    std::vector<DatasetLayout::RaggedTensorShape> raggedShapes;
    std::vector<DatasetLayout::RaggedWindowedTensorShape> raggedWindowedShapes;

    if (!raggedTensors.is_none()) {
        const std::string context = "DatasetLayout ragged_tensors";
        nb::dict items = castDictArgument(raggedTensors, context, "dict or None");
        for (auto [key, value] : items) {
            std::string name = fieldNameFromKey(key, context);
            // Two layout types share this one dict, so the Python type of each value picks the
            // list. A source-backed entry carries just its source name and index type, while a
            // self-contained entry carries its own value shape and data type.
            if (nb::isinstance<PythonRaggedWindowedTensorLayout>(value)) {
                const auto &layout = nb::cast<const PythonRaggedWindowedTensorLayout &>(value);
                raggedWindowedShapes.emplace_back(name, layout.source, layout.indexType);
            } else if (nb::isinstance<PythonRaggedTensorLayout>(value)) {
                const auto &layout = nb::cast<const PythonRaggedTensorLayout &>(value);
                raggedShapes.emplace_back(name, layout.valueShape, layout.dataType);
            } else {
                // Two types are acceptable here, so the message is written out in full. It
                // includes the dict key, so the caller can find the bad entry.
                throw nb::type_error((context + "['" + name +
                                      "'] must be kavo.data.RaggedTensorLayout or kavo.data.RaggedWindowedTensorLayout")
                                         .c_str());
            }
        }
    }
    if (!windowedTensors.is_none()) {
        const std::string context = "DatasetLayout windowed_tensors";
        nb::dict items = castDictArgument(windowedTensors, context, "dict or None");
        for (auto [key, value] : items) {
            std::string name = fieldNameFromKey(key, context);
            // The type test comes before the cast so that a wrong value is reported under its dict
            // key, for example DatasetLayout windowed_tensors['x'], and not as a bare cast
            // failure.
            if (!nb::isinstance<PythonWindowedTensorLayout>(value))
                raiseArgumentTypeError(context + "['" + name + "']", "kavo.data.WindowedTensorLayout", value);
            const auto &layout = nb::cast<const PythonWindowedTensorLayout &>(value);
            // The argument order has to match the WindowedTensorShape constructor. Data type and
            // key type are not among the arguments, since a windowed field states only which
            // source it reads.
            windowedShapes.emplace_back(name, layout.shape, layout.source, layout.indexType, layout.padValue,
                                        layout.maskName, layout.referenceMode);
        }
    }
    if (!windowSources.is_none()) {
        const std::string context = "DatasetLayout window_sources";
        nb::dict items = castDictArgument(windowSources, context, "dict or None");
        for (auto [key, value] : items) {
            std::string name = fieldNameFromKey(key, context);
            if (!nb::isinstance<PythonWindowedTensorSourceLayout>(value))
                raiseArgumentTypeError(context + "['" + name + "']", "kavo.data.WindowedTensorSourceLayout", value);
            const auto &layout = nb::cast<const PythonWindowedTensorSourceLayout &>(value);
            sourceShapes.emplace_back(name, layout.stepShape, layout.dataType, layout.keyType);
        }
    }
    {
        // The dense group has no None branch because tensors is a required dict; an empty dict
        // simply leaves tensorShapes empty. The braces keep this context string local, as in the
        // blocks above.
        const std::string context = "DatasetLayout tensors";
        for (auto [key, value] : tensors) {
            std::string name = fieldNameFromKey(key, context);
            if (!nb::isinstance<PythonTensorLayout>(value))
                raiseArgumentTypeError(context + "['" + name + "']", "kavo.data.TensorLayout", value);
            const auto &layout = nb::cast<const PythonTensorLayout &>(value);
            tensorShapes.emplace_back(name, layout.shape, layout.dataType);
        }
    }
    // All five lists are handed over together and moved, since they are not used again here. The
    // shared pointer is what nb::new_ receives from this factory.
    return std::make_shared<DatasetLayout>(
        DatasetLayout::fromTensorShapes(std::move(tensorShapes), std::move(sourceShapes), std::move(windowedShapes),
                                        std::move(raggedShapes), std::move(raggedWindowedShapes)));
}

// Lists dense names first, then each windowed name followed directly by its mask name if it has
// one. With dense "y" and windowed "x" masked by "m" the result is ["y", "x", "m"]. Ragged fields
// are left out and have to be read through raggedTensorSpecs.
nb::list tensorNames(const DatasetLayout &layout) {
    nb::list names;
    for (const DatasetLayout::TensorSpec &declared : layout.tensors())
        names.append(declared.name);
    for (const DatasetLayout::WindowedTensorSpec &declared : layout.windowedTensors()) {
        names.append(declared.name);
        if (declared.maskName)
            names.append(*declared.maskName);
    }
    return names;
}

// Covers the same fields as tensorNames but in a different order, so the two results must not be
// paired by position. The std::map sorts by name: the fields "y", "x" and "m" come out as m, x, y.
// Its emplace keeps the first entry if a name is met twice.
nb::dict tensorShapes(const DatasetLayout &layout) {
    std::map<std::string, std::vector<uint64_t>> shapes;
    for (const DatasetLayout::TensorSpec &declared : layout.tensors())
        shapes.emplace(declared.name, declared.shape);
    for (const DatasetLayout::WindowedTensorSpec &declared : layout.windowedTensors()) {
        shapes.emplace(declared.name, declared.shape);
        // A mask has no shape of its own in the spec, so a one-dimensional shape is made from the
        // window length: a window of 16 steps gives [16].
        if (declared.maskName)
            shapes.emplace(*declared.maskName, std::vector<uint64_t>{declared.windowLength()});
    }
    nb::dict result;
    for (const auto &[name, shape] : shapes)
        result[nb::str(name.c_str(), name.size())] = nb::cast(shape);
    return result;
}

// Describes dense fields alone, in layout order. Windowed and ragged fields have their own
// functions because their entries carry different keys.
nb::dict tensorSpecs(const DatasetLayout &layout) {
    nb::dict result;
    for (const DatasetLayout::TensorSpec &declared : layout.tensors()) {
        nb::dict entry;
        entry["shape"] = nb::cast(declared.shape);
        entry["data_type"] = nb::cast(declared.dataType);
        entry["offset_bytes"] = nb::int_(declared.offsetBytes);
        entry["num_bytes"] = nb::int_(declared.numBytes);
        result[nb::str(declared.name.c_str(), declared.name.size())] = entry;
    }
    return result;
}

// Builds one entry per ragged field with the same keys for both kinds, so a reader tests values
// for None and need not test for missing keys. Byte counts are always integers, even where the
// matching file name is None.
nb::dict raggedTensorSpecs(const DatasetLayout &layout) {
    nb::dict result;
    for (const DatasetLayout::RaggedTensorSpec &declared : layout.raggedTensors()) {
        nb::dict entry;
        entry["value_shape"] = nb::cast(declared.valueShape);
        entry["data_type"] = nb::cast(declared.dataType);
        entry["reference_offset_bytes"] = nb::int_(declared.referenceOffsetBytes);
        entry["reference_num_bytes"] = nb::int_(declared.referenceNumBytes);
        entry["source"] = optionalText(declared.source);
        // The index type is reported only for a field that reads from a named source. A field
        // without a source gets None, so the value held in the spec is not mistaken for a setting
        // that applies.
        entry["index_type"] = declared.source ? nb::cast(declared.indexType) : nb::none();
        entry["values_filename"] = optionalText(declared.valuesFileName);
        entry["values_num_bytes"] = nb::int_(declared.valuesNumBytes);
        result[nb::str(declared.name.c_str(), declared.name.size())] = entry;
    }
    return result;
}

// Nests two levels: one dict per source, each holding a list with one dict per stored sequence.
// The list is empty when the spec has no sequences, and its order follows sourceSequences.
nb::dict windowSourceSpecs(const DatasetLayout &layout) {
    nb::dict result;
    for (const DatasetLayout::WindowedTensorSourceSpec &declared : layout.windowedTensorSources()) {
        nb::dict entry;
        entry["step_shape"] = nb::cast(declared.stepShape);
        entry["data_type"] = nb::cast(declared.dataType);
        entry["key_type"] = nb::cast(declared.keyType);
        // Computed by a method on the spec, unlike the neighbouring values, which are plain
        // members.
        entry["step_num_bytes"] = nb::int_(declared.stepNumBytes());
        entry["source_filename"] = optionalText(declared.sourceFileName);
        entry["source_num_bytes"] = nb::int_(declared.sourceNumBytes);
        nb::list sequences;
        for (const DatasetLayout::SourceSequence &sequence : declared.sourceSequences) {
            nb::dict item;
            item["key_hex"] = sequence.keyHex;
            item["start_index"] = nb::int_(sequence.startIndex);
            item["end_index_exclusive"] = nb::int_(sequence.endIndexExclusive);
            item["offset_bytes"] = nb::int_(sequence.offsetBytes);
            item["num_steps"] = nb::int_(sequence.numSteps);
            item["num_bytes"] = nb::int_(sequence.numBytes);
            sequences.append(item);
        }
        entry["source_sequences"] = sequences;
        result[nb::str(declared.name.c_str(), declared.name.size())] = entry;
    }
    return result;
}

// The entries include data_type and key_type although makeLayout does not supply them for a
// windowed field; they are read from the finished spec.
nb::dict windowedTensorSpecs(const DatasetLayout &layout) {
    nb::dict result;
    for (const DatasetLayout::WindowedTensorSpec &declared : layout.windowedTensors()) {
        nb::dict entry;
        entry["shape"] = nb::cast(declared.shape);
        entry["source"] = declared.source;
        entry["data_type"] = nb::cast(declared.dataType);
        entry["key_type"] = nb::cast(declared.keyType);
        entry["index_type"] = nb::cast(declared.indexType);
        // Reported as a Python float whatever the field's data type, so a pad of 0 on an integer
        // field reads as 0.0.
        entry["pad_value"] = nb::float_(declared.padValue);
        entry["mask_name"] = optionalText(declared.maskName);
        // Any mode other than AFFINE is reported as "indexed", so a new enum value would take that
        // name until this line is extended.
        entry["reference_mode"] =
            declared.referenceMode == DatasetLayout::WindowedTensorReferenceMode::AFFINE ? "affine" : "indexed";
        entry["reference_offset_bytes"] = nb::int_(declared.referenceOffsetBytes);
        entry["reference_num_bytes"] = nb::int_(declared.referenceNumBytes);
        // The size of the field's output, kept apart from reference_num_bytes just above, which is
        // the size of its reference.
        entry["num_bytes"] = nb::int_(declared.outputNumBytes());
        result[nb::str(declared.name.c_str(), declared.name.size())] = entry;
    }
    return result;
}

}  // namespace

void bind_dataset_layout(nb::module_ &training) {
    nb::class_<DatasetLayout> layout(training, "DatasetLayout");
    setPublicModule(layout, "kavo.data");
    // nb::new_ binds the factory as the Python constructor. The three None defaults match the
    // is_none tests in makeLayout, so DatasetLayout({...}) with dense fields alone is a complete
    // call.
    layout.def(nb::new_(&makeLayout), nb::arg("tensors"), nb::arg("window_sources") = nb::none(),
               nb::arg("windowed_tensors") = nb::none(), nb::arg("ragged_tensors") = nb::none(), DATASET_LAYOUT_DOC);
    layout.def_static(
        "read_manifest",
        [](nb::handle path) { return DatasetLayout::readManifest(std::filesystem::path(castPathArgument(path, "path"))); },
        nb::arg("path"));
    layout.def(
        "write_manifest",
        [](const DatasetLayout &self, nb::handle path) {
            self.writeManifest(std::filesystem::path(castPathArgument(path, "path")));
        },
        nb::arg("path"));
    // The lambda returns nothing, so Python sees None on success and a problem can reach it only
    // as an exception.
    layout.def("validate", [](const DatasetLayout &self) { self.validate(); });
    // The two layouts have different roles: the object the method is called on is the existing
    // layout, and the argument is the one being asked for.
    layout.def(
        "validate_requested_layout_exact",
        [](const DatasetLayout &self, const DatasetLayout &requested) { self.validateRequestedLayoutExact(requested); },
        nb::arg("requested"));
    layout.def("get_record_size_bytes", [](const DatasetLayout &self) { return self.recordSizeBytes(); });
    layout.def("get_tensor_names", &tensorNames);
    layout.def("get_tensor_shapes", &tensorShapes);
    layout.def("get_tensor_specs", &tensorSpecs);
    layout.def("has_ragged_tensors", [](const DatasetLayout &self) { return self.hasRaggedTensors(); });
    layout.def("get_ragged_tensor_specs", &raggedTensorSpecs);
    layout.def("has_windowed_tensors", [](const DatasetLayout &self) { return self.hasWindowedTensors(); });
    layout.def("get_window_source_specs", &windowSourceSpecs);
    layout.def("get_windowed_tensor_specs", &windowedTensorSpecs);
}

}  // namespace Kavo::PythonBindings
