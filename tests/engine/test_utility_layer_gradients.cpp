// Forward and backward passes of the utility, shape, pooling, concatenation, einsum and dropout
// layers, each stamped from its API description. Backward passes are checked against central
// finite differences of the layer's own forward pass (whose values the Python tests check
// against numpy), or against the rule the layer states where backward is not a derivative of
// forward (gradient scaling and stopping, dropout masks).

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "DeepLearning/Api/Layers/Utility/Concatenate.h"
#include "DeepLearning/Api/Layers/Utility/DropOut.h"
#include "DeepLearning/Api/Layers/Utility/Einsum.h"
#include "DeepLearning/Api/Layers/Utility/FiniteCheck.h"
#include "DeepLearning/Api/Layers/Utility/Flatten.h"
#include "DeepLearning/Api/Layers/Utility/Pooling.h"
#include "DeepLearning/Api/Layers/Utility/Reshape.h"
#include "DeepLearning/Api/Layers/Utility/ScaleGradient.h"
#include "DeepLearning/Api/Layers/Utility/Slice.h"
#include "DeepLearning/Api/Layers/Utility/StopGradient.h"
#include "DeepLearning/Api/Layers/Utility/Transpose.h"
#include "DeepLearning/Api/Layers/Utility/TypeConverter.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Utility/FiniteCheckLayer.h"
#include "StampedLayerHarness.h"

using namespace KavoTesting;

namespace {

// Goes in front of the API shapes, which leave the batch axis out. Several element counts below
// are written as literals that already include it, such as 6 upstream values for shape [3] or 100
// for shape [50], so changing this constant means changing them too.
constexpr uint32_t BATCH = 2;

// A physical tensor of shape [BATCH, *dimensions] filled with values in [-2, 2].
Tensor batchOf(DataType type, std::vector<uint64_t> dimensions, std::mt19937 &random) {
    // The vector is a by-value copy, so adding the batch axis leaves the caller's shape as it was.
    dimensions.insert(dimensions.begin(), BATCH);
    return realTensor(type, dimensions, random);
}

}  // namespace

// Each block stamps one layer on the same network and compares its backward pass with finite
// differences. The flag vector has one entry for each physical input, here a single differentiable
// one.
TEST(UtilityLayerGradient, ShapeLayersMatchFiniteDifferences) {
    Kavo::Network network("shapes");
    std::mt19937 random(11);
    const Kavo::Tensor x(DataType::FP64, {3, 4});
    {
        Kavo::Transpose::Builder builder;
        Harness harness(builder.network(network).featureInput(x).build(), {batchOf(DataType::FP64, {3, 4}, random)}, BATCH);
        expectGradientsMatchFiniteDifferences(harness, {true}, 1e-6, 1e-8);
    }
    {
        Kavo::Slice::Builder builder;
        // Axis 1 does not count the batch, so it is the axis of length 4. Start -3 counts from its
        // end and lands on index 1, so elements 1 and 2 are kept; elements 0 and 3 have no effect
        // on the output and must get a zero gradient.
        Harness harness(builder.network(network).axis(1).start(-3).length(2).featureInput(x).build(),
                        {batchOf(DataType::FP64, {3, 4}, random)}, BATCH);
        expectGradientsMatchFiniteDifferences(harness, {true}, 1e-6, 1e-8);
    }
    {
        Kavo::Reshape::Builder builder;
        // The new shape also omits the batch, and the element counts must agree: 3 * 4 = 2 * 6 =
        // 12 for each example.
        Harness harness(builder.network(network).newDimensions({2, 6}).featureInput(x).build(),
                        {batchOf(DataType::FP64, {3, 4}, random)}, BATCH);
        expectGradientsMatchFiniteDifferences(harness, {true}, 1e-6, 1e-8);
    }
    {
        Kavo::Flatten::Builder builder;
        Harness harness(builder.network(network).featureInput(x).numOutputDimensions(1).build(),
                        {batchOf(DataType::FP64, {3, 4}, random)}, BATCH);
        expectGradientsMatchFiniteDifferences(harness, {true}, 1e-6, 1e-8);
    }
    {
        Kavo::TypeConverter::Builder builder;
        Harness harness(builder.network(network).featureInput(Kavo::Tensor(DataType::FP32, {5})).newDataType(DataType::FP64).build(),
                        {batchOf(DataType::FP32, {5}, random)}, BATCH);
        // The input is FP32, with about seven significant digits, so both numeric settings are far
        // coarser than the 1e-6 and 1e-8 that suit the FP64 blocks.
        expectGradientsMatchFiniteDifferences(harness, {true}, 1e-2, 1e-4);
    }
}

