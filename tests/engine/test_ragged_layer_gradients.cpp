// Backward passes of the ragged-tensor and segmented layers against central finite differences of
// their own forward passes (whose values the Python tests check against numpy). Each layer is
// stamped from its API description and wired to probe layers exactly as a stamped network would.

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

using KavoImplementation::DataType;
using KavoImplementation::Tensor;
using KavoImplementation::TensorDescriptor;
using KavoImplementation::TensorPlacement;

namespace {

const TensorPlacement cpu(TensorPlacement::MemDevices::CPU, 0);

// Feeds one input connection and records the error sent back to it.
class Source : public KavoImplementation::Layer {
   public:
    void infer(std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
    void backwardConnection(int, std::optional<Tensor> errorInput, uint32_t) override { received = errorInput; }
    std::optional<Tensor> received;
};

// Takes one output connection; its error output is the gradient handed back.
class Sink : public KavoImplementation::Layer {
   public:
    void infer(std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
    void forwardConnection(int, std::optional<Tensor> featureInput, bool, uint32_t) override { received = featureInput; }
    std::optional<Tensor> received;
    using KavoImplementation::Layer::_errorOutput;
};

double elementAt(const Tensor &tensor, uint64_t i) {
    return tensor.getDataType() == DataType::FP64 ? tensor.getMemPtr<double>()[i] : tensor.getMemPtr<float>()[i];
}

void setElement(const Tensor &tensor, uint64_t i, double value) {
    if (tensor.getDataType() == DataType::FP64)
        tensor.getMemPtr<double>()[i] = value;
    else
        tensor.getMemPtr<float>()[i] = static_cast<float>(value);
}

bool isReal(const Tensor &tensor) { return tensor.getDataType() == DataType::FP32 || tensor.getDataType() == DataType::FP64; }

// One physical layer stamped from an API layer, its inputs fed by sources and its outputs taken
// by sinks, all on one host stream.
class Harness {
   public:
    Harness(const Kavo::Layer &apiLayer, std::vector<Tensor> inputs) : _inputs(std::move(inputs)), _stream(cpu) {
        Kavo::StampContext context;
        context.placement = cpu;
        context.stream = _stream;
        context.batchSize = 1;
        _layer = std::dynamic_pointer_cast<KavoImplementation::MultiConnectionLayer>(apiLayer.stamp(context));
        EXPECT_TRUE(_layer != nullptr);
        _layer->setConnectToBackPropErrorIn(true);
        for (uint32_t i = 0; i < _inputs.size(); ++i) {
            _sources.push_back(std::make_unique<Source>());
            _layer->connectToPreviousLayer(_sources.back().get(), _inputs[i], _stream, true, static_cast<int>(i));
        }
        for (uint32_t j = 0; j < apiLayer.getAllOutputTensors().size(); ++j) {
            _sinks.push_back(std::make_unique<Sink>());
            _layer->connectToNextLayer(_sinks.back().get(), static_cast<int>(j), 0);
        }
        _layer->compile();
        _layer->initialize();
    }
    ~Harness() { _layer->cleanup(); }

    const std::vector<Tensor> &inputs() const { return _inputs; }
    bool hasErrorOutput(uint32_t input) const { return _layer->getErrorOutput(input).has_value(); }

    std::vector<Tensor> forward() {
        for (uint32_t i = 0; i < _inputs.size(); ++i)
            _layer->forwardConnection(static_cast<int>(i), _inputs[i], false, 1);
        _stream.synchronize();
        std::vector<Tensor> outputs;
        for (const auto &sink : _sinks)
            outputs.push_back(sink->received.value());
        return outputs;
    }

