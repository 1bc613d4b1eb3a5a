#pragma once

// Writes a dataset directory (DatasetFilesFormat.h) example by example under a DatasetLayout.
//
// Every write call is checked completely before anything is written, so a refused call leaves
// the dataset as it was. Views point into the caller's memory and are read only during the call.
// The manifest is written at close(); until then the directory holds no dataset that can be
// opened. If writing to the files fails (a full disk, say), the writer refuses every later write
// and close() reports the failure without writing a manifest. Destroying an open writer closes it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DeepLearning/Api/Data/DatasetId.h"
#include "DeepLearning/Api/Data/DatasetLayout.h"

namespace Kavo {

struct PreparedDatasetWrite;

class DatasetWriter {
   public:
    using DataType = KavoImplementation::DataType;

    // One example of a dense field: dimensions are the field's shape.
    struct TensorView {
        DataType dataType = DataType::FP32;
        std::vector<uint64_t> dimensions;
        const void *data = nullptr;
        uint64_t numBytes = 0;
    };
    // Several examples of a dense field: dimensions are [numExamples, ...shape].
    struct TensorBatchView {
        DataType dataType = DataType::FP32;
        std::vector<uint64_t> dimensions;
        const void *data = nullptr;
        uint64_t numBytes = 0;
    };
    // One example's row of a ragged field: its values [numValues, ...valueShape], or for a
    // source-backed field one key, start and length (uint64) scalar.
    struct RaggedTensorView {
        DataType valuesDataType = DataType::FP32;
        std::vector<uint64_t> valuesDimensions;
        const void *valuesData = nullptr;
        uint64_t valuesNumBytes = 0;
        bool sourceBacked = false;
        DataType keyDataType = DataType::UINT64;
        DataType indexDataType = DataType::INT64;
        const void *keyValue = nullptr;
        const void *startValue = nullptr;
        const void *lengthValue = nullptr;
    };
    // Several examples' rows: packed values and numExamples + 1 offsets, or for a source-backed
    // field numExamples keys, starts and lengths (uint64).
    struct RaggedTensorBatchView {
        DataType valuesDataType = DataType::FP32;
        std::vector<uint64_t> valuesDimensions;
        const void *valuesData = nullptr;
        uint64_t valuesNumBytes = 0;
        DataType offsetsDataType = DataType::UINT32;
        const void *offsetsData = nullptr;
        uint64_t numExamples = 0;
        bool sourceBacked = false;
        DataType keyDataType = DataType::UINT64;
        DataType indexDataType = DataType::INT64;
        const void *keysData = nullptr;
        const void *startsData = nullptr;
        const void *lengthsData = nullptr;
    };
    struct WindowedTensorReferenceView {
        DataType keyDataType = DataType::UINT64;
        DataType indexDataType = DataType::INT32;
        const void *keyValue = nullptr;
        const void *startValue = nullptr;
    };
    struct WindowedTensorReferenceBatchView {
        DataType keyDataType = DataType::UINT64;
        DataType indexDataType = DataType::INT32;
        const void *keysData = nullptr;
        const void *startsData = nullptr;
        uint64_t numExamples = 0;
    };
    struct AffineWindowedTensorReferenceView {
        DataType keyDataType = DataType::UINT64;
        const void *keyValue = nullptr;
        int64_t baseValue = 0;
        int64_t strideValue = 1;
        int64_t fieldOffsetValue = 0;
    };
    // One keyed sequence of a window source: values [numSteps, ...stepShape].
    struct WindowedTensorSourceView {
        DataType dataType = DataType::FP32;
        const void *keyValue = nullptr;
        int64_t startIndex = 0;
        std::vector<uint64_t> dimensions;
        const void *data = nullptr;
        uint64_t numBytes = 0;
    };

    using TensorViews = std::map<std::string, TensorView>;
    using TensorBatchViews = std::map<std::string, TensorBatchView>;
    using RaggedTensorViews = std::map<std::string, RaggedTensorView>;
    using RaggedTensorBatchViews = std::map<std::string, RaggedTensorBatchView>;
    using WindowedTensorReferenceViews = std::map<std::string, WindowedTensorReferenceView>;
    using WindowedTensorReferenceBatchViews = std::map<std::string, WindowedTensorReferenceBatchView>;
    using AffineWindowedTensorReferenceViews = std::map<std::string, AffineWindowedTensorReferenceView>;

    // Creates the directory (or takes an empty existing one). expectedNumExamples sizes the
    // record shards ahead when preallocate is set.
    DatasetWriter(std::filesystem::path path,
                  DatasetLayout layout,
                  unsigned long examplesPerShard,
                  std::optional<unsigned long> expectedNumExamples,
                  bool preallocate);
    ~DatasetWriter();
    DatasetWriter(const DatasetWriter &) = delete;
    DatasetWriter &operator=(const DatasetWriter &) = delete;

    const std::string &path() const { return _pathText; }
    std::string manifestPath() const;
    uint64_t numExamples() const { return _numExamples; }
    std::optional<uint64_t> getExpectedNumExamples() const { return _expectedNumExamples; }
    bool getPreallocate() const { return _preallocate; }
    bool isClosed() const { return _closed; }
    const DatasetLayout &getLayout() const { return _layout; }
    const Kavo::DatasetId &getDatasetId() const { return _datasetId; }

    void writeIndexedExample(const TensorViews &tensors);
    void writeIndexedExample(const TensorViews &tensors, const RaggedTensorViews &raggedTensors);
    void writeIndexedExample(const TensorViews &tensors, const WindowedTensorReferenceViews &windowedTensors);
    void writeIndexedExample(const TensorViews &tensors,
                             const WindowedTensorReferenceViews &windowedTensors,
                             const RaggedTensorViews &raggedTensors);

    void writeIndexedExamples(const TensorBatchViews &tensors);
    void writeIndexedExamples(const TensorBatchViews &tensors, const RaggedTensorBatchViews &raggedTensors);
    void writeIndexedExamples(const TensorBatchViews &tensors, const WindowedTensorReferenceBatchViews &windowedTensors);
    void writeIndexedExamples(const TensorBatchViews &tensors,
                              const WindowedTensorReferenceBatchViews &windowedTensors,
                              const RaggedTensorBatchViews &raggedTensors);

    // One affine row segment of count examples (count >= 1).
    void writeAffineExamples(uint64_t count,
                             const TensorBatchViews &tensors,
                             const AffineWindowedTensorReferenceViews &windowedTensors);
    void writeAffineExamples(uint64_t count,
                             const TensorBatchViews &tensors,
                             const AffineWindowedTensorReferenceViews &windowedTensors,
                             const RaggedTensorBatchViews &raggedTensors);

    // One keyed contiguous sequence of a window source; a key may be written once per source.
    void writeWindowSource(std::string_view sourceName, const WindowedTensorSourceView &source);

    // Finishes every file and writes the manifest. A second close does nothing.
    void close();

   private:
    struct State;
    // Writes a checked call's examples: ragged values and affine segments, then the records.
    void append(const PreparedDatasetWrite &write);
    void appendRecords(const uint8_t *records, uint64_t count);

    std::unique_ptr<State> _state;

    std::filesystem::path _path;
    std::string _pathText;
    DatasetLayout _layout;
    uint64_t _examplesPerShard;
    std::optional<uint64_t> _expectedNumExamples;
    bool _preallocate;
    Kavo::DatasetId _datasetId;
    uint64_t _numExamples = 0;
    bool _closed = false;
};

}  // namespace Kavo
