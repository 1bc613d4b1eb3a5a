// The custom-layer builder's checks and defaults, and a layer with two interfaces sharing its
// parameter placed and trained from C++ (Python layers always have one interface).

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>

#include "DeepLearning/Api/Layers/Learning/CustomLayer.h"
#include "DeepLearning/Api/Layers/Loss/BinaryCrossEntropy.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Implementation/Device/Event.h"

using namespace KavoImplementation;
using Kavo::CustomLayer;

namespace {

// y = x * w (elementwise), compiled for the stream's GPU with the tensors it is given.
DynamicExpression scaleExpression(std::vector<std::string> inputs = {"x", "w"}, std::vector<std::string> outputs = {"y"}) {
    // The equation multiplies x by w whatever names are passed in; the parameters set the names
    // the expression declares. So scaleExpression({}, {}) declares nothing, although its callback
    // would still build y from x and w.
    return DynamicExpression(std::move(inputs), std::move(outputs), [](const NamedTensors &in, const NamedTensors &out, Stream &stream) {
        DynamicExpressionBuild build;
        Outputs outputs = Expression::outputs({{"y", Expression::input("x") * Expression::input("w")}});
        build.equation = std::make_shared<FusedEquation>(FusedEquation::compile(outputs.physicalOutputs(), stream.getGpuNum()));
        // Every given tensor is handed on, which fits because by default x and w are both the
        // declared inputs and the equation's inputs. An expression that declares a name its
        // equation does not read has to pick its tensors by name, as NamesDefaultToTheExpressions
        // does.
        build.stampInputs = in;
        build.preallocatedOutputs = out;
        return build;
    });
}

// The shape {3} matches the interface tensors, so each weight scales one feature and the gradient
// splits into three independent sums. No starting values are set here, which is why the training
// test reads them from the placed layer.
std::shared_ptr<Kavo::ParameterSpecification> weights(const std::string &name = "w") {
    Kavo::ParameterSpecification::Builder builder;
    builder.name(name).shape({3}).dataType(DataType::FP32);
    return std::make_shared<Kavo::ParameterSpecification>(builder.build());
}

// Returns the message of the exception, or an empty string when the action completes. In
// expectCheck the empty string fails the prefix test, so a check that does not fire is reported
// too. Anything not derived from std::exception passes through to the test framework.
std::string failureOf(const std::function<void()> &action) {
    try {
        action();
    } catch (const std::exception &error) {
        return error.what();
    }
    return "";
}

// "Kavo check failed: <condition> at <file>:<line> in <function>()..."
void expectCheck(const std::function<void()> &action, const std::string &condition, const std::string &function) {
    const std::string failure = failureOf(action);
    // rfind with position 0 can match only at the very start, so this is a prefix test. The
    // trailing " at " pins the end of the condition: a longer condition that merely begins with
    // the same text does not pass.
    EXPECT_EQ(failure.rfind("Kavo check failed: " + condition + " at ", 0), 0u) << failure;
    // Only the header's name is compared, without its directory or line number, so code can move
    // within the header without breaking the tests.
    EXPECT_NE(failure.find("CustomLayer.h:"), std::string::npos) << failure;
    EXPECT_NE(failure.find(" in " + function + "(). Kavo version "), std::string::npos) << failure;
}

Kavo::Tensor apiTensor(std::vector<uint64_t> dimensions = {3}) { return Kavo::Tensor(DataType::FP32, std::move(dimensions)); }

Kavo::RaggedTensor apiRagged() { return Kavo::RaggedTensor(DataType::FP32, {3}, 2, 6); }

}  // namespace

