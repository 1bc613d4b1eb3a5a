// Builders of the convolution, normalisation and embedding layers used directly (the Python
// constructions reach only part of them), and the connections that only the builders can make:
// several feature inputs sharing one set of parameters, and the support layers of a convolution.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <stdexcept>
#include <string>

#include "DeepLearning/Api/Layers/Activations/Relu.h"
#include "DeepLearning/Api/Layers/Learning/Convolution2d.h"
#include "DeepLearning/Api/Layers/Learning/Convolution3d.h"
#include "DeepLearning/Api/Layers/Learning/Embedding.h"
#include "DeepLearning/Api/Layers/Utility/BatchNormalization.h"
#include "DeepLearning/Api/Layers/Utility/LayerNorm.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/TrainableLayer.h"
#include "StampedLayerHarness.h"

using namespace KavoTesting;

namespace {

// Runs `call` and expects an exception of type E whose text contains `text`.
template <typename E>
void expectFailure(const std::function<void()> &call, const std::string &text) {
    // Only type E is caught. An exception of another type leaves this function and gtest reports
    // it as a failure of the test, so the type is checked as strictly as the text.
    try {
        call();
        ADD_FAILURE() << "no exception; expected one containing: " << text;
    } catch (const E &failure) {
        // A substring match lets callers quote just the failed condition, without the file and
        // line that a check message may carry around it.
        EXPECT_NE(std::string(failure.what()).find(text), std::string::npos) << failure.what();
    }
}

std::vector<std::string> layerTypes(const Kavo::Network &network) {
    std::vector<std::string> types;
    for (const auto &layer : network.getLayers())
        types.push_back(layer->getLayerType());
    return types;
}

}  // namespace

TEST(ConvolutionBuilder, SettersRefuseASecondCallAndConflictingChoices) {
    Kavo::Network network("builders");
    const Kavo::Tensor x(DataType::FP32, {2, 5, 5});
    Kavo::Convolution2d::Builder builder;
    // This chain sets up the collisions below. verticalDilation alone is enough to make the
    // combined dilation(2) fail, samePadding takes the single padding mode that padding and
    // validPadding also want, and noActivation rules out a later activation.
    builder.network(network).numOutputChannels(2).verticalDilation(2).samePadding().noActivation();
    expectFailure<std::logic_error>([&] { builder.numOutputChannels(3); }, "!this->_numOutputChannels.has_value()");
    expectFailure<std::logic_error>([&] { builder.dilation(2); }, "!this->_verticalDilation.has_value()");
    expectFailure<std::logic_error>([&] { builder.padding(1, 1, 1, 1); }, "!_paddingMode.has_value()");
    expectFailure<std::logic_error>([&] { builder.validPadding(); }, "!_paddingMode.has_value()");
    expectFailure<std::logic_error>([&] { builder.activation(std::make_shared<Kavo::Relu>()); }, "!_activationExplicitlyRemoved");
    expectFailure<std::logic_error>([&] { builder.horizontalStride(0); }, "_horizontalStride != 0");
    expectFailure<std::logic_error>([&] { builder.groups(0); }, "value > 0");
    expectFailure<std::invalid_argument>([&] { builder.computeDataType(DataType::FP16); }, "Convolution2d computeDataType must be fp32 or tf32.");
    builder.computeDataType(DataType::TF32);  // the refused value left the setting unset

    Kavo::Convolution2d::Builder other;
    other.activation(std::make_shared<Kavo::Relu>());
    // The reverse order of the conflict above: an activation that is already set blocks
    // noActivation, so neither call can silently override the other.
    expectFailure<std::logic_error>([&] { other.noActivation(); }, "!this->_activation");
    other.featureInput(x);
    // Only the last dimension differs, 4 against 5. Inputs of one convolution share its weights
    // and must agree in every dimension.
    expectFailure<std::logic_error>([&] { other.featureInput(Kavo::Tensor(DataType::FP32, {2, 5, 4})); },
                                    "_featureInputs.back().getDimensions() == _featureInputs.front().getDimensions()");
    // A tensor of rank 2 is expected to fail the rank check, not the comparison with the first
    // input, so the message names the real cause.
    expectFailure<std::logic_error>([&] { other.featureInput(Kavo::Tensor(DataType::FP32, {2, 5})); },
                                    "_featureInput.getDimensions().size() == 3");
    other.epilogueInput("skip", Kavo::Tensor(DataType::FP32, {1, 3, 3}));
    // The shape is the same as in the first call, so the repeated name is the only thing to
    // refuse.
    expectFailure<std::invalid_argument>([&] { other.epilogueInput("skip", Kavo::Tensor(DataType::FP32, {1, 3, 3})); },
                                         "Convolution2d epilogue input name is duplicated: skip.");

    Kavo::Convolution3d::Builder three;
    three.depthPadding(1);
    expectFailure<std::logic_error>([&] { three.depthPadding(1); }, "!this->_depthPadding.has_value()");
    expectFailure<std::invalid_argument>([&] { three.computeDataType(DataType::BF16); }, "Convolution3d computeDataType must be fp32 or tf32.");
    // Setters only collect settings. No build() ran, so the network has no layers even though one
    // builder was given it.
    EXPECT_TRUE(network.getLayers().empty());
}

