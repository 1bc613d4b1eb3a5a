/*
 * Adds tensors of equal type and size element by element on a stream. enqueueSum checks the terms
 * on the calling thread, then queues a closure that works out how many elements are active and
 * picks a kernel by the output's element type. The integer types, FP32 and FP64 are added in their
 * own type by sumInto, the narrow float types go through FP32 in sumIntoNarrow, and other types
 * throw when the closure runs. Both kernels split the element range between threads.
 */
#include "DeepLearning/Implementation/Kernels/Elementwise/Elementwise.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "DeepLearning/Implementation/Tensor/ElementConversion.h"
#include "DeepLearning/Implementation/Tensor/ElementConversionSimd.h"
#include "DeepLearning/Implementation/Kernels/WorkSplit.h"

namespace KavoImplementation {
namespace {

// Adds in T itself. An element is read from the terms before it is written, so the output may be
// the very memory of one of them. There must be at least one term, which enqueueSum checks.
template <typename T>
void sumInto(const std::vector<Tensor> &terms, const Tensor &output, uint64_t count) {
    T *out = output.getMemPtr<T>();
    std::vector<const T *> inputs;
    for (const Tensor &term : terms)
        inputs.push_back(term.getMemPtr<T>());
    parallelForWork(count, ElementCost::kMove * static_cast<double>(inputs.size()), [&](uint64_t begin, uint64_t end) {
        // One term is a copy and two (a residual sum) a loop the compiler vectorises.
        if (inputs.size() == 1) {
            // A single term summed into its own memory leaves nothing to do.
            if (inputs[0] != out)
                std::memmove(out + begin, inputs[0] + begin, (end - begin) * sizeof(T));
            return;
        }
        if (inputs.size() == 2) {
            const T *a = inputs[0], *b = inputs[1];
            for (uint64_t i = begin; i < end; ++i)
                out[i] = a[i] + b[i];
            return;
        }
        // Three or more terms are added in list order, which fixes how float sums round: (t0 + t1)
        // + t2 and so on.
        for (uint64_t i = begin; i < end; ++i) {
            T sum = inputs[0][i];
            for (size_t t = 1; t < inputs.size(); ++t)
                sum += inputs[t][i];
            out[i] = sum;
        }
    });
}

// fp16, bf16 and fp8 summed in fp32: widen, add, round once, a block at a time through the
// vectorised conversions.
void sumIntoNarrow(const std::vector<Tensor> &terms, const Tensor &output, uint64_t count) {
    const DataType type = output.getDataType();
    const uint64_t bytes = narrowFloatBytes(type);
    char *out = output.getMemPtr<char>();
    std::vector<const char *> inputs;
    for (const Tensor &term : terms)
        inputs.push_back(term.getMemPtr<char>());
    // The two stack buffers hold one block each. A range of 2500 elements runs as blocks of 1024,
    // 1024 and 452.
    constexpr uint64_t kBlock = 1024;
    parallelForWork(count, 2.0 * ElementCost::kMove * static_cast<double>(inputs.size()), [&](uint64_t begin, uint64_t end) {
        float sum[kBlock], term[kBlock];
        for (uint64_t first = begin; first < end; first += kBlock) {
            const uint64_t n = std::min(kBlock, end - first);
            // The first term is converted straight into sum, so the buffer needs no zeroing. The
            // output block is written after the terms' blocks have been read, so it may share
            // memory with a term.
            convertRunVectorized(inputs[0] + first * bytes, type, sum, DataType::FP32, n);
            for (size_t t = 1; t < inputs.size(); ++t) {
                convertRunVectorized(inputs[t] + first * bytes, type, term, DataType::FP32, n);
                for (uint64_t i = 0; i < n; ++i)
                    sum[i] += term[i];
            }
            convertRunVectorized(sum, DataType::FP32, out + first * bytes, type, n);
        }
    });
}

// Elements covered by the active rows of packed ragged values.
uint64_t activeElements(const Tensor &values, const Tensor &offsets) {
    // Axis 0 is the row axis: values of shape [10, 4] give perRow = 4, and offsets ending in 7
    // give 28 active elements.
    const uint64_t capacity = values.getDimensions()[0];
    const uint64_t perRow = values.getTotalNumElements() / capacity;
    const uint64_t count = offsets.getTotalNumElements();
    uint64_t rows = offsets.getDataType() == DataType::UINT64 ? offsets.getMemPtr<uint64_t>()[count - 1]
                                                              : offsets.getMemPtr<uint32_t>()[count - 1];
    // A larger end would make the tail size in enqueueSum, an unsigned difference, wrap around to
    // a huge value.
    if (rows > capacity)
        throw std::invalid_argument("Ragged row offsets end at " + std::to_string(rows) +
                                    ", beyond the packed values capacity of " + std::to_string(capacity) + ".");
    return rows * perRow;
}

}  // namespace

void enqueueSum(const std::vector<Tensor> &terms, const Tensor &output, Stream stream, std::optional<Tensor> rowOffsets) {
    KAVO_CHECK(!terms.empty());
    // The kernels apply the output's type and count to the terms' pointers, so a mismatched term
    // would be read at the wrong width or past its end.
    for (const Tensor &term : terms) {
        KAVO_CHECK(term.getDataType() == output.getDataType());
        KAVO_CHECK(term.getTotalNumElements() == output.getTotalNumElements());
    }
    stream.enqueue([terms, output, rowOffsets]() {
        uint64_t count = output.getTotalNumElements();
        if (rowOffsets.has_value()) {
            // The offsets are read when the work runs, as earlier work on the stream may still be
            // producing them.
            count = activeElements(output, rowOffsets.value());
            const uint64_t elementSize = static_cast<uint64_t>(TensorDescriptor::getElementSizeInBytes(output.getDataType()));
            // The kernels write just the first `count` elements, so the tail is cleared here. It
            // lies outside what they read, so this holds when the output is also a term.
            std::memset(output.getMemPtr<char>() + count * elementSize, 0, (output.getTotalNumElements() - count) * elementSize);
        }
        switch (output.getDataType()) {
            case DataType::FP32: return sumInto<float>(terms, output, count);
            case DataType::FP64: return sumInto<double>(terms, output, count);
            case DataType::INT8: return sumInto<int8_t>(terms, output, count);
            case DataType::INT16: return sumInto<int16_t>(terms, output, count);
            case DataType::INT32: return sumInto<int32_t>(terms, output, count);
            case DataType::INT64: return sumInto<int64_t>(terms, output, count);
            case DataType::UINT8: return sumInto<uint8_t>(terms, output, count);
            case DataType::UINT16: return sumInto<uint16_t>(terms, output, count);
            case DataType::UINT32: return sumInto<uint32_t>(terms, output, count);
            case DataType::UINT64: return sumInto<uint64_t>(terms, output, count);
            case DataType::FP16:
            case DataType::BF16:
            case DataType::FP8_E4M3:
            case DataType::FP8_E5M2: return sumIntoNarrow(terms, output, count);
            default:
                throw std::invalid_argument("Elementwise sum of " +
                                            TensorDescriptor::getElementTypeName(output.getDataType()) +
                                            " tensors is not supported.");
        }
    });
}

}  // namespace KavoImplementation
