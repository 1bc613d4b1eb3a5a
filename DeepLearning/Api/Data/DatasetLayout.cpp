/*
 * Turns declarations of dense, windowed and ragged fields into a checked record layout, and moves
 * that layout to and from JSON manifests. Both ways in, fromTensorShapes() and fromJson(), fill in
 * the declared properties and then call build(), which checks them and derives types, byte counts
 * and offsets in one pass: dense tensors first, then window references, then ragged references,
 * packed without padding. validateStoredContents() adds the checks on the recorded source and
 * values files and relies on what build() derived, so it has to run second.
 */
#include "DeepLearning/Api/Data/DatasetLayout.h"

#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "DeepLearning/Implementation/Data/DataTypeText.h"
#include "DeepLearning/Implementation/Data/ManifestJson.h"
#include "Utilities/Common/CheckedArithmetic.h"
#include "Utilities/Files/DirectoryFiles.h"

namespace Kavo {

using KavoImplementation::dataTypeText;
using KavoImplementation::isMetadataType;
using KavoImplementation::storedElementSize;
using json = nlohmann::json;

namespace {

constexpr const char *LAYOUT_FORMAT = "kavo.dataset_layout";
// Accepted by readManifest() beside the layout format; writeManifest() writes only the layout
// format.
constexpr const char *DATASET_FORMAT = "kavo.dataset";
constexpr uint64_t MANIFEST_VERSION = 1;
// 1,073,741,824 bytes (1 GiB), passed to both reads in readManifest().
constexpr uint64_t MAX_MANIFEST_BYTES = 1ull << 30;

// Callers leave out the first word: "field name 'x' is used more than once" is thrown as
// "DatasetLayout field name 'x' is used more than once".
[[noreturn]] void refuse(const std::string &message) { throw std::invalid_argument("DatasetLayout " + message); }

std::string shapeText(const std::vector<uint64_t> &shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i)
        text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// TF32 is tested before the general rule so that it gets a message of its own.
void requireStorable(KavoImplementation::DataType dataType, const std::string &what) {
    if (dataType == KavoImplementation::DataType::TF32)
        refuse(what + " data type tf32 is compute-only and cannot be stored");
    if (!KavoImplementation::isStorageDataType(dataType))
        refuse(what + " has an unsupported data type (" + dataTypeText(dataType) + ")");
}

void requireMetadata(KavoImplementation::DataType dataType, const std::string &what) {
    if (!isMetadataType(dataType))
        refuse(what + " must be int32, uint32, int64 or uint64, got " + dataTypeText(dataType));
}

// allowEmpty is set for step and value shapes, where no dimensions means that a step or value is a
// single element. A zero dimension is refused in either case, which later keeps the size of one
// value from being a zero divisor.
void requireDimensions(const std::vector<uint64_t> &shape, const std::string &what, bool allowEmpty) {
    if (shape.empty() && !allowEmpty)
        refuse(what + " must have at least one dimension");
    for (uint64_t dimension : shape)
        if (dimension == 0)
            refuse(what + " dimensions must be positive, got " + shapeText(shape));
}

// One flag covers both multiplications and is tested once, after the second. A [3, 4] shape of
// 4-byte elements gives 48. build() also calls this just for the check and drops the result, which
// is why the size methods of the specs can ignore their own flag.
uint64_t bytesOf(const std::vector<uint64_t> &shape, KavoImplementation::DataType dataType, const std::string &what) {
    bool overflowed = false;
    uint64_t bytes = KavoImplementation::multiplyChecked(KavoImplementation::productChecked(shape, overflowed), storedElementSize(dataType), overflowed);
    if (overflowed)
        refuse(what + " of shape " + shapeText(shape) + " is too large (its byte count overflows uint64_t)");
    return bytes;
}

// Gives the offset of the next field, so a record whose total size does not fit in uint64_t is
// refused at the field that crosses the limit.
uint64_t advance(uint64_t offset, uint64_t bytes) {
    bool overflowed = false;
    uint64_t next = KavoImplementation::addChecked(offset, bytes, overflowed);
    if (overflowed)
        refuse("record size overflows uint64_t");
    return next;
}

bool samePadValue(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof(a)) == 0; }

std::string describe(const DatasetLayout::TensorSpec &declared) {
    return "dense tensor '" + declared.name + "' " + dataTypeText(declared.dataType) + " " + shapeText(declared.shape) +
           " at byte " + std::to_string(declared.offsetBytes);
}

// Names only the declared properties. The source file, its size and its sequences are left out, so
// a layout with stored data can match a bare request.
std::string describe(const DatasetLayout::WindowedTensorSourceSpec &declared) {
    return "window source '" + declared.name + "' " + dataTypeText(declared.dataType) + " steps " + shapeText(declared.stepShape) +
           " keyed by " + dataTypeText(declared.keyType);
}

std::string describe(const DatasetLayout::WindowedTensorSpec &declared) {
    std::string text = "windowed tensor '" + declared.name + "' " + shapeText(declared.shape) + " over '" + declared.source +
                       "' indexed by " + dataTypeText(declared.indexType) + ", " +
                       windowedTensorReferenceModeName(declared.referenceMode) + " references, pad " +
                       std::to_string(declared.padValue);
    if (declared.maskName)
        text += ", mask '" + *declared.maskName + "'";
    return text + " at byte " + std::to_string(declared.referenceOffsetBytes);
}

// A ragged tensor over a source is described without value type and shape: build() copies both
// from the source, and sources are compared in a list of their own.
std::string describe(const DatasetLayout::RaggedTensorSpec &declared) {
    if (declared.source)
        return "ragged tensor '" + declared.name + "' over source '" + *declared.source + "' indexed by " +
               dataTypeText(declared.indexType) + " at byte " + std::to_string(declared.referenceOffsetBytes);
    return "ragged tensor '" + declared.name + "' " + dataTypeText(declared.dataType) + " values " + shapeText(declared.valueShape) +
           " at byte " + std::to_string(declared.referenceOffsetBytes);
}

// The pad value needs a comparison of its own because std::to_string prints six decimals: 1e-9 and
// 0.0 both read "0.000000" in the description. Overload resolution prefers this function to the
// template below for windowed tensors.
bool sameStructure(const DatasetLayout::WindowedTensorSpec &a, const DatasetLayout::WindowedTensorSpec &b) {
    return describe(a) == describe(b) && samePadValue(a.padValue, b.padValue);
}

// Two entries are equal when their descriptions are, so a new property must be added to describe()
// before a difference in it is noticed. Descriptions of record fields include the byte offset,
// hence a change of size in an earlier field shows up here too.
template <class Declared>
bool sameStructure(const Declared &a, const Declared &b) {
    return describe(a) == describe(b);
}

// Compares position by position, so the same entries in another order do not match.
template <class Declared>
void compareLists(const std::vector<Declared> &mine, const std::vector<Declared> &requested, const char *kind) {
    auto names = [](const std::vector<Declared> &entries) {
        std::string text;
        for (const Declared &declared : entries)
            text += (text.empty() ? "" : ", ") + declared.name;
        return text.empty() ? std::string("none") : text;
    };
    // Must precede the loop, which indexes both lists by the length of the first.
    if (mine.size() != requested.size())
        throw std::invalid_argument("DatasetLayout does not match the requested layout: it has " +
                                    std::to_string(mine.size()) + " " + kind + " (" + names(mine) +
                                    ") but the requested layout has " + std::to_string(requested.size()) + " (" +
                                    names(requested) + ")");
    for (size_t i = 0; i < mine.size(); ++i)
        if (!sameStructure(mine[i], requested[i]))
            throw std::invalid_argument("DatasetLayout does not match the requested layout: " + describe(mine[i]) +
                                        " here, but " + describe(requested[i]) + " in the requested layout");
}

}  // namespace

