/*
 * Checks examples against a layout, packs them into fixed-size records and appends these to shard
 * files, with ragged values, window sources and affine segments in side files. A write call first
 * runs the prepare functions, which test the caller's views and collect pointers to them in layout
 * order, then append, which builds the records in memory before it touches a file. Refused input
 * leaves the writer usable; a failed file write abandons the dataset, and later writes and close
 * throw. close finishes the files, writes the manifest after them and moves the directory into
 * place.
 */
#include "DeepLearning/Api/Data/DatasetWriter.h"

#include <cstring>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "DeepLearning/Implementation/Data/DataTypeText.h"
#include "DeepLearning/Implementation/Data/DatasetFilesFormat.h"
#include "Utilities/Common/CheckedArithmetic.h"
#include "Utilities/Files/AtomicDirectory.h"
#include "Utilities/Files/DirectoryFiles.h"

namespace Kavo {

using KavoImplementation::AffineSegment;
using KavoImplementation::dataTypeText;
using KavoImplementation::storedElementSize;
using json = nlohmann::json;
using DataType = KavoImplementation::DataType;

namespace {

// Reports bad arguments as std::invalid_argument, while failures of the file system are thrown as
// std::runtime_error. A refusal does not set State::failure, so the caller may correct the input
// and write again.
[[noreturn]] void refuse(const std::string &message) { throw std::invalid_argument("DatasetWriter " + message); }

std::string shapeText(const std::vector<uint64_t> &shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i)
        text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// "[num_examples, 3, 4]": a shape after a named leading dimension.
std::string leadingShapeText(const char *leading, const std::vector<uint64_t> &shape) {
    std::string text = std::string("[") + leading;
    for (uint64_t dimension : shape)
        text += ", " + std::to_string(dimension);
    return text + "]";
}

// Byte counts come from the caller's dimensions, so a product can exceed 64 bits. A wrapped
// product could happen to equal the caller's numBytes and let a wrong shape through.
uint64_t multiply(uint64_t a, uint64_t b, const std::string &what) {
    bool overflowed = false;
    uint64_t value = KavoImplementation::multiplyChecked(a, b, overflowed);
    if (overflowed)
        refuse(what + " is too large");
    return value;
}

// Reads one row offset of either width as 64 bits. memcpy is used because the caller's buffer is
// an untyped pointer with no promise of alignment.
uint64_t readOffset(const void *offsets, DataType offsetsType, uint64_t index) {
    if (offsetsType == DataType::UINT32) {
        uint32_t value;
        std::memcpy(&value, static_cast<const uint8_t *>(offsets) + 4 * index, 4);
        return value;
    }
    uint64_t value;
    std::memcpy(&value, static_cast<const uint8_t *>(offsets) + 8 * index, 8);
    return value;
}

}  // namespace

// The checked and normalized content of one write call: every field's examples, one after another.
struct PreparedDatasetWrite {
    // References of one windowed field in one of two forms. With affine set, segment holds the
    // formula and the pointers stay null; otherwise keys and starts point to arrays with an entry
    // per example, owned by the caller or by ownedKeys and ownedStarts.
    struct Windowed {
        const uint8_t *keys = nullptr;    // indexed references: one key per example
        const uint8_t *starts = nullptr;  // and one start per example
        bool affine = false;
        AffineSegment segment{};
        std::vector<uint8_t> ownedKeys;    // references expanded from an affine formula
        std::vector<uint8_t> ownedStarts;
    };
    // A plain ragged field fills values, numValues, valuesNumBytes and the offsets; a
    // source-backed one fills keys, starts and lengths. The layout tells append which group to
    // read.
    struct Ragged {
        const uint8_t *values = nullptr;
        uint64_t numValues = 0;
        uint64_t valuesNumBytes = 0;
        DataType offsetsType = DataType::UINT64;
        const uint8_t *offsets = nullptr;
        const uint8_t *keys = nullptr;
        const uint8_t *starts = nullptr;
        const uint8_t *lengths = nullptr;
    };
    uint64_t count = 0;
    // This vector and the next two are indexed by field position in the layout, so append can pair
    // entry f with declared field f. The pointers refer to the caller's memory and are valid for
    // the duration of the call.
    std::vector<const uint8_t *> dense;
    std::vector<Windowed> windowed;
    std::vector<Ragged> ragged;
    std::vector<std::vector<uint64_t>> ownedOffsets;  // offsets made for one-example rows
};

namespace {

using PreparedWrite = PreparedDatasetWrite;

// Collects the example count the fields of one call agree on.
class ExampleCount {
   public:
    // With a fixed count the fields are compared with the number the call states. Without one, the
    // first field to report sets the count and its name is kept for the message of a later
    // disagreement.
    explicit ExampleCount(std::optional<uint64_t> fixed) : _count(fixed), _fixed(fixed.has_value()) {}
    void agree(uint64_t count, const std::string &what) {
        if (!_count) {
            _count = count;
            _firstWhat = what;
        } else if (*_count != count) {
            refuse("fields disagree on the number of examples: " + what + " has " + std::to_string(count) + ", " +
                   (_fixed ? std::string("but the call writes ") + std::to_string(*_count)
                           : _firstWhat + " has " + std::to_string(*_count)));
        }
    }
    std::optional<uint64_t> value() const { return _count; }

