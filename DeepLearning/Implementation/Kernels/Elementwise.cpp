/*
 * Adds tensors of one element type elementwise, as work queued on a stream. enqueueSum checks the
 * terms at once, and the queued task later picks the sumInto instance for the element type, which
 * splits the elements over the thread pool.
 */
#include "DeepLearning/Implementation/Kernels/Elementwise.h"

#include <stdexcept>

#include "Utilities/Common/ThreadPool.h"

namespace KavoImplementation {
namespace {

template <typename T>
void sumInto(const std::vector<Tensor> &terms, const Tensor &output) {
    T *out = output.getMemPtr<T>();
    const uint64_t count = output.getTotalNumElements();
    std::vector<const T *> inputs;
    for (const Tensor &term : terms)
        inputs.push_back(term.getMemPtr<T>());
    Kavo::parallelFor(0, count, 1 << 14, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) {
            // Every term's element i is read before out[i] is written, so the output may be the
            // same memory as a term. The sum stays in T, so small integers wrap: uint8 200 + 100
            // gives 44.
            T sum = inputs[0][i];
            for (size_t t = 1; t < inputs.size(); ++t)
                sum += inputs[t][i];
            out[i] = sum;
        }
    });
}

}  // namespace

void enqueueSum(const std::vector<Tensor> &terms, const Tensor &output, Stream stream) {
    // sumInto reads inputs[0] unconditionally, so an empty list must stop here.
    KAVO_CHECK(!terms.empty());
    for (const Tensor &term : terms) {
        KAVO_CHECK(term.getDataType() == output.getDataType());
        KAVO_CHECK(term.getTotalNumElements() == output.getTotalNumElements());
    }
    // Captured by value, because the caller's references may be gone when the task runs. An
    // unsupported type therefore throws from the task, after the checks above have passed.
    stream.enqueue([terms, output]() {
        switch (output.getDataType()) {
            case DataType::FP32: return sumInto<float>(terms, output);
            case DataType::FP64: return sumInto<double>(terms, output);
            case DataType::INT8: return sumInto<int8_t>(terms, output);
            case DataType::INT16: return sumInto<int16_t>(terms, output);
            case DataType::INT32: return sumInto<int32_t>(terms, output);
            case DataType::INT64: return sumInto<int64_t>(terms, output);
            case DataType::UINT8: return sumInto<uint8_t>(terms, output);
            case DataType::UINT16: return sumInto<uint16_t>(terms, output);
            case DataType::UINT32: return sumInto<uint32_t>(terms, output);
            case DataType::UINT64: return sumInto<uint64_t>(terms, output);
            default:
                throw std::invalid_argument("Elementwise sum of " +
                                            TensorDescriptor::getElementTypeName(output.getDataType()) +
                                            " tensors is not supported.");
        }
    });
}

}  // namespace KavoImplementation