// These two words are also the manifest's spelling, which fromJson() parses. Any value other than
// AFFINE reads "indexed"; build() refuses values that are neither.
const char *windowedTensorReferenceModeName(DatasetLayout::WindowedTensorReferenceMode mode) {
    return mode == DatasetLayout::WindowedTensorReferenceMode::AFFINE ? "affine" : "indexed";
}

// The overflow flag is not looked at because build() refuses a source whose step size overflows.
// fromJson() calls this before build() has run, but a layout with a wrapped size is then refused
// by the build() that follows.
uint64_t DatasetLayout::WindowedTensorSourceSpec::stepNumBytes() const {
    bool overflowed = false;
    return KavoImplementation::multiplyChecked(KavoImplementation::productChecked(stepShape, overflowed), storedElementSize(dataType), overflowed);
}

// The size of the whole window, not of what a record holds for it, which is referenceNumBytes. The
// data type is copied from the source by build(), so the result has meaning only after that.
uint64_t DatasetLayout::WindowedTensorSpec::outputNumBytes() const {
    bool overflowed = false;
    return KavoImplementation::multiplyChecked(KavoImplementation::productChecked(shape, overflowed), storedElementSize(dataType), overflowed);
}

// For a ragged tensor over a source, the shape and type used here are those build() copied from
// the source.
uint64_t DatasetLayout::RaggedTensorSpec::valueNumBytes() const {
    bool overflowed = false;
    return KavoImplementation::multiplyChecked(KavoImplementation::productChecked(valueShape, overflowed), storedElementSize(dataType), overflowed);
}

