#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "DeepLearning/Implementation/Device/CudaRuntime.h"
#include "DeepLearning/Implementation/Device/Stream.h"
#include "DeepLearning/Implementation/Tensor/ElementConversion.h"
#include "DeepLearning/Implementation/Tensor/RaggedTensor.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

using namespace KavoImplementation;

namespace {
const TensorPlacement cpu(TensorPlacement::MemDevices::CPU, 0);
TensorPlacement gpu(int n) { return TensorPlacement(TensorPlacement::MemDevices::GPU, n); }

Tensor filledCpu(DataType type, std::vector<float> values) {
    Tensor tensor(cpu, TensorDescriptor(DataType::FP32, {values.size()}));
    std::memcpy(tensor.getMemPtr<float>(), values.data(), values.size() * sizeof(float));
    if (type == DataType::FP32)
        return tensor;
    Tensor converted = tensor.clone(type);
    convertElements(tensor.getMemPtr<void>(), DataType::FP32, converted.getMemPtr<void>(), type, values.size());
    return converted;
}
}  // namespace

TEST(TensorCopy, OverlappingViewsOfOneBlockCopyAsIfStaged) {
    // An fp16 view over the first half of an fp32 block, filled from the whole block: converting
    // element by element in place would overwrite sources before reading them.
    Tensor block = filledCpu(DataType::FP32, {0, 1, 2, 3, 4, 5, 6, 7});
    Tensor asHalf = block.aliasAs(TensorDescriptor(DataType::FP16, {8}));
    Stream stream(cpu);
    asHalf.copyFromAsync(block, stream);
    stream.synchronize();
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(fp16ToFloat(asHalf.getMemPtr<uint16_t>()[i]), float(i));
}

TEST(TensorCopy, CopiesAreQueuedInStreamOrder) {
    Stream stream(1);
    Tensor source = filledCpu(DataType::FP32, {1, 2, 3});
    Tensor onGpu = source.clone(gpu(1));
    Tensor back = source.clone(DataType::FP64);
    onGpu.copyFromAsync(source, stream);
    back.copyFromAsync(onGpu, stream);
    stream.synchronize();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(back.getMemPtr<double>()[i], double(i + 1));
}

TEST(TensorCopy, EmptyHandlesAreRefused) {
    Tensor empty;
    Tensor real = filledCpu(DataType::FP32, {1});
    EXPECT_THROW(empty.copyFromAsync(real, Stream(0)), std::logic_error);
    Tensor onGpu = real.clone(gpu(0), DataType::FP16);
    EXPECT_THROW(onGpu.copyFromAsync(real.clone(DataType::FP64), Stream(0)), std::runtime_error);
    EXPECT_THROW(real.copyFromAsync(empty, Stream(0)), std::logic_error);
    EXPECT_THROW(real.copyFromAsync(real, Stream()), std::logic_error);
}

TEST(CudaRuntime, PeerCopyValidatesItsArguments) {
    Stream stream(0);
    char source[8] = "abcdefg", destination[8] = {};
    EXPECT_EQ(cudaMemcpyPeerAsync(destination, 0, source, 9, 8, stream.getStream()), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaMemcpyPeerAsync(destination, -1, source, 0, 8, stream.getStream()), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaMemcpyPeerAsync(nullptr, 1, source, 0, 8, stream.getStream()), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpyPeerAsync(destination, 1, source, 0, 8, nullptr), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaMemcpyPeerAsync(destination, 1, source, 0, 8, stream.getStream()), cudaSuccess);
    stream.synchronize();
    EXPECT_STREQ(destination, "abcdefg");
    EXPECT_STREQ(cudaGetErrorName(cudaErrorInvalidDevice), "cudaErrorInvalidDevice");
    EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidValue), "invalid argument");
    EXPECT_EQ(cudaGetErrorName(static_cast<cudaError_t>(12345)), nullptr);
}

TEST(RowPartition, GpuOffsetsAreCheckedOnTheStreamThatWroteThem) {
    Stream stream(2);
    Tensor hostOffsets(cpu, TensorDescriptor(DataType::UINT32, {3}));
    uint32_t bad[3] = {0, 4, 2};
    std::memcpy(hostOffsets.getMemPtr<uint32_t>(), bad, sizeof bad);
    Tensor gpuOffsets = hostOffsets.clone(gpu(2));
    gpuOffsets.copyFromAsync(hostOffsets, stream);  // still in flight: construction must not read it
    Tensor values(gpu(2), TensorDescriptor(DataType::FP32, {5, 2}));
    RaggedTensor ragged(values, gpuOffsets);
    ragged.getRowPartitionRuntime().enqueueValidation(stream);
    try {
        stream.synchronize();
        FAIL() << "bad offsets were accepted";
    } catch (const std::invalid_argument &error) {
        EXPECT_STREQ(error.what(), "RaggedTensor: offsets must not decrease, but offsets[2] = 2 is less than offsets[1] = 4.");
    }
    EXPECT_THROW(ragged.getRowPartitionRuntime().validateNow(), std::invalid_argument);
    EXPECT_THROW(RaggedTensor(values, hostOffsets), std::invalid_argument);
}

TEST(RowPartition, RaggedTensorsShareOnePartition) {
    Tensor offsets(cpu, TensorDescriptor(DataType::UINT64, {3}));
    uint64_t good[3] = {0, 1, 3};
    std::memcpy(offsets.getMemPtr<uint64_t>(), good, sizeof good);
    RaggedTensor first(Tensor(cpu, TensorDescriptor(DataType::FP32, {3, 4})), offsets, 2ul);
    RaggedTensor second(Tensor(cpu, TensorDescriptor(DataType::INT8, {3})), first.shareRowPartitionRuntime());
    EXPECT_EQ(&first.getRowPartitionRuntime(), &second.getRowPartitionRuntime());
    EXPECT_EQ(second.getRowPartitionRuntime().getMaxValuesPerRow(), 2u);
    EXPECT_THROW(RaggedTensor(Tensor(cpu, TensorDescriptor(DataType::INT8, {4})), first.shareRowPartitionRuntime()),
                 std::invalid_argument);
    EXPECT_THROW(RaggedTensor().getValues(), std::logic_error);
}
