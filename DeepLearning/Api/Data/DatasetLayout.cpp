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

using KavoImplementation::dataTypeText;
using KavoImplementation::isMetadataType;
using KavoImplementation::storedElementSize;
using json = nlohmann::json;

namespace {

constexpr const char *LAYOUT_FORMAT = "kavo.dataset_layout";
constexpr const char *DATASET_FORMAT = "kavo.dataset";
constexpr uint64_t MANIFEST_VERSION = 1;
constexpr uint64_t MAX_MANIFEST_BYTES = 1ull << 30;

[[noreturn]] void refuse(const std::string &message) { throw std::invalid_argument("DatasetLayout " + message); }

std::string shapeText(const std::vector<uint64_t> &shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i)
        text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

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

void requireDimensions(const std::vector<uint64_t> &shape, const std::string &what, bool allowEmpty) {
    if (shape.empty() && !allowEmpty)
        refuse(what + " must have at least one dimension");
    for (uint64_t dimension : shape)
        if (dimension == 0)
            refuse(what + " dimensions must be positive, got " + shapeText(shape));
}

uint64_t bytesOf(const std::vector<uint64_t> &shape, KavoImplementation::DataType dataType, const std::string &what) {
    bool overflowed = false;
    uint64_t bytes = Kavo::multiplyChecked(Kavo::productChecked(shape, overflowed), storedElementSize(dataType), overflowed);
    if (overflowed)
        refuse(what + " of shape " + shapeText(shape) + " is too large (its byte count overflows uint64_t)");
    return bytes;
}

uint64_t advance(uint64_t offset, uint64_t bytes) {
    bool overflowed = false;
    uint64_t next = Kavo::addChecked(offset, bytes, overflowed);
    if (overflowed)
        refuse("record size overflows uint64_t");
    return next;
}

bool samePadValue(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof(a)) == 0; }

std::string describe(const DatasetLayout::TensorSpec &spec) {
    return "dense tensor '" + spec.name + "' " + dataTypeText(spec.dataType) + " " + shapeText(spec.shape) +
           " at byte " + std::to_string(spec.offsetBytes);
}

std::string describe(const DatasetLayout::WindowedTensorSourceSpec &spec) {
    return "window source '" + spec.name + "' " + dataTypeText(spec.dataType) + " steps " + shapeText(spec.stepShape) +
           " keyed by " + dataTypeText(spec.keyType);
}

std::string describe(const DatasetLayout::WindowedTensorSpec &spec) {
    std::string text = "windowed tensor '" + spec.name + "' " + shapeText(spec.shape) + " over '" + spec.source +
                       "' indexed by " + dataTypeText(spec.indexType) + ", " +
                       windowedTensorReferenceModeName(spec.referenceMode) + " references, pad " +
                       std::to_string(spec.padValue);
    if (spec.maskName)
        text += ", mask '" + *spec.maskName + "'";
    return text + " at byte " + std::to_string(spec.referenceOffsetBytes);
}

std::string describe(const DatasetLayout::RaggedTensorSpec &spec) {
    if (spec.source)
        return "ragged tensor '" + spec.name + "' over source '" + *spec.source + "' indexed by " +
               dataTypeText(spec.indexType) + " at byte " + std::to_string(spec.referenceOffsetBytes);
    return "ragged tensor '" + spec.name + "' " + dataTypeText(spec.dataType) + " values " + shapeText(spec.valueShape) +
           " at byte " + std::to_string(spec.referenceOffsetBytes);
}

bool sameStructure(const DatasetLayout::WindowedTensorSpec &a, const DatasetLayout::WindowedTensorSpec &b) {
    return describe(a) == describe(b) && samePadValue(a.padValue, b.padValue);
}

template <class Spec>
bool sameStructure(const Spec &a, const Spec &b) {
    return describe(a) == describe(b);
}