// The shorter form for layouts without window sources: the empty lists stand for the sources, the
// windowed tensors and the ragged windowed tensors.
DatasetLayout DatasetLayout::fromTensorShapes(std::vector<TensorShape> tensors, std::vector<RaggedTensorShape> raggedTensors) {
    return fromTensorShapes(std::move(tensors), {}, {}, std::move(raggedTensors), {});
}

DatasetLayout DatasetLayout::fromTensorShapes(std::vector<TensorShape> tensors,
                                              std::vector<WindowedTensorSourceShape> windowSources,
                                              std::vector<WindowedTensorShape> windowedTensors,
                                              std::vector<RaggedTensorShape> raggedTensors,
                                              std::vector<RaggedWindowedTensorShape> raggedWindowedTensors) {
    DatasetLayout layout;
    // The two zeros hold the place of the byte count and the offset, which build() fills in.
    for (TensorShape &shape : tensors)
        layout._tensors.push_back(TensorSpec{std::move(shape.name), shape.dataType, std::move(shape.shape), 0, 0});
    for (WindowedTensorSourceShape &shape : windowSources) {
        WindowedTensorSourceSpec declared;
        declared.name = std::move(shape.name);
        declared.dataType = shape.dataType;
        declared.stepShape = std::move(shape.stepShape);
        declared.keyType = shape.keyType;
        layout._windowSources.push_back(std::move(declared));
    }
    // The data type and key type are not set here, because a windowed tensor takes both from its
    // source in build().
    for (WindowedTensorShape &shape : windowedTensors) {
        WindowedTensorSpec declared;
        declared.name = std::move(shape.name);
        declared.source = std::move(shape.source);
        declared.shape = std::move(shape.shape);
        declared.indexType = shape.indexType;
        declared.padValue = shape.padValue;
        declared.maskName = std::move(shape.maskName);
        declared.referenceMode = shape.referenceMode;
        layout._windowedTensors.push_back(std::move(declared));
    }
    for (RaggedTensorShape &shape : raggedTensors) {
        RaggedTensorSpec declared;
        declared.name = std::move(shape.name);
        declared.dataType = shape.dataType;
        declared.valueShape = std::move(shape.valueShape);
        layout._raggedTensors.push_back(std::move(declared));
    }
    // Both ragged kinds share one list, told apart by whether source is set. Those with their own
    // values come first; fromJson() appends in the same order, so a layout read back gets the same
    // offsets.
    for (RaggedWindowedTensorShape &shape : raggedWindowedTensors) {
        RaggedTensorSpec declared;
        declared.name = std::move(shape.name);
        declared.source = std::move(shape.source);
        declared.indexType = shape.indexType;
        layout._raggedTensors.push_back(std::move(declared));
    }
    layout.build();
    return layout;
}

