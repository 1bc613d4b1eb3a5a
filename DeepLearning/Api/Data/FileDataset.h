#pragma once

// A dataset stored in a directory written by DatasetWriter, read through memory maps.
//
// open() reads the manifest and checks it completely: the format and version, the completeness
// mark, the layout, that every file it names is a plain name of a regular file inside the
// directory, and every file's size and SHA-256. Indices that come from the data (value ranges of
// ragged rows, sequence keys and window positions) are checked where they are used, so a damaged
// dataset fails with a message naming the file or the example, never with a bad memory access.
// The files must not be changed while the dataset is open.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "DeepLearning/Api/Data/NamedDataset.h"

namespace Kavo {

class FileDataset : public NamedDataset {
    struct PrivateTag {};

   public:
    // Throws std::runtime_error naming the problem for anything but a complete, intact dataset.
    static std::shared_ptr<FileDataset> open(const std::filesystem::path &path);

    FileDataset(PrivateTag, const std::filesystem::path &path);
    ~FileDataset() override;

    const std::filesystem::path &getDatasetPath() const { return _path; }
    const DatasetLayout &getLayout() const;
    // Returns when the dataset's schema equals the expected one; std::invalid_argument naming
    // the first difference otherwise.
    void assertSchema(const DatasetSchema &expected) const;

    const DatasetId &getId() const override { return _id; }
    uint64_t getNumExamples() const override { return _numExamples; }
    const DatasetSchema &getSchema() const override { return _schema; }
    const DatasetField &getField(std::string_view name) const override { return _schema.getField(name); }
    std::shared_ptr<BatchSession> openSession(const DatasetSplitManifest &manifest,
                                              const BatchPolicy &batchPolicy,
                                              const DatasetAccessPolicy &accessPolicy,
                                              uint64_t queueDepth,
                                              const FieldRequirements &requirements) const override;
    std::unique_ptr<DatasetDescription> describeDataset() const override;
    MaterializedDatasetSnapshot materializeSnapshot(uint64_t readerQueueDepth) const override;

    // Reading one example of a field (thread-safe; example below getNumExamples()).
    // Dense, windowed and window-mask fields: the example's bytes.
    void copyExample(uint64_t fieldId, uint64_t example, uint8_t *destination) const;
    // Ragged fields: the row's length, and its first numValues values.
    uint64_t raggedRowLength(uint64_t fieldId, uint64_t example) const;
    void copyRaggedRow(uint64_t fieldId, uint64_t example, uint64_t numValues, uint8_t *destination) const;

   private:
    struct Contents;

    std::filesystem::path _path;
    DatasetId _id;
    uint64_t _numExamples = 0;
    DatasetSchema _schema;
    std::unique_ptr<Contents> _contents;
};

}  // namespace Kavo