    // Sends the upstream gradients (zero for non-real outputs); returns the error of every input.
    std::vector<std::optional<Tensor>> backward(const std::vector<std::vector<double>> &upstream) {
        for (uint32_t j = 0; j < _sinks.size(); ++j) {
            // Integer outputs (offsets, lengths) carry no error.
            if (!_sinks[j]->_errorOutput.has_value())
                continue;
            const Tensor error = _sinks[j]->_errorOutput.value();
            std::memset(error.getMemPtr<char>(), 0, error.getArraySizeInBytes());
            for (uint64_t e = 0; e < upstream[j].size(); ++e)
                setElement(error, e, upstream[j][e]);
        }
        for (uint32_t j = 0; j < _sinks.size(); ++j)
            _layer->backwardConnection(static_cast<int>(j), _sinks[j]->_errorOutput, 1);
        _stream.synchronize();
        std::vector<std::optional<Tensor>> errors;
        for (const auto &source : _sources)
            errors.push_back(source->received);
        return errors;
    }

   private:
    std::vector<Tensor> _inputs;
    Stream _stream;
    std::shared_ptr<KavoImplementation::MultiConnectionLayer> _layer;
    std::vector<std::unique_ptr<Source>> _sources;
    std::vector<std::unique_ptr<Sink>> _sinks;
};

Tensor realTensor(DataType type, std::vector<uint64_t> dimensions, std::mt19937 &random) {
    Tensor tensor(cpu, TensorDescriptor(type, std::move(dimensions)));
    std::uniform_real_distribution<double> uniform(-2.0, 2.0);
    for (uint64_t e = 0; e < tensor.getTotalNumElements(); ++e)
        setElement(tensor, e, uniform(random));
    return tensor;
}

template <typename T>
Tensor integerTensor(DataType type, const std::vector<T> &values) {
    Tensor tensor(cpu, TensorDescriptor(type, {values.size()}));
    std::memcpy(tensor.getMemPtr<void>(), values.data(), values.size() * sizeof(T));
    return tensor;
}

Tensor offsetsTensor(const std::vector<uint32_t> &offsets) { return integerTensor(DataType::UINT32, offsets); }

// loss = sum over real outputs of weight * output. Checks d loss / d input, for every element of
// every real input, against the central difference of the loss; differentiable inputs are listed,
// the others must receive no error.
void expectGradientsMatchFiniteDifferences(Harness &harness,
                                           const std::vector<bool> &differentiable,
                                           double step,
                                           double tolerance) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<Tensor> outputs = harness.forward();
    std::vector<std::vector<double>> weights(outputs.size());
    for (size_t j = 0; j < outputs.size(); ++j)
        if (isReal(outputs[j]))
            for (uint64_t e = 0; e < outputs[j].getTotalNumElements(); ++e)
                weights[j].push_back(uniform(random));
    auto loss = [&]() {
        const std::vector<Tensor> current = harness.forward();
        double sum = 0.0;
        for (size_t j = 0; j < current.size(); ++j)
            for (uint64_t e = 0; e < weights[j].size(); ++e)
                sum += weights[j][e] * elementAt(current[j], e);
        return sum;
    };
    harness.forward();
    const std::vector<std::optional<Tensor>> errors = harness.backward(weights);
    ASSERT_EQ(errors.size(), differentiable.size());
    for (size_t i = 0; i < differentiable.size(); ++i) {
        ASSERT_EQ(errors[i].has_value(), bool(differentiable[i])) << "input " << i;
        ASSERT_EQ(harness.hasErrorOutput(static_cast<uint32_t>(i)), bool(differentiable[i])) << "input " << i;
        if (!differentiable[i])
            continue;
        // The analytic error, copied before the loss evaluations below run forward again.
        std::vector<double> analytic;
        for (uint64_t e = 0; e < errors[i]->getTotalNumElements(); ++e)
            analytic.push_back(elementAt(errors[i].value(), e));
        const Tensor &input = harness.inputs()[i];
        for (uint64_t e = 0; e < input.getTotalNumElements(); ++e) {
            const double original = elementAt(input, e);
            setElement(input, e, original + step);
            const double above = loss();
            setElement(input, e, original - step);
            const double below = loss();
            setElement(input, e, original);
            EXPECT_NEAR(analytic[e], (above - below) / (2 * step), tolerance) << "input " << i << " element " << e;
        }
    }
}

// Rows of 2, 0, 4 and 1 tokens in a capacity of 9 (two inactive tokens).
const std::vector<uint32_t> OFFSETS{0, 2, 2, 6, 7};
constexpr uint64_t CAPACITY = 9;
constexpr uint64_t ROWS = 4;

Kavo::RaggedTensor apiRagged(DataType type, std::vector<uint64_t> trailing, uint64_t maxPerRow = 4) {
    return Kavo::RaggedTensor(type, trailing, ROWS, CAPACITY, maxPerRow, DataType::UINT32);
}

}  // namespace

class SegmentedNormalizationGradient : public testing::TestWithParam<bool> {};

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

INSTANTIATE_TEST_SUITE_P(SoftmaxAndLogSoftmax, SegmentedNormalizationGradient, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) { return info.param ? "LogSoftmax" : "Softmax"; });