// Overwrites every derived field from the declared ones, so it can run again on a layout that is
// already built, as validate() does on its copy. Example: a float32 tensor [3] takes bytes 0 to
// 11, an indexed window with an int64 key and an int32 index takes 8 + 4 = 12 bytes at offset 12,
// a ragged tensor with its own values takes 16 bytes at offset 24, and the record has 40 bytes.
void DatasetLayout::build() {
    std::set<std::string> fieldNames;
    // Dense, windowed and ragged tensors and window masks share one set of names. Window sources
    // are not claimed here, so a source may have the same name as a field.
    auto claim = [&](const std::string &name, const char *kind) {
        if (name.empty())
            refuse(std::string(kind) + " names must be non-empty");
        if (!fieldNames.insert(name).second)
            refuse("field name '" + name + "' is used more than once");
    };

    // Holds pointers into _windowSources, which stay valid because that list is not resized during
    // the build.
    std::map<std::string, const WindowedTensorSourceSpec *> sources;
    for (const WindowedTensorSourceSpec &source : _windowSources) {
        const std::string what = "window source '" + source.name + "'";
        if (source.name.empty())
            refuse("window source names must be non-empty");
        if (!sources.emplace(source.name, &source).second)
            refuse("window source name '" + source.name + "' is used more than once");
        requireDimensions(source.stepShape, what + " step shape", true);
        requireStorable(source.dataType, what);
        requireMetadata(source.keyType, what + " key type");
        // Called for its overflow check alone; stepNumBytes() depends on it having passed.
        bytesOf(source.stepShape, source.dataType, what + " step");
    }
    auto findSource = [&](const std::string &name, const std::string &user) -> const WindowedTensorSourceSpec & {
        auto found = sources.find(name);
        if (found == sources.end())
            refuse(user + " refers to the unknown window source '" + name + "'");
        return *found->second;
    };

    uint64_t offset = 0;
    // Offsets follow the order of declaration, so reordering the tensors changes where their bytes
    // lie in a record.
    for (TensorSpec &declared : _tensors) {
        claim(declared.name, "tensor");
        const std::string what = "tensor '" + declared.name + "'";
        requireDimensions(declared.shape, what + " shape", false);
        requireStorable(declared.dataType, what);
        declared.numBytes = bytesOf(declared.shape, declared.dataType, what);
        declared.offsetBytes = offset;
        offset = advance(offset, declared.numBytes);
    }
    for (WindowedTensorSpec &declared : _windowedTensors) {
        claim(declared.name, "windowed tensor");
        const std::string what = "windowed tensor '" + declared.name + "'";
        // An empty shape has to be refused before the comparison below, which starts at begin() +
        // 1.
        requireDimensions(declared.shape, what + " shape", false);
        const WindowedTensorSourceSpec &source = findSource(declared.source, what);
        // With a source step shape of [4, 2], a window of 16 steps must be declared as [16, 4, 2];
        // the leading dimension is the window length and is free.
        if (std::vector<uint64_t>(declared.shape.begin() + 1, declared.shape.end()) != source.stepShape)
            refuse(what + " shape " + shapeText(declared.shape) + " must be the window length followed by the step shape " +
                   shapeText(source.stepShape) + " of source '" + source.name + "'");
        requireMetadata(declared.indexType, what + " index type");
        // An enum object can hold a number that is none of its members, for instance after a cast,
        // and the size computed below would treat such a value like AFFINE.
        if (declared.referenceMode != WindowedTensorReferenceMode::INDEXED &&
            declared.referenceMode != WindowedTensorReferenceMode::AFFINE)
            refuse(what + " has an unknown reference mode");
        // A mask name is claimed like a field name, so it cannot equal the name of its own
        // windowed tensor or of a field handled later.
        if (declared.maskName)
            claim(*declared.maskName, "window mask");
        // Copied so that the window's size can be computed without looking up the source again;
        // this must come before bytesOf(), which uses the type.
        declared.dataType = source.dataType;
        declared.keyType = source.keyType;
        bytesOf(declared.shape, declared.dataType, what);
        // Only an indexed window stores its key and index in each record: an int64 key with an
        // int64 index takes 16 bytes. An affine window takes none, so the next field starts at the
        // same offset.
        declared.referenceNumBytes = declared.referenceMode == WindowedTensorReferenceMode::INDEXED
                                     ? storedElementSize(declared.keyType) + storedElementSize(declared.indexType)
                                     : 0;
        declared.referenceOffsetBytes = offset;
        offset = advance(offset, declared.referenceNumBytes);
    }
    for (RaggedTensorSpec &declared : _raggedTensors) {
        claim(declared.name, "ragged tensor");
        const std::string what = "ragged tensor '" + declared.name + "'";
        // Over a source, the value type, value shape and key type come from the source and replace
        // whatever the entry held. An int64 key and an int32 index give 8 + 4 + 8 = 20 bytes per
        // record.
        if (declared.source) {
            const WindowedTensorSourceSpec &source = findSource(*declared.source, what);
            requireMetadata(declared.indexType, what + " index type");
            declared.dataType = source.dataType;
            declared.valueShape = source.stepShape;
            declared.keyType = source.keyType;
            declared.referenceNumBytes = storedElementSize(declared.keyType) + storedElementSize(declared.indexType) + 8;
        } else {
            // Without a source the type and shape are the declared ones and need the checks that a
            // source has already been through. The record part is 16 bytes whatever the value
            // type, since the values themselves are counted in valuesNumBytes.
            requireDimensions(declared.valueShape, what + " value shape", true);
            requireStorable(declared.dataType, what);
            bytesOf(declared.valueShape, declared.dataType, what + " value");
            declared.referenceNumBytes = 16;
        }
        declared.referenceOffsetBytes = offset;
        offset = advance(offset, declared.referenceNumBytes);
    }
    // Window sources alone do not make a layout, as they claim no field name. A layout of affine
    // windows alone passes and has a record size of 0.
    if (fieldNames.empty())
        refuse("must contain at least one tensor, windowed tensor or ragged tensor");
    _recordSizeBytes = offset;
}