TEST(CustomLayerBuilder, SettersMayBeCalledOnce) {
    Kavo::Network network("builder");
    CustomLayer::Builder builder;
    // These calls stand outside expectCheck, so a first call that throws fails the test. That
    // includes optimizer(nullptr), which has to be accepted, unlike the null parameter below.
    builder.network(&network).expression(scaleExpression()).inputNames({"x"}).outputNames({"y"}).optimizer(nullptr);
    expectCheck([&] { builder.network(&network); }, "!this->_network.has_value()", "network");
    expectCheck([&] { builder.expression(scaleExpression()); }, "this->_expr == nullptr", "expression");
    expectCheck([&] { builder.inputNames({"x"}); }, "this->_inputNames.empty()", "inputNames");
    expectCheck([&] { builder.outputNames({"y"}); }, "this->_outputNames.empty()", "outputNames");
    expectCheck([&] { builder.parameter(nullptr); }, "parameter != nullptr", "parameter");
    // The first call has to succeed and sets the flag that both following checks trip over:
    // repeating the setting and asking for full batches are refused on the same condition.
    builder.usesBatchValidity();
    expectCheck([&] { builder.usesBatchValidity(); }, "!_usesBatchValidity", "usesBatchValidity");
    expectCheck([&] { builder.requiresFullBatch(); }, "!_usesBatchValidity", "requiresFullBatch");
    // The reverse order needs a fresh builder, because the first one already has batch validity
    // set and could not reach the _requiresFullBatch condition.
    CustomLayer::Builder other;
    other.requiresFullBatch();
    expectCheck([&] { other.usesBatchValidity(); }, "!_requiresFullBatch", "usesBatchValidity");
}

TEST(CustomLayerBuilder, InterfacesAreAllDenseOrAllRagged) {
    CustomLayer::Builder dense;
    dense.inputInterface(CustomLayer::TensorInterface{{"x", apiTensor()}});
    // The ragged overload checks that the dense list is empty, and the dense overload below checks
    // the ragged list. The reported condition therefore names the kind that was added first.
    expectCheck([&] { dense.inputInterface(CustomLayer::RaggedTensorInterface{{"x", apiRagged()}}); }, "_inputInterfaces.empty()",
                "inputInterface");
    CustomLayer::Builder ragged;
    ragged.inputInterface(CustomLayer::RaggedTensorInterface{{"x", apiRagged()}});
    expectCheck([&] { ragged.inputInterface(CustomLayer::TensorInterface{{"x", apiTensor()}}); }, "_raggedInputInterfaces.empty()",
                "inputInterface");
    // A dense output on a builder with ragged inputs is accepted at this point, because the
    // setters compare outputs only with outputs. The mismatch with the inputs surfaces in build(),
    // which the last check of this test relies on.
    ragged.outputInterface(CustomLayer::TensorInterface{{"y", apiTensor()}});
    expectCheck([&] { ragged.outputInterface(CustomLayer::RaggedTensorInterface{{"y", apiRagged()}}); }, "_outputInterfaces.empty()",
                "outputInterface");

    // Dense inputs give dense outputs, ragged inputs ragged ones.
    Kavo::Network network("kinds");
    CustomLayer::Builder mixed;
    mixed.network(&network).expression(scaleExpression()).inputInterface(CustomLayer::TensorInterface{{"x", apiTensor()}});
    mixed.outputInterface(CustomLayer::RaggedTensorInterface{{"y", apiRagged()}});
    expectCheck([&] { mixed.build(); }, "_raggedOutputInterfaces.empty()", "build");
    expectCheck([&] { ragged.network(&network).expression(scaleExpression()).build(); }, "_outputInterfaces.empty()", "build");
    // Both builds failed after the network had been set, and neither left a layer behind in it.
    EXPECT_TRUE(network.getLayers().empty());
}

