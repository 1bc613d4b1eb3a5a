#pragma once

// The physical side of every metric: a layer with a second input, the labels, that computes one
// small output per batch once both the predictions and the labels of that batch have arrived,
// and never back-propagates.
//
// Connections (the index of the tensor in the API metric's getAllInputTensors()):
//   PREDICTIONS_CONNECTION (0)  the predictions, or values: the layer's feature input
//   LABELS_CONNECTION (1)       the labels (WeightedMean: the weights); only when requiresLabelsInput()
// The metric's single output connection is 0; its feature output is the fp32 [1] batch value.
//
// Per batch: each input's arrival records (or confirms) the batch's valid-example count, the
// `batchSize` argument of forward (0 means "all rows"); the rows after the first
// validExampleCount are padding of a partial batch and never count. The second arrival runs
// computeMetric on the metric's stream, resets the bookkeeping and forwards the output.
//
// Statistics for a trainer (how per-batch results become an epoch result):
//
//   metric.preallocateMetricStatisticSlots(2);            // once, before the first batch
//   metric.setActiveMetricStatisticSlot(slot);            // before each batch: where it writes
//   ... run the batch ...
//   MetricBatchStatisticTensors s = metric.getMetricBatchStatisticTensorsForSlot(slot).value();
//   MetricAccumulator epoch(metric.getAggregation());
//   epoch.add(readMetricBatchStatistics(s));              // waits for s.written, reads the values
//   metric.extendMetricStatisticWritableEventForSlot(slot, readDone);   // when reads are async
//   double result = epoch.result().value();
//
// A slot holds the batch's metric value (fp32 [1]), for RATIO metrics the numerator and
// denominator (fp32 [1] each, the reserved outputs "__kavo_metric_aggregation_numerator" and
// "__kavo_metric_aggregation_denominator" of the metric's expression), the valid-example count of
// the batch and the event recorded after the slot was written. Before the metric writes a slot
// again its stream waits for every event handed to extendMetricStatisticWritableEventForSlot for
// that slot, so a reader may copy a slot out asynchronously while later batches use other slots.
//
// The aggregations (MetricAccumulator):
//   MEAN_BY_EXAMPLE  sum(value_b * validExamples_b) / sum(validExamples_b)
//   SUM              sum(value_b)
//   MIN, MAX         min(value_b), max(value_b)
//   RATIO            sum(numerator_b) / sum(denominator_b)

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Implementation/Layers/Metrics/MetricAggregation.h"
#include "DeepLearning/Implementation/Device/Event.h"
#include "DeepLearning/Implementation/Layers/Layer.h"

namespace KavoImplementation {

// The statistic tensors of one slot.
struct MetricBatchStatisticTensors {
    Tensor metric;
    std::optional<Tensor> numerator;
    std::optional<Tensor> denominator;
    uint32_t validExampleCount = 0;
    // Recorded on the metric's stream after the slot was written; never recorded before the
    // first batch written to the slot.
    Event written;
};

// Host values of one slot.
struct MetricBatchStatisticValues {
    float metric = 0.0f;
    std::optional<float> numerator;
    std::optional<float> denominator;
    uint32_t validExampleCount = 0;
};

// Waits for the slot's written event and reads its values.
MetricBatchStatisticValues readMetricBatchStatistics(const MetricBatchStatisticTensors &tensors);

// Combines batch statistics into an epoch result by a metric's aggregation.
class MetricAccumulator {
   public:
    explicit MetricAccumulator(MetricAggregation aggregation) : _aggregation(aggregation) {}

    // A RATIO batch without numerator and denominator, or a batch without valid examples, throws
    // std::invalid_argument.
    void add(const MetricBatchStatisticValues &batch);
    uint64_t getNumBatches() const { return _numBatches; }
    // Empty before the first batch, and for RATIO while the denominators sum to 0.
    std::optional<double> result() const;

