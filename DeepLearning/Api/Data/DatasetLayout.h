#pragma once

// The persistent record layout of a dataset: fixed-size example records holding dense fields and
// compact references, window sources of keyed sequences, and variable-length fields.
//
// Each example record is the concatenation, in this order and without padding, of
//   - every dense field's bytes (its shape times its element size),
//   - every indexed windowed field's reference: the key (key type) then the window start (index
//     type); affine windowed fields keep their references in per-segment formulas instead,
//   - every plain ragged field's row reference: first value and value count (two uint64),
//   - every source-backed ragged field's row reference: key, start (index type), length (uint64).
// Values are stored in the machine's byte order; readers copy them out (no alignment is assumed).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "DeepLearning/Implementation/Tensor/DataType.h"

namespace Kavo {

class DatasetWriter;

class DatasetLayout {
   public:
    using DataType = KavoImplementation::DataType;

    enum class WindowedTensorReferenceMode : int32_t { INDEXED = 0, AFFINE = 1 };

    // ---------------------------------------------------------------- what a layout is built from
    struct TensorShape {
        TensorShape(std::string name, std::vector<uint64_t> shape, DataType dataType)
            : name(std::move(name)), shape(std::move(shape)), dataType(dataType) {}
        std::string name;
        std::vector<uint64_t> shape;
        DataType dataType;
    };
    struct WindowedTensorSourceShape {
        WindowedTensorSourceShape(std::string name, std::vector<uint64_t> stepShape, DataType dataType, DataType keyType)
            : name(std::move(name)), stepShape(std::move(stepShape)), dataType(dataType), keyType(keyType) {}
        std::string name;
        std::vector<uint64_t> stepShape;
        DataType dataType;
        DataType keyType;
    };
    struct WindowedTensorShape {
        WindowedTensorShape(std::string name,
                            std::vector<uint64_t> shape,
                            std::string source,
                            DataType indexType,
                            double padValue,
                            std::optional<std::string> maskName,
                            WindowedTensorReferenceMode referenceMode)
            : name(std::move(name)),
              shape(std::move(shape)),
              source(std::move(source)),
              indexType(indexType),
              padValue(padValue),
              maskName(std::move(maskName)),
              referenceMode(referenceMode) {}
        std::string name;
        std::vector<uint64_t> shape;
        std::string source;
        DataType indexType;
        double padValue;
        std::optional<std::string> maskName;
        WindowedTensorReferenceMode referenceMode;
    };
    struct RaggedTensorShape {
        RaggedTensorShape(std::string name, std::vector<uint64_t> valueShape, DataType dataType)
            : name(std::move(name)), valueShape(std::move(valueShape)), dataType(dataType) {}
        std::string name;
        std::vector<uint64_t> valueShape;
        DataType dataType;
    };
    struct RaggedWindowedTensorShape {
        RaggedWindowedTensorShape(std::string name, std::string source, DataType indexType)
            : name(std::move(name)), source(std::move(source)), indexType(indexType) {}
        std::string name;
        std::string source;
        DataType indexType;
    };

    // ---------------------------------------------------------------- what a layout reports
    struct TensorSpec {
        std::string name;
        DataType dataType;
        std::vector<uint64_t> shape;
        uint64_t offsetBytes = 0;
        uint64_t numBytes = 0;
    };
    // One keyed sequence stored in a window source: steps [startIndex, endIndexExclusive) at
    // offsetBytes of the source's file.
    struct SourceSequence {
        std::string keyHex;
        int64_t startIndex = 0;
        int64_t endIndexExclusive = 0;
        uint64_t offsetBytes = 0;
        uint64_t numSteps = 0;
        uint64_t numBytes = 0;
        uint64_t keyBits = 0;  // the key's canonical 64-bit pattern
    };
    struct WindowedTensorSourceSpec {
        std::string name;
        DataType dataType;
        std::vector<uint64_t> stepShape;
        DataType keyType;
        std::optional<std::string> sourceFileName;
        uint64_t sourceNumBytes = 0;
        std::vector<SourceSequence> sourceSequences;
        uint64_t stepNumBytes() const;
    };
    struct WindowedTensorSpec {
        std::string name;
        std::string source;
        DataType dataType;
        std::vector<uint64_t> shape;
        DataType keyType;
        DataType indexType;
        double padValue = 0.0;
        std::optional<std::string> maskName;
        WindowedTensorReferenceMode referenceMode = WindowedTensorReferenceMode::INDEXED;
        uint64_t referenceOffsetBytes = 0;
        uint64_t referenceNumBytes = 0;
        uint64_t windowLength() const { return shape.front(); }
        uint64_t outputNumBytes() const;
    };
    struct RaggedTensorSpec {
        std::string name;
        DataType dataType;
        std::vector<uint64_t> valueShape;
        uint64_t referenceOffsetBytes = 0;
        uint64_t referenceNumBytes = 0;
        std::optional<std::string> valuesFileName;
        uint64_t valuesNumBytes = 0;
        std::optional<std::string> source;
        DataType indexType = DataType::INT64;
        DataType keyType = DataType::UINT64;  // the source's key type, for a source-backed field
        bool isSourceBacked() const { return source.has_value(); }
        // Bytes of one packed value (its trailing shape times the element size).
        uint64_t valueNumBytes() const;
    };

