/*
 * Checks the state rules of the Layer base class with stub layers whose passes do nothing, so what
 * is tested comes from the base class. Refused calls go through failureOf, which turns a
 * std::logic_error into its text for the tests to search. The order under test is compile,
 * initialize, cleanup, then initialize again. The last test links layers by hand and follows how a
 * missing error tensor travels back from a consumer to its producer.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "DeepLearning/Implementation/Layers/Layer.h"

using namespace KavoImplementation;

namespace {

// A pass-through layer: enough to drive the base class protocol.
class Probe : public Layer {
   public:
    void infer(std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
    using Layer::_featureInput;
};

// A consumer that never sends an error back.
class Sink : public Probe {
   public:
    std::optional<Tensor> createErrorOutputTensor(bool) override { return std::nullopt; }
};

std::string failureOf(const std::function<void()> &action) {
    try {
        action();
    } catch (const std::logic_error &error) {
        return error.what();
    }
    return "";
}

Tensor cpuTensor(std::vector<uint64_t> dimensions) {
    return Tensor(TensorPlacement(TensorPlacement::MemDevices::CPU), TensorDescriptor(DataType::FP32, dimensions));
}

}  // namespace

TEST(LayerLifecycle, InitializeRequiresCompileAndRunsOnce) {
    Probe layer;
    EXPECT_NE(failureOf([&] { layer.initialize(); }).find("Kavo check failed: compiled at "), std::string::npos);
    layer.compile();
    layer.initialize();
    EXPECT_NE(failureOf([&] { layer.initialize(); }).find("Kavo check failed: !running at "), std::string::npos);
    layer.cleanup();
    layer.initialize();
    // cleanup ended the running state but not the compiled one: the second initialize needed no
    // new compile, and compiling again is still refused.
    EXPECT_NE(failureOf([&] { layer.compile(); }).find("Kavo check failed: !compiled"), std::string::npos);
}

TEST(LayerLifecycle, NameMayBeSetOnce) {
    Probe layer;
    layer.setName("first");
    EXPECT_NE(failureOf([&] { layer.setName("second"); }).find("this->name.empty()"), std::string::npos);
    EXPECT_EQ(layer.getName(), "first");
}

TEST(LayerLifecycle, PlacementAndFanIn) {
    Probe layer;
    EXPECT_EQ(layer.getPlacement(), TensorPlacement(TensorPlacement::MemDevices::CPU, 0));
    layer._featureInput = cpuTensor({5, 3, 4});
    // The leading 5 is left out of the fan-in: 3 * 4 = 12.
    EXPECT_EQ(layer.getFanIn(), 12u);
}

TEST(LayerLifecycle, ConsumerWithoutErrorPrunesTheBackwardPath) {
    Probe producer, middle;
    Sink sink;
    for (Layer *layer : std::initializer_list<Layer *>{&producer, &middle, &sink})
        layer->setConnectToBackPropErrorIn(true);
    // producer -> middle: middle creates an error output for the producer.
    producer._featureInput = cpuTensor({2, 3});
    std::optional<Tensor> producerError = middle.connectToPreviousLayer(&producer, producer._featureInput, Stream(), true, 0);
    ASSERT_TRUE(producerError.has_value());
    // middle -> sink: nothing comes back, so middle stops producing an error and tells its producer.
    Probe upstream;
    upstream.setConnectToBackPropErrorIn(true);
    // Sink returns no error tensor when connected, so middle has no error input and must drop the
    // error output it created for its producer above.
    middle.connectToNextLayer(&sink, 0, 0);
    EXPECT_FALSE(middle.getErrorInput().has_value());
    EXPECT_FALSE(middle.getErrorOutput().has_value());
}