template <class Spec>
void compareLists(const std::vector<Spec> &mine, const std::vector<Spec> &requested, const char *kind) {
    auto names = [](const std::vector<Spec> &specs) {
        std::string text;
        for (const Spec &spec : specs)
            text += (text.empty() ? "" : ", ") + spec.name;
        return text.empty() ? std::string("none") : text;
    };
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

const char *windowedTensorReferenceModeName(DatasetLayout::WindowedTensorReferenceMode mode) {
    return mode == DatasetLayout::WindowedTensorReferenceMode::AFFINE ? "affine" : "indexed";
}

uint64_t DatasetLayout::WindowedTensorSourceSpec::stepNumBytes() const {
    bool overflowed = false;
    return Kavo::multiplyChecked(Kavo::productChecked(stepShape, overflowed), storedElementSize(dataType), overflowed);
}

uint64_t DatasetLayout::WindowedTensorSpec::outputNumBytes() const {
    bool overflowed = false;
    return Kavo::multiplyChecked(Kavo::productChecked(shape, overflowed), storedElementSize(dataType), overflowed);
}

uint64_t DatasetLayout::RaggedTensorSpec::valueNumBytes() const {
    bool overflowed = false;
    return Kavo::multiplyChecked(Kavo::productChecked(valueShape, overflowed), storedElementSize(dataType), overflowed);
}

DatasetLayout DatasetLayout::fromTensorShapes(std::vector<TensorShape> tensors, std::vector<RaggedTensorShape> raggedTensors) {
    return fromTensorShapes(std::move(tensors), {}, {}, std::move(raggedTensors), {});
}

DatasetLayout DatasetLayout::fromTensorShapes(std::vector<TensorShape> tensors,
                                              std::vector<WindowedTensorSourceShape> windowSources,
                                              std::vector<WindowedTensorShape> windowedTensors,
                                              std::vector<RaggedTensorShape> raggedTensors,
                                              std::vector<RaggedWindowedTensorShape> raggedWindowedTensors) {
    DatasetLayout layout;
    for (TensorShape &shape : tensors)
        layout._tensors.push_back(TensorSpec{std::move(shape.name), shape.dataType, std::move(shape.shape), 0, 0});
    for (WindowedTensorSourceShape &shape : windowSources) {
        WindowedTensorSourceSpec spec;
        spec.name = std::move(shape.name);
        spec.dataType = shape.dataType;
        spec.stepShape = std::move(shape.stepShape);
        spec.keyType = shape.keyType;
        layout._windowSources.push_back(std::move(spec));
    }
    for (WindowedTensorShape &shape : windowedTensors) {
        WindowedTensorSpec spec;
        spec.name = std::move(shape.name);
        spec.source = std::move(shape.source);
        spec.shape = std::move(shape.shape);
        spec.indexType = shape.indexType;
        spec.padValue = shape.padValue;
        spec.maskName = std::move(shape.maskName);
        spec.referenceMode = shape.referenceMode;
        layout._windowedTensors.push_back(std::move(spec));
    }
    for (RaggedTensorShape &shape : raggedTensors) {
        RaggedTensorSpec spec;
        spec.name = std::move(shape.name);
        spec.dataType = shape.dataType;
        spec.valueShape = std::move(shape.valueShape);
        layout._raggedTensors.push_back(std::move(spec));
    }
    for (RaggedWindowedTensorShape &shape : raggedWindowedTensors) {
        RaggedTensorSpec spec;
        spec.name = std::move(shape.name);
        spec.source = std::move(shape.source);
        spec.indexType = shape.indexType;
        layout._raggedTensors.push_back(std::move(spec));
    }
    layout.build();
    return layout;
}

void DatasetLayout::build() {
    std::set<std::string> fieldNames;
    auto claim = [&](const std::string &name, const char *kind) {
        if (name.empty())
            refuse(std::string(kind) + " names must be non-empty");
        if (!fieldNames.insert(name).second)
            refuse("field name '" + name + "' is used more than once");
    };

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
        bytesOf(source.stepShape, source.dataType, what + " step");
    }
    auto findSource = [&](const std::string &name, const std::string &user) -> const WindowedTensorSourceSpec & {
        auto found = sources.find(name);
        if (found == sources.end())
            refuse(user + " refers to the unknown window source '" + name + "'");
        return *found->second;
    };

    uint64_t offset = 0;
    for (TensorSpec &spec : _tensors) {
        claim(spec.name, "tensor");
        const std::string what = "tensor '" + spec.name + "'";
        requireDimensions(spec.shape, what + " shape", false);
        requireStorable(spec.dataType, what);
        spec.numBytes = bytesOf(spec.shape, spec.dataType, what);
        spec.offsetBytes = offset;
        offset = advance(offset, spec.numBytes);
    }
    for (WindowedTensorSpec &spec : _windowedTensors) {
        claim(spec.name, "windowed tensor");
        const std::string what = "windowed tensor '" + spec.name + "'";
        requireDimensions(spec.shape, what + " shape", false);
        const WindowedTensorSourceSpec &source = findSource(spec.source, what);
        if (std::vector<uint64_t>(spec.shape.begin() + 1, spec.shape.end()) != source.stepShape)
            refuse(what + " shape " + shapeText(spec.shape) + " must be the window length followed by the step shape " +
                   shapeText(source.stepShape) + " of source '" + source.name + "'");
        requireMetadata(spec.indexType, what + " index type");
        if (spec.referenceMode != WindowedTensorReferenceMode::INDEXED &&
            spec.referenceMode != WindowedTensorReferenceMode::AFFINE)
            refuse(what + " has an unknown reference mode");
        if (spec.maskName)
            claim(*spec.maskName, "window mask");
        spec.dataType = source.dataType;
        spec.keyType = source.keyType;
        bytesOf(spec.shape, spec.dataType, what);
        spec.referenceNumBytes = spec.referenceMode == WindowedTensorReferenceMode::INDEXED
                                     ? storedElementSize(spec.keyType) + storedElementSize(spec.indexType)
                                     : 0;
        spec.referenceOffsetBytes = offset;
        offset = advance(offset, spec.referenceNumBytes);
    }
    for (RaggedTensorSpec &spec : _raggedTensors) {
        claim(spec.name, "ragged tensor");
        const std::string what = "ragged tensor '" + spec.name + "'";
        if (spec.source) {
            const WindowedTensorSourceSpec &source = findSource(*spec.source, what);
            requireMetadata(spec.indexType, what + " index type");
            spec.dataType = source.dataType;
            spec.valueShape = source.stepShape;
            spec.keyType = source.keyType;
            spec.referenceNumBytes = storedElementSize(spec.keyType) + storedElementSize(spec.indexType) + 8;
        } else {
            requireDimensions(spec.valueShape, what + " value shape", true);
            requireStorable(spec.dataType, what);
            bytesOf(spec.valueShape, spec.dataType, what + " value");
            spec.referenceNumBytes = 16;
        }
        spec.referenceOffsetBytes = offset;
        offset = advance(offset, spec.referenceNumBytes);
    }
    if (fieldNames.empty())
        refuse("must contain at least one tensor, windowed tensor or ragged tensor");
    _recordSizeBytes = offset;
}

