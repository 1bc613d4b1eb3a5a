// kavo._kavo._testing hooks for metrics: an evaluation pass over a partial batch (a valid-example
// count below the batch size), the per-batch statistic slots read and combined as a trainer reads
// them, and placement from a thread the interpreter does not know.

#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <map>
#include <thread>

#include "core/support/Binders.h"
#include "core/support/InterruptibleWaits.h"
#include "DeepLearning/Api/Layers/Metrics/Metric.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Implementation/Device/Event.h"
#include "DeepLearning/Implementation/Layers/Metric.h"
#include "DeepLearning/Implementation/Layers/Utility/NetworkInputLayer.h"
#include "DeepLearning/Implementation/Layers/Utility/NetworkOutputLayer.h"

namespace Kavo::PythonBindings {

namespace {

using KavoImplementation::Event;
using KavoImplementation::StampedNetwork;
using KavoImplementation::Stream;
using PhysicalTensor = KavoImplementation::Tensor;

// Lets tests drive the physical layers of one stamp directly from Python. Python dictionaries are
// first turned into maps of physical tensors, then evaluateBatch checks them against the stamp's
// input layers, feeds them and waits for the stream. The evaluate hook returns the network outputs
// of a single pass, while metricEpoch repeats the pass over many batches and reads the metric's
// statistics after each one. Python objects are touched before and after the passes, not during
// them, because the epoch loop runs without the interpreter lock.
std::map<std::string, PhysicalTensor> denseInputs(nb::dict inputs) {
    std::map<std::string, PhysicalTensor> tensors;
    for (auto [key, value] : inputs)
        tensors[nb::cast<std::string>(key)] = nb::cast<const PhysicalTensor &>(value);
    return tensors;
}

// One validation pass of a stamp in which only the first numValidExamples rows are real.
void evaluateBatch(StampedNetwork &stamped, const std::map<std::string, PhysicalTensor> &inputs, uint32_t numValidExamples) {
    // Input layers are found by their dynamic type and indexed by name, so the batch can be
    // matched by name whatever the layer order.
    std::map<std::string, KavoImplementation::NetworkInputLayer *> networkInputs;
    for (const std::shared_ptr<KavoImplementation::Layer> &layer : stamped.getLayers())
        if (auto *input = dynamic_cast<KavoImplementation::NetworkInputLayer *>(layer.get()))
            networkInputs[input->getName()] = input;
    // Equal sizes here plus the lookup of every name below prove that both maps hold the same
    // keys, so inputs.at(name) in the feeding loop cannot miss. With inputs {a, b} and layers {a,
    // c} the sizes agree, and b is then reported as unknown.
    if (inputs.size() != networkInputs.size())
        throw std::invalid_argument("evaluate: the batch must hold exactly the network inputs.");
    for (const auto &[name, tensor] : inputs) {
        auto it = networkInputs.find(name);
        if (it == networkInputs.end())
            throw std::invalid_argument("evaluate: unknown network input '" + name + "'.");
        if (tensor.descriptor() != it->second->getBatchDescriptor())
            throw std::invalid_argument("evaluate: network input '" + name + "' has the wrong shape or type.");
    }
    // Feeding starts after every input has passed its checks, so a rejected batch leaves no layer
    // fed with half of it.
    for (const auto &[name, input] : networkInputs)
        input->forwardBatch(inputs.at(name), true, numValidExamples);
    // Waits for the work queued on the stamp's stream, since the callers read outputs or
    // statistics as soon as this function returns.
    Stream stream = stamped.getStream();
    stream.synchronize();
}

// Runs one pass and collects the outputs by layer name. The inputs are converted before the
// wrapped call because denseInputs reads Python objects. A missing num_valid_examples means a full
// batch: with a batch size of 8, None gives 8.
nb::dict evaluate(PlacedNetwork &placed, nb::dict batchInputs, std::optional<uint32_t> numValidExamples, uint64_t stampIndex) {
    StampedNetwork &stamped = placed.getStampedNetwork(stampIndex);
    const std::map<std::string, PhysicalTensor> inputs = denseInputs(batchInputs);
    releasedWithInterruptibleWaits([&] { evaluateBatch(stamped, inputs, numValidExamples.value_or(stamped.getBatchSize())); });
    nb::dict outputs;
    for (const std::shared_ptr<KavoImplementation::Layer> &layer : stamped.getLayers())
        if (auto *output = dynamic_cast<KavoImplementation::NetworkOutputLayer *>(layer.get()))
            if (output->getLatestOutput().has_value())
                outputs[nb::str(output->getName().c_str())] = nb::cast(output->getLatestOutput().value());
    return outputs;
}

// Finds the physical layer that the stamp made for an API metric, by the metric's id. A null layer
// and a layer of another type both end in the exception, since dynamic_cast of a null pointer is
// null. The local shared_ptr ends on return, so the reference relies on the stamped network still
// holding the layer.
KavoImplementation::Metric &stampedMetric(PlacedNetwork &placed, const Metric &metric, uint64_t stampIndex) {
    std::shared_ptr<KavoImplementation::Layer> layer = placed.getStampedNetwork(stampIndex).getLayerForApiLayer(metric.getId());
    auto *physical = dynamic_cast<KavoImplementation::Metric *>(layer.get());
    if (physical == nullptr)
        throw std::invalid_argument("metric_epoch: the metric is not a layer of this placed network.");
    return *physical;
}

nb::object optionalFloat(const std::optional<float> &value) { return value.has_value() ? nb::cast(value.value()) : nb::none(); }

// Runs the batches through one stamp as a trainer's epoch does, alternating statistic slots, and
// returns every batch's statistics and the epoch value.
nb::dict metricEpoch(PlacedNetwork &placed, const Metric &metric, nb::list batches, uint64_t stampIndex, uint32_t numSlots) {
    StampedNetwork &stamped = placed.getStampedNetwork(stampIndex);
    KavoImplementation::Metric &physical = stampedMetric(placed, metric, stampIndex);
    // Every batch is converted up front, because the loop that uses them runs without the
    // interpreter lock and may not touch Python objects.
    std::vector<std::pair<std::map<std::string, PhysicalTensor>, uint32_t>> work;
    for (nb::handle batch : batches) {
        nb::tuple entry = nb::cast<nb::tuple>(batch);
        // The second tuple element must be present but may be None, which again stands for the
        // full batch size.
        std::optional<uint32_t> count = nb::cast<std::optional<uint32_t>>(entry[1]);
        work.emplace_back(denseInputs(nb::cast<nb::dict>(entry[0])), count.value_or(stamped.getBatchSize()));
    }

    // Declared outside the block below so that the plain C++ results outlive it and can be turned
    // into Python objects once the lock is held again.
    std::vector<KavoImplementation::MetricBatchStatisticValues> values;
    std::optional<double> result;
    {
        nb::gil_scoped_release release;
        // The slots have to exist before one of them is made active in the loop.
        physical.preallocateMetricStatisticSlots(numSlots);
        KavoImplementation::MetricAccumulator accumulator(physical.getAggregation());
        for (size_t i = 0; i < work.size(); ++i) {
            // Slots are used in turn: with two slots, batches 0 to 4 use 0, 1, 0, 1, 0, so a slot
            // is overwritten numSlots batches later.
            const uint32_t slot = static_cast<uint32_t>(i % numSlots);
            // Selected before the pass, and the same slot number is used afterwards to read this
            // batch's statistics.
            physical.setActiveMetricStatisticSlot(slot);
            evaluateBatch(stamped, work[i].first, work[i].second);
            // The call to value() throws if the metric has no statistic tensors for this slot.
            KavoImplementation::MetricBatchStatisticValues batch =
                KavoImplementation::readMetricBatchStatistics(physical.getMetricBatchStatisticTensorsForSlot(slot).value());
            // The read above was synchronous; an asynchronous reader hands over the event of its copy.
            Stream stream = stamped.getStream();
            // Adds a stream event recorded after the read to the slot's writable event, keeping
            // the order that reuse of the slot depends on.
            physical.extendMetricStatisticWritableEventForSlot(slot, stream.putEvent());
            accumulator.add(batch);
            values.push_back(batch);
        }
        result = accumulator.result();
    }
    nb::list perBatch;
    for (const KavoImplementation::MetricBatchStatisticValues &batch : values) {
        nb::dict entry;
        entry["metric"] = batch.metric;
        // Numerator and denominator are optional per batch and appear as None when the metric
        // supplies none, so the keys are present in every entry.
        entry["numerator"] = optionalFloat(batch.numerator);
        entry["denominator"] = optionalFloat(batch.denominator);
        entry["valid_examples"] = batch.validExampleCount;
        perBatch.append(entry);
    }
    nb::dict epoch;
    // An accumulator without a result gives None as the epoch value.
    epoch["value"] = result.has_value() ? nb::cast(result.value()) : nb::none();
    epoch["batches"] = perBatch;
    return epoch;
}

}  // namespace

void bind_metric_testing(nb::module_ &testing) {
    testing.def("evaluate", &evaluate, nb::arg("placed_network"), nb::arg("batch_inputs"),
                nb::arg("num_valid_examples").none() = nb::none(), nb::arg("stamp_index") = 0,
                "One validation pass of a stamp over a batch whose first num_valid_examples rows are real.");
    testing.def("metric_epoch", &metricEpoch, nb::arg("placed_network"), nb::arg("metric"), nb::arg("batches"),
                nb::arg("stamp_index") = 0, nb::arg("num_slots") = 2,
                "Runs (inputs, num_valid_examples) batches and combines the metric's batch statistics by its aggregation.");
    testing.def(
        "place_on_engine_thread",
        [](Network &network, uint32_t batchSize) {
            std::shared_ptr<PlacedNetwork> placed;
            std::exception_ptr failure;
            {
                // The lock is released while this thread waits in join(). Otherwise placement code
                // that needs the interpreter on the new thread would wait for the lock forever.
                nb::gil_scoped_release release;
                std::thread([&]() {
                    try {
                        std::vector<Event> initDoneEvents;
                        // Passes the same values as the defaults of the Python place() method: not
                        // inference only, no forced devices, no forced stamp count and outputs not
                        // on the GPU.
                        placed = network.place(batchSize, initDoneEvents, false, {}, 0, false);
                    } catch (...) {
                        // An exception that leaves a thread function ends the process, so it is
                        // stored here and carried over to the calling thread.
                        failure = std::current_exception();
                    }
                }).join();
            }
            // Rethrown after the release block has closed, because turning the exception into a
            // Python error needs the interpreter lock. The join() has already made both variables
            // visible to this thread.
            if (failure)
                std::rethrow_exception(failure);
            return placed;
        },
        nb::arg("network"), nb::arg("batch_size"), "Places the network from a thread that the interpreter does not know.");
}

}  // namespace Kavo::PythonBindings