// Checks the recorded file names, sizes and sequences against each other without opening a file.
// build() must have succeeded before, because the step and value sizes used here are unchecked and
// need the derived types.
void DatasetLayout::validateStoredContents() const {
    for (const WindowedTensorSourceSpec &source : _windowSources) {
        const std::string what = "window source '" + source.name + "'";
        // A source without a file is a declaration only, so it must not record any bytes or
        // sequences either.
        if (!source.sourceFileName) {
            if (source.sourceNumBytes != 0 || !source.sourceSequences.empty())
                refuse(what + " lists stored sequences but no source file");
            continue;
        }
        if (!KavoImplementation::isPlainFileName(*source.sourceFileName))
            refuse(what + " source file '" + *source.sourceFileName + "' is not a plain file name");
        const uint64_t stepBytes = source.stepNumBytes();
        std::set<uint64_t> keys;
        for (const SourceSequence &sequence : source.sourceSequences) {
            const std::string where = what + " sequence with key " + sequence.keyHex;
            // Duplicates are found by the key's bits and not by its text.
            if (!keys.insert(sequence.keyBits).second)
                refuse(what + " stores the key " + sequence.keyHex + " more than once");
            if (sequence.numSteps == 0)
                refuse(where + " has no steps");
            // One flag covers the product and the sum. For example, 100 steps of 12 bytes at
            // offset 240 take 1200 bytes and end at 1440, so the source file must have at least
            // 1440 bytes.
            bool overflowed = false;
            const uint64_t bytes = KavoImplementation::multiplyChecked(sequence.numSteps, stepBytes, overflowed);
            const uint64_t end = KavoImplementation::addChecked(sequence.offsetBytes, bytes, overflowed);
            int64_t endIndex = 0;
            // The step count is compared with INT64_MAX before it is cast, since a larger one
            // would turn negative. The builtin returns true on overflow and otherwise stores the
            // sum: start index -5 with 20 steps gives the exclusive end 15.
            if (overflowed || sequence.numSteps > static_cast<uint64_t>(INT64_MAX) ||
                __builtin_add_overflow(sequence.startIndex, static_cast<int64_t>(sequence.numSteps), &endIndex))
                refuse(where + " is too long");
            // The byte count and end index are redundant with the other members, so they are
            // computed again and must agree. Sequences from fromJson() had both derived by the
            // same arithmetic.
            if (bytes != sequence.numBytes || endIndex != sequence.endIndexExclusive)
                refuse(where + " has inconsistent sizes");
            if (end > source.sourceNumBytes)
                refuse(where + " reaches past the end of the source file (" + std::to_string(end) + " > " +
                       std::to_string(source.sourceNumBytes) + " bytes)");
        }
    }
    for (const RaggedTensorSpec &declared : _raggedTensors) {
        // A ragged tensor over a source has its values in the source's file, which the loop above
        // has checked.
        if (declared.source)
            continue;
        const std::string what = "ragged tensor '" + declared.name + "'";
        if (!declared.valuesFileName) {
            if (declared.valuesNumBytes != 0)
                refuse(what + " stores values but names no values file");
            continue;
        }
        if (!KavoImplementation::isPlainFileName(*declared.valuesFileName))
            refuse(what + " values file '" + *declared.valuesFileName + "' is not a plain file name");
        // The divisor is not zero, because build() refuses zero dimensions and overflowing sizes.
        // With 12-byte values, 1200 bytes are 100 values and 1201 bytes are refused.
        if (declared.valuesNumBytes % declared.valueNumBytes() != 0)
            refuse(what + " values file holds " + std::to_string(declared.valuesNumBytes) +
                   " bytes, not a whole number of values of " + std::to_string(declared.valueNumBytes()) + " bytes");
    }
}

void DatasetLayout::validate() const {
    // build() writes the derived fields, so it runs on a copy, which keeps this method const and
    // leaves the layout untouched when a check throws.
    DatasetLayout copy = *this;
    copy.build();
    copy.validateStoredContents();
}

void DatasetLayout::validateRequestedLayoutExact(const DatasetLayout &requested) const {
    // The dense tensors go first because they lie first in the record: a size difference there
    // shifts all later offsets, and would otherwise be reported against a field that agrees in
    // everything but its position. Sources come before the tensors that refer to them for a
    // similar reason, since those take types and shapes from them.
    compareLists(_tensors, requested._tensors, "dense tensors");
    compareLists(_windowSources, requested._windowSources, "window sources");
    compareLists(_windowedTensors, requested._windowedTensors, "windowed tensors");
    compareLists(_raggedTensors, requested._raggedTensors, "ragged tensors");
    if (_recordSizeBytes != requested._recordSizeBytes)
        throw std::invalid_argument("DatasetLayout does not match the requested layout: records of " +
                                    std::to_string(_recordSizeBytes) + " bytes here, " +
                                    std::to_string(requested._recordSizeBytes) + " in the requested layout");
}