void DatasetLayout::validateStoredContents() const {
    for (const WindowedTensorSourceSpec &source : _windowSources) {
        const std::string what = "window source '" + source.name + "'";
        if (!source.sourceFileName) {
            if (source.sourceNumBytes != 0 || !source.sourceSequences.empty())
                refuse(what + " lists stored sequences but no source file");
            continue;
        }
        if (!Kavo::isPlainFileName(*source.sourceFileName))
            refuse(what + " source file '" + *source.sourceFileName + "' is not a plain file name");
        const uint64_t stepBytes = source.stepNumBytes();
        std::set<uint64_t> keys;
        for (const SourceSequence &sequence : source.sourceSequences) {
            const std::string where = what + " sequence with key " + sequence.keyHex;
            if (!keys.insert(sequence.keyBits).second)
                refuse(what + " stores the key " + sequence.keyHex + " more than once");
            if (sequence.numSteps == 0)
                refuse(where + " has no steps");
            bool overflowed = false;
            const uint64_t bytes = Kavo::multiplyChecked(sequence.numSteps, stepBytes, overflowed);
            const uint64_t end = Kavo::addChecked(sequence.offsetBytes, bytes, overflowed);
            int64_t endIndex = 0;
            if (overflowed || sequence.numSteps > static_cast<uint64_t>(INT64_MAX) ||
                __builtin_add_overflow(sequence.startIndex, static_cast<int64_t>(sequence.numSteps), &endIndex))
                refuse(where + " is too long");
            if (bytes != sequence.numBytes || endIndex != sequence.endIndexExclusive)
                refuse(where + " has inconsistent sizes");
            if (end > source.sourceNumBytes)
                refuse(where + " reaches past the end of the source file (" + std::to_string(end) + " > " +
                       std::to_string(source.sourceNumBytes) + " bytes)");
        }
    }
    for (const RaggedTensorSpec &spec : _raggedTensors) {
        if (spec.source)
            continue;
        const std::string what = "ragged tensor '" + spec.name + "'";
        if (!spec.valuesFileName) {
            if (spec.valuesNumBytes != 0)
                refuse(what + " stores values but names no values file");
            continue;
        }
        if (!Kavo::isPlainFileName(*spec.valuesFileName))
            refuse(what + " values file '" + *spec.valuesFileName + "' is not a plain file name");
        if (spec.valuesNumBytes % spec.valueNumBytes() != 0)
            refuse(what + " values file holds " + std::to_string(spec.valuesNumBytes) +
                   " bytes, not a whole number of values of " + std::to_string(spec.valueNumBytes()) + " bytes");
    }
}

