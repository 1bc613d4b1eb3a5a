// Backward passes of the ragged-tensor and segmented layers against central finite differences of
// their own forward passes (whose values the Python tests check against numpy).

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "DeepLearning/Api/Layers/Ragged/RaggedFilter.h"
#include "DeepLearning/Api/Layers/Ragged/RaggedGather.h"
#include "DeepLearning/Api/Layers/Ragged/RaggedSequenceSlice.h"
#include "DeepLearning/Api/Layers/Ragged/RaggedToPaddedDense.h"
#include "DeepLearning/Api/Layers/Ragged/SegmentedBroadcast.h"
#include "DeepLearning/Api/Layers/Ragged/SegmentedReduction.h"
#include "DeepLearning/Api/Layers/Ragged/SegmentedSoftmax.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/StampContext.h"
#include "DeepLearning/Implementation/Layers/MultiConnectionLayer.h"
#include "StampedLayerHarness.h"

using namespace KavoTesting;

namespace {

// Rows of 2, 0, 4 and 1 tokens in a capacity of 9 (two inactive tokens).
const std::vector<uint32_t> OFFSETS{0, 2, 2, 6, 7};
// Larger than the last offset, 7, so slots 7 and 8 exist in each values tensor but lie in no row.
// A backward pass that walks the capacity instead of the offsets would show up there.
constexpr uint64_t CAPACITY = 9;
// Must stay OFFSETS.size() - 1: five offsets bound four rows.
constexpr uint64_t ROWS = 4;

// Describes a ragged input without holding data; the numbers are bound later as two tensors,
// values first and offsets second. The default of 4 for maxPerRow is the longest row in OFFSETS (6
// - 2), so a longer row there needs a larger value here.
Kavo::RaggedTensor apiRagged(DataType type, std::vector<uint64_t> trailing, uint64_t maxPerRow = 4) {
    return Kavo::RaggedTensor(type, trailing, ROWS, CAPACITY, maxPerRow, DataType::UINT32);
}

}  // namespace

// The parameter picks the layer: true for log-softmax, false for softmax.
class SegmentedNormalizationGradient : public testing::TestWithParam<bool> {};

// Normalization couples the tokens of a row, so moving one value changes the whole row's output.
// The offsets are integers and cannot be nudged, hence the false flag in second place. The
// single-precision numbers are much coarser than those of the FP64 tests below, because
// subtracting two nearby float results cancels most of their digits.
TEST_P(SegmentedNormalizationGradient, MatchesFiniteDifferences) {
    Kavo::Network network("gradients");
    const Kavo::RaggedTensor x = apiRagged(DataType::FP32, {3});
    std::mt19937 random(1);
    std::vector<Tensor> inputs{realTensor(DataType::FP32, {CAPACITY, 3}, random), offsetsTensor(OFFSETS)};
    if (GetParam()) {
        Kavo::SegmentedLogSoftmax::Builder builder;
        Harness harness(builder.network(network).featureInput(x).build(), inputs);
        expectGradientsMatchFiniteDifferences(harness, {true, false}, 1e-2, 2e-3);
    } else {
        Kavo::SegmentedSoftmax::Builder builder;
        Harness harness(builder.network(network).featureInput(x).build(), inputs);
        expectGradientsMatchFiniteDifferences(harness, {true, false}, 1e-2, 2e-3);
    }
}

// testing::Bool() yields false and true. The lambda turns them into readable test names, which
// GoogleTest requires to be unique.
INSTANTIATE_TEST_SUITE_P(SoftmaxAndLogSoftmax, SegmentedNormalizationGradient, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) { return info.param ? "LogSoftmax" : "Softmax"; });

class SegmentedReductionGradient : public testing::TestWithParam<Kavo::SegmentedReduction::Type> {};

