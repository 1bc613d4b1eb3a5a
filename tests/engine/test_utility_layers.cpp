/*
 * Runs utility layers built straight from their implementation classes, each placed by Chain
 * between a feeder and a collector. A forward pass leaves the layer's output in the collector's
 * lastInput; the test then writes the collector's error tensor, and the backward pass returns what
 * reaches the feeder. Comparing buffer addresses tells aliasing from copying. The error tensor has
 * to be filled before the backward call that reads it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "DeepLearning/Implementation/Layers/Utility/FiniteCheckLayer.h"
#include "DeepLearning/Implementation/Layers/Utility/ReshapeLayer.h"
#include "DeepLearning/Implementation/Layers/Utility/StopGradientLayer.h"
#include "DeepLearning/Implementation/Layers/Utility/TypeConverterLayer.h"
#include "DeepLearning/Implementation/Tensor/ElementConversion.h"
#include "PhysicalLayerHarness.h"

using namespace KavoImplementation;
using KavoTesting::Chain;

namespace {

// Values rise in steps of 0.5 from start. They are always written as FP32 and converted
// afterwards, so the loop needs no variant for each type.
Tensor filled(DataType dataType, std::vector<uint64_t> dimensions, float start = 0.25f) {
    Tensor tensor(TensorPlacement(TensorPlacement::MemDevices::CPU), TensorDescriptor(DataType::FP32, dimensions));
    float *data = tensor.getMemPtr<float>();
    for (uint64_t i = 0; i < tensor.getTotalNumElements(); ++i)
        data[i] = start + 0.5f * float(i);
    if (dataType == DataType::FP32)
        return tensor;
    Tensor converted = tensor.clone(dataType);
    Stream stream(tensor.getPlacement());
    converted.copyFromAsync(tensor, stream);
    // The copy is asynchronous and reads a local tensor, so it has to finish before the function
    // returns.
    stream.synchronize();
    return converted;
}

// Writes start, start - 1, start - 2 and so on through a float pointer, so the tensor must be
// FP32.
void fill(Tensor &tensor, float start) {
    float *data = tensor.getMemPtr<float>();
    for (uint64_t i = 0; i < tensor.getTotalNumElements(); ++i)
        data[i] = start - float(i);
}

}  // namespace

// The target shape {6} covers one example: [2, 2, 3] becomes [2, 6], and the error must return in
// the original shape with its element order unchanged.
TEST(UtilityLayers, ReshapeAliasesForwardAndCopiesTheErrorBack) {
    ReshapeLayer layer({6});
    Tensor input = filled(DataType::FP32, {2, 2, 3});
    Chain chain(layer, input);
    chain.forward(2);
    ASSERT_TRUE(chain.collector.lastInput.has_value());
    EXPECT_EQ(chain.collector.lastInput->getDimensions(), (std::vector<uint64_t>{2, 6}));
    EXPECT_EQ(chain.collector.lastInput->getMemPtr<void>(), input.getMemPtr<void>());

    fill(chain.collector._errorOutput.value(), 10.0f);
    std::optional<Tensor> error = chain.backward(2);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->getDimensions(), (std::vector<uint64_t>{2, 2, 3}));
    for (uint64_t i = 0; i < 12; ++i)
        EXPECT_EQ(error->getMemPtr<float>()[i], 10.0f - float(i));
}

TEST(UtilityLayers, StopGradientSendsNothingBack) {
    StopGradientLayer layer;
    Tensor input = filled(DataType::FP32, {3, 2});
    Chain chain(layer, input);
    EXPECT_FALSE(layer.getErrorOutput().has_value());
    chain.forward(3);
    EXPECT_EQ(chain.collector.lastInput->getMemPtr<void>(), input.getMemPtr<void>());
    // The layer is called directly with a real error from the consumer. Either outcome passes: the
    // feeder is never called, or it last receives an empty optional.
    layer.backwardConnection(0, chain.collector._errorOutput, 3);
    EXPECT_TRUE(chain.feeder.receivedErrors.empty() || !chain.feeder.receivedErrors.back().has_value());
}

TEST(UtilityLayers, TypeConverterConvertsBothWays) {
    TypeConverterLayer layer(DataType::FP16);
    // A start of 1/3 has no exact FP16 form, so the comparison also covers rounding.
    Tensor input = filled(DataType::FP32, {2, 3}, 1.0f / 3.0f);
    Chain chain(layer, input);
    chain.forward(2);
    const Tensor &output = chain.collector.lastInput.value();
    ASSERT_EQ(output.getDataType(), DataType::FP16);
    for (uint64_t i = 0; i < 6; ++i)
        EXPECT_EQ(output.getMemPtr<uint16_t>()[i], floatToFp16(input.getMemPtr<float>()[i]));

    Tensor &errorIn = chain.collector._errorOutput.value();
    ASSERT_EQ(errorIn.getDataType(), DataType::FP16);
    // The errors -1, -0.5 and so on up to 1.5 are exact in FP16, which allows an exact comparison
    // after widening to FP32.
    for (uint64_t i = 0; i < 6; ++i)
        errorIn.getMemPtr<uint16_t>()[i] = floatToFp16(0.5f * float(i) - 1.0f);
    std::optional<Tensor> error = chain.backward(2);
    ASSERT_TRUE(error.has_value() && error->getDataType() == DataType::FP32);
    for (uint64_t i = 0; i < 6; ++i)
        EXPECT_EQ(error->getMemPtr<float>()[i], 0.5f * float(i) - 1.0f);
}

TEST(UtilityLayers, FiniteCheckAliasesTheErrorAndChecksIt) {
    FiniteCheckLayer::Settings settings;
    settings.label = "grad";
    settings.checkForward = false;
    FiniteCheckLayer layer(settings);
    Tensor input = filled(DataType::FP32, {2, 2});
    Chain chain(layer, input);
    chain.forward(2);
    // The producer was handed the consumer's error tensor: nothing is copied backward.
    ASSERT_TRUE(chain.feeder._errorInput.has_value() && chain.collector._errorOutput.has_value());
    EXPECT_EQ(chain.feeder._errorInput->getMemPtr<void>(), chain.collector._errorOutput->getMemPtr<void>());

    fill(chain.collector._errorOutput.value(), 1.0f);
    std::optional<Tensor> error = chain.backward(2);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->getMemPtr<void>(), chain.collector._errorOutput->getMemPtr<void>());

    // Written into the shared buffer after a clean pass has succeeded. Flat index 2 of [2, 2] is
    // example 1, element 0, hence " 2 -> [1, 0];".
    chain.collector._errorOutput->getMemPtr<float>()[2] = std::numeric_limits<float>::quiet_NaN();
    try {
        chain.backward(2);
        FAIL() << "a NaN gradient must be reported";
    } catch (const std::runtime_error &failure) {
        const std::string report = failure.what();
        EXPECT_NE(report.find("direction: backward"), std::string::npos);
        EXPECT_NE(report.find("label: grad"), std::string::npos);
        EXPECT_NE(report.find(" 2 -> [1, 0];"), std::string::npos);
    }
}

TEST(UtilityLayers, CountNonFiniteKeepsTheFirstIndices) {
    // The fill reaches 0.25 + 0.5 * 99999 = 49999.75, well within FP32 range, so only the four
    // values written below are non-finite.
    Tensor tensor = filled(DataType::FP32, {1000, 100});
    float *data = tensor.getMemPtr<float>();
    for (uint64_t i : {99999u, 70000u, 5u, 123u})
        data[i] = std::numeric_limits<float>::infinity();
    data[123] = -data[123];
    NonFiniteCounts counts = countNonFinite(tensor, tensor.getTotalNumElements(), 3);
    EXPECT_EQ(counts.positiveInfinity, 3u);
    EXPECT_EQ(counts.negativeInfinity, 1u);
    EXPECT_EQ(counts.sampleIndices, (std::vector<uint64_t>{5, 123, 70000}));
    EXPECT_EQ(countNonFinite(tensor, 100, 3).positiveInfinity, 1u);
}