void DatasetLayout::validate() const {
    DatasetLayout copy = *this;
    copy.build();
    copy.validateStoredContents();
}

void DatasetLayout::validateRequestedLayoutExact(const DatasetLayout &requested) const {
    compareLists(_tensors, requested._tensors, "dense tensors");
    compareLists(_windowSources, requested._windowSources, "window sources");
    compareLists(_windowedTensors, requested._windowedTensors, "windowed tensors");
    compareLists(_raggedTensors, requested._raggedTensors, "ragged tensors");
    if (_recordSizeBytes != requested._recordSizeBytes)
        throw std::invalid_argument("DatasetLayout does not match the requested layout: records of " +
                                    std::to_string(_recordSizeBytes) + " bytes here, " +
                                    std::to_string(requested._recordSizeBytes) + " in the requested layout");
}

const DatasetLayout::WindowedTensorSourceSpec &DatasetLayout::windowedTensorSource(std::string_view name) const {
    for (const WindowedTensorSourceSpec &source : _windowSources)
        if (source.name == name)
            return source;
    throw std::invalid_argument("DatasetLayout has no window source named '" + std::string(name) + "'");
}

// ---------------------------------------------------------------- manifests

json DatasetLayout::toJson() const {
    json tensors = json::array();
    for (const TensorSpec &spec : _tensors)
        tensors.push_back({{"name", spec.name}, {"data_type", dataTypeText(spec.dataType)}, {"shape", spec.shape}});
    json sources = json::array();
    for (const WindowedTensorSourceSpec &spec : _windowSources) {
        json sequences = json::array();
        for (const SourceSequence &sequence : spec.sourceSequences)
            sequences.push_back({{"key_hex", sequence.keyHex},
                                 {"start_index", sequence.startIndex},
                                 {"num_steps", sequence.numSteps},
                                 {"offset_bytes", sequence.offsetBytes}});
        sources.push_back({{"name", spec.name},
                           {"data_type", dataTypeText(spec.dataType)},
                           {"step_shape", spec.stepShape},
                           {"key_type", dataTypeText(spec.keyType)},
                           {"source_file", spec.sourceFileName ? json(*spec.sourceFileName) : json(nullptr)},
                           {"source_num_bytes", spec.sourceNumBytes},
                           {"sequences", std::move(sequences)}});
    }
    json windowed = json::array();
    for (const WindowedTensorSpec &spec : _windowedTensors)
        windowed.push_back({{"name", spec.name},
                            {"shape", spec.shape},
                            {"source", spec.source},
                            {"index_type", dataTypeText(spec.indexType)},
                            {"pad_value", KavoImplementation::realToJson(spec.padValue)},
                            {"mask_name", spec.maskName ? json(*spec.maskName) : json(nullptr)},
                            {"reference_mode", windowedTensorReferenceModeName(spec.referenceMode)}});
    json ragged = json::array();
    json raggedWindowed = json::array();
    for (const RaggedTensorSpec &spec : _raggedTensors) {
        if (spec.source)
            raggedWindowed.push_back(
                {{"name", spec.name}, {"source", *spec.source}, {"index_type", dataTypeText(spec.indexType)}});
        else
            ragged.push_back({{"name", spec.name},
                              {"value_shape", spec.valueShape},
                              {"data_type", dataTypeText(spec.dataType)},
                              {"values_file", spec.valuesFileName ? json(*spec.valuesFileName) : json(nullptr)},
                              {"values_num_bytes", spec.valuesNumBytes}});
    }
    return {{"tensors", std::move(tensors)},
            {"window_sources", std::move(sources)},
            {"windowed_tensors", std::move(windowed)},
            {"ragged_tensors", std::move(ragged)},
            {"ragged_windowed_tensors", std::move(raggedWindowed)}};
}

