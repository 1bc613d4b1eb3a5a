// Metrics below the Python surface: graph traversal of API metrics, name inference of the custom
// metric builder, the per-batch bookkeeping of the physical metric base, and epoch accumulation.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "DeepLearning/Api/Layers/Metrics/BinaryAccuracy.h"
#include "DeepLearning/Api/Layers/Metrics/CustomMetric.h"
#include "DeepLearning/Api/Layers/Metrics/ReductionMetrics.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Metric.h"
#include "DeepLearning/Implementation/Layers/Metrics/BinaryAccuracy.h"

using Kavo::MetricAggregation;
using KavoImplementation::DataType;
using KavoImplementation::Stream;
using KavoImplementation::Tensor;
using KavoImplementation::TensorDescriptor;
using KavoImplementation::TensorPlacement;

namespace {

// Returns the message of the exception the action throws, or an empty string when it throws none,
// so a comparison with a non-empty message also fails if nothing was thrown. Exceptions not
// derived from std::exception pass through to the test runner.
std::string failureOf(const std::function<void()> &action) {
    try {
        action();
    } catch (const std::exception &error) {
        return error.what();
    }
    return "";
}

// Searching backwards from position 0 can only match at the start, which makes this a prefix test.
// The check argument must repeat the text of the checked condition character for character,
// because " at " has to follow it directly; rewording a condition in the library therefore breaks
// the tests that name it.
bool failsCheck(const std::function<void()> &action, const std::string &check) {
    return failureOf(action).rfind("Kavo check failed: " + check + " at ", 0) == 0;
}

// Each call makes a distinct tensor even when type and shape are the same. The graph tests rely on
// this: they tell predictions from labels, and both from a foreign tensor, by identity alone.
Kavo::Tensor apiTensor(std::vector<uint64_t> dimensions = {1}) { return Kavo::Tensor(DataType::FP32, std::move(dimensions)); }

// ---------------------------------------------------------------- API graph traversal

TEST(MetricGraph, AMetricWithLabelsYieldsItsOutputAfterBothConnections) {
    // The metric needs two connections, so after the first one it still yields no output, and only
    // the second makes getOutputsFromInput return the metric tensor.
    Kavo::Network network("metrics");
    Kavo::Tensor p = apiTensor(), y = apiTensor();
    Kavo::BinaryAccuracy metric = Kavo::BinaryAccuracy::Builder().network(network).predictions(p).labels(y).build();
    EXPECT_EQ(metric.requiredInputConnectionCount(), 2u);
    metric.informThatInputConnectionMade(p);
    EXPECT_TRUE(metric.getOutputsFromInput(p).empty());
    metric.informThatInputConnectionMade(y);
    EXPECT_EQ(metric.getOutputsFromInput(y), std::vector<Kavo::Tensor>{metric.getMetric()});
    // Two connections are already made, so a further one takes the count to 3 against a
    // requirement of 2.
    EXPECT_TRUE(failsCheck([&] { metric.informThatInputConnectionMade(y); }, "numInputConnectionsMade <= requiredInputConnectionCount()"));
    // After the reset, a query no longer finds both connections made and is empty again, so the
    // same metric can be walked a second time.
    metric.resetGraphTraversalState();
    EXPECT_TRUE(metric.getOutputsFromInput(p).empty());
    // A foreign tensor is refused rather than answered with an empty list, which would look the
    // same as still waiting for a connection.
    EXPECT_TRUE(failsCheck([&] { metric.getOutputsFromInput(apiTensor()); },
                           "inputTensor == getFeatureInput().value() || (requiresLabels() && inputTensor == labelsTensor)"));
}

TEST(MetricGraph, ConnectionNumberingFollowsTheInputOrder) {
    Kavo::Network network("metrics");
    Kavo::Tensor p = apiTensor(), y = apiTensor();
    Kavo::BinaryAccuracy metric = Kavo::BinaryAccuracy::Builder().network(network).predictions(p).labels(y).build();
    // The list order, predictions before labels, matches the connection indices the physical
    // metric tests pass to forwardConnection: 0 for predictions and 1 for labels.
    EXPECT_EQ(metric.getAllInputTensors(), (std::vector<Kavo::Tensor>{p, y}));
    EXPECT_EQ(metric.getConnectionType(p), Kavo::Metric::PREDICTIONS_CONNECTION);
    EXPECT_EQ(metric.getConnectionType(y), Kavo::Metric::LABELS_CONNECTION);
    EXPECT_EQ(metric.getConnectionType(metric.getMetric()), Kavo::Metric::METRIC_CONNECTION);
    // This failure is matched by a word anywhere in the message, not through failsCheck, because
    // it does not come from a named condition.
    EXPECT_NE(failureOf([&] { metric.getConnectionType(apiTensor()); }).find("unreachable"), std::string::npos);
    EXPECT_TRUE(metric.outputTensorDimensionsIncludeBatch(metric.getMetric()));
    // Only the metric's own output is a valid argument here; passing one of its inputs fails the
    // check.
    EXPECT_TRUE(failsCheck([&] { metric.outputTensorDimensionsIncludeBatch(p); }, "outputTensor == getMetric()"));
    EXPECT_TRUE(metric.outputsLeaveNetwork());
}

TEST(MetricGraph, AReductionHasNoLabels) {
    Kavo::Network network("metrics");
    Kavo::Tensor v = apiTensor({3});
    Kavo::Mean mean = Kavo::Mean::Builder().network(network).values(v).build();
    // With a single required connection, the first notification is already enough to release the
    // output.
    EXPECT_EQ(mean.requiredInputConnectionCount(), 1u);
    mean.informThatInputConnectionMade(v);
    EXPECT_EQ(mean.getOutputsFromInput(v), std::vector<Kavo::Tensor>{mean.getMetric()});
    // Asking a reduction for its labels is an error, not an empty value, so callers must test
    // requiresLabels() first.
    EXPECT_TRUE(failsCheck([&] { mean.getLabels(); }, "requiresLabels()"));
    // Building the metric is what put it into the network; the test never adds a layer itself.
    EXPECT_EQ(network.getLayers().size(), 1u);
}

TEST(MetricGraph, BuilderSettersMayBeCalledOnce) {
    Kavo::Network network("metrics");
    Kavo::BinaryAccuracy::Builder builder;
    builder.network(network);
    // The second call is refused even though it passes the same network, so the rule is about
    // setting twice and not about conflicting values.
    EXPECT_TRUE(failsCheck([&] { builder.network(network); }, "!this->_network.has_value()"));
    Kavo::Mean::Builder mean;
    mean.values(apiTensor());
    EXPECT_TRUE(failsCheck([&] { mean.values(apiTensor()); }, "!this->_values.has_value()"));
    // No build() follows, so the setter itself must reject labels that have no dimensions.
    EXPECT_TRUE(failsCheck([&] { Kavo::BinaryAccuracy::Builder().labels(Kavo::Tensor(DataType::FP32, {})); },
                           "!_labels.getDimensions().empty()"));
}

// ---------------------------------------------------------------- custom metric names

KavoImplementation::DynamicExpression declared(std::vector<std::string> inputs, std::vector<std::string> outputs) {
    // The build callback throws, so these tests also show that naming a custom metric uses only
    // the declared input and output lists and never builds the expression.
    return KavoImplementation::DynamicExpression(std::move(inputs), std::move(outputs),
                                                 [](const KavoImplementation::NamedTensors &, const KavoImplementation::NamedTensors &,
                                                    Stream &) -> KavoImplementation::DynamicExpressionBuild {
                                                     throw std::logic_error("not stamped in these tests");
                                                 });
}

Kavo::CustomMetric buildCustom(KavoImplementation::DynamicExpression expression, bool usesBatchValidity,
                               MetricAggregation aggregation = MetricAggregation::MEAN_BY_EXAMPLE) {
    // The network is static and therefore shared by every call, so layers pile up in it across
    // tests. A test that counts layers needs a network of its own.
    static Kavo::Network network("custom");
    Kavo::CustomMetric::Builder builder;
    builder.network(network).expression(std::move(expression)).predictions(apiTensor()).labels(apiTensor()).aggregation(aggregation);
    // The setter takes no argument and only switches the option on, so it must be skipped when the
    // option is not wanted.
    if (usesBatchValidity)
        builder.usesBatchValidity();
    return builder.build();
}

TEST(CustomMetricNames, InputNamesComeFromTheExpressionWhenTheDefaultsAreMissing) {
    // Neither default name is declared, so the names are taken by position: first predictions,
    // then labels.
    Kavo::CustomMetric renamed = buildCustom(declared({"y_pred", "y_true"}, {"metric"}), false);
    EXPECT_EQ(renamed.getPredictionsName(), "y_pred");
    EXPECT_EQ(renamed.getLabelsName(), "y_true");
    // Here both default names are declared, and they win over position although labels comes
    // first.
    Kavo::CustomMetric reordered = buildCustom(declared({"labels", "predictions"}, {"metric"}), false);
    EXPECT_EQ(reordered.getPredictionsName(), "predictions");
    EXPECT_EQ(reordered.getLabelsName(), "labels");
    // The validity mask is an extra input and is not a candidate for either name, which leaves "a"
    // and "b" to be assigned by position.
    Kavo::CustomMetric masked = buildCustom(declared({"a", "b", Kavo::BATCH_VALIDITY_MASK_NAME}, {"metric"}), true);
    EXPECT_EQ(masked.getPredictionsName(), "a");
    EXPECT_EQ(masked.getLabelsName(), "b");
    EXPECT_TRUE(masked.getUsesBatchValidity());
    EXPECT_EQ(masked.getDisplayName(), "Metric");
}

TEST(CustomMetricNames, TheMetricNameIsTheOnlyPublicOutput) {
    // The numerator and denominator have reserved names and are set aside, so "acc" is the one
    // output left and becomes the metric name.
    Kavo::CustomMetric ratio = buildCustom(
        declared({"predictions", "labels"}, {"acc", Kavo::METRIC_AGGREGATION_NUMERATOR_NAME, Kavo::METRIC_AGGREGATION_DENOMINATOR_NAME}),
        false, MetricAggregation::RATIO);
    EXPECT_EQ(ratio.getMetricName(), "acc");
    // With two ordinary outputs there is no single candidate, so the default name 'metric' would
    // have to be among them, and the failure lists what was declared instead.
    std::string failure = failureOf([] { buildCustom(declared({"predictions", "labels"}, {"acc", "other"}), false); });
    EXPECT_EQ(failure, "CustomMetric: the expression's outputs {acc, other} lack the metric output 'metric'.");
}

TEST(CustomMetricNames, TheUsesBatchValiditySetterMayBeCalledOnce) {
    Kavo::CustomMetric::Builder builder;
    builder.usesBatchValidity();
    EXPECT_TRUE(failsCheck([&] { builder.usesBatchValidity(); }, "!_usesBatchValidity"));
}

// ---------------------------------------------------------------- physical bookkeeping

const TensorPlacement gpu0(TensorPlacement::MemDevices::GPU, 0);

// Drives one input connection with a fixed tensor.
class Feeder : public KavoImplementation::Layer {
   public:
    // The inherited _stream is set here because the feeder is used without being compiled or
    // initialized.
    Feeder(Tensor tensor, Stream stream) : _tensor(std::move(tensor)) { _stream = std::move(stream); }
    std::optional<Tensor> createFeatureOutputTensor() override { return _tensor; }
    void infer(std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
    Tensor _tensor;
};

// Overrides forwardConnection itself, so it records the example count passed on by the metric and
// runs no layer logic of its own.
class Sink : public KavoImplementation::Layer {
   public:
    void forwardConnection(int, std::optional<Tensor> featureInput, bool, uint32_t count) override { counts.push_back(count); }
    void infer(std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
    std::vector<uint32_t> counts;
};

// Records the count that reaches computeMetric and writes no metric value, which leaves only the
// base class bookkeeping to be observed.
class ProbeMetric : public KavoImplementation::Metric {
   public:
    std::string toDisplayString(Tensor) override { return ""; }
    Kavo::MetricAggregation getAggregation() const override { return MetricAggregation::SUM; }
    void computeMetric(Tensor, Tensor, Tensor, Stream, uint32_t validExampleCount) override { counts.push_back(validExampleCount); }
    std::vector<uint32_t> counts;
};

// Wires two feeders into a probe metric and the metric into a sink, then compiles and initializes
// it. Members are initialized in declaration order, so stream must stay declared ahead of the
// feeders, whose initializers use it.
struct ConnectedProbe {
    ConnectedProbe()
        : stream(gpu0),
          predictions(Tensor(gpu0, TensorDescriptor(DataType::FP32, {4, 1})), stream),
          labels(Tensor(gpu0, TensorDescriptor(DataType::FP32, {4, 1})), stream) {
        predictions.connectToNextLayer(&metric, 0, KavoImplementation::Metric::PREDICTIONS_CONNECTION);
        labels.connectToNextLayer(&metric, 0, KavoImplementation::Metric::LABELS_CONNECTION);
        metric.connectToNextLayer(&sink, 0, 0);
        metric.compile();
        metric.initialize();
    }
    // Connection 0 delivers the predictions tensor and any other index the labels tensor, so tests
    // should pass only 0 or 1.
    void arrive(int connection, uint32_t count) {
        metric.forwardConnection(connection, connection == 0 ? predictions._tensor : labels._tensor, true, count);
    }
    Stream stream;
    Feeder predictions;
    Feeder labels;
    ProbeMetric metric;
    Sink sink;
};

TEST(MetricBookkeeping, TheSecondArrivalComputesAndForwardsTheBatch) {
    ConnectedProbe probe;
    // Labels arrive first on purpose: either input may come first, and nothing is computed until
    // the other one is there.
    probe.arrive(1, 3);
    EXPECT_TRUE(probe.metric.counts.empty());
    probe.arrive(0, 3);
    EXPECT_EQ(probe.metric.counts, std::vector<uint32_t>{3});
    EXPECT_EQ(probe.sink.counts, std::vector<uint32_t>{3});
    // This second batch also shows that the received state was cleared after the first. The count
    // 0 is resolved to the batch size, so the probe records 4.
    probe.arrive(0, 0);  // 0: every row of the batch
    probe.arrive(1, 0);
    EXPECT_EQ(probe.metric.counts, (std::vector<uint32_t>{3, 4}));
    EXPECT_FALSE(probe.metric.getErrorOutput().has_value());
    EXPECT_EQ(probe.metric.getStreams().size(), 2u);
    EXPECT_EQ(probe.metric.getSynchronizeEvents().size(), 1u);  // one stream, seen twice
}

TEST(MetricBookkeeping, InputsOfOneBatchMustAgreeOnTheValidExampleCount) {
    ConnectedProbe probe;
    probe.arrive(0, 3);
    // The first arrival fixed the count at 3, so a second arrival with 2 cannot belong to the same
    // batch.
    EXPECT_EQ(failureOf([&] { probe.arrive(1, 2); }), "Metric inputs for one batch must carry the same valid-example count.");
    // The failed arrival did not clear the batch: the predictions still count as received, and
    // sending them again is refused.
    EXPECT_TRUE(failsCheck([&] { probe.arrive(0, 3); }, "featureInputReceived == false"));
    // The capacity is 4. A count of 5 also disagrees with the earlier 3, yet the capacity check is
    // the one that fires, so the range is tested before the agreement.
    EXPECT_TRUE(failsCheck([&] { probe.arrive(1, 5); }, "resolvedValidExampleCount <= physicalBatchCapacity"));
}

TEST(MetricBookkeeping, MetricsNeverBackPropagate) {
    ConnectedProbe probe;
    // A metric has no error output to pass back, so both backward entry points must fail loudly
    // instead of quietly doing nothing.
    EXPECT_NE(failureOf([&] { probe.metric.backward(std::nullopt, 4); }).find("unreachable"), std::string::npos);
    EXPECT_NE(failureOf([&] { probe.metric.connectToPreviousLayer(nullptr, std::nullopt, probe.stream, false, 2); }).find("unreachable"),
              std::string::npos);
    // The probe here is neither connected nor compiled, so the slot count is validated before
    // anything that depends on its inputs.
    EXPECT_TRUE(failsCheck([] { ProbeMetric().preallocateMetricStatisticSlots(0); }, "numSlots >= 1"));
    // No slots were preallocated for this probe; reading slot 0 then gives an empty optional and
    // not a failure.
    EXPECT_FALSE(probe.metric.getMetricBatchStatisticTensorsForSlot(0).has_value());
}

TEST(MetricBookkeeping, PredictionsAndLabelsMustMatch) {
    Stream stream(gpu0);
    // The shapes differ only in the last dimension, 1 against 2. Labels are connected first
    // without complaint, because the comparison needs both inputs and so happens at the second
    // connection.
    Feeder labels(Tensor(gpu0, TensorDescriptor(DataType::FP32, {4, 1})), stream);
    Feeder predictions(Tensor(gpu0, TensorDescriptor(DataType::FP32, {4, 2})), stream);
    ProbeMetric metric;
    labels.connectToNextLayer(&metric, 0, KavoImplementation::Metric::LABELS_CONNECTION);
    EXPECT_TRUE(failsCheck([&] { predictions.connectToNextLayer(&metric, 0, KavoImplementation::Metric::PREDICTIONS_CONNECTION); },
                           "featureInput.value().getDescriptor().getDimensions() == labelsInput.value().getDescriptor().getDimensions()"));
}

TEST(MetricBookkeeping, AStampedBinaryAccuracyDisplaysItsBatchValue) {
    Stream stream(gpu0);
    Feeder predictions(Tensor(gpu0, TensorDescriptor(DataType::FP32, {4, 1})), stream);
    // The labels are UINT8 while the predictions are FP32: the two inputs must agree in dimensions
    // but not in data type.
    Feeder labels(Tensor(gpu0, TensorDescriptor(DataType::UINT8, {4, 1})), stream);
    // With 3 valid examples the fourth row is ignored. Row 0 is correct because 0.5 counts as
    // positive, row 1 is correct and row 2 is wrong, which gives 2/3. Counting the fourth row,
    // which is also correct, would give 3/4 instead.
    const float p[] = {0.5f, 0.2f, 0.9f, 0.9f};
    const uint8_t y[] = {1, 0, 0, 1};
    std::copy(p, p + 4, predictions._tensor.getMemPtr<float>());
    std::copy(y, y + 4, labels._tensor.getMemPtr<uint8_t>());
    KavoImplementation::BinaryAccuracy metric(KavoImplementation::BinaryAccuracy::makeExpression(), "predictions", "labels", "metric",
                                              "Accuracy", MetricAggregation::MEAN_BY_EXAMPLE, Kavo::BATCH_VALIDITY_MASK_NAME);
    predictions.connectToNextLayer(&metric, 0, KavoImplementation::Metric::PREDICTIONS_CONNECTION);
    labels.connectToNextLayer(&metric, 0, KavoImplementation::Metric::LABELS_CONNECTION);
    metric.compile();
    metric.initialize();
    // The slots must exist before the batch is forwarded, since the statistics are read back from
    // slot 0 afterwards. Slot 0 receives them without being selected first, and with a single
    // slot, index 1 is out of range.
    metric.preallocateMetricStatisticSlots(1);
    metric.forwardConnection(0, predictions._tensor, true, 3);
    metric.forwardConnection(1, labels._tensor, true, 3);
    EXPECT_EQ(metric.toDisplayString(metric.getFeatureOutput().value()), "Accuracy: 0.666667");
    KavoImplementation::MetricBatchStatisticValues values =
        KavoImplementation::readMetricBatchStatistics(metric.getMetricBatchStatisticTensorsForSlot(0).value());
    EXPECT_FLOAT_EQ(values.metric, 2.0f / 3.0f);
    EXPECT_EQ(values.validExampleCount, 3u);
    EXPECT_TRUE(failsCheck([&] { metric.setActiveMetricStatisticSlot(1); }, "slot < numSlots"));
    metric.cleanup();
    EXPECT_FALSE(metric.isRunning());
    metric.initialize();  // a cleaned-up metric restarts without compiling again
}

// ---------------------------------------------------------------- epoch accumulation

KavoImplementation::MetricBatchStatisticValues batch(float metric, uint32_t valid, std::optional<float> numerator = std::nullopt,
                                                     std::optional<float> denominator = std::nullopt) {
    // The aggregate is filled in the order metric, numerator, denominator, valid count. The helper
    // takes the valid count second so that callers without ratio parts can leave the last two
    // arguments out.
    return {metric, numerator, denominator, valid};
}

TEST(MetricAccumulation, EachAggregationCombinesBatchesItsOwnWay) {
    // The batches have metrics 0.5 and 1.0 with 4 and 2 valid examples. The mean is weighted by
    // examples, 4/6, where a plain mean of the batches would give 0.75. RATIO divides the summed
    // numerators by the summed denominators, also 4/6, where averaging 1/2 and 3/4 would give
    // 0.625.
    struct Case {
        MetricAggregation aggregation;
        double expected;
    } cases[] = {{MetricAggregation::MEAN_BY_EXAMPLE, (0.5 * 4 + 1.0 * 2) / 6}, {MetricAggregation::SUM, 1.5},
                 {MetricAggregation::MIN, 0.5}, {MetricAggregation::MAX, 1.0}, {MetricAggregation::RATIO, (1.0 + 3.0) / (2.0 + 4.0)}};
    for (const Case &c : cases) {
        KavoImplementation::MetricAccumulator accumulator(c.aggregation);
        // Before the first batch there is no result for any aggregation; even SUM does not report
        // 0.
        EXPECT_FALSE(accumulator.result().has_value());
        accumulator.add(batch(0.5f, 4, 1.0f, 2.0f));
        accumulator.add(batch(1.0f, 2, 3.0f, 4.0f));
        EXPECT_DOUBLE_EQ(accumulator.result().value(), c.expected);
        EXPECT_EQ(accumulator.getNumBatches(), 2u);
    }
}

TEST(MetricAccumulation, IncompleteStatisticsAreRefused) {
    KavoImplementation::MetricAccumulator ratio(MetricAggregation::RATIO);
    EXPECT_EQ(failureOf([&] { ratio.add(batch(0.5f, 4)); }),
              "MetricAccumulator: a RATIO batch statistic needs its numerator and denominator.");
    // Numerator and denominator are present here, so it is the zero example count alone that is
    // refused.
    EXPECT_EQ(failureOf([&] { ratio.add(batch(0.5f, 0, 1.0f, 1.0f)); }), "MetricAccumulator: a batch statistic carries no valid example.");
    // A zero denominator is accepted for a single batch, because later batches could still make
    // the total non-zero. While the total is zero, the result stays empty instead of becoming a
    // division by zero.
    ratio.add(batch(0.0f, 1, 0.0f, 0.0f));
    EXPECT_FALSE(ratio.result().has_value());
}

}  // namespace