   private:
    std::optional<uint64_t> _count;
    bool _fixed;
    std::string _firstWhat;
};

// Complements the loops that look for missing names: those make sure that declared fields are
// given, this makes sure that nothing else is. A misspelled optional-looking name is thus refused
// and not silently dropped.
template <class Views>
void refuseUnknownNames(const Views &views, const std::set<std::string> &known, const char *kind) {
    for (const auto &entry : views)
        if (known.count(entry.first) == 0)
            refuse("has no " + std::string(kind) + " named '" + entry.first + "'");
}

// Walks the layout and not the caller's map, so the returned pointers are in layout order whatever
// the order of the names. The same function serves single examples, whose shape has no leading
// axis, and batches, whose first dimension is the example count.
template <class View>
std::vector<const uint8_t *> prepareDense(const DatasetLayout &layout,
                                          const std::map<std::string, View> &views,
                                          bool oneExample,
                                          ExampleCount &count) {
    std::set<std::string> known;
    std::vector<const uint8_t *> data;
    for (const DatasetLayout::TensorSpec &declared : layout.tensors()) {
        known.insert(declared.name);
        const std::string what = "tensor '" + declared.name + "'";
        auto found = views.find(declared.name);
        if (found == views.end())
            refuse("missing tensor '" + declared.name + "'");
        const View &view = found->second;
        if (view.dataType != declared.dataType)
            refuse(what + " must be " + dataTypeText(declared.dataType) + ", got " + dataTypeText(view.dataType));
        uint64_t examples = 1;
        if (oneExample) {
            if (view.dimensions != declared.shape)
                refuse(what + " must have shape " + shapeText(declared.shape) + ", got " + shapeText(view.dimensions));
        } else {
            // The rank is compared first, which makes dimensions[0] and begin() + 1 valid. For a
            // declared shape [3, 4] a batch of 10 must come as [10, 3, 4].
            if (view.dimensions.size() != declared.shape.size() + 1 ||
                !std::equal(declared.shape.begin(), declared.shape.end(), view.dimensions.begin() + 1))
                refuse(what + " must have shape " + leadingShapeText("num_examples", declared.shape) + ", got " +
                       shapeText(view.dimensions));
            examples = view.dimensions[0];
            count.agree(examples, what);
        }
        // The byte count must match exactly, because append later copies by the declared size and
        // not by numBytes. With 48 bytes per example, 10 examples need 480. A null pointer is
        // accepted when there are no bytes to read.
        if (view.numBytes != multiply(examples, declared.numBytes, what) || (view.numBytes != 0 && view.data == nullptr))
            refuse(what + " data does not match its shape");
        data.push_back(static_cast<const uint8_t *>(view.data));
    }
    refuseUnknownNames(views, known, "tensor field");
    return data;
}

// An affine reference passes no index type, since its formula is given in int64 values; then the
// key type alone is compared and the message leaves the index type out.
void requireReferenceTypes(const DatasetLayout::WindowedTensorSpec &declared, DataType keyType, std::optional<DataType> indexType) {
    if (keyType != declared.keyType || (indexType && *indexType != declared.indexType))
        refuse("windowed tensor '" + declared.name + "' references must use key type " + dataTypeText(declared.keyType) +
               (indexType ? " and index type " + dataTypeText(declared.indexType) : std::string()) + ", got " +
               dataTypeText(keyType) + (indexType ? " and " + dataTypeText(*indexType) : std::string()));
}

std::vector<PreparedWrite::Windowed> prepareIndexedWindows(
    const DatasetLayout &layout, const DatasetWriter::WindowedTensorReferenceBatchViews &views, ExampleCount &count) {
    std::set<std::string> known;
    std::vector<PreparedWrite::Windowed> windowed;
    for (const DatasetLayout::WindowedTensorSpec &declared : layout.windowedTensors()) {
        known.insert(declared.name);
        auto found = views.find(declared.name);
        if (found == views.end())
            refuse("missing windowed tensor reference '" + declared.name + "'");
        // A field declared as affine has no key and start in the record, so references given per
        // example would have no place to go. The reverse is allowed: prepareAffineWindows expands
        // a formula for an indexed field.
        if (declared.referenceMode == DatasetLayout::WindowedTensorReferenceMode::AFFINE)
            refuse("windowed tensor '" + declared.name +
                   "' uses affine references: its rows are written as affine row segments");
        const DatasetWriter::WindowedTensorReferenceBatchView &view = found->second;
        requireReferenceTypes(declared, view.keyDataType, view.indexDataType);
        count.agree(view.numExamples, "windowed tensor '" + declared.name + "'");
        // Null arrays are accepted for a batch of zero examples, as append returns before reading
        // them.
        if (view.numExamples != 0 && (view.keysData == nullptr || view.startsData == nullptr))
            refuse("windowed tensor '" + declared.name + "' references are missing");
        PreparedWrite::Windowed entry;
        entry.keys = static_cast<const uint8_t *>(view.keysData);
        entry.starts = static_cast<const uint8_t *>(view.startsData);
        windowed.push_back(std::move(entry));
    }
    refuseUnknownNames(views, known, "windowed tensor");
    return windowed;
}

// Needs count >= 1, which writeAffineExamples checks: count - 1 below would wrap around for zero.
std::vector<PreparedWrite::Windowed> prepareAffineWindows(const DatasetLayout &layout,
                                                          const DatasetWriter::AffineWindowedTensorReferenceViews &views,
                                                          uint64_t count) {
    std::set<std::string> known;
    std::vector<PreparedWrite::Windowed> windowed;
    for (const DatasetLayout::WindowedTensorSpec &declared : layout.windowedTensors()) {
        known.insert(declared.name);
        const std::string what = "windowed tensor '" + declared.name + "'";
        auto found = views.find(declared.name);
        if (found == views.end())
            refuse("missing affine window reference '" + declared.name + "'");
        const DatasetWriter::AffineWindowedTensorReferenceView &view = found->second;
        requireReferenceTypes(declared, view.keyDataType, std::nullopt);
        if (view.keyValue == nullptr)
            refuse(what + " affine reference has no key");
        if (view.strideValue < 1)
            refuse(what + " affine stride must be >= 1, got " + std::to_string(view.strideValue));
        // The start of row i is base + field offset + i * stride. Since the stride is at least 1,
        // the first row has the smallest start and the last row the largest, so checking these two
        // covers the rows between. Base 100, offset -10, stride 5 and 4 rows give first 90, span
        // 15 and last 105. The count is bounded first, so that its cast to int64 keeps the value.
        int64_t span, first, last;
        if (count > static_cast<uint64_t>(INT64_MAX) ||
            __builtin_mul_overflow(static_cast<int64_t>(count - 1), view.strideValue, &span) ||
            __builtin_add_overflow(view.baseValue, view.fieldOffsetValue, &first) ||
            __builtin_add_overflow(first, span, &last))
            refuse(what + " affine window starts overflow int64");
        PreparedWrite::Windowed entry;
        if (declared.referenceMode == DatasetLayout::WindowedTensorReferenceMode::AFFINE) {
            entry.affine = true;
            // The first member is a placeholder: append sets firstExample when the segment is
            // written, because the position in the dataset is not known here.
            entry.segment = AffineSegment{0, count, KavoImplementation::canonicalKeyBits(view.keyValue, declared.keyType),
                                          view.baseValue, view.strideValue, view.fieldOffsetValue};
        } else {
            // An indexed field stores each row's start: the formula is expanded here.
            const uint64_t keySize = storedElementSize(declared.keyType);
            // Keys and starts are laid out as two separate arrays, the same form a caller of
            // writeIndexedExamples supplies, so append copies both alike.
            const uint64_t indexSize = storedElementSize(declared.indexType);
            entry.ownedKeys.resize(multiply(count, keySize, what + " references"));
            entry.ownedStarts.resize(multiply(count, indexSize, what + " references"));
            for (uint64_t row = 0; row < count; ++row) {
                std::memcpy(entry.ownedKeys.data() + row * keySize, view.keyValue, keySize);
                // Cannot overflow, because the value lies between first and last, which were
                // checked above.
                const int64_t start = first + static_cast<int64_t>(row) * view.strideValue;
                // The int64 check does not cover an index type with a smaller range, so each
                // expanded start is tested before it is stored.
                if (!KavoImplementation::fitsMetadataType(start, declared.indexType))
                    refuse(what + " window start " + std::to_string(start) + " does not fit its index type " +
                           dataTypeText(declared.indexType));
                KavoImplementation::writeMetadata(start, declared.indexType, entry.ownedStarts.data() + row * indexSize);
            }
            // These pointers stay valid when entry is moved into the vector below, because moving
            // a std::vector hands over its buffer. Copying the entry instead would leave them
            // pointing into the old one.
            entry.keys = entry.ownedKeys.data();
            entry.starts = entry.ownedStarts.data();
        }
        windowed.push_back(std::move(entry));
    }
    refuseUnknownNames(views, known, "windowed tensor");
    return windowed;
}

std::vector<PreparedWrite::Ragged> prepareRagged(const DatasetLayout &layout,
                                                 const DatasetWriter::RaggedTensorBatchViews &views,
                                                 ExampleCount &count) {
    std::set<std::string> known;
    std::vector<PreparedWrite::Ragged> ragged;
    for (const DatasetLayout::RaggedTensorSpec &declared : layout.raggedTensors()) {
        known.insert(declared.name);
        const std::string what = "ragged tensor '" + declared.name + "'";
        auto found = views.find(declared.name);
        if (found == views.end())
            refuse("missing ragged tensor '" + declared.name + "'");
        const DatasetWriter::RaggedTensorBatchView &view = found->second;
        PreparedWrite::Ragged entry;
        // Whether a ragged field is source-backed is fixed by the layout, and the view has to
        // agree. The two kinds fill different members of the view, so a mismatch would mean
        // reading members that were not meant.
        if (declared.isSourceBacked()) {
            if (!view.sourceBacked)
                refuse(what + " is backed by window source '" + *declared.source + "': give a key, start and length per row");
            if (view.keyDataType != declared.keyType || view.indexDataType != declared.indexType)
                refuse(what + " references must use key type " + dataTypeText(declared.keyType) + " and index type " +
                       dataTypeText(declared.indexType) + ", got " + dataTypeText(view.keyDataType) + " and " +
                       dataTypeText(view.indexDataType));
            count.agree(view.numExamples, what);
            if (view.numExamples != 0 && (!view.keysData || !view.startsData || !view.lengthsData))
                refuse(what + " references are missing");
            const uint8_t *lengths = static_cast<const uint8_t *>(view.lengthsData);
            const uint8_t *starts = static_cast<const uint8_t *>(view.startsData);
            const uint64_t indexSize = storedElementSize(declared.indexType);
            // Makes sure that start + length of each row fits int64, so the exclusive end of a row
            // can be computed later without overflow. A start of INT64_MAX - 3 with length 5 is
            // refused. end itself is not used further.
            for (uint64_t i = 0; i < view.numExamples; ++i) {
                uint64_t length;
                // Lengths are 8 bytes wide whatever the index type, unlike the starts, whose step
                // is indexSize.
                std::memcpy(&length, lengths + 8 * i, 8);
                const int64_t start = KavoImplementation::readSignedMetadata(starts + indexSize * i, declared.indexType);
                int64_t end;
                if (length > static_cast<uint64_t>(INT64_MAX) ||
                    __builtin_add_overflow(start, static_cast<int64_t>(length), &end))
                    refuse(what + " row " + std::to_string(i) + " (start " + std::to_string(start) + ", length " +
                           std::to_string(length) + ") reaches past the largest step index");
            }
            entry.keys = static_cast<const uint8_t *>(view.keysData);
            entry.starts = starts;
            entry.lengths = lengths;
        } else {
            if (view.sourceBacked)
                refuse(what + " is a plain ragged field: give its packed values and row offsets");
            if (view.valuesDataType != declared.dataType)
                refuse(what + " values must be " + dataTypeText(declared.dataType) + ", got " +
                       dataTypeText(view.valuesDataType));
            if (view.valuesDimensions.size() != declared.valueShape.size() + 1 ||
                !std::equal(declared.valueShape.begin(), declared.valueShape.end(), view.valuesDimensions.begin() + 1))
                refuse(what + " values must have shape " + leadingShapeText("num_values", declared.valueShape) + ", got " +
                       shapeText(view.valuesDimensions));
            // readOffset treats any type other than UINT32 as 8 bytes wide, so other types have to
            // be turned away before the first offset is read.
            if (view.offsetsDataType != DataType::UINT32 && view.offsetsDataType != DataType::UINT64)
                refuse(what + " offsets must be uint32 or uint64");
            count.agree(view.numExamples, what);
            // Needed even for zero examples: there is one offset more than there are rows, so
            // offsets[0] is read regardless.
            if (view.offsetsData == nullptr)
                refuse(what + " offsets are missing");
            const uint64_t numValues = view.valuesDimensions[0];
            if (readOffset(view.offsetsData, view.offsetsDataType, 0) != 0)
                refuse(what + " offsets[0] must be 0");
            // Together with the checks of the first and the last offset this makes the rows cover
            // the packed values without gap or overlap. Offsets {0, 3, 3, 5} stand for rows of 3,
            // 0 and 2 values; equal neighbours are an empty row. The order also keeps the
            // subtraction in append from wrapping.
            for (uint64_t i = 1; i <= view.numExamples; ++i)
                if (readOffset(view.offsetsData, view.offsetsDataType, i) <
                    readOffset(view.offsetsData, view.offsetsDataType, i - 1))
                    refuse(what + " offsets must be nondecreasing (offsets[" + std::to_string(i) + "] < offsets[" +
                           std::to_string(i - 1) + "])");
            const uint64_t last = readOffset(view.offsetsData, view.offsetsDataType, view.numExamples);
            // Ensures that no row reaches past the values and that no value is left without a row.
            if (last != numValues)
                refuse(what + " offsets[-1] is " + std::to_string(last) + " but there are " +
                       std::to_string(numValues) + " values");
            const uint64_t bytes = multiply(numValues, declared.valueNumBytes(), what);
            if (view.valuesNumBytes != bytes || (bytes != 0 && view.valuesData == nullptr))
                refuse(what + " values data does not match their shape");
            entry.values = static_cast<const uint8_t *>(view.valuesData);
            entry.numValues = numValues;
            entry.valuesNumBytes = bytes;
            entry.offsetsType = view.offsetsDataType;
            entry.offsets = static_cast<const uint8_t *>(view.offsetsData);
        }
        ragged.push_back(entry);
    }
    refuseUnknownNames(views, known, "ragged tensor");
    return ragged;
}

// One-example views as batches of one.
DatasetWriter::WindowedTensorReferenceBatchViews asBatch(const DatasetWriter::WindowedTensorReferenceViews &views) {
    DatasetWriter::WindowedTensorReferenceBatchViews batch;
    for (const auto &[name, view] : views) {
        if (view.keyValue == nullptr || view.startValue == nullptr)
            refuse("windowed tensor '" + name + "' reference is missing");
        // Pointers to one key and one start work as arrays of length 1, so the batch code can read
        // them unchanged.
        batch[name] = {view.keyDataType, view.indexDataType, view.keyValue, view.startValue, 1};
    }
    return batch;
}

// A plain ragged row comes without offsets, so they are made here. ownedOffsets belongs to the
// PreparedDatasetWrite of the call, because the views returned here point into it and append still
// reads them after this batch is gone.
DatasetWriter::RaggedTensorBatchViews asBatch(const DatasetLayout &layout,
                                              const DatasetWriter::RaggedTensorViews &views,
                                              std::vector<std::vector<uint64_t>> &ownedOffsets) {
    DatasetWriter::RaggedTensorBatchViews batch;
    ownedOffsets.reserve(views.size());
    for (const auto &[name, view] : views) {
        DatasetWriter::RaggedTensorBatchView entry;
        entry.valuesDataType = view.valuesDataType;
        entry.sourceBacked = view.sourceBacked;
        entry.keyDataType = view.keyDataType;
        entry.indexDataType = view.indexDataType;
        entry.numExamples = 1;
        if (view.sourceBacked) {
            if (view.keyValue == nullptr || view.startValue == nullptr || view.lengthValue == nullptr)
                refuse("ragged tensor '" + name + "' reference is missing");
            entry.keysData = view.keyValue;
            entry.startsData = view.startValue;
            entry.lengthsData = view.lengthValue;
        } else {
            // The first dimension gives the number of values and is read below, so it must exist.
            // The remaining dimensions are left to prepareRagged.
            if (view.valuesDimensions.empty())
                refuse("ragged tensor '" + name + "' row must have shape [num_values, ...value_shape], got []");
            entry.valuesDimensions = view.valuesDimensions;
            entry.valuesData = view.valuesData;
            entry.valuesNumBytes = view.valuesNumBytes;
            entry.offsetsDataType = DataType::UINT64;
            // A row of 7 values gets the offsets {0, 7}, the form of a batch with a single row.
            // The stored pointer is to the inner vector's own buffer, which stays put while
            // further fields add theirs.
            ownedOffsets.push_back({0, view.valuesDimensions[0]});
            entry.offsetsData = ownedOffsets.back().data();
        }
        batch[name] = std::move(entry);
    }
    return batch;
}

}  // namespace

// ---------------------------------------------------------------- files of one writer

struct DatasetWriter::State {
    // What the manifest records of a finished shard. The entries are in writing order, and their
    // number names the next shard file.
    struct Shard {
        std::string file;
        uint64_t numExamples;
        uint64_t numBytes;
        std::string sha256;
    };
    struct SideFile {
        std::string file;
        uint64_t numBytes;
        std::string sha256;
    };