   private:
    MetricAggregation _aggregation;
    uint64_t _numBatches = 0;
    double _sum = 0.0;
    double _weight = 0.0;
    double _numerator = 0.0;
    double _denominator = 0.0;
    double _extreme = 0.0;
};

class Metric : public Layer {
   public:
    static constexpr int PREDICTIONS_CONNECTION = 0;
    static constexpr int LABELS_CONNECTION = 1;

    void initialize() override;
    void cleanup() override;
    std::optional<Tensor> createFeatureOutputTensor() override;

    // The count is the batch's valid-example count (0: every row).
    void forward(std::optional<Tensor> inputTensor, bool validationPass, uint32_t validExampleCount) override;
    void forwardConnection(int connectionType, std::optional<Tensor> featureInput, bool validationPass,
                           uint32_t validExampleCount) override;
    void backward(std::optional<Tensor> errorInput, uint32_t batchSize) override { KAVO_UNREACHABLE(); }
    std::optional<Tensor> connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> featureInput, Stream stream,
                                                 bool backPropagateError, int connectionType) override;
    void notePreviousConnection(int inputConnection, int previousOutputConnection) override;
    // Metrics send no error back, so nothing can replace one.
    void replaceErrorInput(std::optional<Tensor> oldErrorInput, std::optional<Tensor> newErrorInput) override {}
    void ensureNoDeviceCrossing() override;
    std::vector<Stream> getStreams() const override;
    void infer(std::optional<Tensor> inputTensor, std::optional<Tensor> outputTensor, Stream stream) override {}
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) override { KAVO_UNREACHABLE(); }

    virtual bool requiresLabelsInput() const { return true; }
    virtual std::optional<Tensor> connectToFeatureInputLayer(Layer *previousLayer, std::optional<Tensor> featureInput,
                                                             Stream stream, bool backPropagateError);
    virtual std::optional<Tensor> connectToLabelsInputLayer(Layer *previousLayer, std::optional<Tensor> labels, Stream stream);
    // The batch value as text (waits for the tensor's producer).
    virtual std::string toDisplayString(Tensor metricTensor) = 0;
    virtual MetricAggregation getAggregation() const = 0;

    virtual void preallocateMetricStatisticSlots(uint32_t numSlots);
    virtual void setActiveMetricStatisticSlot(uint32_t slot);
    virtual std::optional<MetricBatchStatisticTensors> getMetricBatchStatisticTensorsForSlot(uint32_t slot) const;
    virtual void extendMetricStatisticWritableEventForSlot(uint32_t slot, Event event);

    virtual void forwardFeatures(Tensor featureInput, bool validationPass);
    virtual void forwardLabels(Tensor labelsInput, bool validationPass);
    // Enqueues the batch's computation on `stream`: predictions and labels to `output` over the
    // first validExampleCount rows.
    virtual void computeMetric(Tensor labels, Tensor predictions, Tensor output, Stream stream, uint32_t validExampleCount) = 0;
    virtual void advanceDataIfReady(bool validationPass);

    // The physical batch size: the first dimension of the feature input.
    uint32_t getPhysicalBatchCapacity() const;

   protected:
    // True when the predictions and the labels must have the same physical dimensions.
    virtual bool requiresMatchingInputDimensions() const { return true; }
    // Records the batch's valid-example count, or checks that it matches the recorded one.
    void recordBatchCardinality(uint32_t validExampleCount);

    std::optional<Tensor> _labelsInput;
    Stream _labelsStream;
    Layer *_labelsPreviousLayer = nullptr;
    int _labelsPreviousConnectionType = 0;
    // Reused for the waits between the two input streams.
    Event _labelsArrivedEvent;
    Event _metricComputedEvent;
    bool _featureInputReceived = false;
    bool _labelsReceived = false;
    bool _batchCardinalitySet = false;
    uint32_t _validExampleCount = 0;
};

}  // namespace KavoImplementation
