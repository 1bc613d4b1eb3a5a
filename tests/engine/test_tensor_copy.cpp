/*
 * Exercises tensor copies, element conversion, row partitions and tensor handles. Copies and
 * offset checks are queued on a stream, so the tests synchronize that stream before they read a
 * result or expect a queued failure. Conversion is compared bit for bit with a table of
 * hand-computed codes, while the handle tests check which changes stay with one handle and which
 * storage is shared. Most inputs come from one helper that fills a host tensor from floats.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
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

// Writes the values as FP32 first, since they arrive as floats, and converts them into a second
// tensor only when another type is asked for. The clone supplies storage of the right type and
// shape; convertElements then writes all its elements.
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
    // Eight fp16 elements take 16 bytes, the space of the first four floats, so the copy destroys
    // part of its own source. Only the view may be read afterwards.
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
    // The second copy reads what this one writes, with no wait between them; the order of the
    // stream is what makes the values arrive. The way back also widens FP32 to FP64.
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
    // Both handles have storage here, so the refusal concerns the pair itself: FP64 on the host
    // into FP16 on a GPU. It is a runtime_error, whereas missing storage or a missing stream gives
    // a logic_error.
    EXPECT_THROW(onGpu.copyFromAsync(real.clone(DataType::FP64), Stream(0)), std::runtime_error);
    EXPECT_THROW(real.copyFromAsync(empty, Stream(0)), std::logic_error);
    // A default-constructed stream is refused even when source and destination are the same valid
    // tensor.
    EXPECT_THROW(real.copyFromAsync(real, Stream()), std::logic_error);
}

TEST(CudaRuntime, PeerCopyValidatesItsArguments) {
    Stream stream(0);
    char source[8] = "abcdefg", destination[8] = {};
    // Each refused call has a single bad argument, so the returned code can be pinned to it: the
    // source device, the destination device, a null pointer, then a null stream.
    EXPECT_EQ(cudaMemcpyPeerAsync(destination, 0, source, 9, 8, stream.getStream()), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaMemcpyPeerAsync(destination, -1, source, 0, 8, stream.getStream()), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaMemcpyPeerAsync(nullptr, 1, source, 0, 8, stream.getStream()), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpyPeerAsync(destination, 1, source, 0, 8, nullptr), cudaErrorInvalidResourceHandle);
    // The eight bytes are the seven letters and the terminating zero, which lets the result be
    // compared as a C string once the stream has been synchronized.
    EXPECT_EQ(cudaMemcpyPeerAsync(destination, 1, source, 0, 8, stream.getStream()), cudaSuccess);
    stream.synchronize();
    EXPECT_STREQ(destination, "abcdefg");
    EXPECT_STREQ(cudaGetErrorName(cudaErrorInvalidDevice), "cudaErrorInvalidDevice");
    EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidValue), "invalid argument");
    // An unknown code has no name at all, so the result is compared with a null pointer and not as
    // a string.
    EXPECT_EQ(cudaGetErrorName(static_cast<cudaError_t>(12345)), nullptr);
}

TEST(RowPartition, GpuOffsetsAreCheckedOnTheStreamThatWroteThem) {
    Stream stream(2);
    Tensor hostOffsets(cpu, TensorDescriptor(DataType::UINT32, {3}));
    // Three offsets describe two rows. The step from 4 down to 2 is the error, and index 2 with
    // both values must turn up in the message.
    uint32_t bad[3] = {0, 4, 2};
    std::memcpy(hostOffsets.getMemPtr<uint32_t>(), bad, sizeof bad);
    Tensor gpuOffsets = hostOffsets.clone(gpu(2));
    gpuOffsets.copyFromAsync(hostOffsets, stream);  // still in flight: construction must not read it
    Tensor values(gpu(2), TensorDescriptor(DataType::FP32, {5, 2}));
    RaggedTensor ragged(values, gpuOffsets);
    // Queued behind the copy on the same stream, so the check reads offsets that have already
    // arrived. Its failure surfaces as an exception from synchronize, not from this call.
    ragged.getRowPartitionRuntime().enqueueValidation(stream);
    try {
        stream.synchronize();
        FAIL() << "bad offsets were accepted";
    } catch (const std::invalid_argument &error) {
        EXPECT_STREQ(error.what(), "RaggedTensor: offsets must not decrease, but offsets[2] = 2 is less than offsets[1] = 4.");
    }
    // The earlier report does not use the error up: checking the same partition directly throws
    // again.
    EXPECT_THROW(ragged.getRowPartitionRuntime().validateNow(), std::invalid_argument);
    // Host offsets can be read at once, so here the constructor itself throws.
    EXPECT_THROW(RaggedTensor(values, hostOffsets), std::invalid_argument);
}

TEST(RowPartition, RaggedTensorsShareOnePartition) {
    Tensor offsets(cpu, TensorDescriptor(DataType::UINT64, {3}));
    // Row 0 holds value 0 and row 1 holds values 1 and 2. The longest row therefore has 2 values,
    // and the last offset, 3, must equal the first dimension of the values tensor.
    uint64_t good[3] = {0, 1, 3};
    std::memcpy(offsets.getMemPtr<uint64_t>(), good, sizeof good);
    RaggedTensor first(Tensor(cpu, TensorDescriptor(DataType::FP32, {3, 4})), offsets, 2ul);
    RaggedTensor second(Tensor(cpu, TensorDescriptor(DataType::INT8, {3})), first.shareRowPartitionRuntime());
    // Compares addresses, since equal contents would not prove that the partition is shared.
    EXPECT_EQ(&first.getRowPartitionRuntime(), &second.getRowPartitionRuntime());
    EXPECT_EQ(second.getRowPartitionRuntime().getMaxValuesPerRow(), 2u);
    // Sharing a partition does not skip the size check: four values do not fit offsets that end at
    // 3.
    EXPECT_THROW(RaggedTensor(Tensor(cpu, TensorDescriptor(DataType::INT8, {4})), first.shareRowPartitionRuntime()),
                 std::invalid_argument);
    EXPECT_THROW(RaggedTensor().getValues(), std::logic_error);
}

namespace {
// Hand-computed fp16 and bf16 codes of float inputs: ties to even at both formats' rounding bits,
// overflow to infinity, subnormal boundaries, signed zero, NaNs with payloads of both signs.
struct NarrowCase {
    // Inputs are stored as bits because NaN payloads and the sign of zero must reach the
    // conversion exactly.
    uint32_t floatBits;
    uint16_t fp16;
    // The upper half of the float after rounding. 0x3f818000 lies midway between 0x3f81 and 0x3f82
    // and goes to the even code, 0x3f82.
    uint16_t bf16;
    uint32_t fp16Widened;  // the fp16 code back as float bits
};
constexpr NarrowCase kNarrowCases[] = {
    {0x3f800000u, 0x3c00, 0x3f80, 0x3f800000u},  // 1
    {0xc0200000u, 0xc100, 0xc020, 0xc0200000u},  // -2.5
    {0x477fe000u, 0x7bff, 0x4780, 0x477fe000u},  // 65504, fp16's largest finite
    {0x477ff000u, 0x7c00, 0x4780, 0x7f800000u},  // 65520 rounds to fp16 infinity
    {0x33800000u, 0x0001, 0x3380, 0x33800000u},  // 2^-24, fp16's smallest subnormal
    {0x33000000u, 0x0000, 0x3300, 0x00000000u},  // 2^-25, a tie to even zero
    {0x3f801000u, 0x3c00, 0x3f80, 0x3f800000u},  // 1 + 2^-11, fp16 tie down to even
    {0x3f803000u, 0x3c02, 0x3f80, 0x3f804000u},  // 1 + 3 * 2^-11, fp16 tie up to even
    {0x3f808000u, 0x3c04, 0x3f80, 0x3f808000u},  // 1 + 2^-8, bf16 tie down to even
    {0x3f818000u, 0x3c0c, 0x3f82, 0x3f818000u},  // 1 + 3 * 2^-8, bf16 tie up to even
    {0x80000000u, 0x8000, 0x8000, 0x80000000u},  // -0
    {0x7f800000u, 0x7c00, 0x7f80, 0x7f800000u},  // infinity
    {0x7f7fffffu, 0x7c00, 0x7f80, 0x7f800000u},  // float's largest finite
    {0x000116c2u, 0x0000, 0x0001, 0x00000000u},  // a float subnormal
    {0x7fa00001u, 0x7e00, 0x7fe0, 0x7fc00000u},  // signalling NaN: bf16 keeps the payload's top bits, quiet
    {0xffc12345u, 0xfe00, 0xffc1, 0xffc00000u},  // negative quiet NaN
};
}  // namespace

TEST(TensorCopy, VectorizedConversionsAtEveryOffsetAndLength) {
    // Up to three vectors of 16 lanes and a tail, from and to every alignment of 2-byte elements.
    constexpr size_t kCases = sizeof(kNarrowCases) / sizeof(kNarrowCases[0]);
    // 49 is three vectors of 16 plus a single tail element, so each shorter mix of vectors and
    // tail is covered too.
    for (size_t length = 1; length <= 49; ++length) {
        for (size_t offset = 0; offset < 4; ++offset) {
            std::vector<float> floats(length + offset);
            std::vector<double> doubles(length + offset);
            std::vector<uint16_t> fp16(length + offset), bf16(length + offset);
            for (size_t i = 0; i < length; ++i) {
                // The table has 16 entries, as many as a vector has lanes. Indexing by i alone
                // would tie each case to one lane; adding the length moves it through all of them.
                const NarrowCase &c = kNarrowCases[(i + length) % kCases];
                std::memcpy(&floats[offset + i], &c.floatBits, 4);
                // Widening a finite float to double is exact, so the same expected codes serve
                // both source types; NaNs are handled below.
                doubles[offset + i] = floats[offset + i];
            }
            for (DataType wide : {DataType::FP32, DataType::FP64}) {
                const void *source = wide == DataType::FP32 ? static_cast<const void *>(floats.data() + offset)
                                                            : static_cast<const void *>(doubles.data() + offset);
                convertElements(source, wide, fp16.data() + offset, DataType::FP16, length);
                convertElements(source, wide, bf16.data() + offset, DataType::BF16, length);
                for (size_t i = 0; i < length; ++i) {
                    const NarrowCase &c = kNarrowCases[(i + length) % kCases];
                    // From double a NaN loses its whole payload.
                    const bool nan = (c.floatBits & 0x7fffffffu) > 0x7f800000u;
                    // Keeps the sign and replaces the rest by the plain quiet NaN. For 0xffc12345
                    // the code is 0xffc1 from float but 0xffc0 from double.
                    const uint16_t bf16Expected = nan && wide == DataType::FP64 ? uint16_t((c.bf16 & 0x8000) | 0x7fc0) : c.bf16;
                    ASSERT_EQ(fp16[offset + i], c.fp16) << "length " << length << " offset " << offset << " element " << i;
                    ASSERT_EQ(bf16[offset + i], bf16Expected) << "length " << length << " offset " << offset << " element " << i;
                }
            }
            // And back, fp16 by the table, bf16 codes as the float's upper half.
            std::vector<float> wideAgain(length + offset);
            convertElements(fp16.data() + offset, DataType::FP16, wideAgain.data() + offset, DataType::FP32, length);
            for (size_t i = 0; i < length; ++i) {
                uint32_t bits;
                // Compared as bits, because a NaN never equals itself and -0 equals 0 as floats.
                std::memcpy(&bits, &wideAgain[offset + i], 4);
                ASSERT_EQ(bits, kNarrowCases[(i + length) % kCases].fp16Widened) << "length " << length << " offset " << offset;
            }
            convertElements(bf16.data() + offset, DataType::BF16, wideAgain.data() + offset, DataType::FP32, length);
            for (size_t i = 0; i < length; ++i) {
                uint32_t bits;
                std::memcpy(&bits, &wideAgain[offset + i], 4);
                // Checked against the codes just converted and not against the table: the array
                // now holds the results of the FP64 pass, whose NaNs have lost their payload.
                ASSERT_EQ(bits, uint32_t(bf16[offset + i]) << 16) << "length " << length << " offset " << offset;
            }
        }
    }
}

TEST(TensorHandles, AReshapeOrAliasChangesOnlyItsOwnHandle) {
    Tensor original(cpu, TensorDescriptor(DataType::FP32, {2, 6}));
    Tensor copy = original;
    // Taken before the reshape below, so this handle must keep the shape {2, 6}.
    Tensor moved = Tensor(copy);
    copy.reshape({3, 4});
    EXPECT_EQ(copy.getDimensions(), (std::vector<uint64_t>{3, 4}));
    // Strides count elements, not bytes: in {3, 4} one step along the first dimension skips 4
    // elements.
    EXPECT_EQ(copy.descriptor().getStrides(), (std::vector<uint64_t>{4, 1}));
    EXPECT_EQ(original.getDimensions(), (std::vector<uint64_t>{2, 6}));
    EXPECT_EQ(original.descriptor().getStrides(), (std::vector<uint64_t>{6, 1}));
    EXPECT_EQ(moved.getDimensions(), (std::vector<uint64_t>{2, 6}));
    EXPECT_TRUE(copy.sharesStorageWith(original));
    // A refused reshape (another element count) leaves the handle as it was.
    EXPECT_ANY_THROW(original.reshape({5}));
    EXPECT_EQ(original.getDimensions(), (std::vector<uint64_t>{2, 6}));
    // Twelve floats are 48 bytes, which is exactly 24 fp16 elements. The alias has its own type,
    // while the original keeps both its type and its size in bytes.
    Tensor wide = original.aliasAs(TensorDescriptor(DataType::FP16, {24}));
    EXPECT_EQ(wide.getDataType(), DataType::FP16);
    EXPECT_EQ(original.getDataType(), DataType::FP32);
    EXPECT_EQ(original.getArraySizeInBytes(), 48u);
    // A handle without storage still answers with an empty descriptor.
    Tensor empty;
    EXPECT_TRUE(empty.getDimensions().empty());
    EXPECT_EQ(empty.getTotalNumElements(), 0u);
}