TEST(UtilityLayerGradient, RaggedShapeLayersWorkOnTheTrailingAxes) {
    Kavo::Network network("ragged shapes");
    std::mt19937 random(12);
    // Two rows share a packed capacity of 5 entries, each of shape [2, 3]. The physical values are
    // therefore [5, 2, 3], with the packed axis where a dense tensor has its batch, and the
    // harness gets no batch size.
    const Kavo::RaggedTensor x(DataType::FP64, {2, 3}, 2, 5);
    Kavo::Transpose::Builder transpose;
    Harness transposed(transpose.network(network).featureInput(x).build(), {realTensor(DataType::FP64, {5, 2, 3}, random)});
    expectGradientsMatchFiniteDifferences(transposed, {true}, 1e-6, 1e-8);
    Kavo::Slice::Builder slice;
    Harness sliced(slice.network(network).axis(1).start(1).length(2).featureInput(x).build(),
                   {realTensor(DataType::FP64, {5, 2, 3}, random)});
    expectGradientsMatchFiniteDifferences(sliced, {true}, 1e-6, 1e-8);
    // Axis 1 still means the axis of length 3 inside an entry, which the slice cuts to 2, while
    // the packed axis keeps its full capacity of 5.
    EXPECT_EQ(sliced.forward()[0].getDimensions(), (std::vector<uint64_t>{5, 2, 2}));
}

// Both blocks join operands of different lengths, so an error that is split at the wrong offset,
// or handed to the wrong operand, shows up as a gradient mismatch.
TEST(UtilityLayerGradient, ConcatenateDenseAndRagged) {
    Kavo::Network network("concatenate");
    std::mt19937 random(13);
    {
        Kavo::Concatenate::Builder builder;
        const Kavo::Concatenate layer = builder.network(network)
                                            .concatenationAxis(1)
                                            .featureInput(Kavo::Tensor(DataType::FP64, {2, 1, 3}))
                                            .featureInput(Kavo::Tensor(DataType::FP64, {2, 2, 3}))
                                            .build();
        Harness harness(layer, {batchOf(DataType::FP64, {2, 1, 3}, random), batchOf(DataType::FP64, {2, 2, 3}, random)}, BATCH);
        // Only the joined axis grows: 1 + 2 = 3, behind the batch axis and the shared leading 2.
        EXPECT_EQ(harness.forward()[0].getDimensions(), (std::vector<uint64_t>{BATCH, 2, 3, 3}));
        expectGradientsMatchFiniteDifferences(harness, {true, true}, 1e-6, 1e-8);
    }
    {
        const Kavo::RaggedTensor first(DataType::FP64, {2}, 2, 4);
        // The second operand is built on the offsets of the first, so both divide their packed
        // entries into the same rows and can be joined entry by entry, giving 2 + 3 = 5 features.
        const Kavo::RaggedTensor second(Kavo::Tensor(DataType::FP64, {4, 3}), first.getOffsets());
        Kavo::Concatenate::Builder builder;
        const Kavo::Concatenate layer = builder.network(network).concatenationAxis(0).featureInput(first).featureInput(second).build();
        // The shared offsets are passed once, after the two value tensors. {0, 1, 3} describes
        // rows of 1 and 2 entries, so the fourth packed entry is unused capacity.
        Harness harness(layer, {realTensor(DataType::FP64, {4, 2}, random), realTensor(DataType::FP64, {4, 3}, random),
                                offsetsTensor({0, 1, 3})});
        // The third input holds the integer offsets, which have no derivative, so its flag is
        // false.
        expectGradientsMatchFiniteDifferences(harness, {true, true, false}, 1e-6, 1e-8);
    }
}

// Parameterised on the pooling type, so that maximum and average pooling run with the same
// geometry and the same random input.
class PoolingGradient : public testing::TestWithParam<Kavo::Pooling::Type> {};

