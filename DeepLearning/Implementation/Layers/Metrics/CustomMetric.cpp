/*
 * Runs a dynamic expression as a metric and keeps its results available per batch. The first call
 * that needs the output binds the connected tensors by name, stamps a plan and stores it; later
 * calls reuse that plan. Each batch then updates the validity mask if the number of valid rows
 * changed, runs the plan, and copies the value to the caller's output and to the active statistic
 * slot. Events order the slot traffic in both directions: a write waits for earlier readers, and
 * records its own event for later ones.
 */
#include "DeepLearning/Implementation/Layers/Metrics/CustomMetric.h"

#include <set>
#include <sstream>
#include <stdexcept>

#include "Utilities/Common/Strings.h"

namespace KavoImplementation {

// The prepared expression, its stamped plan, the tensors it reads and writes, and the statistic
// slots of one stamped metric.
class CustomMetricPlans {
   public:
    // The results of one batch, plus the events that must complete before the slot may be
    // overwritten.
    struct Slot {
        MetricBatchStatisticTensors tensors;
        std::vector<Event> writableEvents;
    };

    // Kept after stamping because the pre-forward hook is given its inputs for every batch.
    std::optional<PreparedDynamicExpression> prepared;
    // The plan each batch runs: the build's evaluation variant when it has one, else its primary
    // equation; both write the same output tensors.
    std::optional<StampedExecutionPlan> plan;
    // May be empty. It belongs to the variant that the plan runs, not necessarily to the primary
    // equation.
    DynamicExpressionPreForwardHook preForwardHook;
    Tensor metric;
    // The numerator and denominator are set only under RATIO aggregation.
    std::optional<Tensor> numerator;
    std::optional<Tensor> denominator;
    // This is the tensor bound into the plan, so it is refilled in place and never replaced; a new
    // tensor would not reach the plan.
    std::optional<Tensor> validity;
    // Row count of the latest fill that was queued, which may not have executed yet.
    uint32_t validityFilledFor = 0;
    std::vector<Slot> slots;
    uint32_t activeSlot = 0;
};

namespace {

// Used for error texts; the dimensions 32 and 1 appear as "[32 1]" after the type name.
std::string describeShape(const Tensor &tensor) {
    std::ostringstream text;
    text << TensorDescriptor::getElementTypeName(tensor.getDataType()) << " [";
    const std::vector<uint64_t> &dimensions = tensor.getDimensions();
    for (size_t i = 0; i < dimensions.size(); ++i)
        text << (i ? " " : "") << dimensions[i];
    text << "]";
    return text.str();
}

// Writes 1 into the first validRows rows of the [batch, 1, ...] mask and 0 into the others, in
// stream order (the queued work keeps the mask alive).
void fillValidityPrefix(const Tensor &mask, uint32_t validRows, Stream &stream) {
    Tensor target = mask;
    stream.enqueue([target, validRows]() {
        float *values = target.getMemPtr<float>();
        // One value per row is enough because the other dimensions are 1. For 4 rows and validRows
        // 3 the mask becomes 1, 1, 1, 0.
        const uint64_t rows = target.getDimensions().front();
        for (uint64_t row = 0; row < rows; ++row)
            values[row] = row < validRows ? 1.0f : 0.0f;
    });
}

NamedTensors namedTensors(const std::map<std::string, Tensor> &tensors) { return NamedTensors(tensors.begin(), tensors.end()); }

}  // namespace

CustomMetric::CustomMetric(DynamicExpression expression,
                           std::string predictionsName,
                           std::string labelsName,
                           std::string metricName,
                           std::string displayName,
                           MetricAggregation aggregation,
                           std::optional<std::string> batchValidityInputName)
    : _expression(std::move(expression)),
      _predictionsName(std::move(predictionsName)),
      _labelsName(std::move(labelsName)),
      _metricName(std::move(metricName)),
      _displayName(std::move(displayName)),
      _aggregation(aggregation),
      _batchValidityInputName(std::move(batchValidityInputName)),
      _plans(std::make_unique<CustomMetricPlans>()) {
    // An empty labels name is allowed and means that the metric takes no labels. The two names
    // must differ because they are keys of one map, where the labels would otherwise replace the
    // predictions.
    KAVO_CHECK(!_predictionsName.empty());
    KAVO_CHECK(!_metricName.empty());
    KAVO_CHECK(_predictionsName != _labelsName);
    KAVO_CHECK(!_batchValidityInputName.has_value() || !_batchValidityInputName->empty());
}

// Defined here because the unique_ptr needs the complete CustomMetricPlans type to delete it.
CustomMetric::~CustomMetric() = default;

std::string CustomMetric::describe() const { return getLayerType() + " '" + _displayName + "'"; }

void CustomMetric::cleanup() { Metric::cleanup(); }

// A stored plan marks the work as done, so createFeatureOutputTensor and compileImpl can both call
// this in either order and get the same tensor.
Tensor CustomMetric::ensurePrepared() {
    if (_plans->plan.has_value())
        return _plans->metric;
    KAVO_CHECK_TEXT(_featureInput.has_value(), "featureInput.has_value()");
    if (requiresLabelsInput())
        KAVO_CHECK_TEXT(_labelsInput.has_value(), "labelsInput.has_value()");

    NamedTensors inputs;
    inputs[_predictionsName] = _featureInput.value();
    if (requiresLabelsInput())
        inputs[_labelsName] = _labelsInput.value();
    if (consumesBatchValidity()) {
        // The mask has the rank of the predictions so that it broadcasts over them: predictions of
        // [32, 5, 3] get a mask of [32, 1, 1].
        std::vector<uint64_t> maskDimensions(_featureInput->getDimensions().size(), 1);
        maskDimensions[0] = _featureInput->getDimensions().front();
        Tensor mask(_featureInput->getPlacement(), TensorDescriptor(DataType::FP32, maskDimensions));
        // Starts with every row valid, so full batches need no refill until a partial one occurs.
        fillValidityPrefix(mask, static_cast<uint32_t>(maskDimensions[0]), _stream);
        _plans->validityFilledFor = static_cast<uint32_t>(maskDimensions[0]);
        _plans->validity = mask;
        inputs[_batchValidityInputName.value()] = mask;
    }

    PreparedDynamicExpression prepared = _expression.prepare(inputs, {}, _stream);
    // The primary equation is stamped even when a variant will replace it, because its outputs are
    // the tensors handed to the variant.
    StampedExecutionPlan plan = prepared.stamp();
    _plans->preForwardHook = prepared.preForwardHook();
    if (prepared.evaluationVariantId().has_value()) {
        const uint32_t variantId = prepared.evaluationVariantId().value();
        _plans->preForwardHook = prepared.getExecutionVariant(variantId).preForwardHook;
        plan = prepared.stampExecutionVariant(variantId, namedTensors(plan.getOutputs()), {});
    }

    // Finds an output by name and insists on a single fp32 element, failing with the metric's type
    // and display name in the message.
    auto scalarOutput = [&](const std::string &name, const std::string &role) {
        const std::vector<std::string> names = plan.getOutputNames();
        if (std::find(names.begin(), names.end(), name) == names.end())
            throw std::runtime_error(describe() + ": its expression produces the outputs {" +
                                     joinNames(std::set<std::string>(names.begin(), names.end())) + "}, but no " + role +
                                     " output '" + name + "'.");
        Tensor output = plan.output(name);
        if (output.getDataType() != DataType::FP32 || output.getTotalNumElements() != 1)
            throw std::runtime_error(describe() + ": the " + role + " output '" + name +
                                     "' must hold one fp32 value per batch, but the expression makes it " + describeShape(output) + ".");
        if (output.getDimensions() == std::vector<uint64_t>{1})
            return output;
        // An output such as [1, 1] is viewed as [1], the shape the statistic slots use. An alias
        // shares the memory, so later runs of the plan show through it.
        return output.aliasAs(TensorDescriptor(DataType::FP32, {1}));
    };
    _plans->metric = scalarOutput(_metricName, "metric");
    if (_aggregation == MetricAggregation::RATIO) {
        _plans->numerator = scalarOutput(METRIC_AGGREGATION_NUMERATOR_NAME, "ratio numerator");
        _plans->denominator = scalarOutput(METRIC_AGGREGATION_DENOMINATOR_NAME, "ratio denominator");
    }
    // Stored only after the outputs have passed their checks. If one of them throws, the plan
    // stays empty and the next call prepares again instead of returning an unchecked metric.
    _plans->prepared.emplace(std::move(prepared));
    _plans->plan.emplace(std::move(plan));
    return _plans->metric;
}

std::optional<Tensor> CustomMetric::createFeatureOutputTensor() { return ensurePrepared(); }

void CustomMetric::compileImpl() {
    // Without a consumer, a metric placed for inference only is never read: it computes nothing.
    if (isInferenceOnly() && !_featureOutput.has_value())
        return;
    Tensor metric = ensurePrepared();
    // An output that is already connected is kept; computeMetric then copies the value into it.
    if (!_featureOutput.has_value())
        _featureOutput = metric;
}

// The plan is tied to the tensors it was stamped with, so the caller must pass those same
// predictions and labels with new contents. Other tensors would be ignored by the plan, hence the
// checks.
void CustomMetric::computeMetric(Tensor labels, Tensor predictions, Tensor output, Stream stream, uint32_t validExampleCount) {
    KAVO_CHECK_TEXT(_plans->plan.has_value(), "compiled");
    KAVO_CHECK_TEXT(sameTensor(predictions, _featureInput.value()), "predictions == featureInput.value()");
    if (requiresLabelsInput())
        KAVO_CHECK_TEXT(sameTensor(labels, _labelsInput.value()), "labels == labelsInput.value()");

    // For valid counts of 32, 32, 20, 32 in a batch of 32, the mask is refilled only for the third
    // and fourth batch. The fill has to precede the run that reads it.
    if (_plans->validity.has_value() && _plans->validityFilledFor != validExampleCount) {
        fillValidityPrefix(_plans->validity.value(), validExampleCount, stream);
        _plans->validityFilledFor = validExampleCount;
    }
    if (_plans->preForwardHook)
        _plans->preForwardHook(_plans->prepared->stampInputs(), _plans->prepared->preForwardOnlyInputs(), stream);
    _plans->plan->run();
    // When the output is the plan's own metric tensor, the value is already in place.
    if (!sameTensor(output, _plans->metric))
        output.copyFromAsync(_plans->metric, stream);

    if (_plans->slots.empty())
        return;
    // Waits for the slot's readers before the copies overwrite it, then drops the events so that
    // the next write doesn't wait for them again.
    CustomMetricPlans::Slot &slot = _plans->slots[_plans->activeSlot];
    for (Event &event : slot.writableEvents)
        stream.waitEvent(event);
    slot.writableEvents.clear();
    slot.tensors.metric.copyFromAsync(_plans->metric, stream);
    if (slot.tensors.numerator.has_value())
        slot.tensors.numerator->copyFromAsync(_plans->numerator.value(), stream);
    if (slot.tensors.denominator.has_value())
        slot.tensors.denominator->copyFromAsync(_plans->denominator.value(), stream);
    slot.tensors.validExampleCount = validExampleCount;
    // Recorded after the copies, so that whoever waits for this event finds all of the slot's
    // tensors written.
    slot.tensors.written.record(stream);
}

std::string CustomMetric::toDisplayString(Tensor metricTensor) {
    KAVO_CHECK(metricTensor.isInitialized());
    KAVO_CHECK(metricTensor.getDataType() == DataType::FP32 && metricTensor.getTotalNumElements() == 1);
    // The value is read by the host, so the work queued on the stream must finish first; otherwise
    // an earlier value could be shown.
    if (_stream.isInitialized())
        _stream.putEvent(false, true).synchronize();
    return _displayName + ": " + floatToString(*metricTensor.getMemPtr<float>());
}

void CustomMetric::preallocateMetricStatisticSlots(uint32_t numSlots) {
    Metric::preallocateMetricStatisticSlots(numSlots);
    // The slots are placed where the predictions are, so the inputs must be connected before this
    // call.
    KAVO_CHECK_TEXT(_featureInput.has_value(), "featureInput.has_value()");
    const TensorPlacement placement = _featureInput->getPlacement();
    const TensorDescriptor scalar(DataType::FP32, {1});
    const bool ratio = _aggregation == MetricAggregation::RATIO;
    std::vector<CustomMetricPlans::Slot> slots(numSlots);
    for (CustomMetricPlans::Slot &slot : slots) {
        slot.tensors.metric = Tensor(placement, scalar);
        if (ratio) {
            slot.tensors.numerator = Tensor(placement, scalar);
            slot.tensors.denominator = Tensor(placement, scalar);
        }
        slot.tensors.written = Event(_stream.getGpuNum());
    }
    // Slots being replaced may still be read: later writes wait for their readers too.
    for (CustomMetricPlans::Slot &old : _plans->slots)
        for (Event &event : old.writableEvents)
            slots[0].writableEvents.push_back(event);
    _plans->slots = std::move(slots);
    // Slot 0 becomes the active slot, which is why it is the one that inherits the pending events.
    _plans->activeSlot = 0;
}

// Selects the slot that the next computeMetric call writes; contents and pending events stay as
// they are.
void CustomMetric::setActiveMetricStatisticSlot(uint32_t slot) {
    const uint64_t numSlots = _plans->slots.size();
    KAVO_CHECK_TEXT(slot < numSlots, "slot < numSlots");
    _plans->activeSlot = slot;
}

// An unallocated slot gives no value here, while the two setters treat it as a failed check. The
// struct is returned by value, so its validExampleCount doesn't follow later batches.
std::optional<MetricBatchStatisticTensors> CustomMetric::getMetricBatchStatisticTensorsForSlot(uint32_t slot) const {
    if (slot >= _plans->slots.size())
        return std::nullopt;
    return _plans->slots[slot].tensors;
}

// Readers add an event that marks the end of their read. Several can collect on one slot, and the
// next write to it waits for them all.
void CustomMetric::extendMetricStatisticWritableEventForSlot(uint32_t slot, Event event) {
    const uint64_t numSlots = _plans->slots.size();
    KAVO_CHECK_TEXT(slot < numSlots, "slot < numSlots");
    KAVO_CHECK(event.isInitialized());
    _plans->slots[slot].writableEvents.push_back(std::move(event));
}

}  // namespace KavoImplementation