// Row 1 holds no tokens, so each reduction also meets an empty row: MEAN has a count of zero
// there, and MIN and MAX have nothing to choose from. That row depends on no value and contributes
// no gradient.
TEST_P(SegmentedReductionGradient, MatchesFiniteDifferences) {
    Kavo::Network network("gradients");
    std::mt19937 random(2);
    Kavo::SegmentedReduction::Builder builder;
    const Kavo::SegmentedReduction layer =
        builder.network(network).featureInput(apiRagged(DataType::FP64, {2})).reductionType(GetParam()).build();
    Harness harness(layer, {realTensor(DataType::FP64, {CAPACITY, 2}, random), offsetsTensor(OFFSETS)});
    expectGradientsMatchFiniteDifferences(harness, {true, false}, 1e-6, 1e-7);
}

INSTANTIATE_TEST_SUITE_P(EveryType,
                         SegmentedReductionGradient,
                         testing::Values(Kavo::SegmentedReduction::Type::SUM,
                                         Kavo::SegmentedReduction::Type::MEAN,
                                         Kavo::SegmentedReduction::Type::MIN,
                                         Kavo::SegmentedReduction::Type::MAX),
                         [](const testing::TestParamInfo<Kavo::SegmentedReduction::Type> &info) {
                             // The returned text becomes part of the test name, so it has to be
                             // unique for each type and free of spaces and punctuation.
                             return Kavo::SegmentedReduction::typeName(info.param);
                         });

// Each row's feature vector is copied to its tokens, so its gradient is the sum over them: four
// terms for row 2, one for row 3 and none for row 1, whose gradient is zero.
TEST(RaggedLayerGradient, SegmentedBroadcastSumsOverEachRow) {
    Kavo::Network network("gradients");
    std::mt19937 random(3);
    Kavo::SegmentedBroadcast::Builder builder;
    const Kavo::SegmentedBroadcast layer = builder.network(network)
                                               .featureInput(Kavo::Tensor(DataType::FP32, {2}))
                                               .partitionInput(apiRagged(DataType::FP32, {}))
                                               .build();
    // Only two tensors are bound, since the partition input supplies offsets and no values. The
    // feature was declared as {2}; the data adds the leading row dimension.
    Harness harness(layer, {realTensor(DataType::FP32, {ROWS, 2}, random), offsetsTensor(OFFSETS)});
    expectGradientsMatchFiniteDifferences(harness, {true, false}, 1e-2, 1e-4);
}

// Seven tokens are active, and the remaining dense slots hold the constant 3.0, which no input can
// move. Gradient arriving at those slots must therefore reach no token, and value slots 7 and 8
// must get zero.
TEST(RaggedLayerGradient, RaggedToPaddedDenseDropsPaddingGradients) {
    Kavo::Network network("gradients");
    std::mt19937 random(4);
    Kavo::RaggedToPaddedDense::Builder builder;
    const Kavo::RaggedToPaddedDense layer =
        builder.network(network).featureInput(apiRagged(DataType::FP64, {2})).paddingValue(3.0).build();
    Harness harness(layer, {realTensor(DataType::FP64, {CAPACITY, 2}, random), offsetsTensor(OFFSETS)});
    expectGradientsMatchFiniteDifferences(harness, {true, false}, 1e-6, 1e-8);
}

// The dense input is 5 wide while the longest row has 4 tokens, so the last column is read by no
// row. Of the 20 positions, 7 are copied out and the other 13 must get a zero gradient.
TEST(RaggedLayerGradient, PaddedDenseToRaggedZeroesPaddingGradients) {
    Kavo::Network network("gradients");
    std::mt19937 random(5);
    Kavo::PaddedDenseToRagged::Builder builder;
    const Kavo::PaddedDenseToRagged layer = builder.network(network)
                                                .featureInput(Kavo::Tensor(DataType::FP64, {5, 2}))
                                                .partitionInput(apiRagged(DataType::FP64, {}))
                                                .build();
    Harness harness(layer, {realTensor(DataType::FP64, {ROWS, 5, 2}, random), offsetsTensor(OFFSETS)});
    expectGradientsMatchFiniteDifferences(harness, {true, false}, 1e-6, 1e-8);
}

