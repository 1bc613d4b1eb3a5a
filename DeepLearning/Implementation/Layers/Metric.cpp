/*
 * Pairs the predictions and labels of a batch, runs the metric's computation once both are in, and
 * folds per-batch values into an epoch result. Arrivals enter through forward or
 * forwardConnection, which record the valid-example count and set a received flag;
 * advanceDataIfReady then orders the two streams with events, calls computeMetric, clears the
 * flags and sends the output on. Inputs must be connected before initialize, which creates the
 * events from their streams. The accumulator works apart from the layer, on host values read from
 * a slot's tensors.
 */
#include "DeepLearning/Implementation/Layers/Metric.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace KavoImplementation {

MetricBatchStatisticValues readMetricBatchStatistics(const MetricBatchStatisticTensors &tensors) {
    if (tensors.written.isInitialized())
        Event(tensors.written).synchronize();
    // Device memory of this engine is host memory: once the writes are complete it can be read.
    auto readScalar = [](const Tensor &tensor) {
        // The memory is read as a single float, so another type or a longer tensor must stop here
        // rather than give a wrong value.
        KAVO_CHECK(tensor.getDataType() == DataType::FP32 && tensor.getTotalNumElements() == 1);
        return *tensor.getMemPtr<float>();
    };
    MetricBatchStatisticValues values;
    values.metric = readScalar(tensors.metric);
    if (tensors.numerator.has_value())
        values.numerator = readScalar(tensors.numerator.value());
    if (tensors.denominator.has_value())
        values.denominator = readScalar(tensors.denominator.value());
    values.validExampleCount = tensors.validExampleCount;
    return values;
}

void MetricAccumulator::add(const MetricBatchStatisticValues &batch) {
    // A rejected batch leaves the accumulator as it was, because this check and the one for RATIO
    // both come before any field changes. It also keeps _weight above zero, which the division in
    // result relies on.
    if (batch.validExampleCount == 0)
        throw std::invalid_argument("MetricAccumulator: a batch statistic carries no valid example.");
    switch (_aggregation) {
        case MetricAggregation::MEAN_BY_EXAMPLE:
            // Weighting matters for a partial batch: 0.5 over 32 examples and 0.8 over 8 give (16
            // + 6.4) / 40 = 0.56, where a plain mean of the two would give 0.65.
            _sum += static_cast<double>(batch.metric) * batch.validExampleCount;
            _weight += batch.validExampleCount;
            break;
        case MetricAggregation::SUM:
            _sum += batch.metric;
            break;
        case MetricAggregation::MIN:
            // The first batch replaces the initial 0.0; otherwise the minimum of positive values
            // such as 0.3 and 0.2 would stay at 0.
            _extreme = _numBatches == 0 ? batch.metric : std::min<double>(_extreme, batch.metric);
            break;
        case MetricAggregation::MAX:
            _extreme = _numBatches == 0 ? batch.metric : std::max<double>(_extreme, batch.metric);
            break;
        case MetricAggregation::RATIO:
            if (!batch.numerator.has_value() || !batch.denominator.has_value())
                throw std::invalid_argument("MetricAccumulator: a RATIO batch statistic needs its numerator and denominator.");
            // The sums are kept apart and divided only in result: 1/2 and 9/10 give 10/12, about
            // 0.83, not 0.7, the mean of the two ratios.
            _numerator += batch.numerator.value();
            _denominator += batch.denominator.value();
            break;
        default:
            throw std::invalid_argument("Unknown MetricAggregation value.");
    }
    ++_numBatches;
}

std::optional<double> MetricAccumulator::result() const {
    if (_numBatches == 0)
        return std::nullopt;
    switch (_aggregation) {
        case MetricAggregation::MEAN_BY_EXAMPLE: return _sum / _weight;
        case MetricAggregation::SUM: return _sum;
        case MetricAggregation::MIN:
        case MetricAggregation::MAX: return _extreme;
        case MetricAggregation::RATIO:
            // A zero total has no ratio, so the result is empty, though a later batch can still
            // bring the sum away from zero.
            if (_denominator == 0.0)
                return std::nullopt;
            return _numerator / _denominator;
    }
    return std::nullopt;
}