TEST(ConvolutionBuilder, GeometryArithmetic) {
    using Kavo::Convolution2d;
    // Arguments are input size, stride, filter size and dilation. The output size is the input
    // divided by the stride, rounded up: 5 / 2 gives 3, which needs (3 - 1) * 2 + 3 = 7 elements,
    // so 2 are padded, one on each side.
    EXPECT_EQ(Convolution2d::computeSamePadding(5, 2, 3, 1), std::make_pair(1u, 1u));
    // An odd total puts the extra element at the end: 6 / 2 gives 3 outputs, which need 7
    // elements, so the single padded one goes after the input.
    EXPECT_EQ(Convolution2d::computeSamePadding(6, 2, 3, 1), std::make_pair(0u, 1u));
    EXPECT_EQ(Convolution2d::computeSamePadding(1, 1, 5, 1), std::make_pair(2u, 2u));
    // Arguments are input size, stride, filter size, padding before, padding after and dilation.
    // Here 1 + 2 + 2 = 5 elements just fit a filter of 5, the smallest case that is accepted.
    EXPECT_EQ(Convolution2d::computeOutputDimension(1, 1, 5, 2, 2, 1), 1u);
    // Division rounds down: (7 - 2) / 3 + 1 = 2, and the last two input elements are not covered.
    EXPECT_EQ(Convolution2d::computeOutputDimension(7, 3, 2, 0, 0, 1), 2u);
    // Dilation 2 spreads a filter of 3 over 1 + (3 - 1) * 2 = 5 elements, one more than the input
    // has.
    expectFailure<std::logic_error>([] { Convolution2d::computeOutputDimension(4, 1, 3, 0, 0, 2); }, "effectiveFilter <= paddedInput");
    expectFailure<std::logic_error>([] { Convolution2d::computeSamePadding(0, 1, 3, 1); }, "inputSize > 0");
    // The 3d form takes one padding for both sides: (4 + 2 * 1 - 3) / 2 + 1 = 2 after rounding
    // down.
    EXPECT_EQ(Kavo::Convolution3d::computeOutputDimension(4, 2, 3, 1), 2u);
    expectFailure<std::logic_error>([] { Kavo::Convolution3d::computeOutputDimension(1, 1, 4, 1); },
                                    "filterSize <= inputSize + 2 * padding");
}

