/*
 * Exercises the optimizer builders, then the optimizers' per-parameter state, on small CPU tensors
 * filled with a single value. Refusals are checked by message: builder messages only by their
 * beginning and a fragment, since a source location follows, and state messages in full. The state
 * is a separate object that createState makes for one parameter and that the caller passes to each
 * step, so an optimizer and a state can be paired wrongly; several tests provoke exactly that.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Optimizers/Adam.h"
#include "DeepLearning/Api/Optimizers/AdamW.h"
#include "DeepLearning/Api/Optimizers/Lamb.h"
#include "DeepLearning/Api/Optimizers/Muon.h"
#include "DeepLearning/Api/Optimizers/Sgd.h"

using KavoImplementation::DataType;
using KavoImplementation::Tensor;
using KavoImplementation::TensorDescriptor;
using KavoImplementation::TensorPlacement;

namespace {

// Values are written as floats and converted by storeFromFloat to the tensor's own type, so the
// same helper also serves FP16 tensors.
Tensor cpuTensor(std::vector<uint64_t> dimensions, float fill, DataType dataType = DataType::FP32) {
    Tensor tensor(TensorPlacement(TensorPlacement::MemDevices::CPU), TensorDescriptor(dataType, std::move(dimensions)));
    std::vector<float> values(tensor.getTotalNumElements(), fill);
    KavoImplementation::OptimizerKernels::storeFromFloat(tensor, values.data());
    return tensor;
}

// The message of the exception `action` throws, which must be of type E.
template <typename E, typename F>
std::string messageOf(F action) {
    // Classes derived from E are caught too, so messageOf<std::logic_error> would also accept a
    // std::invalid_argument. An unrelated exception passes through and fails the test in
    // GoogleTest.
    try {
        action();
    } catch (const E &error) {
        return error.what();
    }
    // This failure is not fatal: the empty string goes back to the caller, whose own comparison
    // then fails as well, and the test runs on.
    ADD_FAILURE() << "nothing was thrown";
    return {};
}

// With start position 0, rfind can match only at index 0, so a prefix found further inside the
// text does not count.
bool startsWith(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

TEST(OptimizerBuilders, EverySetterMayBeCalledOnce) {
    Kavo::Adam::Builder builder;
    builder.alpha(0.1f);
    // The second value differs from the first, yet the call is refused: the guard asks whether a
    // value is present, not what it is.
    std::string message = messageOf<std::logic_error>([&] { builder.alpha(0.2f); });
    EXPECT_TRUE(startsWith(message, "Kavo check failed: !this->_alpha.has_value() at ")) << message;
    EXPECT_NE(message.find(" in alpha()."), std::string::npos) << message;

    Kavo::Network network("n");
    builder.network(network);
    message = messageOf<std::logic_error>([&] { builder.network(network); });
    EXPECT_TRUE(startsWith(message, "Kavo check failed: !this->_network.has_value() at ")) << message;

    Kavo::Sgd::Builder sgd;
    sgd.useNesterovMomentum(true);
    // Passing false is refused just the same, because has_value() is true for an optional that
    // holds either boolean.
    message = messageOf<std::logic_error>([&] { sgd.useNesterovMomentum(false); });
    EXPECT_TRUE(startsWith(message, "Kavo check failed: !this->_useNesterovMomentum.has_value() at ")) << message;
}

TEST(OptimizerBuilders, UnsetFieldsGetTheDefaultsAndASecondBuildSeesThemSet) {
    Kavo::Adam::Builder builder;
    // One field is set by hand so that the test can tell a value that was kept from one that
    // build() filled in.
    builder.beta1(0.5f);
    auto adam = std::dynamic_pointer_cast<Kavo::Adam>(builder.build());
    ASSERT_NE(adam, nullptr);
    EXPECT_EQ(adam->alpha, 0.001f);
    EXPECT_EQ(adam->beta1, 0.5f);
    EXPECT_EQ(adam->beta2, 0.999f);
    EXPECT_EQ(adam->epsilon, 1e-7f);
    EXPECT_FALSE(adam->amsgrad);
    // The caller never set alpha. It counts as set now because build() stores the defaults in the
    // builder's own fields, so a builder cannot be adjusted after building.
    std::string message = messageOf<std::logic_error>([&] { builder.alpha(1.0f); });
    EXPECT_TRUE(startsWith(message, "Kavo check failed: !this->_alpha.has_value()")) << message;
}

TEST(OptimizerBuilders, ANetworkGetsACloneAsItsDefaultAndTheBuilderReturnsTheNetworksInstance) {
    Kavo::Network network("n");
    Kavo::Lamb::Builder builder;
    std::shared_ptr<Kavo::Optimizer> built = builder.weightDecay(0.5f).network(network).build();
    // Comparing shared pointers compares addresses: build() hands back the very object the network
    // holds, so a change made through one is seen through the other.
    EXPECT_EQ(built, network.getDefaultOptimizer());
    EXPECT_EQ(std::dynamic_pointer_cast<Kavo::Lamb>(built)->weightDecay, 0.5f);

    // Without a network the builder returns an optimizer of its own, and the default that the
    // network already has stays in place.
    std::shared_ptr<Kavo::Optimizer> detached = Kavo::Adam::Builder().build();
    EXPECT_EQ(network.getDefaultOptimizer(), built);
    EXPECT_NE(detached, built);
}

TEST(OptimizerBuilders, MuonClonesItsFallbackAndRefusesAnEmptyOne) {
    std::shared_ptr<Kavo::Optimizer> given = Kavo::Sgd::Builder().momentum(0.9f).build();
    Kavo::Muon::Builder builder;
    builder.fallbackOptimizer(given);
    auto muon = std::dynamic_pointer_cast<Kavo::Muon>(builder.build());
    ASSERT_NE(muon, nullptr);
    ASSERT_NE(std::dynamic_pointer_cast<Kavo::Sgd>(muon->fallbackOptimizer), nullptr);
    // The type matches but the address does not, so later changes to the given optimizer do not
    // reach the one inside Muon.
    EXPECT_NE(muon->fallbackOptimizer, given);
    EXPECT_EQ(muon->orthogonalizationOptions.numIterations, 5u);
    // The expected value is rounded to float before it is widened. The double literal 3.4445 is a
    // different number and would fail this exact comparison.
    EXPECT_EQ(muon->orthogonalizationOptions.coefficientA, static_cast<double>(3.4445f));
    EXPECT_EQ(muon->newtonSchulzEpsilon, static_cast<double>(1e-8f));
    EXPECT_EQ(muon->orthogonalizationDataType, DataType::FP32);

    // A copy owns a copy of the fallback.
    auto copy = std::dynamic_pointer_cast<Kavo::Muon>(muon->clone());
    EXPECT_NE(copy->fallbackOptimizer, muon->fallbackOptimizer);

    std::shared_ptr<Kavo::Optimizer> empty;
    Kavo::Muon::Builder second;
    // The null check comes before anything is stored, so the same builder still accepts a proper
    // fallback in the next call.
    std::string message = messageOf<std::logic_error>([&] { second.fallbackOptimizer(empty); });
    EXPECT_TRUE(startsWith(message, "Kavo check failed: fallbackOptimizer != nullptr at ")) << message;
    second.fallbackOptimizer(given);
    message = messageOf<std::logic_error>([&] { second.fallbackOptimizer(given); });
    EXPECT_TRUE(startsWith(message, "Kavo check failed: this->_fallbackOptimizer == nullptr at ")) << message;

    auto defaulted = std::dynamic_pointer_cast<Kavo::Muon>(Kavo::Muon::Builder().build());
    EXPECT_NE(std::dynamic_pointer_cast<Kavo::AdamW>(defaulted->fallbackOptimizer), nullptr);
}

TEST(OptimizerState, AStateServesOnlyTheOptimizerAndParameterItWasMadeFor) {
    std::shared_ptr<Kavo::Optimizer> adam = Kavo::Adam::Builder().build();
    std::shared_ptr<Kavo::Optimizer> sgd = Kavo::Sgd::Builder().momentum(0.5f).build();
    Tensor parameter = cpuTensor({2, 3}, 1.0f);
    Tensor gradient = cpuTensor({2, 3}, 0.5f);
    KavoImplementation::OptimizerState state = adam->createState(parameter);

    EXPECT_EQ(messageOf<std::invalid_argument>([&] { sgd->step(parameter, gradient, state); }),
              "Sgd step: the state was made by Adam");
    // Both shapes hold six elements, so a check of element counts alone would let this state
    // through. The gradient fits the new parameter, which leaves the state as the one mismatch.
    Tensor other = cpuTensor({3, 2}, 1.0f);
    Tensor otherGradient = cpuTensor({3, 2}, 1.0f);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { adam->step(other, otherGradient, state); }),
              "Adam step: the state was made for a parameter of dimensions [2 3], not [3 2]");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { adam->stepSparseRows(parameter, {0}, cpuTensor({1, 3}, 1.0f), state); }),
              "Adam sparse-row step: the state was made for dense updates");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { adam->step(parameter, Tensor(), state); }),
              "Adam step: gradient dimensions <uninitialized> differ from parameter dimensions [2 3]");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { adam->createState(Tensor()); }),
              "Adam state: the parameter tensor is uninitialized");

    // Refused updates leave the parameter and the state as they were.
    EXPECT_EQ(state.updateCount, 0u);
    EXPECT_EQ(parameter.getMemPtr<float>()[0], 1.0f);
    // The first accepted step moves the count from 0 to 1, and a positive gradient pushes the
    // parameter below its starting value of 1.
    adam->step(parameter, gradient, state);
    EXPECT_EQ(state.updateCount, 1u);
    EXPECT_LT(parameter.getMemPtr<float>()[0], 1.0f);
}

TEST(OptimizerState, ProjectionNeedsATargetLikeTheParameter) {
    std::shared_ptr<Kavo::Optimizer> sgd = Kavo::Sgd::Builder().momentum(0.9f).useNesterovMomentum(true).build();
    Tensor parameter = cpuTensor({4}, 2.0f);
    KavoImplementation::OptimizerState state = sgd->createState(parameter);
    EXPECT_TRUE(sgd->usesProjectedParameterForTraining(state));
    // Dimensions and placement agree with the parameter, so the data type alone causes the
    // refusal.
    Tensor narrow = cpuTensor({4}, 0.0f, DataType::FP16);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { sgd->writeProjectedParameter(parameter, state, narrow); }),
              "Sgd projection: the projected tensor must have the parameter's data type, dimensions and placement");
    Tensor projected = cpuTensor({4}, 0.0f);
    // One step must come before the projection, since it gives the state a nonzero velocity. With
    // gradient 1 the projected value is 1.99 - 0.009 = 1.981.
    sgd->step(parameter, cpuTensor({4}, 1.0f), state);
    sgd->writeProjectedParameter(parameter, state, projected);
    // u = -0.01, w = 1.99, p = w + 0.9 u
    EXPECT_FLOAT_EQ(projected.getMemPtr<float>()[3], 1.99f + 0.9f * -0.01f);
}

TEST(OptimizerState, MuonKeepsItsFallbackStateInsideItsOwn) {
    std::shared_ptr<Kavo::Optimizer> muon = Kavo::Muon::Builder().build();
    // A one-dimensional parameter goes to the fallback optimizer, whose complete state hangs below
    // Muon's; the matrix further down gets a momentum tensor and no fallback state.
    Tensor bias = cpuTensor({5}, 1.0f);
    KavoImplementation::OptimizerState state = muon->createState(bias);
    ASSERT_NE(state.fallback, nullptr);
    EXPECT_EQ(state.optimizerClassName, "Muon");
    EXPECT_EQ(state.fallback->optimizerClassName, "AdamW");
    muon->step(bias, cpuTensor({5}, 1.0f), state);
    EXPECT_EQ(state.fallback->updateCount, 1u);
    // The reset has to reach the nested state too. Otherwise the fallback would go on with an old
    // count and old moments.
    muon->resetState(state);
    EXPECT_EQ(state.fallback->updateCount, 0u);
    EXPECT_EQ(state.fallback->tensor("m").getMemPtr<float>()[0], 0.0f);

    Tensor matrix = cpuTensor({3, 4}, 1.0f);
    KavoImplementation::OptimizerState matrixState = muon->createState(matrix);
    EXPECT_EQ(matrixState.fallback, nullptr);
    EXPECT_TRUE(matrixState.hasTensor("momentum"));
}