// Returns a reference into this layout, so it lives no longer than the layout does. An unknown
// name throws, so callers have no null to test for.
const DatasetLayout::WindowedTensorSourceSpec &DatasetLayout::windowedTensorSource(std::string_view name) const {
    for (const WindowedTensorSourceSpec &source : _windowSources)
        if (source.name == name)
            return source;
    throw std::invalid_argument("DatasetLayout has no window source named '" + std::string(name) + "'");
}

// ---------------------------------------------------------------- manifests

json DatasetLayout::toJson() const {
    // Only declared and stored properties are written. Offsets, record size, and the byte count
    // and end index of a sequence are left out, because fromJson() derives them again and they
    // cannot then disagree with the rest.
    json tensors = json::array();
    for (const TensorSpec &declared : _tensors)
        tensors.push_back({{"name", declared.name}, {"data_type", dataTypeText(declared.dataType)}, {"shape", declared.shape}});
    json sources = json::array();
    for (const WindowedTensorSourceSpec &declared : _windowSources) {
        json sequences = json::array();
        for (const SourceSequence &sequence : declared.sourceSequences)
            sequences.push_back({{"key_hex", sequence.keyHex},
                                 {"start_index", sequence.startIndex},
                                 {"num_steps", sequence.numSteps},
                                 {"offset_bytes", sequence.offsetBytes}});
        // A missing file name is written as null, with the member still present, because
        // fromJson() looks the member up and then tests it for null.
        sources.push_back({{"name", declared.name},
                           {"data_type", dataTypeText(declared.dataType)},
                           {"step_shape", declared.stepShape},
                           {"key_type", dataTypeText(declared.keyType)},
                           {"source_file", declared.sourceFileName ? json(*declared.sourceFileName) : json(nullptr)},
                           {"source_num_bytes", declared.sourceNumBytes},
                           {"sequences", std::move(sequences)}});
    }
    json windowed = json::array();
    // The pad value goes through realToJson() and comes back through reader.real(), as a plain
    // JSON number cannot express NaN or infinity. The data type and key type are not written,
    // since build() takes them from the source.
    for (const WindowedTensorSpec &declared : _windowedTensors)
        windowed.push_back({{"name", declared.name},
                            {"shape", declared.shape},
                            {"source", declared.source},
                            {"index_type", dataTypeText(declared.indexType)},
                            {"pad_value", KavoImplementation::realToJson(declared.padValue)},
                            {"mask_name", declared.maskName ? json(*declared.maskName) : json(nullptr)},
                            {"reference_mode", windowedTensorReferenceModeName(declared.referenceMode)}});
    // The single list is split by whether an entry has a source. Order is kept within each part,
    // and the parts are joined again in the order used by fromTensorShapes().
    json ragged = json::array();
    json raggedWindowed = json::array();
    for (const RaggedTensorSpec &declared : _raggedTensors) {
        if (declared.source)
            raggedWindowed.push_back(
                {{"name", declared.name}, {"source", *declared.source}, {"index_type", dataTypeText(declared.indexType)}});
        else
            ragged.push_back({{"name", declared.name},
                              {"value_shape", declared.valueShape},
                              {"data_type", dataTypeText(declared.dataType)},
                              {"values_file", declared.valuesFileName ? json(*declared.valuesFileName) : json(nullptr)},
                              {"values_num_bytes", declared.valuesNumBytes}});
    }
    return {{"tensors", std::move(tensors)},
            {"window_sources", std::move(sources)},
            {"windowed_tensors", std::move(windowed)},
            {"ragged_tensors", std::move(ragged)},
            {"ragged_windowed_tensors", std::move(raggedWindowed)}};
}

