/*
 * Opens a directory of dataset files, checks it against its manifest and then serves single
 * examples out of memory maps. The constructor parses, checksums and cross-checks everything once
 * and builds a table of fields by id; the read methods look a field up there and leave the byte
 * work to Contents. Batch sessions and materializeSnapshot() share the same calls: copyExample()
 * for fixed-size fields, raggedRowLength() followed by copyRaggedRow() for ragged ones. Contents
 * keeps raw pointers between its own members, so these must not be replaced or resized once the
 * fields are built.
 */
#include "DeepLearning/Api/Data/FileDataset.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "DeepLearning/Api/Data/DatasetSplitManifest.h"
#include "DeepLearning/Api/Data/HostBatchSession.h"
#include "DeepLearning/Implementation/Data/DataTypeText.h"
#include "DeepLearning/Implementation/Data/DatasetFilesFormat.h"
#include "DeepLearning/Implementation/Data/ManifestJson.h"
#include "DeepLearning/Implementation/Tensor/ElementConversion.h"
#include "Utilities/Common/CheckedArithmetic.h"
#include "Utilities/Common/ThreadPool.h"
#include "Utilities/Files/AtomicDirectory.h"
#include "Utilities/Files/DirectoryFiles.h"
#include "Utilities/Files/MappedReads.h"