TEST(CustomLayerBuilder, BuildNeedsItsSettings) {
    Kavo::Network network("settings");
    // Each case supplies one setting more than the one before, so the reported condition also
    // fixes the order of the checks in build(): network, expression, input interface, then input
    // names.
    expectCheck([] { CustomLayer::Builder().build(); }, "_network.has_value()", "build");
    expectCheck([&] { CustomLayer::Builder().network(&network).build(); }, "_expr != nullptr", "build");
    expectCheck([&] { CustomLayer::Builder().network(&network).expression(scaleExpression()).build(); },
                "!_inputInterfaces.empty() || !_raggedInputInterfaces.empty()", "build");
    // Input names normally default to those of the expression. Here the expression declares none
    // and inputNames was not called, so the list is still empty even though the interface has an
    // entry x.
    expectCheck(
        [&] {
            CustomLayer::Builder()
                .network(&network)
                .expression(scaleExpression({}, {}))
                .inputInterface(CustomLayer::TensorInterface{{"x", apiTensor()}})
                .build();
        },
        "!_inputNames.empty()", "build");
}

TEST(CustomLayerBuilder, NullParametersStopTheCopy) {
    CustomLayer::Builder builder;
    // The null entry sits in the middle so that there are valid entries before it. The failure is
    // an ordinary exception with a fixed text and no file or function in it, so it is compared
    // whole instead of through expectCheck.
    const std::string failure = failureOf([&] { builder.parameters({weights("a"), weights("b"), nullptr, weights("d")}); });
    EXPECT_EQ(failure, "CustomLayer::Builder received a null ParameterSpecification.");
    // The copies made before the null one were kept.
    expectCheck([&] { builder.parameters({weights("e")}); }, "this->_parameters.empty()", "parameters");
}

TEST(CustomLayerBuilder, NamesDefaultToTheExpressions) {
    const std::string mask = KavoImplementation::BATCH_VALIDITY_MASK_NAME;
    // With batch validity on, the mask is declared by the expression but left out of the interface
    // and of the layer's input names. With it off, the same name is an ordinary input that the
    // interface must supply, and it keeps its place between a and w.
    for (bool validity : {true, false}) {
        // A new network for each pass keeps the layer count at the end of the loop at exactly one.
        Kavo::Network network("defaults");
        auto builder = [] (const NamedTensors &in, const NamedTensors &out, Stream &stream) {
            DynamicExpressionBuild build;
            Outputs outputs = Expression::outputs({{"y", Expression::input("a") * Expression::input("w")}});
            build.equation = std::make_shared<FusedEquation>(FusedEquation::compile(outputs.physicalOutputs(), stream.getGpuNum()));
            // The mask may be among the given tensors, but the equation reads only a and w, so
            // just these are stamped. at() throws if one of them is missing.
            for (const std::string name : {"a", "w"})
                build.stampInputs.emplace(name, in.at(name));
            build.preallocatedOutputs = out;
            return build;
        };
        CustomLayer::Builder layerBuilder;
        layerBuilder.network(&network).expression(DynamicExpression({"a", mask, "w"}, {"y"}, builder));
        CustomLayer::TensorInterface inputs{{"a", apiTensor()}, {"w", apiTensor()}};
        if (validity)
            layerBuilder.usesBatchValidity();
        else
            inputs.emplace(mask, apiTensor({1}));
        layerBuilder.inputInterface(inputs);
        const CustomLayer layer = layerBuilder.build();
        const std::vector<std::string> expected =
            validity ? std::vector<std::string>{"a", "w"} : std::vector<std::string>{"a", mask, "w"};
        EXPECT_EQ(layer.getInputNames(), expected);
        // No output interface was given: the outputs were inferred.
        EXPECT_EQ(layer.getOutputNames(), std::vector<std::string>{"y"});
        EXPECT_EQ(layer.getOutput("y", 0).getDimensions(), std::vector<uint64_t>{3});
        EXPECT_EQ(network.getLayers().size(), 1u);
    }
}