DatasetLayout DatasetLayout::fromJson(const json &document, const std::string &documentName) {
    KavoImplementation::ManifestReader reader(documentName);
    const std::string root = "layout";
    reader.object(document, root);
    DatasetLayout layout;

    auto list = [&](const char *key) -> const json & {
        return reader.array(reader.member(document, key, root), root + "." + key);
    };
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
    const json &sources = list("window_sources");
    for (size_t i = 0; i < sources.size(); ++i) {
        const std::string where = entry("window_sources", i);
        const json &item = reader.object(sources[i], where);
        WindowedTensorSourceSpec spec;
        spec.name = reader.string(reader.member(item, "name", where), where + ".name");
        spec.dataType = reader.dataType(reader.member(item, "data_type", where), where + ".data_type");
        spec.stepShape = reader.dimensions(reader.member(item, "step_shape", where), where + ".step_shape", true);
        spec.keyType = reader.dataType(reader.member(item, "key_type", where), where + ".key_type");
        if (!isMetadataType(spec.keyType))
            reader.fail(where + ".key_type", "must be int32, uint32, int64 or uint64");
        const json &file = reader.member(item, "source_file", where);
        if (!file.is_null())
            spec.sourceFileName = reader.fileName(file, where + ".source_file");
        spec.sourceNumBytes = reader.unsignedInteger(reader.member(item, "source_num_bytes", where), where + ".source_num_bytes");
        const json &sequences = reader.array(reader.member(item, "sequences", where), where + ".sequences");
        for (size_t s = 0; s < sequences.size(); ++s) {
            const std::string at = where + ".sequences[" + std::to_string(s) + "]";
            const json &sequenceJson = reader.object(sequences[s], at);
            SourceSequence sequence;
            sequence.keyHex = reader.string(reader.member(sequenceJson, "key_hex", at), at + ".key_hex");
            std::optional<uint64_t> bits = KavoImplementation::keyBitsFromHex(sequence.keyHex, spec.keyType);
            if (!bits)
                reader.fail(at + ".key_hex", "is not a " + dataTypeText(spec.keyType) + " key in hexadecimal");
            sequence.keyBits = *bits;
            sequence.startIndex = reader.signedInteger(reader.member(sequenceJson, "start_index", at), at + ".start_index");
            sequence.numSteps = reader.unsignedInteger(reader.member(sequenceJson, "num_steps", at), at + ".num_steps");
            sequence.offsetBytes = reader.unsignedInteger(reader.member(sequenceJson, "offset_bytes", at), at + ".offset_bytes");
            bool overflowed = false;
            sequence.numBytes = Kavo::multiplyChecked(sequence.numSteps, spec.stepNumBytes(), overflowed);
            if (overflowed || sequence.numSteps > static_cast<uint64_t>(INT64_MAX) ||
                __builtin_add_overflow(sequence.startIndex, static_cast<int64_t>(sequence.numSteps),
                                       &sequence.endIndexExclusive))
                reader.fail(at, "is too long");
            spec.sourceSequences.push_back(std::move(sequence));
        }
        layout._windowSources.push_back(std::move(spec));
    }
    const json &windowed = list("windowed_tensors");
    for (size_t i = 0; i < windowed.size(); ++i) {
        const std::string where = entry("windowed_tensors", i);
        const json &item = reader.object(windowed[i], where);
        WindowedTensorSpec spec;
        spec.name = reader.string(reader.member(item, "name", where), where + ".name");
        spec.shape = reader.dimensions(reader.member(item, "shape", where), where + ".shape", false);
        spec.source = reader.string(reader.member(item, "source", where), where + ".source");
        spec.indexType = reader.dataType(reader.member(item, "index_type", where), where + ".index_type");
        spec.padValue = reader.real(reader.member(item, "pad_value", where), where + ".pad_value");
        spec.maskName = reader.optionalString(reader.member(item, "mask_name", where), where + ".mask_name");
        const std::string mode = reader.string(reader.member(item, "reference_mode", where), where + ".reference_mode");
        if (mode == "indexed")
            spec.referenceMode = WindowedTensorReferenceMode::INDEXED;
        else if (mode == "affine")
            spec.referenceMode = WindowedTensorReferenceMode::AFFINE;
        else
            reader.fail(where + ".reference_mode", "must be 'indexed' or 'affine'");
        layout._windowedTensors.push_back(std::move(spec));
    }
    const json &ragged = list("ragged_tensors");
    for (size_t i = 0; i < ragged.size(); ++i) {
        const std::string where = entry("ragged_tensors", i);
        const json &item = reader.object(ragged[i], where);
        RaggedTensorSpec spec;
        spec.name = reader.string(reader.member(item, "name", where), where + ".name");
        spec.valueShape = reader.dimensions(reader.member(item, "value_shape", where), where + ".value_shape", true);
        spec.dataType = reader.dataType(reader.member(item, "data_type", where), where + ".data_type");
        const json &file = reader.member(item, "values_file", where);
        if (!file.is_null())
            spec.valuesFileName = reader.fileName(file, where + ".values_file");
        spec.valuesNumBytes = reader.unsignedInteger(reader.member(item, "values_num_bytes", where), where + ".values_num_bytes");
        layout._raggedTensors.push_back(std::move(spec));
    }
    const json &raggedWindowed = list("ragged_windowed_tensors");
    for (size_t i = 0; i < raggedWindowed.size(); ++i) {
        const std::string where = entry("ragged_windowed_tensors", i);
        const json &item = reader.object(raggedWindowed[i], where);
        RaggedTensorSpec spec;
        spec.name = reader.string(reader.member(item, "name", where), where + ".name");
        spec.source = reader.string(reader.member(item, "source", where), where + ".source");
        spec.indexType = reader.dataType(reader.member(item, "index_type", where), where + ".index_type");
        layout._raggedTensors.push_back(std::move(spec));
    }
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
    if (std::filesystem::is_directory(path, error)) {
        documentName = "Dataset manifest '" + (path / "manifest.json").string() + "'";
        text = Kavo::DirectoryHandle(path).readFile("manifest.json", MAX_MANIFEST_BYTES);
    } else {
        documentName = "Dataset layout manifest '" + path.string() + "'";
        text = KavoImplementation::readWholeFile(path, MAX_MANIFEST_BYTES);
    }
    KavoImplementation::ManifestReader reader(documentName);
    json document = reader.parse(text);
    reader.object(document, "the document");
    const std::string format = reader.string(reader.member(document, "format", ""), "format");
    if (format != LAYOUT_FORMAT && format != DATASET_FORMAT)
        reader.fail("format", "must be '" + std::string(LAYOUT_FORMAT) + "' or '" + DATASET_FORMAT + "'");
    reader.requireFormat(document, format.c_str(), MANIFEST_VERSION);
    return fromJson(reader.member(document, "layout", ""), documentName);
}

void DatasetLayout::writeManifest(const std::filesystem::path &path) const {
    json document = {{"format", LAYOUT_FORMAT}, {"version", MANIFEST_VERSION}, {"layout", toJson()}};
    KavoImplementation::writeWholeFileAtomically(path, document.dump(2) + "\n");
}