    // The dataset is written into a private sibling of its path and moved into place at close, so
    // that the path holds a complete dataset or nothing, even when the process is killed.
    std::unique_ptr<KavoImplementation::AtomicDirectoryWriter> writer;
    KavoImplementation::DirectoryHandle directory;
    // The one shard still being filled. It is not in shards until it is full and another record
    // arrives, or until close.
    KavoImplementation::AppendFile currentShard;
    uint64_t currentShardExamples = 0;
    std::vector<Shard> shards;
    // Files are opened on the first bytes for a field, so a field that received none has no entry
    // here and no file in the dataset.
    std::map<uint64_t, KavoImplementation::AppendFile> raggedValues;   // by ragged field position
    // Counts values, not bytes, across the calls so far. append adds it to a call's offsets, which
    // start again at 0 in each call.
    std::map<uint64_t, uint64_t> raggedValueCounts;      // values written so far
    std::map<uint64_t, KavoImplementation::AppendFile> sources;        // by window source position
    // Holds normalized key bits, so writeWindowSource can refuse a second sequence with the same
    // key.
    std::map<uint64_t, std::set<uint64_t>> sourceKeys;   // keys written so far
    std::map<uint64_t, KavoImplementation::AppendFile> affineSegments;  // by windowed field position
    std::map<uint64_t, uint64_t> affineSegmentCounts;
    std::vector<SideFile> sideFiles;
    // Set once by abandon. While it is set, write calls throw, and close throws without writing a
    // manifest.
    std::optional<std::string> failure;