// With height 5, window 3, stride 2 and padding 1, the windows cover rows -1 to 1, 1 to 3 and 3 to
// 5. Rows 1 and 3 lie in two windows each, so their gradients must be summed, and rows -1 and 5
// are padding that must receive nothing.
TEST_P(PoolingGradient, MatchesFiniteDifferencesWithOverlapAndPadding) {
    Kavo::Network network("pooling");
    std::mt19937 random(14);
    Kavo::Pooling::Builder builder;
    const Kavo::Pooling layer = builder.network(network)
                                    .featureInput(Kavo::Tensor(DataType::FP64, {2, 5, 4}))
                                    .type(GetParam())
                                    .windowHeight(3)
                                    .windowWidth(2)
                                    .verticalStride(2)
                                    .horizontalStride(1)
                                    .verticalPadding(1)
                                    .horizontalPadding(1)
                                    .build();
    Harness harness(layer, {batchOf(DataType::FP64, {2, 5, 4}, random)}, BATCH);
    // Height is (5 + 2 * 1 - 3) / 2 + 1 = 3 and width is (4 + 2 * 1 - 2) / 1 + 1 = 5; the 2
    // channels are unchanged.
    EXPECT_EQ(harness.forward()[0].getDimensions(), (std::vector<uint64_t>{BATCH, 2, 3, 5}));
    expectGradientsMatchFiniteDifferences(harness, {true}, 1e-6, 1e-8);
}

INSTANTIATE_TEST_SUITE_P(MaxAndAverage, PoolingGradient, testing::Values(Kavo::Pooling::Type::MAX, Kavo::Pooling::Type::AVERAGE),
                         [](const testing::TestParamInfo<Kavo::Pooling::Type> &info) {
                             // Test names must be unique within a suite. A third pooling type
                             // added to the values would also be called "Average" here, so this
                             // lambda has to be extended along with the list.
                             return info.param == Kavo::Pooling::Type::MAX ? "Max" : "Average";
                         });

// One equation with its operands. The shapes leave out the batch axis, and so does the equation.
struct EinsumCase {
    std::string equation;
    // One entry for each distinct tensor, which can be fewer than the operands: "i,i->" has one
    // shape and two operands.
    std::vector<std::vector<uint64_t>> shapes;
    std::vector<int> operandOf;  // which distinct tensor each operand is
};

class EinsumGradient : public testing::TestWithParam<EinsumCase> {};

// Builds the API operands and their physical inputs in the same order, so that input i of the
// harness belongs to operand i of the equation.
TEST_P(EinsumGradient, MatchesFiniteDifferences) {
    const EinsumCase &c = GetParam();
    Kavo::Network network("einsum");
    std::mt19937 random(15);
    std::vector<Kavo::Tensor> distinct;
    for (const std::vector<uint64_t> &shape : c.shapes)
        distinct.emplace_back(DataType::FP64, shape);
    std::vector<Kavo::Tensor> operands;
    std::vector<Tensor> physical;
    std::vector<Tensor> physicalDistinct;
    for (const Kavo::Tensor &tensor : distinct)
        physicalDistinct.push_back(batchOf(DataType::FP64, tensor.getDimensions(), random));
    for (int which : c.operandOf) {
        // A repeated index pushes the same API tensor again, so the layer is built with one tensor
        // connected twice.
        operands.push_back(distinct[which]);
        // Each connection of a repeated operand gets its own copy, so that the finite differences
        // of one connection leave the other unchanged (a network sums their errors).
        Tensor copy = physicalDistinct[which].clone();
        // The values are copied explicitly after clone(). With separate buffers, "i,i->" on x =
        // [1, 2, 3] has gradient [1, 2, 3] for each connection; a shared buffer would move both
        // operands at once and the differences would give [2, 4, 6].
        std::memcpy(copy.getMemPtr<void>(), physicalDistinct[which].getMemPtr<void>(), copy.getArraySizeInBytes());
        physical.push_back(copy);
    }
    Kavo::Einsum::Builder builder;
    Harness harness(builder.network(network).equation(c.equation).featureInputs(operands).build(), physical, BATCH);
    expectGradientsMatchFiniteDifferences(harness, std::vector<bool>(physical.size(), true), 1e-6, 1e-7);
}