// Two interfaces share w; the gradient of w adds both interfaces' contributions.
TEST(CustomLayer, InterfacesShareTheParameters) {
    Kavo::Network network("interfaces");
    auto input = [&](const std::string &name) {
        Kavo::NetworkInput::Builder builder;
        return builder.network(network).name(name).dimensions({3}).dataType(DataType::FP32).build().getFeatureOutput().value();
    };
    const Kavo::Tensor x1 = input("x1"), x2 = input("x2"), t1 = input("t1"), t2 = input("t2");
    CustomLayer::Builder builder;
    builder.network(&network).expression(scaleExpression()).inputNames({"x"}).outputNames({"y"}).parameters({weights()});
    builder.inputInterface(CustomLayer::TensorInterface{{"x", x1}}).inputInterface(CustomLayer::TensorInterface{{"x", x2}});
    const CustomLayer layer = builder.build();
    ASSERT_EQ(layer.getNumInterfaces(), 2u);
    // An output interface can be looked up by its input tensors. The interface holding x2 was
    // added second, so its y has to be the output at index 1.
    EXPECT_EQ(layer.getOutputInterface(CustomLayer::TensorInterface{{"x", x2}}).at("y"), layer.getOutput("y", 1));
    // Each interface gets its own loss, so both send a gradient back to the shared w.
    for (uint32_t k = 0; k < 2; ++k) {
        Kavo::BinaryCrossEntropy::Builder loss;
        loss.network(network).predictions(layer.getOutput("y", k)).labels(k == 0 ? t1 : t2);
        loss.build();
    }

    std::vector<Event> events;
    std::shared_ptr<Kavo::PlacedNetwork> placed = network.place(2, events, false, {}, 0, false);
    const TensorPlacement cpu(TensorPlacement::MemDevices::CPU);
    // The rows follow the order of names below: x1, x2, t1, t2. Each row is two examples of three
    // features, so feature j of example b is at b * 3 + j, and the labels for interface k are in
    // row 2 + k.
    const float values[4][6] = {{0.5f, -1.0f, 2.0f, 1.5f, 0.0f, -0.5f},
                                {-2.0f, 0.25f, 1.0f, 0.75f, -1.5f, 3.0f},
                                {1, 0, 1, 0, 1, 1},
                                {0, 0, 1, 1, 0, 1}};
    Kavo::Batch batch;
    const char *names[4] = {"x1", "x2", "t1", "t2"};
    for (int i = 0; i < 4; ++i) {
        Tensor tensor(cpu, TensorDescriptor(DataType::FP32, {2, 3}));
        std::copy(values[i], values[i] + 6, tensor.getMemPtr<float>());
        batch.insert(names[i], tensor);
    }
    Kavo::BoundParameter w = layer.getBoundParameter(placed.get(), "w");
    w.synchronize(0);
    // The weights are copied out before the training step, so the expected gradient is computed
    // from the values the step started with, whatever the step does to them.
    Tensor storage(cpu, w.getStorage(0).getDescriptor());
    Stream host(cpu);
    storage.copyFromAsync(w.getStorage(0), host);
    // The copy is asynchronous, so the host stream must finish before the memory of storage is
    // read. The gradient copy below needs the same wait.
    host.synchronize();
    placed->trainLogical(batch, 0, 2, KavoImplementation::OptimizerStep{});
    w.synchronize(0);
    Tensor gradient(cpu, w.getGradient(0)->getDescriptor());
    gradient.copyFromAsync(w.getGradient(0).value(), host);
    host.synchronize();
    for (int j = 0; j < 3; ++j) {
        const double wj = storage.getMemPtr<float>()[j];
        double expected = 0;
        for (int k = 0; k < 2; ++k)
            for (int b = 0; b < 2; ++b) {
                const double x = values[k][b * 3 + j], t = values[2 + k][b * 3 + j];
                // This is the derivative of binary cross-entropy on the sigmoid of x * w, averaged
                // over the two examples and summed over the interfaces. If w[0] were 0, the
                // sigmoid would be 0.5 and the terms for j = 0 would be -0.125 + 0.375 from x1 and
                // -0.5 - 0.1875 from x2, giving -0.4375.
                expected += x * (1.0 / (1.0 + std::exp(-x * wj)) - t) / 2.0;
            }
        EXPECT_NEAR(gradient.getMemPtr<float>()[j], expected, 1e-5) << j;
    }
}