void Metric::initialize() {
    Layer::initialize();
    _featureInputReceived = false;
    _batchCardinalitySet = false;
    // A metric without labels starts with them counted as received, and the flag stays set, as
    // advanceDataIfReady clears it only when labels are required.
    _labelsReceived = !requiresLabelsInput();
    _validExampleCount = 0;
    // The events serve only to order two streams, and each is created for the device of the stream
    // that will record it; a metric without a labels stream needs neither.
    if (_labelsStream.isInitialized() && _stream.isInitialized()) {
        _labelsArrivedEvent = Event(_labelsStream.getGpuNum());
        _metricComputedEvent = Event(_stream.getGpuNum());
    }
}

void Metric::cleanup() {
    _labelsArrivedEvent = Event();
    _metricComputedEvent = Event();
    _running = false;
}

std::optional<Tensor> Metric::createFeatureOutputTensor() {
    KAVO_CHECK_TEXT(_featureInput.has_value(), "featureInput.has_value()");
    // One value placed beside the predictions, as ensureNoDeviceCrossing requires, so the feature
    // input must be connected first.
    return Tensor(_featureInput->getPlacement(), TensorDescriptor(DataType::FP32, {1}));
}

// The two inputs may connect in either order: whichever comes second has its placement checked
// against the first. Both paths return no tensor, which tells the previous layer that no error
// comes back.
std::optional<Tensor> Metric::connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> featureInput, Stream stream,
                                                     bool backPropagateError, int connectionType) {
    if (connectionType == PREDICTIONS_CONNECTION)
        return connectToFeatureInputLayer(previousLayer, std::move(featureInput), std::move(stream), backPropagateError);
    if (connectionType == LABELS_CONNECTION) {
        KAVO_CHECK(requiresLabelsInput());
        _labelsPreviousLayer = previousLayer;
        return connectToLabelsInputLayer(previousLayer, std::move(featureInput), std::move(stream));
    }
    KAVO_UNREACHABLE();
}

void Metric::notePreviousConnection(int inputConnection, int previousOutputConnection) {
    if (inputConnection == LABELS_CONNECTION)
        _labelsPreviousConnectionType = previousOutputConnection;
    else
        _previousLayerConnectionType = previousOutputConnection;
}