TEST(ConvolutionBuilder, BuildAppliesItsDefaultsAndChecksGroups) {
    Kavo::Network network("defaults");
    const Kavo::Tensor x(DataType::FP32, {3, 6, 6});
    Kavo::Convolution2d::Builder builder;
    const Kavo::Convolution2d layer = builder.network(network).featureInput(x).numOutputChannels(4).filterHeight(3).filterWidth(3).build();
    EXPECT_FALSE(layer.getHasBias());
    // Without a bias the weights are the only parameter, so this count also guards the default
    // tested above it.
    EXPECT_EQ(layer.getParameters().size(), 1u);
    EXPECT_EQ(layer.getActivation()->getLayerType(), "Gelu");
    // Unset stride, dilation and padding act as 1, 1 and 0: 6 - 3 + 1 = 4 in each direction.
    EXPECT_EQ(layer.getFeatureOutput()->getDimensions(), (std::vector<uint64_t>{4, 4, 4}));
    Kavo::Convolution2d::Builder grouped;
    // The 4 output channels divide by 2 groups but the 3 input channels do not, so one failing
    // side is enough.
    expectFailure<std::invalid_argument>(
        [&] { grouped.network(network).featureInput(x).numOutputChannels(4).filterHeight(1).filterWidth(1).groups(2).build(); },
        "Convolution2d requires input and output channels divisible by groups.");
    Kavo::Convolution3d::Builder three;
    expectFailure<std::logic_error>(
        [&] {
            // A padding as deep as the filter would let a filter position lie wholly in the
            // padding, so 2 against a depth of 2 is already refused.
            three.network(network).featureInput(Kavo::Tensor(DataType::FP32, {1, 4, 4, 4})).numOutputChannels(1).filterDepth(2).filterHeight(2)
                .filterWidth(2).depthPadding(2).build();
        },
        "convolution3d.depthPadding < convolution3d.filterDepth");
    // The one layer is from the first build; the two refused builds added nothing to the network.
    EXPECT_EQ(network.getLayers().size(), 1u);
}

TEST(ConvolutionBuilder, SupportLayersFollowTheConvolution) {
    Kavo::Network network("support");
    const Kavo::Tensor x(DataType::FP32, {2, 5, 5});
    Kavo::Convolution2d::Builder builder;
    const Kavo::Convolution2d layer =
        builder.network(network).featureInput(x).numOutputChannels(3).filterHeight(3).filterWidth(3).samePadding().batchNormalization(0.5, 1e-3).dropOut(0.25).build();
    EXPECT_EQ(layerTypes(network), (std::vector<std::string>{"Convolution2d", "BatchNormalization", "DropOut"}));
    const std::vector<Kavo::Tensor> supported = layer.getSupportedFeatureOutputs();
    ASSERT_EQ(supported.size(), 1u);
    // The convolution's own output and the output after its support layers are separate tensors.
    // Code that wants the normalised and dropped-out result must read the supported one.
    EXPECT_NE(supported[0], layer.getFeatureOutput().value());
    EXPECT_EQ(supported[0].getDimensions(), (std::vector<uint64_t>{3, 5, 5}));
    auto batchNormalization = std::dynamic_pointer_cast<Kavo::BatchNormalization>(network.getLayers()[1]);
    // The cast gives null if the second layer has another type, so stop here before it is
    // dereferenced.
    ASSERT_TRUE(batchNormalization);
    EXPECT_EQ(batchNormalization->getExponentialRunningAverageFactor(), 0.5);
    // Batch normalisation is fed by the convolution directly, which fixes its place ahead of the
    // dropout.
    EXPECT_EQ(batchNormalization->getFeatureInput().value(), layer.getFeatureOutput().value());
}