namespace Kavo {

using KavoImplementation::AffineSegment;
using KavoImplementation::DataType;
using KavoImplementation::DirectoryHandle;
using KavoImplementation::ManifestReader;
using KavoImplementation::MappedFile;
using KavoImplementation::addChecked;
using KavoImplementation::copyFromMapping;
using KavoImplementation::guardMappedReads;
using KavoImplementation::openDirectoryForReading;
using KavoImplementation::parallelFor;
using KavoImplementation::recoverInterruptedReplacement;
using KavoImplementation::releaseReadLock;
using KavoImplementation::removeStaleSiblings;
using KavoImplementation::storedElementSize;
using json = nlohmann::json;

namespace {

// Only lowercase digits pass. mapChecked() compares digests as plain text, so a digest may have
// just one spelling.
bool isSha256Text(const std::string &text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

// ---------------------------------------------------------------- what an open dataset reads

struct FileDataset::Contents {
    // A window source joined from its layout entry and its mapped file. The pointers lead into
    // layout and sideFiles of the same Contents, which must stay in place as long as this is used.
    struct Source {
        const DatasetLayout::WindowedTensorSourceSpec *declared = nullptr;
        // Null when the layout gives the source no file name.
        const MappedFile *file = nullptr;
        // Keyed by canonical key bits, the form in which windowOf() and raggedRow() pass a key to
        // sequenceOf().
        std::unordered_map<uint64_t, const DatasetLayout::SourceSequence *> sequences;
        uint64_t stepBytes = 0;
    };
    // One schema field resolved for reading. Exactly one of dense, windowed and ragged is set, and
    // a window mask uses windowed, because it is computed from the same window as the field it
    // belongs to.
    struct Field {
        DatasetFieldKind kind = DatasetFieldKind::DENSE;
        const DatasetLayout::TensorSpec *dense = nullptr;
        const DatasetLayout::WindowedTensorSpec *windowed = nullptr;
        const DatasetLayout::RaggedTensorSpec *ragged = nullptr;
        const Source *source = nullptr;           // windowed, window-mask and source-backed ragged fields
        std::vector<uint8_t> padStep;             // windowed fields: one step of pad values
        // Null when each record stores its own window reference; windowOf() chooses its branch by
        // this pointer.
        const std::vector<AffineSegment> *segments = nullptr;  // affine windowed fields
        // Null for source-backed rows and for a plain field without a values file. copyRaggedRow()
        // tells by it which mapped file a row lies in.
        const MappedFile *values = nullptr;       // plain ragged fields
        // Counts whole values, not elements or bytes. It stays 0 without a values file, and
        // raggedRow() then accepts only a row that starts at 0 and is empty.
        uint64_t numValues = 0;
        uint64_t valueBytes = 0;
    };
    // The window of one example: its sequence (or none) and its first position.
    struct Window {
        const DatasetLayout::SourceSequence *sequence;
        // May be negative or lie past the end of the sequence; suppliedPositions() clips the
        // window to what is stored.
        int64_t start;
    };

    // Still needed after opening, because shrank() builds the full path of the file from it.
    DirectoryHandle directory;
    // Sources and fields point at entries inside this object, so it must not be assigned again
    // once they exist.
    DatasetLayout layout;
    uint64_t examplesPerShard = 1;
    uint64_t recordSize = 0;
    std::vector<MappedFile> shards;
    // Sources and fields hold pointers to these entries. Inserting into a std::map leaves such
    // pointers valid, which a growing vector would not.
    std::map<std::string, MappedFile> sideFiles;
    std::vector<Source> sources;
    std::map<std::string, std::vector<AffineSegment>> affineSegments;  // by windowed field name
    std::map<uint64_t, Field> fields;                                    // by field id
    std::string displayName;                                             // "FileDataset '<path>'"

    // Plain division finds the shard because opening accepts a short shard only in last place.
    // With 1000 examples per shard, example 2345 is record 345 of shard 2. The caller must have
    // checked that the example exists.
    const uint8_t *record(uint64_t example) const {
        return shards[example / examplesPerShard].data() + (example % examplesPerShard) * recordSize;
    }

    // Every read of a mapped file goes through here: another process may have cut the file short
    // since it was mapped, and a plain read of the lost pages would end the process.
    void read(const MappedFile &file, const uint8_t *source, uint64_t numBytes, void *destination) const {
        // A failed copy ends in an exception, so a caller never goes on with a partly filled
        // destination.
        if (!copyFromMapping(destination, source, numBytes))
            shrank(file);
    }
    // The offset counts from the start of the example's record, as the offsets in the layout do.
    void readRecord(uint64_t example, uint64_t offset, uint64_t numBytes, void *destination) const {
        read(shards[example / examplesPerShard], record(example) + offset, numBytes, destination);
    }
    [[noreturn]] void shrank(const MappedFile &file) const {
        throw std::runtime_error(displayName + ": the dataset file '" + (directory.path() / file.name()).string() +
                                 "' shrank after it was opened; the files of a dataset must not change while it is open");
    }

    // For contents that turn out to be inconsistent while an example is read, as opposed to a file
    // that lost bytes. It never returns, so callers need no fallback value after it.
    [[noreturn]] void corrupted(uint64_t example, const std::string &problem) const {
        throw std::runtime_error(displayName + " example " + std::to_string(example) + " " + problem);
    }

    // Finds the stored sequence for a key, or throws with the example and the field named in user.
    // The result refers into the layout and lives as long as the dataset.
    const DatasetLayout::SourceSequence &sequenceOf(const Source &source, uint64_t keyBits, uint64_t example,
                                                    const std::string &user) const {
        auto found = source.sequences.find(keyBits);
        if (found == source.sequences.end())
            corrupted(example, user + " refers to key " + KavoImplementation::keyHex(keyBits, source.declared->keyType) +
                                   ", which window source '" + source.declared->name + "' does not hold");
        return *found->second;
    }

    // Works out which sequence an example's window reads and where it starts, either by formula
    // from an affine segment or from the reference in the example's record. copyWindow() and
    // copyMask() both start here, so a window and its mask cannot disagree about the position.
    Window windowOf(const Field &field, uint64_t example) const {
        const DatasetLayout::WindowedTensorSpec &declared = *field.windowed;
        const std::string user = "windowed tensor '" + declared.name + "'";
        uint64_t keyBits;
        int64_t start;
        if (field.segments) {
            const std::vector<AffineSegment> &segments = *field.segments;
            // upper_bound finds the first segment that starts after the example, so the one before
            // it holds the example. Stepping back is valid because opening made sure that the
            // segments start at example 0 and leave no gap.
            auto after = std::upper_bound(segments.begin(), segments.end(), example,
                                          [](uint64_t e, const AffineSegment &s) { return e < s.firstExample; });
            const AffineSegment &segment = *(after - 1);
            // For segments starting at examples 0 and 100, example 130 is number 30 of the second.
            // With base 500, stride 2 and fieldOffset -3 its window starts at 500 + 60 - 3 = 557.
            keyBits = segment.keyBits;
            // Within the range checked when the dataset was opened.
            start = segment.base + static_cast<int64_t>(example - segment.firstExample) * segment.stride +
                    segment.fieldOffset;
        } else {
            // The key comes first and the index directly after it, each at its stored width, so
            // one read fetches both. The buffer has room for 8 bytes each.
            uint8_t reference[16];
            const uint64_t keySize = storedElementSize(declared.keyType);
            readRecord(example, declared.referenceOffsetBytes, keySize + storedElementSize(declared.indexType), reference);
            // The stored key is brought to the same canonical form as the keys of the sequence
            // map; raw bytes of a narrower key type could not be looked up there.
            keyBits = KavoImplementation::canonicalKeyBits(reference, declared.keyType);
            start = KavoImplementation::readSignedMetadata(reference + keySize, declared.indexType);
        }
        // sequenceOf() throws for an unknown key, so the sequence pointer is not null here. A
        // missing key is an error and is not turned into padding.
        return Window{&sequenceOf(*field.source, keyBits, example, user), start};
    }

    // The positions [first, last) of a window of length that the sequence supplies.
    static std::pair<uint64_t, uint64_t> suppliedPositions(const Window &window, uint64_t length) {
        // 128-bit arithmetic, because start + length can leave the 64-bit range when the start is
        // near its limit. The results are relative to the window and at most length, so they fit
        // again.
        const __int128 start = window.start;
        // For a sequence holding steps 10 to 19 and a window of 5 from step 7, begin is 10 and end
        // is 12, which gives positions 3 and 4, returned as {3, 5}.
        const __int128 begin = std::max<__int128>(window.sequence->startIndex, start);
        const __int128 end = std::min<__int128>(window.sequence->endIndexExclusive, start + length);
        // A window wholly before or after the sequence gets nothing from it; {0, 0} makes
        // copyWindow() pad every position and copyMask() write only zeros.
        if (end <= begin)
            return {0, 0};
        return {static_cast<uint64_t>(begin - start), static_cast<uint64_t>(end - start)};
    }

    // Fills the destination in three runs: padding before the sequence, stored steps, padding
    // after it. Together they write every one of the windowLength() steps exactly once, so the
    // destination needs no clearing beforehand.
    void copyWindow(const Field &field, uint64_t example, uint8_t *destination) const {
        const Window window = windowOf(field, example);
        const uint64_t length = field.windowed->windowLength();
        const Source &source = *field.source;
        const auto [first, last] = suppliedPositions(window, length);
        for (uint64_t p = 0; p < first; ++p)
            std::memcpy(destination + p * source.stepBytes, field.padStep.data(), source.stepBytes);
        if (last > first) {
            // Turns the first supplied position into a step within the sequence. A window from
            // step 18 over steps 10 to 19 has first 0 and begins at stored step 8; a window from
            // step 7 has first 3 and begins at stored step 0.
            const uint64_t step = static_cast<uint64_t>(static_cast<__int128>(window.start) + first -
                                                        window.sequence->startIndex);
            // The supplied steps lie next to each other in the file, so a single checked read
            // covers them all.
            read(*source.file, source.file->data() + window.sequence->offsetBytes + step * source.stepBytes,
                 (last - first) * source.stepBytes, destination + first * source.stepBytes);
        }
        // Without any overlap first and last are both 0, and this loop pads the whole window.
        for (uint64_t p = std::max(first, last); p < length; ++p)
            std::memcpy(destination + p * source.stepBytes, field.padStep.data(), source.stepBytes);
    }

    // Writes one float per window position, 1 where copyWindow() copies stored data and 0 where it
    // pads. Both use suppliedPositions(), and a change to the clipping must stay shared. For {3,
    // 5} and length 5 the mask is 0, 0, 0, 1, 1.
    void copyMask(const Field &field, uint64_t example, uint8_t *destination) const {
        const Window window = windowOf(field, example);
        const uint64_t length = field.windowed->windowLength();
        const auto [first, last] = suppliedPositions(window, length);
        for (uint64_t p = 0; p < length; ++p) {
            const float value = (p >= first && p < last) ? 1.0f : 0.0f;
            // memcpy because the destination is a byte pointer with no promise of float alignment.
            std::memcpy(destination + 4 * p, &value, 4);
        }
    }

    // The first value and value count of one ragged row, checked against what is stored.
    std::pair<const uint8_t *, uint64_t> raggedRow(const Field &field, uint64_t example) const {
        // Only the reference is read here. The returned pointer leads into a mapped file and must
        // be read through read(), as copyRaggedRow() does; raggedRowLength() needs just the count.
        const DatasetLayout::RaggedTensorSpec &declared = *field.ragged;
        const std::string user = "ragged tensor '" + declared.name + "'";
        if (!declared.isSourceBacked()) {
            // A plain row is stored as two 64-bit numbers: its first value and its number of
            // values.
            uint64_t row[2];
            readRecord(example, declared.referenceOffsetBytes, 16, row);
            // The second test subtracts instead of adding, since the sum of two damaged numbers
            // could wrap around and pass. The first test keeps that subtraction from going below
            // zero. With 10 values stored, {8, 2} passes and {8, 3} is refused.
            if (row[0] > field.numValues || row[1] > field.numValues - row[0])
                corrupted(example, user + " refers to values " + std::to_string(row[0]) + " to " +
                                       std::to_string(row[0] + row[1]) + ", past the " +
                                       std::to_string(field.numValues) + " values stored: the dataset is corrupted");
            // An empty row reads nothing; a field whose every row is empty has no values file.
            if (row[1] == 0)
                return {nullptr, 0};
            // row[0] counts values, so it is scaled by the bytes of a whole value.
            return {field.values->data() + row[0] * field.valueBytes, row[1]};
        }
        const uint64_t keySize = storedElementSize(declared.keyType);
        const uint64_t indexSize = storedElementSize(declared.indexType);
        // A source-backed row is stored as key, start index and a 64-bit length, back to back with
        // the widths of their types. The layout's key and index types thus decide where the length
        // begins.
        uint8_t reference[24];
        readRecord(example, declared.referenceOffsetBytes, keySize + indexSize + 8, reference);
        const uint64_t keyBits = KavoImplementation::canonicalKeyBits(reference, declared.keyType);
        const int64_t start = KavoImplementation::readSignedMetadata(reference + keySize, declared.indexType);
        uint64_t length;
        std::memcpy(&length, reference + keySize + indexSize, 8);
        // An empty row reads nothing, whatever it refers to.
        if (length == 0)
            return {nullptr, 0};
        const DatasetLayout::SourceSequence &sequence = sequenceOf(*field.source, keyBits, example, user);
        // Widened to 128 bits so that a damaged length cannot wrap around to an end that looks
        // valid.
        const __int128 end = static_cast<__int128>(start) + length;
        // Unlike a window, a ragged row is never padded: it has to lie wholly inside its sequence.
        // For steps 10 to 19, start 15 with length 5 passes and length 6 is refused.
        if (start < sequence.startIndex || end > sequence.endIndexExclusive)
            corrupted(example, user + " row covers steps " + std::to_string(start) + " to " +
                                   std::to_string(static_cast<long long>(end)) + ", outside the steps " +
                                   std::to_string(sequence.startIndex) + " to " +
                                   std::to_string(sequence.endIndexExclusive) + " stored under key " + sequence.keyHex);
        // The start is taken relative to the sequence's first step. Step 15 of a sequence that
        // begins at 10 lies 5 values past offsetBytes.
        return {field.source->file->data() + sequence.offsetBytes +
                    static_cast<uint64_t>(start - sequence.startIndex) * field.valueBytes,
                length};
    }
};

namespace {

// Batches of a file dataset, read from its memory maps.
class FileBatchSession final : public HostBatchSession {
   public:
    // The base class is initialized before _fileDataset, so it receives the pointer before the
    // move empties it. The session shares ownership and keeps the maps alive while batches are
    // being read.
    FileBatchSession(std::shared_ptr<const FileDataset> dataset,
                     const DatasetSplitManifest &manifest,
                     const BatchPolicy &batchPolicy,
                     uint64_t queueDepth,
                     const FieldRequirements &requirements)
        : HostBatchSession("FileBatchSession", dataset, manifest, batchPolicy, queueDepth, requirements),
          _fileDataset(std::move(dataset)) {}

   protected:
    // The three overrides only forward to the dataset, whose methods check the example and the
    // kind of field.
    void copyExample(uint64_t fieldId, uint64_t example, uint8_t *destination) const override {
        _fileDataset->copyExample(fieldId, example, destination);
    }
    uint64_t raggedRowLength(uint64_t fieldId, uint64_t example) const override {
        return _fileDataset->raggedRowLength(fieldId, example);
    }
    void copyRaggedRow(uint64_t fieldId, uint64_t example, uint64_t numValues, uint8_t *destination) const override {
        _fileDataset->copyRaggedRow(fieldId, example, numValues, destination);
    }

   private:
    std::shared_ptr<const FileDataset> _fileDataset;
};

}  // namespace

// ---------------------------------------------------------------- opening

std::shared_ptr<FileDataset> FileDataset::open(const std::filesystem::path &path) {
    // The object is created inside a shared_ptr because openSession() later obtains an owning
    // pointer to it through weak_from_this().
    return std::make_shared<FileDataset>(PrivateTag{}, path);
}

FileDataset::FileDataset(PrivateTag, const std::filesystem::path &path)
    : _path(path), _contents(std::make_unique<Contents>()) {
    // Contents is filled in dependency order: manifest, layout, mapped files, sources, affine
    // segments, and fields last, since these point at all the others. An exception on the way
    // leaves no dataset object behind.
    Contents &contents = *_contents;
    contents.displayName = "FileDataset '" + path.string() + "'";
    std::error_code missing;
    // Comes before the existence check, so a dataset whose replacement was interrupted gets its
    // chance to be put back before the path is reported as empty.
    recoverInterruptedReplacement(path);
    // Only a path that is known to be absent gets this message. If the lookup itself fails, for
    // example for lack of permission, the error code is set and opening the directory below
    // reports the cause.
    if (!std::filesystem::exists(path, missing) && !missing)
        throw std::runtime_error(contents.displayName + " has no " + KavoImplementation::DATASET_MANIFEST_NAME +
                                 ": nothing is at that path (a DatasetWriter moves its dataset there when it is closed)");
    // Staging directories that killed writers left beside the dataset, and old versions nobody reads.
    removeStaleSiblings(path);
    // Must come before the first read of a mapped file, which happens when mapChecked() computes a
    // checksum.
    guardMappedReads();
    try {
        // The manifest and every file it names are read from one version of the directory; the
        // maps keep their files once the lock ends (at the end of open).
        contents.directory = openDirectoryForReading(path, "dataset files");
    } catch (const std::exception &error) {
        throw std::runtime_error(contents.displayName + " cannot be opened: " + error.what());
    }
    if (!contents.directory.contains(KavoImplementation::DATASET_MANIFEST_NAME))
        throw std::runtime_error(contents.displayName + " has no " + KavoImplementation::DATASET_MANIFEST_NAME +
                                 ": it is not a dataset directory, or its DatasetWriter was never closed");
    const std::string documentName = "Dataset manifest '" + (path / KavoImplementation::DATASET_MANIFEST_NAME).string() + "'";
    ManifestReader reader(documentName);
    const json document = reader.parse(
        contents.directory.readFile(KavoImplementation::DATASET_MANIFEST_NAME, KavoImplementation::MAX_DATASET_MANIFEST_BYTES));
    reader.requireFormat(document, KavoImplementation::DATASET_FORMAT, KavoImplementation::DATASET_FORMAT_VERSION);
    // Checked before the remaining members, so an unfinished dataset is reported as such and not
    // as some mismatch further down.
    if (!reader.boolean(reader.member(document, "complete", ""), "complete"))
        reader.fail("complete", "is false: the dataset was not completely written");
    _id = DatasetId(reader.string(reader.member(document, "dataset_id", ""), "dataset_id"));
    if (_id.value().empty())
        reader.fail("dataset_id", "must not be empty");
    _numExamples = reader.unsignedInteger(reader.member(document, "num_examples", ""), "num_examples");
    contents.examplesPerShard = reader.unsignedInteger(reader.member(document, "examples_per_shard", ""), "examples_per_shard");
    // record() and readRecord() divide by this number.
    if (contents.examplesPerShard == 0)
        reader.fail("examples_per_shard", "must be >= 1");
    contents.layout = DatasetLayout::fromJson(reader.member(document, "layout", ""), documentName);
    const DatasetLayout &layout = contents.layout;
    contents.recordSize = layout.recordSizeBytes();
    // The record size follows from the layout; the manifest's copy must agree, because each record
    // address is a multiple of it and a difference would shift every example after the first.
    if (reader.unsignedInteger(reader.member(document, "record_size_bytes", ""), "record_size_bytes") != contents.recordSize)
        reader.fail("record_size_bytes", "does not match the layout's records of " + std::to_string(contents.recordSize) +
                                             " bytes");

    // Every data file: a plain name, listed once, of the recorded size and checksum.
    std::set<std::string> listedNames;
    // Maps one file and returns it only when its size and checksum match the manifest. Shards and
    // side files both pass through here and share listedNames, so no file can serve in two roles.
    auto mapChecked = [&](const std::string &name, uint64_t expectedBytes, const std::string &expectedSha,
                          const std::string &where) {
        if (!listedNames.insert(name).second)
            reader.fail(where, "names the file '" + name + "' a second time");
        MappedFile file;
        try {
            file = MappedFile(contents.directory, name);
        } catch (const std::exception &error) {
            throw std::runtime_error(contents.displayName + " data file '" + name + "' cannot be read: " + error.what());
        }
        // The size is compared first: it costs no read, and a truncated file gets a clearer
        // message than a wrong checksum.
        if (file.size() != expectedBytes)
            throw std::runtime_error(contents.displayName + " data file '" + name + "' holds " +
                                     std::to_string(file.size()) + " bytes but the manifest records " +
                                     std::to_string(expectedBytes) + ": the file is truncated or was changed");
        // No digest means that the mapped bytes could not all be read, which is reported as a
        // shrunken file and not as corruption.
        const std::optional<std::string> sha = file.sha256();
        if (!sha)
            contents.shrank(file);
        if (sha.value() != expectedSha)
            throw std::runtime_error(contents.displayName + " data file '" + name +
                                     "' does not match its SHA-256 checksum: the file is corrupted");
        return file;
    };

    const json &shards = reader.array(reader.member(document, "shards", ""), "shards");
    uint64_t shardExamples = 0;
    for (size_t s = 0; s < shards.size(); ++s) {
        const std::string where = "shards[" + std::to_string(s) + "]";
        const json &shard = reader.object(shards[s], where);
        const std::string name = reader.fileName(reader.member(shard, "file", where), where + ".file");
        const uint64_t examples = reader.unsignedInteger(reader.member(shard, "num_examples", where), where + ".num_examples");
        const uint64_t bytes = reader.unsignedInteger(reader.member(shard, "num_bytes", where), where + ".num_bytes");
        const std::string sha = reader.string(reader.member(shard, "sha256", where), where + ".sha256");
        if (!isSha256Text(sha))
            reader.fail(where + ".sha256", "is not a SHA-256 digest");
        const bool last = s + 1 == shards.size();
        // Only the last shard may be short, and none may be empty. With 1000 per shard, 2500
        // examples must come as 1000, 1000 and 500; record() finds shards by division and relies
        // on this.
        if (examples == 0 || examples > contents.examplesPerShard || (!last && examples != contents.examplesPerShard))
            reader.fail(where + ".num_examples", "does not fit shards of " + std::to_string(contents.examplesPerShard) +
                                                     " examples");
        bool overflowed = false;
        // The product is evaluated before the flag is read, so a product that wraps around to the
        // recorded size is still refused.
        if (KavoImplementation::multiplyChecked(examples, contents.recordSize, overflowed) != bytes || overflowed)
            reader.fail(where + ".num_bytes", "does not match " + std::to_string(examples) + " records of " +
                                                  std::to_string(contents.recordSize) + " bytes");
        shardExamples += examples;
        contents.shards.push_back(mapChecked(name, bytes, sha, where));
    }
    // When the layout puts nothing into the records, there must be no shards at all and their
    // count says nothing about num_examples. Otherwise the shards have to add up to it exactly.
    if (contents.recordSize == 0 ? !shards.empty() : shardExamples != _numExamples)
        reader.fail("shards", "hold " + std::to_string(shardExamples) + " examples, but the dataset has " +
                                  std::to_string(_numExamples));

    // Side files: exactly the ones the layout and the affine segments name.
    std::map<std::string, uint64_t> namedSideFiles;  // name -> bytes the layout expects
    for (const DatasetLayout::RaggedTensorSpec &declared : layout.raggedTensors())
        if (declared.valuesFileName)
            namedSideFiles.emplace(*declared.valuesFileName, declared.valuesNumBytes);
    for (const DatasetLayout::WindowedTensorSourceSpec &source : layout.windowedTensorSources())
        if (source.sourceFileName)
            namedSideFiles.emplace(*source.sourceFileName, source.sourceNumBytes);
    const json &affine = reader.array(reader.member(document, "affine_segments", ""), "affine_segments");
    std::map<std::string, std::pair<std::string, uint64_t>> affineFiles;  // field -> file, segments
    for (size_t a = 0; a < affine.size(); ++a) {
        const std::string where = "affine_segments[" + std::to_string(a) + "]";
        const json &item = reader.object(affine[a], where);
        const std::string field = reader.string(reader.member(item, "field", where), where + ".field");
        const std::string name = reader.fileName(reader.member(item, "file", where), where + ".file");
        const uint64_t count = reader.unsignedInteger(reader.member(item, "num_segments", where), where + ".num_segments");
        // Keeps count * sizeof(AffineSegment) below from overflowing, which could make a small
        // file match a huge count.
        if (count > (UINT64_MAX / sizeof(AffineSegment)))
            reader.fail(where + ".num_segments", "is too large");
        if (!affineFiles.emplace(field, std::make_pair(name, count)).second)
            reader.fail(where + ".field", "names the field '" + field + "' a second time");
        // An affine file may not reuse a name that the layout or another affine entry has already
        // claimed.
        if (!namedSideFiles.emplace(name, count * sizeof(AffineSegment)).second)
            reader.fail(where + ".file", "names the file '" + name + "' a second time");
    }
    const json &files = reader.array(reader.member(document, "files", ""), "files");
    for (size_t f = 0; f < files.size(); ++f) {
        const std::string where = "files[" + std::to_string(f) + "]";
        const json &item = reader.object(files[f], where);
        const std::string name = reader.fileName(reader.member(item, "file", where), where + ".file");
        const uint64_t bytes = reader.unsignedInteger(reader.member(item, "num_bytes", where), where + ".num_bytes");
        const std::string sha = reader.string(reader.member(item, "sha256", where), where + ".sha256");
        if (!isSha256Text(sha))
            reader.fail(where + ".sha256", "is not a SHA-256 digest");
        // Refuses files that nothing refers to and files whose size differs from the one expected;
        // the loop after this one catches names that are expected but not listed.
        auto named = namedSideFiles.find(name);
        if (named == namedSideFiles.end())
            reader.fail(where + ".file", "'" + name + "' is not a file of the layout");
        if (named->second != bytes)
            reader.fail(where + ".num_bytes", "does not match the " + std::to_string(named->second) +
                                                  " bytes the layout records for '" + name + "'");
        // The file is mapped only after its name and size agree with the layout, so no checksum is
        // computed for an entry that will be refused anyway.
        contents.sideFiles.emplace(name, mapChecked(name, bytes, sha, where));
    }
    for (const auto &[name, bytes] : namedSideFiles)
        if (contents.sideFiles.count(name) == 0)
            reader.fail("files", "do not list '" + name + "', which the layout names");

    // Window sources and their sequences.
    contents.sources.reserve(layout.windowedTensorSources().size());
    for (const DatasetLayout::WindowedTensorSourceSpec &declared : layout.windowedTensorSources()) {
        Contents::Source source;
        source.declared = &declared;
        source.stepBytes = declared.stepNumBytes();
        if (declared.sourceFileName)
            source.file = &contents.sideFiles.at(*declared.sourceFileName);
        // Indexes the layout's sequences by key, so that finding one costs a hash lookup per
        // example and not a scan. The map stores pointers and copies nothing.
        for (const DatasetLayout::SourceSequence &sequence : declared.sourceSequences)
            source.sequences.emplace(sequence.keyBits, &sequence);
        contents.sources.push_back(std::move(source));
    }
    // A linear search is enough, as it runs once per field while opening and not while reading.
    auto sourceNamed = [&](const std::string &name) -> const Contents::Source * {
        for (const Contents::Source &source : contents.sources)
            if (source.declared->name == name)
                return &source;
        return nullptr;
    };

    // Affine row segments: they must cover the examples 0 .. N-1 in order.
    for (const DatasetLayout::WindowedTensorSpec &declared : layout.windowedTensors()) {
        if (declared.referenceMode != DatasetLayout::WindowedTensorReferenceMode::AFFINE)
            continue;
        const std::string where = "affine_segments of windowed tensor '" + declared.name + "'";
        std::vector<AffineSegment> segments;
        auto found = affineFiles.find(declared.name);
        // A field without an entry keeps an empty segment list, which the coverage check below
        // accepts only for a dataset without examples.
        if (found != affineFiles.end()) {
            const MappedFile &file = contents.sideFiles.at(found->second.first);
            segments.resize(found->second.second);
            // Copied out of the map, so later lookups use ordinary memory and cannot be hit by a
            // file that shrinks.
            if (!segments.empty())
                contents.read(file, file.data(), segments.size() * sizeof(AffineSegment), segments.data());
            // Entries are removed as they are used; whatever is left after the loop names no
            // affine windowed field.
            affineFiles.erase(found);
        }
        // The first example not yet covered. For 150 examples, segments of 100 and 50 must start
        // at 0 and 100 and take it to 100 and then 150.
        uint64_t next = 0;
        for (const AffineSegment &segment : segments) {
            int64_t span, first, last;
            // Requiring firstExample to equal next rules out gaps, overlaps and disorder at once.
            // The tests run from left to right: count is known to be at least 1 and to fit int64_t
            // before the multiplication, and span is known before it is added. As the stride is at
            // least 1, starts rise within a segment, so first and last bound all of them.
            if (segment.firstExample != next || segment.count == 0 || segment.stride < 1 ||
                segment.count > static_cast<uint64_t>(INT64_MAX) ||
                __builtin_mul_overflow(static_cast<int64_t>(segment.count - 1), segment.stride, &span) ||
                __builtin_add_overflow(segment.base, segment.fieldOffset, &first) ||
                __builtin_add_overflow(first, span, &last) || segment.count > _numExamples - next)
                reader.fail(where, "are damaged (segment at example " + std::to_string(next) + ")");
            next += segment.count;
        }
        if (next != _numExamples)
            reader.fail(where, "cover " + std::to_string(next) + " examples, but the dataset has " +
                                   std::to_string(_numExamples));
        contents.affineSegments.emplace(declared.name, std::move(segments));
    }
    if (!affineFiles.empty())
        reader.fail("affine_segments", "name '" + affineFiles.begin()->first + "', which is not an affine windowed tensor");

    // The schema: dense fields, each windowed field followed by its mask, then ragged fields.
    std::vector<DatasetField> fields;
    // Ids start at 1 and follow the order of the schema. Two dense fields, a windowed field with a
    // mask and a ragged field get 1 and 2, 3 and 4, and 5. Sessions address fields by these ids,
    // so changing the order of the loops renumbers them.
    uint64_t nextId = 1;
    for (const DatasetLayout::TensorSpec &declared : layout.tensors()) {
        Contents::Field field;
        field.kind = DatasetFieldKind::DENSE;
        field.dense = &declared;
        // Uses nextId before the push_back below increments it, so the table entry and the schema
        // field share one id.
        contents.fields.emplace(nextId, std::move(field));
        fields.push_back({nextId++, declared.name, declared.dataType, declared.shape, DatasetFieldKind::DENSE});
    }
    for (const DatasetLayout::WindowedTensorSpec &declared : layout.windowedTensors()) {
        Contents::Field field;
        field.kind = DatasetFieldKind::WINDOWED;
        field.windowed = &declared;
        field.source = sourceNamed(declared.source);
        auto segments = contents.affineSegments.find(declared.name);
        // Affine fields have an entry here even when it holds no segments; for the others the
        // pointer stays null and windowOf() reads the record.
        if (segments != contents.affineSegments.end())
            field.segments = &segments->second;
        // One step of pad values, converted to the stored type.
        const uint64_t elementSize = storedElementSize(declared.dataType);
        const uint64_t elementsPerStep = field.source->stepBytes / elementSize;
        field.padStep.resize(field.source->stepBytes);
        // Converts one element and repeats it over the rest of the step. A step of 12 bytes with
        // 4-byte elements gets one conversion and two copies, and copyWindow() can then pad whole
        // steps with memcpy.
        KavoImplementation::convertElements(&declared.padValue, DataType::FP64, field.padStep.data(), declared.dataType, 1, false);
        for (uint64_t e = 1; e < elementsPerStep; ++e)
            std::memcpy(field.padStep.data() + e * elementSize, field.padStep.data(), elementSize);
        // Copied before field is moved into the table. The mask needs the same layout entry,
        // source and segments to find the window, but no pad values.
        Contents::Field mask = field;
        contents.fields.emplace(nextId, std::move(field));
        fields.push_back({nextId++, declared.name, declared.dataType, declared.shape, DatasetFieldKind::WINDOWED});
        if (declared.maskName) {
            mask.kind = DatasetFieldKind::WINDOW_MASK;
            mask.padStep.clear();
            contents.fields.emplace(nextId, std::move(mask));
            fields.push_back({nextId++, *declared.maskName, DatasetLayout::WINDOW_MASK_DATA_TYPE, {declared.windowLength()},
                              DatasetFieldKind::WINDOW_MASK});
        }
    }
    for (const DatasetLayout::RaggedTensorSpec &declared : layout.raggedTensors()) {
        Contents::Field field;
        field.kind = DatasetFieldKind::RAGGED;
        field.ragged = &declared;
        field.valueBytes = declared.valueNumBytes();
        if (declared.isSourceBacked()) {
            field.source = sourceNamed(*declared.source);
        } else if (declared.valuesFileName) {
            field.values = &contents.sideFiles.at(*declared.valuesFileName);
            // raggedRow() compares rows with this count of whole values, so the byte size is
            // divided by the size of one value.
            field.numValues = declared.valuesNumBytes / field.valueBytes;
        }
        contents.fields.emplace(nextId, std::move(field));
        fields.push_back({nextId++, declared.name, declared.dataType, declared.valueShape, DatasetFieldKind::RAGGED});
    }
    _schema = DatasetSchema(std::move(fields));
    // Stays last: every file has been mapped and checked by now, and later reads use the maps and
    // not the directory.
    releaseReadLock(contents.directory);
}

// Defined here because destroying the owned Contents needs its full definition, which only this
// file has.
FileDataset::~FileDataset() = default;

const DatasetLayout &FileDataset::getLayout() const { return _contents->layout; }

// Compares field by field, ids and order included as far as DatasetField's equality covers them,
// and throws for the first difference. The counts come last, so a field missing in the middle is
// reported at its position and not just as a different total.
void FileDataset::assertSchema(const DatasetSchema &expected) const {
    const std::vector<DatasetField> &mine = _schema.fields();
    const std::vector<DatasetField> &theirs = expected.fields();
    const std::string head = _contents->displayName + " schema does not match the expected schema: ";
    for (size_t i = 0; i < std::min(mine.size(), theirs.size()); ++i)
        if (!(mine[i] == theirs[i]))
            throw std::invalid_argument(head + "field " + std::to_string(i) + " is " + describeDatasetField(mine[i]) +
                                        ", expected " + describeDatasetField(theirs[i]));
    if (mine.size() != theirs.size())
        throw std::invalid_argument(head + "the dataset has " + std::to_string(mine.size()) +
                                    " fields, the expected schema " + std::to_string(theirs.size()));
}

// ---------------------------------------------------------------- reading

void FileDataset::copyExample(uint64_t fieldId, uint64_t example, uint8_t *destination) const {
    // Writes one example of a fixed-size field: the stored bytes, a padded window or a mask. The
    // destination must have room for the whole field. An unknown field id makes the map's at()
    // throw std::out_of_range.
    const uint64_t numExamples = _numExamples;
    KAVO_CHECK(example < numExamples);
    const Contents::Field &field = _contents->fields.at(fieldId);
    switch (field.kind) {
        case DatasetFieldKind::DENSE:
            _contents->readRecord(example, field.dense->offsetBytes, field.dense->numBytes, destination);
            return;
        case DatasetFieldKind::WINDOWED: _contents->copyWindow(field, example, destination); return;
        case DatasetFieldKind::WINDOW_MASK: _contents->copyMask(field, example, destination); return;
        // A ragged row has no fixed size, so the caller could not have sized the destination; it
        // has to use raggedRowLength() and copyRaggedRow().
        case DatasetFieldKind::RAGGED: break;
    }
    throw std::invalid_argument(_contents->displayName + " field id " + std::to_string(fieldId) + " is ragged");
}

// Counts values, not bytes. The stored reference is validated on the way, so a damaged row throws
// here, before a caller allocates memory for it.
uint64_t FileDataset::raggedRowLength(uint64_t fieldId, uint64_t example) const {
    const uint64_t numExamples = _numExamples;
    KAVO_CHECK(example < numExamples);
    const Contents::Field &field = _contents->fields.at(fieldId);
    KAVO_CHECK(field.kind == DatasetFieldKind::RAGGED);
    return _contents->raggedRow(field, example).second;
}

// Copies the first numValues values of a row. A caller may ask for fewer than the row holds, for
// example to truncate it, but not for more.
void FileDataset::copyRaggedRow(uint64_t fieldId, uint64_t example, uint64_t numValues, uint8_t *destination) const {
    const uint64_t numExamples = _numExamples;
    KAVO_CHECK(example < numExamples);
    const Contents::Field &field = _contents->fields.at(fieldId);
    KAVO_CHECK(field.kind == DatasetFieldKind::RAGGED);
    // The reference is read and checked again, so the copy does not depend on an earlier
    // raggedRowLength() call.
    const auto [values, length] = _contents->raggedRow(field, example);
    KAVO_CHECK(numValues <= length);
    // An empty row has a null pointer, and a plain field may have no file at all, so nothing may
    // be dereferenced for 0 values.
    if (numValues != 0)
        _contents->read(field.values ? *field.values : *field.source->file, values, numValues * field.valueBytes, destination);
}

std::shared_ptr<BatchSession> FileDataset::openSession(const DatasetSplitManifest &manifest,
                                                       const BatchPolicy &batchPolicy,
                                                       const DatasetAccessPolicy &,
                                                       uint64_t queueDepth,
                                                       const FieldRequirements &requirements) const {
    // The session must own the dataset, whose maps it reads. lock() gives null when no shared_ptr
    // owns the object, which is turned into a clear message here.
    std::shared_ptr<const FileDataset> self = std::static_pointer_cast<const FileDataset>(weak_from_this().lock());
    if (self == nullptr)
        throw std::runtime_error("FileDataset must be owned by std::shared_ptr before opening a session.");
    guardMappedReads();
    return std::make_shared<FileBatchSession>(std::move(self), manifest, batchPolicy, queueDepth, requirements);
}

std::unique_ptr<DatasetDescription> FileDataset::describeDataset() const {
    auto description = std::make_unique<DatasetDescription>();
    description->filePath = _path;
    description->datasetId = _id.value();
    description->schema = _schema;
    description->layout = _contents->layout;
    description->numExamples = _numExamples;
    description->sourceKind = DATASET_FILES;
    return description;
}

// Reads the whole dataset into host tensors, one field after the other, through the same calls as
// the sessions, so the results have the same padding, masks and checks. The reader queue depth is
// validated but does not steer the copying.
MaterializedDatasetSnapshot FileDataset::materializeSnapshot(uint64_t readerQueueDepth) const {
    if (readerQueueDepth == 0)
        throw std::runtime_error("FileDataset materialization reader_queue_depth must be >= 1.");
    guardMappedReads();
    const auto started = std::chrono::steady_clock::now();
    MaterializedDatasetSnapshot snapshot;
    snapshot.datasetId = _id.value();
    snapshot.schema = _schema;
    snapshot.layout = _contents->layout;
    snapshot.numExamples = _numExamples;
    const KavoImplementation::TensorPlacement host(KavoImplementation::TensorPlacement::MemDevices::CPU, 0);
    const uint64_t n = _numExamples;
    for (const DatasetField &field : _schema.fields()) {
        // Without examples the snapshot carries the schema and layout but no tensors; this also
        // protects the division by n below.
        if (n == 0)
            break;
        if (field.kind != DatasetFieldKind::RAGGED) {
            std::vector<uint64_t> dimensions{n};
            dimensions.insert(dimensions.end(), field.dimensions.begin(), field.dimensions.end());
            KavoImplementation::Tensor tensor(host, KavoImplementation::TensorDescriptor(field.dataType, dimensions));
            // The tensor holds n equal rows, so this is the number of bytes copyExample() writes
            // for one example.
            const uint64_t bytes = tensor.getArraySizeInBytes() / n;
            uint8_t *rows = tensor.getMemPtr<uint8_t>();
            // Works out at about 64 KiB of examples at a time: 256 for rows of 256 bytes, and 1
            // for rows larger than that limit. The inner max avoids dividing by an empty row.
            // Every example writes only its own row, so the threads need no lock.
            parallelFor(0, n, std::max<uint64_t>(1, 65536 / std::max<uint64_t>(bytes, 1)), [&](uint64_t begin, uint64_t end) {
                for (uint64_t e = begin; e < end; ++e)
                    copyExample(field.id, e, rows + e * bytes);
            });
            snapshot.denseTensors.emplace(field.id, std::move(tensor));
            continue;
        }
        MaterializedRaggedTensor ragged;
        ragged.valuesDataType = field.dataType;
        ragged.valueDimensions = field.dimensions;
        ragged.bytesPerValue = _contents->fields.at(field.id).valueBytes;
        // One more entry than examples, so row e spans offsets[e] to offsets[e + 1] and the last
        // entry is the total.
        ragged.offsets = KavoImplementation::Tensor(host, KavoImplementation::TensorDescriptor(DataType::UINT64, {n + 1}));
        uint64_t *offsets = ragged.offsets.getMemPtr<uint64_t>();
        offsets[0] = 0;
        // The first pass only adds up lengths, because the values tensor cannot be allocated
        // before the total is known. Lengths 2, 0 and 3 give the offsets 0, 2, 2 and 5. Each entry
        // builds on the one before, so the loop runs in order.
        for (uint64_t e = 0; e < n; ++e) {
            bool overflowed = false;
            offsets[e + 1] = addChecked(offsets[e], raggedRowLength(field.id, e), overflowed);
            if (overflowed)
                throw std::runtime_error(_contents->displayName + " ragged field '" + field.name + "' is too large");
        }
        ragged.totalValues = offsets[n];
        // When every row is empty, values keeps its default state, and the offsets, all 0, still
        // describe the rows.
        if (ragged.totalValues != 0) {
            std::vector<uint64_t> dimensions{ragged.totalValues};
            dimensions.insert(dimensions.end(), field.dimensions.begin(), field.dimensions.end());
            ragged.values = KavoImplementation::Tensor(host, KavoImplementation::TensorDescriptor(field.dataType, dimensions));
            uint8_t *values = ragged.values.getMemPtr<uint8_t>();
            // The second pass puts each row at its offset, scaled from values to bytes. Should a
            // row have become shorter since the first pass, the check in copyRaggedRow() fails
            // before anything is copied.
            for (uint64_t e = 0; e < n; ++e)
                if (offsets[e + 1] > offsets[e])
                    copyRaggedRow(field.id, e, offsets[e + 1] - offsets[e], values + offsets[e] * ragged.bytesPerValue);
        }
        snapshot.raggedTensors.emplace(field.id, std::move(ragged));
    }
    snapshot.materializationSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return snapshot;
}

}  // namespace Kavo