// The equations cover contraction, a permuted output, a plain transpose, a reduction of one
// operand, an outer product, three operands, full reduction to a scalar and a repeated operand.
// The b in "bij,bjk->bki" is an ordinary index of size 2, separate from the batch. Names come from
// the position in the list, so inserting a case renames those after it.
INSTANTIATE_TEST_SUITE_P(Equations, EinsumGradient,
                         testing::Values(EinsumCase{"ik,kj->ij", {{2, 3}, {3, 4}}, {0, 1}},
                                         EinsumCase{"bij,bjk->bki", {{2, 3, 4}, {2, 4, 2}}, {0, 1}},
                                         EinsumCase{"ij->ji", {{2, 3}}, {0}},
                                         EinsumCase{"ijk->k", {{2, 3, 2}}, {0}},
                                         EinsumCase{"i,j->ij", {{3}, {2}}, {0, 1}},
                                         EinsumCase{"ij,jk,kl->il", {{2, 3}, {3, 2}, {2, 4}}, {0, 1, 2}},
                                         EinsumCase{"ab,cb->", {{2, 3}, {4, 3}}, {0, 1}},
                                         EinsumCase{"i,i->", {{3}}, {0, 0}}),
                         [](const testing::TestParamInfo<EinsumCase> &info) { return "Case" + std::to_string(info.index); });

// The two layers differ in what they send back: stopping yields no error tensor at all, while
// scaling yields one even for a factor of 0.
TEST(UtilityLayerGradient, StopAndScaleGradient) {
    Kavo::Network network("gradients");
    std::mt19937 random(16);
    const Kavo::Tensor x(DataType::FP32, {3});
    {
        Kavo::StopGradient::Builder builder;
        Harness harness(builder.network(network).featureInput(x).build(), {batchOf(DataType::FP32, {3}, random)}, BATCH);
        // Equal pointers show that the forward pass hands on the input buffer itself instead of a
        // copy.
        EXPECT_EQ(harness.forward()[0].getMemPtr<void>(), harness.inputs()[0].getMemPtr<void>());
        EXPECT_FALSE(harness.backward({std::vector<double>(6, 1.0)})[0].has_value());
        EXPECT_FALSE(harness.hasErrorOutput(0));
    }
    // Zero, a negative factor and one above 1. The products, such as -1.5 * 0.25 = -0.375, are
    // exact in FP32, so they can be compared with EXPECT_EQ; 0 * -2 gives -0.0, which still
    // compares equal to 0.
    for (float scale : {0.0f, -1.5f, 2.0f}) {
        Kavo::ScaleGradient::Builder builder;
        Harness harness(builder.network(network).featureInput(x).scale(scale).build(), {batchOf(DataType::FP32, {3}, random)}, BATCH);
        // The factor must not touch the forward values: the output is the input buffer whatever
        // the scale.
        EXPECT_EQ(harness.forward()[0].getMemPtr<void>(), harness.inputs()[0].getMemPtr<void>());
        std::vector<double> upstream{1.0, -2.0, 0.5, 3.0, 0.25, -1.0};
        std::optional<Tensor> error = harness.backward({upstream})[0];
        ASSERT_TRUE(error.has_value());
        for (size_t e = 0; e < upstream.size(); ++e)
            EXPECT_EQ(elementAt(error.value(), e), scale * upstream[e]);
    }
}