// Takes the layout object itself, not the manifest around it. Errors carry documentName and the
// path of the value at fault, which is why each read passes a path along with the value.
DatasetLayout DatasetLayout::fromJson(const json &document, const std::string &documentName) {
    KavoImplementation::ManifestReader reader(documentName);
    const std::string root = "layout";
    reader.object(document, root);
    DatasetLayout layout;

    // Returns a reference into the document, so no array is copied while it is walked.
    auto list = [&](const char *key) -> const json & {
        return reader.array(reader.member(document, key, root), root + "." + key);
    };
    // For example "layout.tensors[2]", to which the reads below append ".shape" and the like.
    auto entry = [&](const char *key, size_t i) { return root + "." + key + "[" + std::to_string(i) + "]"; };

    const json &tensors = list("tensors");
    for (size_t i = 0; i < tensors.size(); ++i) {
        const std::string where = entry("tensors", i);
        const json &item = reader.object(tensors[i], where);
        layout._tensors.push_back(TensorSpec{reader.string(reader.member(item, "name", where), where + ".name"),
                                             reader.dataType(reader.member(item, "data_type", where), where + ".data_type"),
                                             reader.dimensions(reader.member(item, "shape", where), where + ".shape", false),
                                             0, 0});
    }
    // The declared part of a source is checked later by build(); the sequences need the key type
    // and step size at once, so the order of reads in this loop matters.
    const json &sources = list("window_sources");
    for (size_t i = 0; i < sources.size(); ++i) {
        const std::string where = entry("window_sources", i);
        const json &item = reader.object(sources[i], where);
        WindowedTensorSourceSpec declared;
        declared.name = reader.string(reader.member(item, "name", where), where + ".name");
        declared.dataType = reader.dataType(reader.member(item, "data_type", where), where + ".data_type");
        declared.stepShape = reader.dimensions(reader.member(item, "step_shape", where), where + ".step_shape", true);
        declared.keyType = reader.dataType(reader.member(item, "key_type", where), where + ".key_type");
        // Checked here, ahead of the same check in build(), because the keys of the sequences
        // below are parsed as this type.
        if (!isMetadataType(declared.keyType))
            reader.fail(where + ".key_type", "must be int32, uint32, int64 or uint64");
        const json &file = reader.member(item, "source_file", where);
        if (!file.is_null())
            declared.sourceFileName = reader.fileName(file, where + ".source_file");
        declared.sourceNumBytes = reader.unsignedInteger(reader.member(item, "source_num_bytes", where), where + ".source_num_bytes");
        const json &sequences = reader.array(reader.member(item, "sequences", where), where + ".sequences");
        for (size_t s = 0; s < sequences.size(); ++s) {
            const std::string at = where + ".sequences[" + std::to_string(s) + "]";
            const json &sequenceJson = reader.object(sequences[s], at);
            SourceSequence sequence;
            sequence.keyHex = reader.string(reader.member(sequenceJson, "key_hex", at), at + ".key_hex");
            // An empty result means that the text is no key of the declared type. The bits are
            // kept beside the text, since the duplicate check compares bits.
            std::optional<uint64_t> bits = KavoImplementation::keyBitsFromHex(sequence.keyHex, declared.keyType);
            if (!bits)
                reader.fail(at + ".key_hex", "is not a " + dataTypeText(declared.keyType) + " key in hexadecimal");
            sequence.keyBits = *bits;
            sequence.startIndex = reader.signedInteger(reader.member(sequenceJson, "start_index", at), at + ".start_index");
            sequence.numSteps = reader.unsignedInteger(reader.member(sequenceJson, "num_steps", at), at + ".num_steps");
            sequence.offsetBytes = reader.unsignedInteger(reader.member(sequenceJson, "offset_bytes", at), at + ".offset_bytes");
            // The byte count and exclusive end are derived here, with the same limits that
            // validateStoredContents() applies, so an entry that is too long is reported with its
            // own path in the document.
            bool overflowed = false;
            sequence.numBytes = KavoImplementation::multiplyChecked(sequence.numSteps, declared.stepNumBytes(), overflowed);
            if (overflowed || sequence.numSteps > static_cast<uint64_t>(INT64_MAX) ||
                __builtin_add_overflow(sequence.startIndex, static_cast<int64_t>(sequence.numSteps),
                                       &sequence.endIndexExclusive))
                reader.fail(at, "is too long");
            declared.sourceSequences.push_back(std::move(sequence));
        }
        layout._windowSources.push_back(std::move(declared));
    }
    // The source is kept as a name only; whether it exists, and whether the shape fits its steps,
    // is left to build().
    const json &windowed = list("windowed_tensors");
    for (size_t i = 0; i < windowed.size(); ++i) {
        const std::string where = entry("windowed_tensors", i);
        const json &item = reader.object(windowed[i], where);
        WindowedTensorSpec declared;
        declared.name = reader.string(reader.member(item, "name", where), where + ".name");
        declared.shape = reader.dimensions(reader.member(item, "shape", where), where + ".shape", false);
        declared.source = reader.string(reader.member(item, "source", where), where + ".source");
        declared.indexType = reader.dataType(reader.member(item, "index_type", where), where + ".index_type");
        declared.padValue = reader.real(reader.member(item, "pad_value", where), where + ".pad_value");
        declared.maskName = reader.optionalString(reader.member(item, "mask_name", where), where + ".mask_name");
        const std::string mode = reader.string(reader.member(item, "reference_mode", where), where + ".reference_mode");
        // An unknown word fails instead of leaving the default mode in place, because the mode
        // decides how many bytes a record holds.
        if (mode == "indexed")
            declared.referenceMode = WindowedTensorReferenceMode::INDEXED;
        else if (mode == "affine")
            declared.referenceMode = WindowedTensorReferenceMode::AFFINE;
        else
            reader.fail(where + ".reference_mode", "must be 'indexed' or 'affine'");
        layout._windowedTensors.push_back(std::move(declared));
    }
    const json &ragged = list("ragged_tensors");
    for (size_t i = 0; i < ragged.size(); ++i) {
        const std::string where = entry("ragged_tensors", i);
        const json &item = reader.object(ragged[i], where);
        RaggedTensorSpec declared;
        declared.name = reader.string(reader.member(item, "name", where), where + ".name");
        declared.valueShape = reader.dimensions(reader.member(item, "value_shape", where), where + ".value_shape", true);
        declared.dataType = reader.dataType(reader.member(item, "data_type", where), where + ".data_type");
        // Null means that no values are stored; validateStoredContents() then requires
        // values_num_bytes to be 0.
        const json &file = reader.member(item, "values_file", where);
        if (!file.is_null())
            declared.valuesFileName = reader.fileName(file, where + ".values_file");
        declared.valuesNumBytes = reader.unsignedInteger(reader.member(item, "values_num_bytes", where), where + ".values_num_bytes");
        layout._raggedTensors.push_back(std::move(declared));
    }
    // Appended after the ragged tensors with values of their own, as fromTensorShapes() does.
    // Swapping the two loops would change the offsets of existing records. The value type and
    // shape stay unset until build() copies them from the source.
    const json &raggedWindowed = list("ragged_windowed_tensors");
    for (size_t i = 0; i < raggedWindowed.size(); ++i) {
        const std::string where = entry("ragged_windowed_tensors", i);
        const json &item = reader.object(raggedWindowed[i], where);
        RaggedTensorSpec declared;
        declared.name = reader.string(reader.member(item, "name", where), where + ".name");
        declared.source = reader.string(reader.member(item, "source", where), where + ".source");
        declared.indexType = reader.dataType(reader.member(item, "index_type", where), where + ".index_type");
        layout._raggedTensors.push_back(std::move(declared));
    }
    // The two checks throw std::invalid_argument, which suits a caller's bad argument; for a
    // document they are rethrown as std::runtime_error with its name in front. Only that type is
    // translated, and build() must come first for the sizes the second check uses.
    try {
        layout.build();
        layout.validateStoredContents();
    } catch (const std::invalid_argument &error) {
        throw std::runtime_error(documentName + ": " + error.what());
    }
    return layout;
}