std::optional<Tensor> Metric::connectToFeatureInputLayer(Layer *previousLayer, std::optional<Tensor> featureInput, Stream stream,
                                                         bool backPropagateError) {
    KAVO_CHECK(featureInput.has_value());
    // A batch dimension and at least one more are needed, so [32, 1] passes and [32] does not.
    KAVO_CHECK(featureInput.value().getDescriptor().getDimensions().size() >= 2);
    KAVO_CHECK_TEXT(!this->_featureInput.has_value(), "!this->featureInput.has_value()");
    if (_labelsInput.has_value()) {
        const std::optional<Tensor> &labelsInput = _labelsInput;
        if (requiresMatchingInputDimensions())
            KAVO_CHECK(featureInput.value().getDescriptor().getDimensions() == labelsInput.value().getDescriptor().getDimensions());
        KAVO_CHECK(featureInput.value().getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
        KAVO_CHECK(featureInput.value().getPlacement() == labelsInput.value().getPlacement());
    }
    // A metric never sends an error back: connect as a consumer without an error output.
    Layer::connectToPreviousLayer(previousLayer, std::move(featureInput), std::move(stream), false, 0);
    return std::nullopt;
}

std::optional<Tensor> Metric::connectToLabelsInputLayer(Layer *previousLayer, std::optional<Tensor> labels, Stream stream) {
    KAVO_CHECK_TEXT(!this->_labelsInput.has_value(), "!this->labelsInput.has_value()");
    KAVO_CHECK(labels.has_value());
    if (_featureInput.has_value()) {
        KAVO_CHECK_TEXT(this->_featureInput.value().getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU,
                        "this->featureInput.value().getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU");
        KAVO_CHECK_TEXT(this->_featureInput.value().getPlacement() == labels.value().getPlacement(),
                        "this->featureInput.value().getPlacement() == labels.value().getPlacement()");
    }
    _labelsInput = labels;
    _labelsStream = std::move(stream);
    return std::nullopt;
}

// Repeats the placement comparison for whatever is connected by now and adds the output, which the
// connect methods do not look at.
void Metric::ensureNoDeviceCrossing() {
    if (!_featureInput.has_value())
        return;
    if (_labelsInput.has_value())
        KAVO_CHECK_TEXT(_labelsInput.value().getPlacement() == _featureInput.value().getPlacement(),
                        "labelsInput.value().getPlacement() == featureInput.value().getPlacement()");
    if (_featureOutput.has_value())
        KAVO_CHECK_TEXT(_featureOutput.value().getPlacement() == _featureInput.value().getPlacement(),
                        "featureOutput.value().getPlacement() == featureInput.value().getPlacement()");
}

std::vector<Stream> Metric::getStreams() const {
    std::vector<Stream> streams;
    if (_stream.isInitialized())
        streams.push_back(_stream);
    if (_labelsStream.isInitialized())
        streams.push_back(_labelsStream);
    return streams;
}

uint32_t Metric::getPhysicalBatchCapacity() const {
    KAVO_CHECK_TEXT(_featureInput.has_value(), "featureInput.has_value()");
    const std::vector<uint64_t> &dimensions = _featureInput->getDimensions();
    KAVO_CHECK(!dimensions.empty());
    KAVO_CHECK(dimensions.front() >= 1);
    // Checked before the narrowing cast, which would wrap a larger size: 2^32 + 1 would become 1.
    KAVO_CHECK(dimensions.front() <= std::numeric_limits<uint32_t>::max());
    return static_cast<uint32_t>(dimensions.front());
}

// The first arrival of a batch sets the count and the second must match it. Zero is resolved to
// the capacity before comparing, so with 32 rows 0 and 32 agree, while 0 and 20 throw.
void Metric::recordBatchCardinality(uint32_t validExampleCount) {
    const uint32_t physicalBatchCapacity = getPhysicalBatchCapacity();
    const uint32_t resolvedValidExampleCount = validExampleCount == 0 ? physicalBatchCapacity : validExampleCount;
    KAVO_CHECK(resolvedValidExampleCount >= 1);
    KAVO_CHECK(resolvedValidExampleCount <= physicalBatchCapacity);
    if (!_batchCardinalitySet) {
        _validExampleCount = resolvedValidExampleCount;
        _batchCardinalitySet = true;
    } else if (_validExampleCount != resolvedValidExampleCount) {
        throw std::logic_error("Metric inputs for one batch must carry the same valid-example count.");
    }
}

namespace {

// The checks every arrival starts with. False when the metric has nothing to compute (a metric
// constructed for inference only may make no output).
bool checkArrival(bool running,
                  bool requiresLabels,
                  const Stream &labelsStream,
                  const std::optional<Tensor> &labelsInput,
                  const std::optional<Tensor> &featureOutput,
                  const std::optional<Tensor> &featureInput,
                  const std::optional<Tensor> &inputTensor,
                  bool inferenceOnly) {
    KAVO_CHECK(running);
    if (requiresLabels) {
        KAVO_CHECK(labelsStream.isInitialized());
        KAVO_CHECK(labelsInput.has_value());
        KAVO_CHECK(labelsStream.isInitialized());
        KAVO_CHECK(labelsInput.value().isInitialized());
    }
    // Tested before an output is demanded, and the callers return before recording a count or
    // setting a flag, so a skipped arrival leaves no state behind.
    if (!featureOutput.has_value() && inferenceOnly)
        return false;
    KAVO_CHECK(featureOutput.has_value());
    KAVO_CHECK(featureInput.has_value());
    KAVO_CHECK(inputTensor.has_value());
    return true;
}

}  // namespace

void Metric::forward(std::optional<Tensor> inputTensor, bool validationPass, uint32_t validExampleCount) {
    if (!checkArrival(_running, requiresLabelsInput(), _labelsStream, _labelsInput, _featureOutput, _featureInput, inputTensor,
                      isInferenceOnly()))
        return;
    recordBatchCardinality(validExampleCount);
    // The connection is found from the tensor's identity, with the predictions tried first; a
    // tensor that is neither input is a caller's error.
    if (sameTensor(inputTensor.value(), _featureInput.value())) {
        forwardFeatures(inputTensor.value(), validationPass);
        return;
    }
    if (!requiresLabelsInput() || !_labelsInput.has_value() || !sameTensor(inputTensor.value(), _labelsInput.value()))
        KAVO_UNREACHABLE();
    forwardLabels(inputTensor.value(), validationPass);
}

// Takes the same steps as forward, but the caller names the connection, so the route does not
// depend on the tensor; forwardFeatures and forwardLabels still check that it is the connected
// one.
void Metric::forwardConnection(int connectionType, std::optional<Tensor> inputTensor, bool validationPass,
                               uint32_t validExampleCount) {
    if (!checkArrival(_running, requiresLabelsInput(), _labelsStream, _labelsInput, _featureOutput, _featureInput, inputTensor,
                      isInferenceOnly()))
        return;
    recordBatchCardinality(validExampleCount);
    if (connectionType == PREDICTIONS_CONNECTION)
        forwardFeatures(inputTensor.value(), validationPass);
    else if (connectionType == LABELS_CONNECTION && requiresLabelsInput())
        forwardLabels(inputTensor.value(), validationPass);
    else
        KAVO_UNREACHABLE();
}

void Metric::forwardFeatures(Tensor featureInput, bool validationPass) {
    KAVO_CHECK_TEXT(sameTensor(this->_featureInput.value(), featureInput), "this->featureInput.value() == featureInput");
    // A second arrival before the batch is computed would mix two batches, so the flag must be
    // clear here.
    KAVO_CHECK_TEXT(_featureInputReceived == false, "featureInputReceived == false");
    _featureInputReceived = true;
    advanceDataIfReady(validationPass);
}

void Metric::forwardLabels(Tensor labelsInput, bool validationPass) {
    KAVO_CHECK_TEXT(sameTensor(this->_labelsInput.value(), labelsInput), "this->labelsInput.value() == labelsInput");
    KAVO_CHECK_TEXT(_labelsReceived == false, "labelsReceived == false");
    _labelsReceived = true;
    advanceDataIfReady(validationPass);
}

void Metric::advanceDataIfReady(bool validationPass) {
    if (!_featureInputReceived || (requiresLabelsInput() && !_labelsReceived))
        return;
    KAVO_CHECK_TEXT(_batchCardinalitySet, "batchCardinalitySet");
    if (requiresLabelsInput()) {
        // The metric's stream must wait for the labels before computeMetric is enqueued, or the
        // computation could read them before they are complete.
        _labelsArrivedEvent.record(_labelsStream);
        _stream.waitEvent(_labelsArrivedEvent);
        computeMetric(_labelsInput.value(), _featureInput.value(), _featureOutput.value(), _stream, _validExampleCount);
        // The labels stream waits in turn, so work queued on it later, such as writing the next
        // labels into the same tensor, cannot start while the metric still reads them.
        _metricComputedEvent.record(_stream);
        _labelsStream.waitEvent(_metricComputedEvent);
        _labelsReceived = false;
    } else {
        computeMetric(_featureInput.value(), _featureInput.value(), _featureOutput.value(), _stream, _validExampleCount);
    }
    // Reset before sending, so the metric can already take the next batch when the next layer
    // runs. _validExampleCount is not cleared, as sendForward still passes it on.
    _featureInputReceived = false;
    _batchCardinalitySet = false;
    if (_nextLayer.has_value())
        sendForward(_nextLayer.value(), _nextLayerConnectionType, _featureOutput, validationPass, _validExampleCount);
}

// The base class holds no slots, so this only enforces the argument's range; a metric that keeps
// statistics has to override the slot methods together.
void Metric::preallocateMetricStatisticSlots(uint32_t numSlots) { KAVO_CHECK(numSlots >= 1); }

void Metric::setActiveMetricStatisticSlot(uint32_t slot) {}

// Empty for every slot unless overridden, so a caller must test the result before taking its
// value.
std::optional<MetricBatchStatisticTensors> Metric::getMetricBatchStatisticTensorsForSlot(uint32_t slot) const { return std::nullopt; }

void Metric::extendMetricStatisticWritableEventForSlot(uint32_t slot, Event event) {}

}  // namespace KavoImplementation