TEST(UtilityLayerGradient, FiniteCheckAliasesBothDirectionsAndReportsGradients) {
    Kavo::Network network("finite");
    std::mt19937 random(17);
    Kavo::FiniteCheck::Builder builder;
    // The forward check is switched off, so a report can only come from the backward pass.
    const Kavo::FiniteCheck layer =
        builder.network(network).featureInput(Kavo::Tensor(DataType::FP32, {2})).tensorLabel("grad").checkForward(false).build();
    Harness harness(layer, {batchOf(DataType::FP32, {2}, random)}, BATCH);
    std::vector<Tensor> outputs = harness.forward();
    EXPECT_EQ(outputs[0].getMemPtr<void>(), harness.inputs()[0].getMemPtr<void>());
    std::optional<Tensor> error = harness.backward({{1.0, 2.0, 3.0, 4.0}})[0];
    ASSERT_TRUE(error.has_value());
    // The error returned to the producer is the consumer's own buffer, so checking a gradient adds
    // no copy.
    EXPECT_EQ(error->getMemPtr<void>(), harness.sinkError(0)->getMemPtr<void>());
    try {
        // The NaN sits at flat index 1 of a [2, 2] error, which is example 0, element 1. The
        // report has to show both forms, as " 1 -> [0, 1];".
        harness.backward({{1.0, std::numeric_limits<double>::quiet_NaN(), 3.0, 4.0}});
        FAIL() << "a NaN gradient must be reported";
    } catch (const std::runtime_error &failure) {
        const std::string report = failure.what();
        EXPECT_NE(report.find("direction: backward"), std::string::npos);
        EXPECT_NE(report.find("label: grad"), std::string::npos);
        EXPECT_NE(report.find(" 1 -> [0, 1];"), std::string::npos);
    }
}

TEST(UtilityLayerGradient, CountNonFiniteKeepsTheFirstIndices) {
    std::mt19937 random(18);
    Tensor tensor = realTensor(DataType::FP32, {1000, 100}, random);
    float *data = tensor.getMemPtr<float>();
    // The indices are written out of order on purpose: the samples must come back sorted by
    // position, whatever the order of writing.
    for (uint64_t i : {99999u, 70000u, 5u, 123u})
        data[i] = std::numeric_limits<float>::infinity();
    // Turns one of the four infinities negative, leaving three positive and one negative.
    data[123] = -data[123];
    KavoImplementation::NonFiniteCounts counts = KavoImplementation::countNonFinite(tensor, tensor.getTotalNumElements(), 3);
    EXPECT_EQ(counts.positiveInfinity, 3u);
    EXPECT_EQ(counts.negativeInfinity, 1u);
    // The limit of 3 restricts the samples but not the counts: four values are counted, and 99999,
    // the highest index, is the one left out.
    EXPECT_EQ(counts.sampleIndices, (std::vector<uint64_t>{5, 123, 70000}));
    // The second argument bounds the scan. Of the four positions only 5 lies below 100, so the
    // negative infinity at 123 is not seen either.
    EXPECT_EQ(KavoImplementation::countNonFinite(tensor, 100, 3).positiveInfinity, 1u);
}

// Training passes drop about p of the elements and scale the rest by 1 / (1 - p); backward applies
// the very mask of the forward it follows; a validation pass is the identity.
TEST(UtilityLayerGradient, DropOutMasksScalesAndRepeatsItsMaskBackward) {
    Kavo::Network network("dropout");
    std::mt19937 random(19);
    const float p = 0.3f;
    Kavo::DropOut::Builder builder;
    const Kavo::DropOut layer = builder.network(network).featureInput(Kavo::Tensor(DataType::FP32, {5000})).dropProportion(p).build();
    Harness harness(layer, {batchOf(DataType::FP32, {5000}, random)}, BATCH);
    const Tensor &x = harness.inputs()[0];
    const uint64_t n = x.getTotalNumElements();
    std::vector<double> first;
    // Two rounds on one harness: each forward must be followed by its own backward before the next
    // forward draws another mask.
    for (int pass = 0; pass < 2; ++pass) {
        const Tensor y = harness.forward()[0];
        uint64_t dropped = 0;
        std::vector<double> kept;
        for (uint64_t e = 0; e < n; ++e) {
            const double value = elementAt(y, e);
            // The mask is read off the output, which relies on no input being exactly 0. Such an
            // element would be recorded as dropped even when kept, and the backward check would
            // then expect 0 instead of about 2.857.
            if (value == 0.0) {
                ++dropped;
                kept.push_back(0.0);
                continue;
            }
            EXPECT_NEAR(value, elementAt(x, e) / (1.0 - p), 1e-5);
            kept.push_back(1.0);
        }
        // With n = 2 * 5000 = 10000 independent draws, the dropped share has a standard deviation
        // of sqrt(0.3 * 0.7 / 10000), about 0.0046, so 0.02 leaves more than four deviations of
        // room.
        EXPECT_NEAR(double(dropped) / double(n), p, 0.02);
        std::optional<Tensor> error = harness.backward({std::vector<double>(n, 2.0)})[0];
        ASSERT_TRUE(error.has_value());
        // A constant upstream error of 2 makes the mask visible: kept elements get 2 / 0.7, about
        // 2.857, and dropped ones get 0.
        for (uint64_t e = 0; e < n; ++e)
            EXPECT_NEAR(elementAt(error.value(), e), kept[e] * 2.0 / (1.0 - p), 1e-5);
        if (pass == 0)
            first = kept;
        else
            EXPECT_NE(first, kept) << "each batch draws a new mask";
    }
    // The last argument selects validation. The comparison below is exact, since neither a mask
    // nor the 1 / 0.7 factor may be applied.
    Harness validation(layer, {x}, BATCH, true);
    const Tensor y = validation.forward()[0];
    for (uint64_t e = 0; e < n; ++e)
        EXPECT_EQ(elementAt(y, e), elementAt(x, e));
}