// Two feature inputs share the weights: each input's error is its own, the weights' gradient is
// the sum over both connections.
TEST(ConvolutionConnections, SharedWeightsAccumulateTheirGradient) {
    Kavo::Network network("shared");
    const Kavo::Tensor x(DataType::FP64, {2, 4, 4});
    Kavo::Convolution2d::Builder builder;
    const Kavo::Convolution2d layer = builder.network(network).featureInput(x).featureInput(Kavo::Tensor(DataType::FP64, {2, 4, 4}))
                                          .numOutputChannels(3).filterHeight(2).filterWidth(3).padding(1, 0, 1, 1).hasBias(true)
                                          .noActivation().build();
    ASSERT_EQ(layer.getFeatureOutputs().size(), 2u);
    std::mt19937 random(3);
    // The layer was declared with {2, 4, 4} per sample; the tensors here add a leading batch
    // dimension of 2, matching the last argument.
    Harness harness(layer, {realTensor(DataType::FP64, {2, 2, 4, 4}, random), realTensor(DataType::FP64, {2, 2, 4, 4}, random)}, 2);
    expectGradientsMatchFiniteDifferences(harness, {true, true}, 1e-6, 1e-8);

    // The weights' gradient of loss = sum(w0 * y0) + sum(w1 * y1) against central differences.
    auto &trainable = dynamic_cast<KavoImplementation::TrainableLayer &>(harness.layer());
    const Tensor weights = trainable.getParameter("weights")->getStorage();
    // This pass is needed for the output sizes, which set how many upstream values are drawn.
    std::vector<Tensor> outputs = harness.forward();
    // The loss is a weighted sum of the outputs, so its derivative with respect to each output is
    // the weight drawn here. Passing these values to backward as the errors therefore yields the
    // gradient of exactly this loss.
    std::vector<std::vector<double>> upstream(2);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (int j = 0; j < 2; ++j)
        for (uint64_t e = 0; e < outputs[j].getTotalNumElements(); ++e)
            upstream[j].push_back(uniform(random));
    // Runs the network again on each call, so it sees the weight values stored at that moment.
    auto loss = [&] {
        const std::vector<Tensor> current = harness.forward();
        double sum = 0;
        for (int j = 0; j < 2; ++j)
            for (uint64_t e = 0; e < upstream[j].size(); ++e)
                sum += upstream[j][e] * elementAt(current[j], e);
        return sum;
    };
    harness.forward();
    harness.backward(upstream);
    const Tensor gradient = trainable.getParameter("weights")->getGradient().value();
    // The gradient is copied out as plain numbers before the weights are disturbed, so the forward
    // passes below cannot affect it.
    std::vector<double> analytic;
    for (uint64_t e = 0; e < gradient.getTotalNumElements(); ++e)
        analytic.push_back(elementAt(gradient, e));
    for (uint64_t e = 0; e < weights.getTotalNumElements(); ++e) {
        const double original = elementAt(weights, e);
        // Writes into the storage the layer computes with; the differences below rely on the next
        // forward pass seeing the changed value.
        setElement(weights, e, original + 1e-6);
        const double above = loss();
        setElement(weights, e, original - 1e-6);
        const double below = loss();
        // Put the exact old value back, or every later weight would be measured at a shifted
        // point.
        setElement(weights, e, original);
        // With no activation the loss is linear in each weight, so the central difference has no
        // truncation error, only rounding. A rounding error of 1e-13 in the loss becomes 5e-8
        // after dividing by 2e-6, which is why the test needs fp64.
        EXPECT_NEAR(analytic[e], (above - below) / 2e-6, 1e-7) << "weight " << e;
    }
}

TEST(BatchNormalizationBuilder, OneOutputPerInputAndCheckedSettings) {
    Kavo::Network network("batch norm");
    // Same type and shape on purpose: the lookups below can only tell a and b apart by tensor
    // identity.
    const Kavo::Tensor a(DataType::FP32, {4, 3}), b(DataType::FP32, {4, 3});
    Kavo::BatchNormalization::Builder builder;
    const Kavo::BatchNormalization layer = builder.network(network).featureInput(a).featureInput(b).build();
    const std::vector<Kavo::Tensor> outputs = layer.getFeatureOutputs();
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_NE(outputs[0], outputs[1]);
    EXPECT_EQ(layer.getFeatureOutput(a), outputs[0]);
    EXPECT_EQ(layer.getFeatureOutput(b), outputs[1]);
    EXPECT_EQ(layer.getFeatureInput(outputs[1]), b);
    EXPECT_EQ(layer.getExponentialRunningAverageFactor(), 0.05);
    EXPECT_EQ(layer.getEpsilon(), 0.0001);
    Kavo::BatchNormalization::Builder checked;
    expectFailure<std::logic_error>([&] { checked.exponentialRunningAverageFactor(0.0); }, "exponentialRunningAverageFactor > 0.0");
    // The factor must lie above 0 and may be at most 1, so 0.0 and 1.5 test both ends of the
    // range.
    expectFailure<std::logic_error>([&] { checked.exponentialRunningAverageFactor(1.5); }, "exponentialRunningAverageFactor <= 1.0");
    expectFailure<std::logic_error>([&] { checked.epsilon(0.0); }, "epsilon > 0.0");
    checked.featureInput(a);
    // The shape matches the first input, which leaves the data type as the only reason for
    // refusal.
    expectFailure<std::logic_error>([&] { checked.featureInput(Kavo::Tensor(DataType::FP16, {4, 3})); },
                                    "_featureInputs.back().getDataType() == _featureInputs.front().getDataType()");
    expectFailure<std::logic_error>([&] { Kavo::BatchNormalization::Builder().network(network).featureInput(Kavo::Tensor(DataType::FP32, {})).build(); },
                                    "!inputDims.empty()");
}