    // The mask that may accompany a windowed field: one value per window position.
    static constexpr DataType WINDOW_MASK_DATA_TYPE = DataType::FP32;

    // An empty layout (no fields).
    DatasetLayout() = default;

    // Every builder validates the layout (names, types, shapes, sources) and computes the record;
    // std::invalid_argument names the first problem.
    static DatasetLayout fromTensorShapes(std::vector<TensorShape> tensors, std::vector<RaggedTensorShape> raggedTensors);
    static DatasetLayout fromTensorShapes(std::vector<TensorShape> tensors,
                                          std::vector<WindowedTensorSourceShape> windowSources,
                                          std::vector<WindowedTensorShape> windowedTensors,
                                          std::vector<RaggedTensorShape> raggedTensors,
                                          std::vector<RaggedWindowedTensorShape> raggedWindowedTensors);

    // A layout manifest written by writeManifest, or the manifest of a dataset (a dataset
    // directory or its manifest.json); its window sources then report their stored sequences.
    static DatasetLayout readManifest(const std::filesystem::path &path);
    // Writes this layout's manifest to a file path, atomically.
    void writeManifest(const std::filesystem::path &path) const;

    // Checks the layout again, including what a dataset stored in it (source sequences and
    // side files); std::invalid_argument names the first problem.
    void validate() const;
    // Throws std::invalid_argument unless the requested layout describes exactly the same
    // records and fields as this one (stored sequences and side files are not compared).
    void validateRequestedLayoutExact(const DatasetLayout &requested) const;

    uint64_t recordSizeBytes() const { return _recordSizeBytes; }
    const std::vector<TensorSpec> &tensors() const { return _tensors; }
    const std::vector<WindowedTensorSourceSpec> &windowedTensorSources() const { return _windowSources; }
    const std::vector<WindowedTensorSpec> &windowedTensors() const { return _windowedTensors; }
    // Plain ragged fields first, then source-backed ones, each in the order given.
    const std::vector<RaggedTensorSpec> &raggedTensors() const { return _raggedTensors; }
    // Throws std::invalid_argument for a name that is not a window source of the layout.
    const WindowedTensorSourceSpec &windowedTensorSource(std::string_view name) const;
    bool hasRaggedTensors() const { return !_raggedTensors.empty(); }
    bool hasWindowedTensors() const { return !_windowedTensors.empty(); }
    bool empty() const { return _tensors.empty() && _windowedTensors.empty() && _raggedTensors.empty(); }

    // The layout as stored in manifests, and back (validated like a built layout; problems are
    // std::runtime_error naming the document and the entry).
    nlohmann::json toJson() const;
    static DatasetLayout fromJson(const nlohmann::json &layout, const std::string &documentName);

   private:
    friend class DatasetWriter;

    // Validates the structure and assigns the record offsets.
    void build();
    void validateStoredContents() const;

    std::vector<TensorSpec> _tensors;
    std::vector<WindowedTensorSourceSpec> _windowSources;
    std::vector<WindowedTensorSpec> _windowedTensors;
    std::vector<RaggedTensorSpec> _raggedTensors;
    uint64_t _recordSizeBytes = 0;
};

const char *windowedTensorReferenceModeName(DatasetLayout::WindowedTensorReferenceMode mode);

}  // namespace Kavo