TEST(RaggedLayerGradient, SequenceSliceAndConcatenate) {
    Kavo::Network network("gradients");
    std::mt19937 random(6);
    const Kavo::RaggedTensor x = apiRagged(DataType::FP64, {2});
    Kavo::RaggedSequenceSlice::Builder slice;
    // Taking two tokens from position 1 meets rows that are too short: row 0 has one token there,
    // rows 1 and 3 have none, and only row 2 has both.
    Harness sliced(slice.network(network).featureInput(x).start(1).length(2).build(),
                   {realTensor(DataType::FP64, {CAPACITY, 2}, random), offsetsTensor(OFFSETS)});
    expectGradientsMatchFiniteDifferences(sliced, {true, false}, 1e-6, 1e-8);

    // Rows of 1, 2, 0 and 2 tokens fill the capacity of 5. Joined to x they give lengths 3, 2, 4
    // and 3, with row 1 coming from y alone and row 2 from x alone.
    const Kavo::RaggedTensor y(DataType::FP64, {2}, ROWS, 5, DataType::UINT32);
    Kavo::RaggedSequenceConcatenate::Builder concatenate;
    Harness joined(concatenate.network(network).featureInput(x).featureInput(y).build(),
                   {realTensor(DataType::FP64, {CAPACITY, 2}, random), offsetsTensor(OFFSETS),
                    realTensor(DataType::FP64, {5, 2}, random), offsetsTensor({0, 1, 3, 3, 5})});
    // One flag for each bound tensor, in order: values and offsets of x, then values and offsets
    // of y.
    expectGradientsMatchFiniteDifferences(joined, {true, false, true, false}, 1e-6, 1e-8);
}

// Indices count from the start of their own row, so 3 and 0 in row 2 mean source tokens 2 + 3 = 5
// and 2 + 0 = 2. A backward pass that overwrote instead of adding would keep one of the three
// contributions to token 1. The 99 sits in slot 7, past the last index offset, and must not be
// read.
TEST(RaggedLayerGradient, GatherAccumulatesRepeatedIndices) {
    Kavo::Network network("gradients");
    std::mt19937 random(7);
    Kavo::RaggedGather::Builder builder;
    const Kavo::RaggedTensor indices(DataType::UINT64, {}, ROWS, 8, DataType::UINT32);
    const Kavo::RaggedGather layer = builder.network(network).sourceInput(apiRagged(DataType::FP64, {3})).indicesInput(indices).build();
    // Row 0 reads token 1 three times, row 2 tokens 3 and 0, row 3 its only token.
    Harness harness(layer, {realTensor(DataType::FP64, {CAPACITY, 3}, random), offsetsTensor(OFFSETS),
                            integerTensor<uint64_t>(DataType::UINT64, {1, 1, 0, 1, 3, 0, 0, 99}), offsetsTensor({0, 4, 4, 6, 7})});
    expectGradientsMatchFiniteDifferences(harness, {true, false, false, false}, 1e-6, 1e-8);
}

// The mask keeps token 0 of row 0, tokens 3 and 4 of row 2 and token 6 of row 3, so the kept rows
// have lengths 1, 0, 2 and 1. The mask is also 1 in inactive slots 7 and 8, which must still not
// count as kept.
TEST(RaggedLayerGradient, FilterScattersToKeptTokensOnly) {
    Kavo::Network network("gradients");
    std::mt19937 random(8);
    const Kavo::RaggedTensor x = apiRagged(DataType::FP64, {2});
    Kavo::RaggedFilter::Builder builder;
    // The mask reuses the partition of x through withValues, so the harness gets three tensors:
    // values, shared offsets and mask values.
    const Kavo::RaggedFilter layer =
        builder.network(network).featureInput(x).maskInput(x.withValues(Kavo::Tensor(DataType::BOOLEAN, {CAPACITY}))).build();
    Harness harness(layer, {realTensor(DataType::FP64, {CAPACITY, 2}, random), offsetsTensor(OFFSETS),
                            integerTensor<uint8_t>(DataType::BOOLEAN, {1, 0, 0, 1, 1, 0, 1, 1, 1})});
    expectGradientsMatchFiniteDifferences(harness, {true, false, false}, 1e-6, 1e-8);
}