TEST(BatchNormalizationConnections, TrainingAndInferenceForms) {
    // Training normalises each connection with its own batch statistics; the result has zero mean
    // and unit variance per channel (weights 1, biases 0), and its gradient matches finite differences.
    Kavo::Network network("batch norm passes");
    const Kavo::Tensor x(DataType::FP64, {2, 3});
    Kavo::BatchNormalization::Builder builder;
    // Epsilon is added to the variance, pulling the result below 1. With a variance of 0.3, the
    // default 0.0001 would give about 0.9997 and miss the 1e-6 tolerance below; 1e-9 stays well
    // within it.
    const Kavo::BatchNormalization layer = builder.network(network).featureInput(x).featureInput(Kavo::Tensor(DataType::FP64, {2, 3})).epsilon(1e-9).build();
    std::mt19937 random(5);
    Harness harness(layer, {realTensor(DataType::FP64, {4, 2, 3}, random), realTensor(DataType::FP64, {4, 2, 3}, random)}, 4);
    const std::vector<Tensor> outputs = harness.forward();
    for (const Tensor &output : outputs)
        for (uint64_t channel = 0; channel < 2; ++channel) {
            double sum = 0, squares = 0;
            for (uint64_t n = 0; n < 4; ++n)
                for (uint64_t s = 0; s < 3; ++s) {
                    // Flat row-major index into {4, 2, 3}: sample 1, channel 1, position 2 is (1 *
                    // 2 + 1) * 3 + 2 = 11.
                    const double value = elementAt(output, (n * 2 + channel) * 3 + s);
                    sum += value;
                    squares += value * value;
                }
            EXPECT_NEAR(sum / 12, 0.0, 1e-9);
            // Each channel has 4 * 3 = 12 values. Dividing by 12 expects the population variance;
            // a layer that divided by 11 would give about 0.917 here.
            EXPECT_NEAR(squares / 12, 1.0, 1e-6);
        }
    expectGradientsMatchFiniteDifferences(harness, {true, true}, 1e-6, 1e-6);
}

TEST(NormalizationBuilders, ShapesAndIndexTensorsAreChecked) {
    Kavo::Network network("checks");
    Kavo::LayerNorm::Builder layerNorm;
    layerNorm.normalizedShape({4});
    // Even the same shape is refused the second time: the rule is about the call, not about a
    // conflicting value.
    expectFailure<std::invalid_argument>([&] { layerNorm.normalizedShape({4}); }, "LayerNorm normalizedShape may only be set once.");
    // A single zero dimension would make the feature count 0, so it is refused however large the
    // others are.
    expectFailure<std::invalid_argument>([] { Kavo::LayerNorm::checkedFeatureCount({2, 0}, "normalizedShape"); },
                                         "LayerNorm normalizedShape dimensions must all be > 0");
    EXPECT_EQ(Kavo::LayerNorm::checkedFeatureCount({2, 3}, "normalizedShape"), 6u);

    const Kavo::Tensor ids(DataType::INT32, {5});
    Kavo::Embedding::Builder embedding;
    embedding.featureInput(ids);
    const Kavo::RaggedTensor tokens(DataType::INT32, {}, 2, 6);
    // One embedding takes either plain or ragged inputs, not both. This is the plain-first order;
    // raggedFirst below covers the other, which has its own check and message.
    expectFailure<std::logic_error>([&] { embedding.featureInput(tokens); }, "_featureInputs.empty() || !_raggedFeatureInputs.empty()");
    Kavo::Embedding::Builder raggedFirst;
    raggedFirst.featureInput(tokens);
    expectFailure<std::logic_error>([&] { raggedFirst.featureInput(ids); }, "_raggedFeatureInputs.empty()");
    // Booleans cannot serve as token ids, so the type is refused before any layer is built.
    expectFailure<std::invalid_argument>([] { Kavo::Embedding::validateIndexTensor(Kavo::Tensor(DataType::BOOLEAN, {3}), "featureInput"); },
                                         "Embedding featureInput must hold integer token ids");
}