class SegmentedReductionGradient : public testing::TestWithParam<Kavo::SegmentedReduction::Type> {};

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
                             return Kavo::SegmentedReduction::typeName(info.param);
                         });

TEST(RaggedLayerGradient, SegmentedBroadcastSumsOverEachRow) {
    Kavo::Network network("gradients");
    std::mt19937 random(3);
    Kavo::SegmentedBroadcast::Builder builder;
    const Kavo::SegmentedBroadcast layer = builder.network(network)
                                               .featureInput(Kavo::Tensor(DataType::FP32, {2}))
                                               .partitionInput(apiRagged(DataType::FP32, {}))
                                               .build();
    Harness harness(layer, {realTensor(DataType::FP32, {ROWS, 2}, random), offsetsTensor(OFFSETS)});
    expectGradientsMatchFiniteDifferences(harness, {true, false}, 1e-2, 1e-4);
}

TEST(RaggedLayerGradient, RaggedToPaddedDenseDropsPaddingGradients) {
    Kavo::Network network("gradients");
    std::mt19937 random(4);
    Kavo::RaggedToPaddedDense::Builder builder;
    const Kavo::RaggedToPaddedDense layer =
        builder.network(network).featureInput(apiRagged(DataType::FP64, {2})).paddingValue(3.0).build();
    Harness harness(layer, {realTensor(DataType::FP64, {CAPACITY, 2}, random), offsetsTensor(OFFSETS)});
    expectGradientsMatchFiniteDifferences(harness, {true, false}, 1e-6, 1e-8);
}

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
    Harness sliced(slice.network(network).featureInput(x).start(1).length(2).build(),
                   {realTensor(DataType::FP64, {CAPACITY, 2}, random), offsetsTensor(OFFSETS)});
    expectGradientsMatchFiniteDifferences(sliced, {true, false}, 1e-6, 1e-8);

    const Kavo::RaggedTensor y(DataType::FP64, {2}, ROWS, 5, DataType::UINT32);
    Kavo::RaggedSequenceConcatenate::Builder concatenate;
    Harness joined(concatenate.network(network).featureInput(x).featureInput(y).build(),
                   {realTensor(DataType::FP64, {CAPACITY, 2}, random), offsetsTensor(OFFSETS),
                    realTensor(DataType::FP64, {5, 2}, random), offsetsTensor({0, 1, 3, 3, 5})});
    expectGradientsMatchFiniteDifferences(joined, {true, false, true, false}, 1e-6, 1e-8);
}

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

TEST(RaggedLayerGradient, FilterScattersToKeptTokensOnly) {
    Kavo::Network network("gradients");
    std::mt19937 random(8);
    const Kavo::RaggedTensor x = apiRagged(DataType::FP64, {2});
    Kavo::RaggedFilter::Builder builder;
    const Kavo::RaggedFilter layer =
        builder.network(network).featureInput(x).maskInput(x.withValues(Kavo::Tensor(DataType::BOOLEAN, {CAPACITY}))).build();
    Harness harness(layer, {realTensor(DataType::FP64, {CAPACITY, 2}, random), offsetsTensor(OFFSETS),
                            integerTensor<uint8_t>(DataType::BOOLEAN, {1, 0, 0, 1, 1, 0, 1, 1, 1})});
    expectGradientsMatchFiniteDifferences(harness, {true, false, false}, 1e-6, 1e-8);
}
