/*
 * Scans activations and incoming errors for NaN and infinite values and reports where they are.
 * Each pass enqueues a check that counts on the stream, and a failed check either throws or prints
 * its report, depending on the settings. The checks only read their tensors. Because the error is
 * not changed, the layer tries to have its producer write straight into the consumer's error
 * tensor, and the two connection methods keep that sharing intact when tensors are replaced.
 */
#include "DeepLearning/Implementation/Layers/Utility/FiniteCheckLayer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "DeepLearning/Implementation/Tensor/ElementConversion.h"
#include "Utilities/Common/ThreadPool.h"

namespace KavoImplementation {
namespace {

// Widen turns an element into a double, so one loop serves every format. Each chunk counts into
// its own local result and merges it under the mutex at the end, which keeps locking out of the
// element loop.
template <typename Element, typename Widen>
NonFiniteCounts countWith(const Element *data, uint64_t numElements, uint32_t maxSamples, Widen widen) {
    std::mutex merge;
    NonFiniteCounts total;
    total.checkedElements = numElements;
    parallelFor(0, numElements, 1 << 16, [&](uint64_t begin, uint64_t end) {
        NonFiniteCounts local;
        for (uint64_t i = begin; i < end; ++i) {
            const double value = widen(data[i]);
            if (std::isfinite(value))
                continue;
            if (std::isnan(value))
                ++local.nan;
            else if (value > 0)
                ++local.positiveInfinity;
            else
                ++local.negativeInfinity;
            // The limit applies per chunk. A chunk runs in ascending order and so keeps its lowest
            // indices, which means the lowest indices overall are sure to be among those
            // collected.
            if (local.sampleIndices.size() < maxSamples)
                local.sampleIndices.push_back(i);
        }
        // A chunk with only finite values returns without taking the lock.
        if (!local.any())
            return;
        std::lock_guard<std::mutex> lock(merge);
        total.nan += local.nan;
        total.positiveInfinity += local.positiveInfinity;
        total.negativeInfinity += local.negativeInfinity;
        total.sampleIndices.insert(total.sampleIndices.end(), local.sampleIndices.begin(), local.sampleIndices.end());
    });
    // Chunks finish in any order: keep the lowest indices.
    std::sort(total.sampleIndices.begin(), total.sampleIndices.end());
    // With maxSamples = 2, one chunk may bring 5 and 9 and another 70000; after sorting, the cut
    // leaves 5 and 9. The counters still include all three.
    if (total.sampleIndices.size() > maxSamples)
        total.sampleIndices.resize(maxSamples);
    return total;
}

// Dimensions 2 and 3 give "[2, 3]", and an empty list gives "[]".
std::string joinDimensions(const std::vector<uint64_t> &dimensions) {
    std::string text = "[";
    for (size_t i = 0; i < dimensions.size(); ++i)
        text += (i ? ", " : "") + std::to_string(dimensions[i]);
    return text + "]";
}

// Packed rows before offsets[B]: the last entry of the offsets, bounded by the capacity.
uint64_t activeRowCount(const Tensor &offsets, uint64_t capacity) {
    // The offsets must have at least one entry. Any type other than UINT64 is read as 32-bit.
    const uint64_t last = offsets.getTotalNumElements() - 1;
    const uint64_t rows = offsets.getDataType() == DataType::UINT64 ? offsets.getMemPtr<uint64_t>()[last]
                                                                    : offsets.getMemPtr<uint32_t>()[last];
    // A larger count would send the scan past the end of the packed values, so it is refused
    // rather than clamped.
    if (rows > capacity)
        throw std::runtime_error("FiniteCheck: ragged offsets end at " + std::to_string(rows) +
                                 ", beyond the packed capacity of " + std::to_string(capacity) + " values.");
    return rows;
}

}  // namespace

NonFiniteCounts countNonFinite(const Tensor &tensor, uint64_t numElements, uint32_t maxSamples) {
    // Callers may pass fewer elements than the tensor holds, to check only a leading part, but
    // never more.
    KAVO_CHECK(numElements <= tensor.getTotalNumElements());
    switch (tensor.getDataType()) {
        case DataType::FP32:
            return countWith(tensor.getMemPtr<float>(), numElements, maxSamples, [](float v) { return double(v); });
        case DataType::FP64:
            return countWith(tensor.getMemPtr<double>(), numElements, maxSamples, [](double v) { return v; });
        case DataType::FP16:
            return countWith(tensor.getMemPtr<uint16_t>(), numElements, maxSamples,
                             [](uint16_t v) { return double(fp16ToFloat(v)); });
        case DataType::BF16:
            return countWith(tensor.getMemPtr<uint16_t>(), numElements, maxSamples,
                             [](uint16_t v) { return double(bf16ToFloat(v)); });
        case DataType::FP8_E4M3:
            return countWith(tensor.getMemPtr<uint8_t>(), numElements, maxSamples,
                             [](uint8_t v) { return double(fp8E4M3ToFloat(v)); });
        case DataType::FP8_E5M2:
            return countWith(tensor.getMemPtr<uint8_t>(), numElements, maxSamples,
                             [](uint8_t v) { return double(fp8E5M2ToFloat(v)); });
        // Elements of other types are not examined: the result carries the requested element count
        // and no findings.
        default: {
            NonFiniteCounts counts;
            counts.checkedElements = numElements;
            return counts;
        }
    }
}

// Only builds the text; the caller decides whether to throw or print it. The forward flag selects
// the direction, the role and the API tensor id: the input's id for an activation, the output's id
// for an error, since that arrives from the consumer's side.
std::string FiniteCheckLayer::describeFailure(const Settings &settings, bool forward, const Tensor &tensor,
                                              const NonFiniteCounts &counts, std::optional<uint64_t> activeRows) {
    std::ostringstream text;
    text << "FiniteCheck found non-finite values.\n"
         << "  label: " << (settings.label.empty() ? "<none>" : settings.label) << "\n"
         << "  direction: " << (forward ? "forward" : "backward") << "\n"
         << "  tensor role: " << (forward ? "feature input (forward activation)" : "error input (incoming gradient)") << "\n"
         << "  API tensor id: " << (forward ? settings.apiInputTensorId : settings.apiOutputTensorId)
         << ", physical tensor: " << static_cast<const void *>(tensor.getMemPtr<void>()) << "\n"
         << "  dtype: " << TensorDescriptor::getElementTypeName(tensor.getDataType())
         << ", shape: " << joinDimensions(tensor.getDimensions()) << "\n"
         << "  checked elements: " << counts.checkedElements;
    // Present only for ragged input, where the checked elements can be fewer than the shape
    // suggests.
    if (activeRows.has_value())
        text << " (active packed prefix of " << activeRows.value() << " rows)";
    text << "\n  NaN: " << counts.nan << ", +Inf: " << counts.positiveInfinity << ", -Inf: " << counts.negativeInfinity;
    if (!counts.sampleIndices.empty()) {
        text << "\n  sample indices (flat -> multidimensional):";
        for (uint64_t flat : counts.sampleIndices)
            text << " " << flat << " -> " << joinDimensions(tensor.getDescriptor().getDimensionalIndex(flat)) << ";";
    }
    return text.str();
}

void FiniteCheckLayer::connectToNextLayer(Layer *nextLayer, int driverConnectionType, int loaderConnectionType) {
    // The base class connects first, as the code below inspects the error tensors and the previous
    // layer of the connections.
    MultiConnectionLayer::connectToNextLayer(nextLayer, driverConnectionType, loaderConnectionType);
    // The error sent back is the error received: hand the producer our consumer's tensor.
    InputConnection &input = _inputs[0];
    OutputConnection &output = _outputs[0];
    if (input.errorOutput.has_value() && output.errorInput.has_value() && input.previousLayer != nullptr) {
        // The producer is told while input.errorOutput still names the old tensor, which the
        // message needs; only then is the field overwritten.
        sendErrorInputReplacement(input.previousLayer, input.errorOutput, output.errorInput);
        input.errorOutput = output.errorInput;
    }
}

// Handles a consumer that swaps its error tensor after connection. The old tensor must be the one
// currently held, otherwise the check fails.
void FiniteCheckLayer::replaceErrorInput(std::optional<Tensor> oldErrorInput, std::optional<Tensor> newErrorInput) {
    KAVO_CHECK(oldErrorInput.has_value());
    InputConnection &input = _inputs[0];
    OutputConnection &output = _outputs[0];
    KAVO_CHECK_TEXT(output.errorInput.has_value() && sameTensor(output.errorInput.value(), oldErrorInput.value()),
                    "oldErrorInput.value() == errorInput.value()");
    // True when the producer already writes into the consumer's tensor. Such a producer has to
    // follow the swap, or it would stay attached to the tensor being replaced.
    const bool aliased = input.errorOutput.has_value() && sameTensor(input.errorOutput.value(), oldErrorInput.value());
    output.errorInput = newErrorInput;
    // Removing the error is passed on even without sharing, so the producer is left with no error
    // tensor either. A separate tensor is kept when the new one exists.
    if (aliased || !newErrorInput.has_value()) {
        if (input.errorOutput.has_value() && input.previousLayer != nullptr)
            sendErrorInputReplacement(input.previousLayer, input.errorOutput, newErrorInput);
        input.errorOutput = newErrorInput;
    }
}

std::optional<Tensor> FiniteCheckLayer::createErrorOutputTensor(uint32_t inputConnection, bool backPropagateError) {
    if (inputConnection == 1)
        return std::nullopt;  // offsets are structure, not values
    return MultiConnectionLayer::createErrorOutputTensor(inputConnection, backPropagateError);
}

void FiniteCheckLayer::enqueueCheck(bool forward, const Tensor &tensor) {
    std::optional<Tensor> offsets = _settings.ragged ? _inputs[1].featureInput : std::nullopt;
    // Everything is captured by value and the layer itself is not, so the task relies on no member
    // that could change before it runs.
    _stream.enqueue([settings = _settings, forward, tensor, offsets] {
        uint64_t numElements = tensor.getTotalNumElements();
        std::optional<uint64_t> activeRows;
        if (offsets.has_value()) {
            const uint64_t capacity = tensor.getDimensions().at(0);
            activeRows = activeRowCount(offsets.value(), capacity);
            // For shape [8, 4] and offsets ending at 3, 32 / 8 * 3 = 12 elements are checked.
            // Padding after the active rows is left out, so whatever it holds cannot raise a
            // report.
            numElements = capacity == 0 ? 0 : numElements / capacity * activeRows.value();
        }
        const NonFiniteCounts counts = countNonFinite(tensor, numElements, settings.maxReportedIndices);
        if (!counts.any())
            return;
        const std::string report = describeFailure(settings, forward, tensor, counts, activeRows);
        // The exception leaves the stream's task, not computeForward or computeBackward, which
        // have only enqueued the work. Without failOnNonFinite the task prints the report and ends
        // normally.
        if (settings.failOnNonFinite)
            throw std::runtime_error(report);
        std::fprintf(stderr, "%s\n", report.c_str());
        std::fflush(stderr);
    });
}

// validationPass is not consulted, so validation passes are checked like training passes.
void FiniteCheckLayer::computeForward(bool validationPass, uint32_t batchSize) {
    if (_settings.enabled && _settings.checkForward && _inputs[0].featureInput.has_value())
        enqueueCheck(true, _inputs[0].featureInput.value());
}

void FiniteCheckLayer::computeBackward(uint32_t batchSize) {
    // Looks at the error received from the consumer, before it has passed through the producer's
    // own backward work.
    if (_settings.enabled && _settings.checkBackward && _outputs[0].errorInput.has_value())
        enqueueCheck(false, _outputs[0].errorInput.value());
}

}  // namespace KavoImplementation