TEST(UtilityLayerGradient, DropOutOfRaggedValuesDropsOnlyTheActivePrefix) {
    Kavo::Network network("ragged dropout");
    std::mt19937 random(20);
    const Kavo::RaggedTensor tokens(DataType::FP32, {100}, 2, 6);
    Kavo::DropOut::Builder builder;
    const Kavo::DropOut layer = builder.network(network).featureInput(tokens).dropProportion(0.5f).build();
    // Rows of 1 and 3 tokens: the last two packed tokens are inactive capacity.
    Harness harness(layer, {realTensor(DataType::FP32, {6, 100}, random), offsetsTensor({0, 1, 4})});
    const Tensor y = harness.forward()[0];
    const Tensor &x = harness.inputs()[0];
    uint64_t dropped = 0;
    // The offsets end at 4, so 4 * 100 = 400 elements are active and about half should be zero.
    // The standard deviation is sqrt(400 * 0.25) = 10, which puts the bounds 140 and 260 six
    // deviations from 200.
    for (uint64_t e = 0; e < 400; ++e)
        dropped += elementAt(y, e) == 0.0;
    EXPECT_GT(dropped, 140u);
    EXPECT_LT(dropped, 260u);
    // The two unused entries pass through bit for bit: not zeroed, and not doubled by 1 / (1 -
    // 0.5) either.
    for (uint64_t e = 400; e < 600; ++e)
        EXPECT_EQ(elementAt(y, e), elementAt(x, e));
    EXPECT_FALSE(harness.hasErrorOutput(1));
}

TEST(UtilityLayerGradient, DropOutSwitchedOffIsTheIdentityWhileTraining) {
    Kavo::Network network("switched");
    std::mt19937 random(21);
    Kavo::DropOut::Builder builder;
    Kavo::DropOut layer = builder.network(network).featureInput(Kavo::Tensor(DataType::FP64, {50})).dropProportion(0.9f).build();
    Harness harness(layer, {batchOf(DataType::FP64, {50}, random)}, BATCH);
    // Called after the harness has stamped the layer, so the switch must reach a layer that
    // already exists and not just later stampings.
    layer.setTrainingDropoutEnabled(false);
    const Tensor y = harness.forward()[0];
    for (uint64_t e = 0; e < 100; ++e)
        EXPECT_EQ(elementAt(y, e), elementAt(harness.inputs()[0], e));
    // The error must come back as 3, not masked and not scaled to 3 / (1 - 0.9) = 30.
    const std::optional<Tensor> error = harness.backward({std::vector<double>(100, 3.0)})[0];
    for (uint64_t e = 0; e < 100; ++e)
        EXPECT_EQ(elementAt(error.value(), e), 3.0);
}

TEST(UtilityLayerGradient, IntegerConversionsCarryNoGradient) {
    Kavo::Network network("integers");
    std::mt19937 random(22);
    Kavo::TypeConverter::Builder builder;
    Harness harness(builder.network(network).featureInput(Kavo::Tensor(DataType::FP32, {3})).newDataType(DataType::INT32).build(),
                    {batchOf(DataType::FP32, {3}, random)}, BATCH);
    // Needs no pass to be run: the missing error output is already settled when the layer is
    // stamped.
    EXPECT_FALSE(harness.hasErrorOutput(0));
}