    // After a failed write no dataset can be completed: the files written so far are removed at
    // once (with the private directory), so that a full disk does not stay full.
    void abandon(const std::string &why) {
        // The reason is kept for later calls. The open files are then let go before the directory
        // handle, and the directory handle before the writer that owns the private directory.
        failure = why;
        currentShard = KavoImplementation::AppendFile();
        raggedValues.clear();
        sources.clear();
        affineSegments.clear();
        directory = KavoImplementation::DirectoryHandle();
        writer.reset();
    }
};

DatasetWriter::DatasetWriter(std::filesystem::path path,
                             DatasetLayout layout,
                             unsigned long examplesPerShard,
                             std::optional<unsigned long> expectedNumExamples,
                             bool preallocate)
    : _state(std::make_unique<State>()),
      _path(std::move(path)),
      _pathText(_path.string()),
      _layout(std::move(layout)),
      _examplesPerShard(examplesPerShard),
      _expectedNumExamples(expectedNumExamples),
      _preallocate(preallocate),
      _datasetId(Kavo::DatasetId::generate()) {
    // Zero would leave no room in a shard, and the loop in appendRecords would open one shard
    // after another without progress.
    if (_examplesPerShard == 0)
        refuse("examples_per_shard must be >= 1");
    if (_pathText.empty())
        refuse("path must not be empty");
    // A layout read from a dataset reports what that dataset stored; this dataset starts empty.
    for (DatasetLayout::WindowedTensorSourceSpec &source : _layout._windowSources) {
        source.sourceFileName.reset();
        source.sourceNumBytes = 0;
        source.sourceSequences.clear();
    }
    for (DatasetLayout::RaggedTensorSpec &declared : _layout._raggedTensors) {
        declared.valuesFileName.reset();
        declared.valuesNumBytes = 0;
    }
    // Runs after the stored file names, sizes and sequences have been cleared, so a layout taken
    // from an existing dataset is judged as a plain description of fields.
    _layout.validate();
    if (_layout.empty())
        refuse("layout must contain at least one field");

    std::error_code error;
    // Comes before the path is examined, as settling an interrupted replacement may change what is
    // there.
    KavoImplementation::recoverInterruptedReplacement(_path);
    // symlink_status does not follow links, so a symbolic link at the path counts as not being a
    // directory, even if it leads to an empty one. A missing path and an empty directory are both
    // accepted.
    if (std::filesystem::exists(std::filesystem::symlink_status(_path, error))) {
        if (!std::filesystem::is_directory(std::filesystem::symlink_status(_path, error)) ||
            !std::filesystem::is_empty(_path, error))
            throw std::runtime_error("DatasetWriter path '" + _pathText +
                                     "' already exists and is not an empty directory");
    }
    const std::filesystem::path parent = _path.parent_path();
    // create_directories also returns false when the directory already exists. The error code
    // tells that case from a real failure.
    if (!parent.empty() && !std::filesystem::create_directories(parent, error) && error)
        throw std::runtime_error("DatasetWriter cannot create the directory '" + parent.string() + "': " + error.message());
    // An empty directory passed the check above, so the replacement is told that it may take such
    // a directory's place at commit.
    KavoImplementation::DirectoryReplacement replacement;
    replacement.emptyDirectoryIsFree = true;
    replacement.kind = "a dataset";
    try {
        _state->writer = std::make_unique<KavoImplementation::AtomicDirectoryWriter>(_path, std::move(replacement));
        // Files are created through a handle on the staging directory; the final path is not
        // touched until close commits.
        _state->directory = KavoImplementation::DirectoryHandle(_state->writer->staging().path());
    } catch (const std::exception &error) {
        throw std::runtime_error("DatasetWriter cannot create the directory '" + _pathText + "': " + error.what());
    }
}

// Completes a dataset that was not closed. A destructor must not let an exception escape, so an
// error from close is lost here; a caller that needs to know whether the dataset was completed has
// to call close itself.
DatasetWriter::~DatasetWriter() {
    if (_closed)
        return;
    try {
        close();
    } catch (...) {
        // Nothing is moved into place, so nothing incomplete can be opened as a dataset.
    }
}

std::string DatasetWriter::manifestPath() const { return (_path / KavoImplementation::DATASET_MANIFEST_NAME).string(); }

// ---------------------------------------------------------------- writing examples

namespace {

// Run first in each public write, before any view is looked at. After abandon the directory handle
// is empty, so a write that went on could not create its files.
void requireWritable(bool closed, const std::optional<std::string> &failure) {
    if (closed)
        throw std::runtime_error("DatasetWriter is closed; no more data can be written");
    if (failure)
        throw std::runtime_error("DatasetWriter failed earlier and writes no more data: " + *failure);
}

}  // namespace

// The shorter overloads pass empty maps for the kinds they leave out. If the layout declares a
// field of such a kind, the full overload refuses the call for a missing name.
void DatasetWriter::writeIndexedExample(const TensorViews &tensors) {
    writeIndexedExample(tensors, WindowedTensorReferenceViews{}, RaggedTensorViews{});
}

void DatasetWriter::writeIndexedExample(const TensorViews &tensors, const RaggedTensorViews &raggedTensors) {
    writeIndexedExample(tensors, WindowedTensorReferenceViews{}, raggedTensors);
}

void DatasetWriter::writeIndexedExample(const TensorViews &tensors, const WindowedTensorReferenceViews &windowedTensors) {
    writeIndexedExample(tensors, windowedTensors, RaggedTensorViews{});
}

void DatasetWriter::writeIndexedExamples(const TensorBatchViews &tensors) {
    writeIndexedExamples(tensors, WindowedTensorReferenceBatchViews{}, RaggedTensorBatchViews{});
}

void DatasetWriter::writeIndexedExamples(const TensorBatchViews &tensors, const RaggedTensorBatchViews &raggedTensors) {
    writeIndexedExamples(tensors, WindowedTensorReferenceBatchViews{}, raggedTensors);
}

void DatasetWriter::writeIndexedExamples(const TensorBatchViews &tensors,
                                         const WindowedTensorReferenceBatchViews &windowedTensors) {
    writeIndexedExamples(tensors, windowedTensors, RaggedTensorBatchViews{});
}

void DatasetWriter::writeAffineExamples(uint64_t count,
                                        const TensorBatchViews &tensors,
                                        const AffineWindowedTensorReferenceViews &windowedTensors) {
    writeAffineExamples(count, tensors, windowedTensors, RaggedTensorBatchViews{});
}

void DatasetWriter::writeIndexedExample(const TensorViews &tensors,
                                        const WindowedTensorReferenceViews &windowedTensors,
                                        const RaggedTensorViews &raggedTensors) {
    requireWritable(_closed, _state->failure);
    // Everything is prepared before append runs, so a field that is refused leaves neither bytes
    // in the files nor a change in the counts, even when other fields of the same call were good.
    PreparedWrite write;
    ExampleCount count(1);
    write.dense = prepareDense(_layout, tensors, true, count);
    write.windowed = prepareIndexedWindows(_layout, asBatch(windowedTensors), count);
    // The batch views are a temporary, but prepareRagged copies pointers to the caller's data and
    // to write.ownedOffsets, both of which outlive the append below.
    write.ragged = prepareRagged(_layout, asBatch(_layout, raggedTensors, write.ownedOffsets), count);
    write.count = 1;
    append(write);
}

void DatasetWriter::writeIndexedExamples(const TensorBatchViews &tensors,
                                         const WindowedTensorReferenceBatchViews &windowedTensors,
                                         const RaggedTensorBatchViews &raggedTensors) {
    requireWritable(_closed, _state->failure);
    PreparedWrite write;
    // No count is given, so the fields decide it together: if the first tensor has 10 examples,
    // the others must have 10 as well.
    ExampleCount count(std::nullopt);
    write.dense = prepareDense(_layout, tensors, false, count);
    write.windowed = prepareIndexedWindows(_layout, windowedTensors, count);
    write.ragged = prepareRagged(_layout, raggedTensors, count);
    if (!count.value())
        refuse("cannot tell how many examples the call writes");
    write.count = *count.value();
    append(write);
}

void DatasetWriter::writeAffineExamples(uint64_t count,
                                        const TensorBatchViews &tensors,
                                        const AffineWindowedTensorReferenceViews &windowedTensors,
                                        const RaggedTensorBatchViews &raggedTensors) {
    requireWritable(_closed, _state->failure);
    // A segment describes at least one row, and prepareAffineWindows subtracts 1 from the count.
    // writeIndexedExamples, by contrast, accepts an empty batch.
    if (count == 0)
        refuse("affine row segments need count >= 1");
    PreparedWrite write;
    // The count is fixed by the caller, because a formula has no length of its own. Dense and
    // ragged fields are held to it.
    ExampleCount examples(count);
    write.dense = prepareDense(_layout, tensors, false, examples);
    write.windowed = prepareAffineWindows(_layout, windowedTensors, count);
    write.ragged = prepareRagged(_layout, raggedTensors, examples);
    write.count = count;
    append(write);
}

// Writes one prepared call. It turns the arrays per field into records per example, then appends
// ragged values, affine segments and records, and raises _numExamples at the end.
void DatasetWriter::append(const PreparedWrite &write) {
    const uint64_t recordSize = _layout.recordSizeBytes();
    const uint64_t count = write.count;
    // An empty batch has been checked like any other by now, but leaves no trace: no file is
    // opened and no affine segment added.
    if (count == 0)
        return;
    bool overflowed = false;
    // The sum is dropped; the call is made for the overflow flag, which the multiplication below
    // shares. The later _numExamples += count relies on this test.
    KavoImplementation::addChecked(_numExamples, count, overflowed);
    const uint64_t recordBytes = KavoImplementation::multiplyChecked(count, recordSize, overflowed);
    // The records go into one std::vector, whose size cannot usefully exceed PTRDIFF_MAX, so a
    // larger request is refused with a clear message before the allocation.
    if (overflowed || recordBytes > static_cast<uint64_t>(PTRDIFF_MAX))
        refuse("cannot hold that many examples");

    // Records first in memory, so that nothing reaches the files before every record is built.
    std::vector<uint8_t> records(recordBytes);
    const std::vector<DatasetLayout::TensorSpec> &tensors = _layout.tensors();
    for (size_t f = 0; f < tensors.size(); ++f) {
        const DatasetLayout::TensorSpec &declared = tensors[f];
        // Copies from one array per field to its place in each record. With 20-byte records and a
        // field at offset 16, example 2 lands at byte 2 * 20 + 16 = 56.
        for (uint64_t i = 0; i < count; ++i)
            std::memcpy(records.data() + i * recordSize + declared.offsetBytes, write.dense[f] + i * declared.numBytes,
                        declared.numBytes);
    }
    const std::vector<DatasetLayout::WindowedTensorSpec> &windowed = _layout.windowedTensors();
    for (size_t f = 0; f < windowed.size(); ++f) {
        const DatasetLayout::WindowedTensorSpec &declared = windowed[f];
        const PreparedWrite::Windowed &entry = write.windowed[f];
        // An affine field takes its place from a segment in a side file, so nothing is copied into
        // the record for it.
        if (entry.affine)
            continue;
        const uint64_t keySize = storedElementSize(declared.keyType);
        const uint64_t indexSize = storedElementSize(declared.indexType);
        for (uint64_t i = 0; i < count; ++i) {
            // A windowed reference is the key directly followed by the start, with no padding
            // between them. With a 4-byte key and an 8-byte start, the start is at byte 4 of the
            // reference.
            uint8_t *reference = records.data() + i * recordSize + declared.referenceOffsetBytes;
            std::memcpy(reference, entry.keys + i * keySize, keySize);
            std::memcpy(reference + keySize, entry.starts + i * indexSize, indexSize);
        }
    }
    const std::vector<DatasetLayout::RaggedTensorSpec> &ragged = _layout.raggedTensors();
    for (size_t f = 0; f < ragged.size(); ++f) {
        const DatasetLayout::RaggedTensorSpec &declared = ragged[f];
        const PreparedWrite::Ragged &entry = write.ragged[f];
        for (uint64_t i = 0; i < count; ++i) {
            uint8_t *reference = records.data() + i * recordSize + declared.referenceOffsetBytes;
            if (declared.isSourceBacked()) {
                const uint64_t keySize = storedElementSize(declared.keyType);
                const uint64_t indexSize = storedElementSize(declared.indexType);
                std::memcpy(reference, entry.keys + i * keySize, keySize);
                std::memcpy(reference + keySize, entry.starts + i * indexSize, indexSize);
                // The length follows the key and the start and takes 8 bytes whatever the index
                // type.
                std::memcpy(reference + keySize + indexSize, entry.lengths + 8 * i, 8);
            } else {
                // A plain ragged reference is two 64-bit numbers: the position of the row's first
                // value in the whole values file, and the number of values. With 10 values written
                // by earlier calls and offsets {0, 3, 5}, row 1 gets {13, 2}. raggedValueCounts
                // must still hold the count from before this call, so it is raised only once the
                // records are built.
                const uint64_t begin = readOffset(entry.offsets, entry.offsetsType, i);
                const uint64_t rowReference[2] = {_state->raggedValueCounts[f] + begin,
                                                  readOffset(entry.offsets, entry.offsetsType, i + 1) - begin};
                std::memcpy(reference, rowReference, 16);
            }
        }
    }

    // From here on files change, and a failure can leave part of a call behind. Nothing is rolled
    // back; the whole dataset is abandoned, so partly written files cannot end up in it.
    try {
        for (size_t f = 0; f < ragged.size(); ++f) {
            const PreparedWrite::Ragged &entry = write.ragged[f];
            if (ragged[f].isSourceBacked() || entry.valuesNumBytes == 0)
                continue;
            auto file = _state->raggedValues.find(f);
            // The file is opened on the first non-empty write. Its name comes from the field's
            // position in the layout, not from the field's name.
            if (file == _state->raggedValues.end())
                file = _state->raggedValues
                           .emplace(f, KavoImplementation::AppendFile(_state->directory, KavoImplementation::raggedValuesFileName(f)))
                           .first;
            file->second.append(entry.values, entry.valuesNumBytes);
            _state->raggedValueCounts[f] += entry.numValues;
        }
        for (size_t f = 0; f < windowed.size(); ++f) {
            const PreparedWrite::Windowed &entry = write.windowed[f];
            if (!entry.affine)
                continue;
            auto file = _state->affineSegments.find(f);
            if (file == _state->affineSegments.end())
                file = _state->affineSegments
                           .emplace(f, KavoImplementation::AppendFile(_state->directory, KavoImplementation::affineSegmentsFileName(f)))
                           .first;
            AffineSegment segment = entry.segment;
            // The segment covers the examples about to be added, so it starts at the count before
            // this call. If 100 examples are stored and the call adds 20, firstExample is 100 and
            // the segment stands for examples 100 to 119.
            segment.firstExample = _numExamples;
            // The segment is stored as the raw bytes of the struct, so the layout of AffineSegment
            // in memory is part of the file format.
            file->second.append(&segment, sizeof(segment));
            _state->affineSegmentCounts[f] += 1;
        }
        appendRecords(records.data(), count);
    } catch (const std::exception &error) {
        _state->abandon(error.what());
        throw std::runtime_error("DatasetWriter could not write to '" + _pathText + "': " + error.what());
    }
    // Raised after the files have taken the data, because the segments above and appendRecords
    // both use the old value as the position of the first new example.
    _numExamples += count;
}

// Spreads the records over shards of _examplesPerShard examples. It is called inside the try block
// of append, which handles a failure to create or extend a file.
void DatasetWriter::appendRecords(const uint8_t *records, uint64_t count) {
    const uint64_t recordSize = _layout.recordSizeBytes();
    // Records of no bytes (only affine windowed fields) need no shard files.
    if (recordSize == 0)
        return;
    uint64_t written = 0;
    while (written < count) {
        // A full shard is closed when the next record arrives and not as soon as it fills up, so a
        // dataset that ends on a shard boundary gets no empty last shard.
        if (!_state->currentShard.isOpen() || _state->currentShardExamples == _examplesPerShard) {
            if (_state->currentShard.isOpen()) {
                // Name and size are taken while the file is still open; finish ends it and returns
                // the digest for the manifest.
                const std::string name = _state->currentShard.name();
                const uint64_t bytes = _state->currentShard.size();
                _state->shards.push_back({name, _state->currentShardExamples, bytes, _state->currentShard.finish()});
            }
            const uint64_t firstExample = _numExamples + written;
            // The finished shard has to be in shards by now, since the size of that list numbers
            // the new file. Otherwise two shards would get the same name.
            _state->currentShard =
                KavoImplementation::AppendFile(_state->directory, KavoImplementation::shardFileName(_state->shards.size()));
            _state->currentShardExamples = 0;
            if (_preallocate) {
                // Reserves a full shard, or less when the expected total ends within it. With 4
                // examples per shard, 10 expected and the shard starting at example 8, room for 2
                // is reserved. Past the expected total nothing is reserved, but writing goes on.
                uint64_t examples = _examplesPerShard;
                if (_expectedNumExamples)
                    examples = *_expectedNumExamples > firstExample
                                   ? std::min<uint64_t>(examples, *_expectedNumExamples - firstExample)
                                   : 0;
                bool overflowed = false;
                const uint64_t bytes = KavoImplementation::multiplyChecked(examples, recordSize, overflowed);
                // A shard size too large to express in bytes is no error: examplesPerShard may be
                // huge to ask for a single shard, and the reservation is then left out.
                if (!overflowed)
                    _state->currentShard.preallocate(bytes);
            }
        }
        // A call may fill the rest of one shard and go on in others. With 4 examples per shard and
        // 3 already in the current one, a call of 6 is written as 1, 4 and 1.
        const uint64_t room = _examplesPerShard - _state->currentShardExamples;
        const uint64_t now = std::min(room, count - written);
        _state->currentShard.append(records + written * recordSize, now * recordSize);
        _state->currentShardExamples += now;
        written += now;
    }
}

// ---------------------------------------------------------------- window sources

void DatasetWriter::writeWindowSource(std::string_view sourceName, const WindowedTensorSourceView &view) {
    // Adds one keyed sequence of steps to a window source. Sources are independent of the
    // examples, so this may be called before, between or after the example writes, as long as the
    // writer is open.
    requireWritable(_closed, _state->failure);
    size_t position = 0;
    // The position found here identifies the source from now on: it is the key of the state maps
    // and gives the file its name.
    while (position < _layout._windowSources.size() && _layout._windowSources[position].name != sourceName)
        ++position;
    if (position == _layout._windowSources.size())
        refuse("has no window source named '" + std::string(sourceName) + "'");
    DatasetLayout::WindowedTensorSourceSpec &source = _layout._windowSources[position];
    const std::string what = "window source '" + source.name + "'";
    if (view.dataType != source.dataType)
        refuse(what + " values must be " + dataTypeText(source.dataType) + ", got " + dataTypeText(view.dataType));
    if (view.dimensions.size() != source.stepShape.size() + 1 ||
        !std::equal(source.stepShape.begin(), source.stepShape.end(), view.dimensions.begin() + 1))
        refuse(what + " values must have shape " + leadingShapeText("num_steps", source.stepShape) + ", got " +
               shapeText(view.dimensions));
    const uint64_t numSteps = view.dimensions[0];
    // An empty sequence would have a key but no step that a window could take.
    if (numSteps == 0)
        refuse(what + " sequences must hold at least one step");
    const uint64_t bytes = multiply(numSteps, source.stepNumBytes(), what + " sequence");
    // The null tests need no exception for empty data as in prepareDense, because there is at
    // least one step here.
    if (view.numBytes != bytes || view.data == nullptr || view.keyValue == nullptr)
        refuse(what + " values data does not match their shape");
    // The end is exclusive: a start index of 10 with 5 steps gives 15. The step count is bounded
    // before its cast, and a start near the top of int64 is refused.
    int64_t endIndex;
    if (numSteps > static_cast<uint64_t>(INT64_MAX) ||
        __builtin_add_overflow(view.startIndex, static_cast<int64_t>(numSteps), &endIndex))
        refuse(what + " sequence reaches past the largest step index");
    // The key is reduced to its bits for the declared type, so duplicates are found by value. The
    // hexadecimal text serves the messages and the layout.
    const uint64_t keyBits = KavoImplementation::canonicalKeyBits(view.keyValue, source.keyType);
    const std::string keyText = KavoImplementation::keyHex(keyBits, source.keyType);
    // Checked before the file is touched, so a repeated key is refused like other bad input and
    // does not abandon the dataset.
    if (_state->sourceKeys[position].count(keyBits))
        refuse(what + " already holds a sequence with key " + keyText);

    try {
        auto file = _state->sources.find(position);
        if (file == _state->sources.end())
            file = _state->sources
                       .emplace(position, KavoImplementation::AppendFile(_state->directory, KavoImplementation::sourceFileName(position)))
                       .first;
        // Must be read before the append: the old size of the file is where this sequence begins.
        // If the file holds 400 bytes, the offset is 400.
        const uint64_t offset = file->second.size();
        file->second.append(view.data, bytes);
        DatasetLayout::SourceSequence sequence;
        sequence.keyHex = keyText;
        sequence.keyBits = keyBits;
        sequence.startIndex = view.startIndex;
        sequence.endIndexExclusive = endIndex;
        sequence.offsetBytes = offset;
        sequence.numSteps = numSteps;
        sequence.numBytes = bytes;
        // The sequence is recorded in the writer's own layout, which close writes to the manifest.
        // This happens after the append, so the layout does not list data that failed to reach the
        // file.
        source.sourceSequences.push_back(std::move(sequence));
        source.sourceFileName = file->second.name();
        source.sourceNumBytes = file->second.size();
        _state->sourceKeys[position].insert(keyBits);
    } catch (const std::exception &error) {
        _state->abandon(error.what());
        throw std::runtime_error("DatasetWriter could not write to '" + _pathText + "': " + error.what());
    }
}

// ---------------------------------------------------------------- close

void DatasetWriter::close() {
    // A second call returns without effect, whether the first one succeeded or threw.
    if (_closed)
        return;
    // Set before the work begins, so a close that fails is not tried again by the destructor and
    // later writes are refused.
    _closed = true;
    if (_state->failure)
        throw std::runtime_error("DatasetWriter could not complete the dataset at '" + _pathText +
                                 "' (no manifest was written): " + *_state->failure);
    try {
        // The last shard, full or not, is still open at this point, because appendRecords closes a
        // shard when the next one is needed. No shard is open when no records were written.
        if (_state->currentShard.isOpen()) {
            const std::string name = _state->currentShard.name();
            const uint64_t bytes = _state->currentShard.size();
            _state->shards.push_back({name, _state->currentShardExamples, bytes, _state->currentShard.finish()});
        }
        json files = json::array();
        // Finishes a side file, lists it for the manifest and returns its size. The size is read
        // before finish, as for the shards.
        auto finishSideFile = [&](KavoImplementation::AppendFile &file) {
            const std::string name = file.name();
            const uint64_t bytes = file.size();
            files.push_back({{"file", name}, {"num_bytes", bytes}, {"sha256", file.finish()}});
            return bytes;
        };
        for (auto &[position, file] : _state->raggedValues) {
            // The name and size of the values file go into the layout here, which must happen
            // before toJson below. A field without values keeps the cleared name and a size of
            // zero from the constructor.
            DatasetLayout::RaggedTensorSpec &declared = _layout._raggedTensors[position];
            declared.valuesFileName = file.name();
            declared.valuesNumBytes = finishSideFile(file);
        }
        // Nothing to add to the layout for these: writeWindowSource has kept the file name, size
        // and sequences up to date.
        for (auto &[position, file] : _state->sources)
            finishSideFile(file);
        json affine = json::array();
        for (auto &[position, file] : _state->affineSegments) {
            // Records which field the file belongs to and how many segments it holds. The name is
            // taken before finishSideFile ends the file.
            affine.push_back({{"field", _layout._windowedTensors[position].name},
                              {"file", file.name()},
                              {"num_segments", _state->affineSegmentCounts[position]}});
            finishSideFile(file);
        }
        json shards = json::array();
        for (const State::Shard &shard : _state->shards)
            shards.push_back({{"file", shard.file},
                              {"num_examples", shard.numExamples},
                              {"num_bytes", shard.numBytes},
                              {"sha256", shard.sha256}});
        // Built after the files are finished, because it carries their sizes and digests, and
        // after the layout has received the names of the values files.
        json manifest = {{"format", KavoImplementation::DATASET_FORMAT},
                         {"version", KavoImplementation::DATASET_FORMAT_VERSION},
                         {"complete", true},
                         {"dataset_id", _datasetId.value()},
                         {"num_examples", _numExamples},
                         {"examples_per_shard", _examplesPerShard},
                         {"record_size_bytes", _layout.recordSizeBytes()},
                         {"expected_num_examples", _expectedNumExamples ? json(*_expectedNumExamples) : json(nullptr)},
                         {"layout", _layout.toJson()},
                         {"shards", std::move(shards)},
                         {"affine_segments", std::move(affine)},
                         {"files", std::move(files)}};
        // The manifest goes into the private directory last, and commit then moves the directory
        // to its final path. A failure before the move therefore leaves no dataset at that path.
        _state->directory.writeFileAtomically(KavoImplementation::DATASET_MANIFEST_NAME, manifest.dump(1) + "\n");
        _state->writer->commit();
        _state->writer.reset();
    } catch (const std::exception &error) {
        // Removes the private directory with its files and keeps the reason, as after a failed
        // write. _closed stays set, so the writer cannot be used again.
        _state->abandon(error.what());
        throw std::runtime_error("DatasetWriter could not complete the dataset at '" + _pathText +
                                 "' (no manifest was written): " + error.what());
    }
}

}  // namespace Kavo