DatasetLayout DatasetLayout::readManifest(const std::filesystem::path &path) {
    std::error_code error;
    std::string text;
    std::string documentName;
    // Accepts either a dataset directory, whose manifest.json is read, or the path of a manifest
    // file. The overload with an error code returns false for a path that does not exist instead
    // of throwing, so such a path goes to the file branch and its read.
    if (std::filesystem::is_directory(path, error)) {
        documentName = "Dataset manifest '" + (path / "manifest.json").string() + "'";
        text = KavoImplementation::DirectoryHandle(path).readFile("manifest.json", MAX_MANIFEST_BYTES);
    } else {
        documentName = "Dataset layout manifest '" + path.string() + "'";
        text = KavoImplementation::readWholeFile(path, MAX_MANIFEST_BYTES, "dataset files");
    }
    KavoImplementation::ManifestReader reader(documentName);
    json document = reader.parse(text);
    reader.object(document, "the document");
    const std::string format = reader.string(reader.member(document, "format", ""), "format");
    // Tested here against both formats, because requireFormat() takes a single one; it is then
    // given the format that was found, which leaves the version as its real test.
    if (format != LAYOUT_FORMAT && format != DATASET_FORMAT)
        reader.fail("format", "must be '" + std::string(LAYOUT_FORMAT) + "' or '" + DATASET_FORMAT + "'");
    reader.requireFormat(document, format.c_str(), MANIFEST_VERSION);
    // Only the "layout" member is used, so a dataset manifest may carry other members beside it.
    return fromJson(reader.member(document, "layout", ""), documentName);
}

void DatasetLayout::writeManifest(const std::filesystem::path &path) const {
    // Reads back through readManifest(), which expects these three members. The layout is written
    // as it stands, without a call to validate().
    json document = {{"format", LAYOUT_FORMAT}, {"version", MANIFEST_VERSION}, {"layout", toJson()}};
    KavoImplementation::writeWholeFileAtomically(path, document.dump(2) + "\n");
}

}  // namespace Kavo
