/*
 * Drops and rescales elements at random, or copies them through when no seed is set. The forward
 * pass picks a seed for the batch and leaves it in _lastSeed; the backward pass reads it there, so
 * it must follow the forward pass it belongs to. Both go through enqueue, which defers the work to
 * the stream.
 */
#include "DeepLearning/Implementation/Layers/Utility/DropOutLayer.h"

#include <stdexcept>

#include "DeepLearning/Implementation/Tensor/ElementConversion.h"
#include "Utilities/Common/ThreadPool.h"

namespace KavoImplementation {
namespace {

// SplitMix64 (Steele, Lea and Flood, "Fast splittable pseudorandom number generators").
uint64_t mix(uint64_t x) {
    // Unsigned overflow wraps here by design. Each step can be inverted, so two different inputs
    // never give the same result.
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Load and store convert between the element type and float, so the 16-bit formats are scaled in
// float and rounded back once. Elements from active onwards are copied unchanged.
template <typename Element, typename Load, typename Store>
void maskedScale(const Element *in, Element *out, uint64_t active, uint64_t total, float p, uint64_t seed, Load load,
                 Store store) {
    // With p = 0.2 the kept elements are multiplied by 1.25, which preserves the expected value.
    // At p = 1 the division would be by zero; the scale is 0 instead, and since draws stay below 1
    // everything is dropped.
    const float scale = p < 1.0f ? 1.0f / (1.0f - p) : 0.0f;
    // A draw depends only on the seed and the element index, so the mask is the same however the
    // range is split among threads.
    parallelFor(0, total, 1 << 14, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) {
            if (i >= active) {
                out[i] = in[i];
                continue;
            }
            const bool keep = DropOutLayer::draw(seed, i) >= p;
            out[i] = keep ? store(load(in[i]) * scale) : store(0.0f);
        }
    });
}

// The scale is computed in double, but the draw is still compared with the float p, so a seed
// keeps the same positions as in the float version.
void maskedScaleDouble(const double *in, double *out, uint64_t active, uint64_t total, float p, uint64_t seed) {
    const double scale = p < 1.0f ? 1.0 / (1.0 - double(p)) : 0.0;
    parallelFor(0, total, 1 << 14, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i)
            out[i] = i >= active ? in[i] : (DropOutLayer::draw(seed, i) >= p ? in[i] * scale : 0.0);
    });
}

uint64_t activeElements(const Tensor &values, const std::optional<Tensor> &offsets) {
    if (!offsets.has_value())
        return values.getTotalNumElements();
    // The last offset is the number of packed rows in use. For values of shape [6, 4] and offsets
    // ending at 5, 24 / 6 * 5 = 20 elements are active. The offsets need at least one entry.
    const uint64_t capacity = values.getDimensions().at(0);
    const uint64_t last = offsets->getTotalNumElements() - 1;
    const uint64_t rows = offsets->getDataType() == DataType::UINT64 ? offsets->getMemPtr<uint64_t>()[last]
                                                                     : offsets->getMemPtr<uint32_t>()[last];
    if (rows > capacity)
        throw std::runtime_error("DropOut: ragged offsets end at " + std::to_string(rows) + ", beyond the packed capacity of " +
                                 std::to_string(capacity) + " values.");
    // An empty first dimension is handled apart, as it would otherwise be a division by zero.
    return capacity == 0 ? 0 : values.getTotalNumElements() / capacity * rows;
}

}  // namespace

float DropOutLayer::draw(uint64_t seed, uint64_t index) {
    // The shift leaves the top 24 bits, which a float holds exactly, and the factor is 2^-24. The
    // largest draw is therefore 1 - 2^-24 and never rounds up to 1.
    return float(mix(seed ^ mix(index)) >> 40) * (1.0f / 16777216.0f);
}

std::optional<Tensor> DropOutLayer::createErrorOutputTensor(uint32_t inputConnection, bool backPropagateError) {
    if (inputConnection == 1)
        return std::nullopt;  // offsets are structure, not values
    return MultiConnectionLayer::createErrorOutputTensor(inputConnection, backPropagateError);
}

void DropOutLayer::enqueue(const Tensor &source, const Tensor &destination, std::optional<uint64_t> seed) {
    if (!seed.has_value()) {
        Tensor(destination).copyFromAsync(source, _stream);
        return;
    }
    std::optional<Tensor> offsets = _ragged ? _inputs[1].featureInput : std::nullopt;
    // Proportion and seed are captured by value because the task may run after a later batch has
    // replaced _lastSeed.
    _stream.enqueue([source, destination, offsets, p = _dropProportion, seed = seed.value()] {
        const uint64_t total = source.getTotalNumElements();
        const uint64_t active = activeElements(source, offsets);
        switch (source.getDataType()) {
            case DataType::FP32:
                maskedScale(source.getMemPtr<float>(), destination.getMemPtr<float>(), active, total, p, seed,
                            [](float v) { return v; }, [](float v) { return v; });
                break;
            case DataType::FP64:
                maskedScaleDouble(source.getMemPtr<double>(), destination.getMemPtr<double>(), active, total, p, seed);
                break;
            case DataType::FP16:
                maskedScale(source.getMemPtr<uint16_t>(), destination.getMemPtr<uint16_t>(), active, total, p, seed,
                            [](uint16_t v) { return fp16ToFloat(v); }, [](float v) { return floatToFp16(v); });
                break;
            case DataType::BF16:
                maskedScale(source.getMemPtr<uint16_t>(), destination.getMemPtr<uint16_t>(), active, total, p, seed,
                            [](uint16_t v) { return bf16ToFloat(v); }, [](float v) { return floatToBf16(v); });
                break;
            // Thrown when the task runs, not when it is enqueued. The plain copy above does not go
            // through this type check.
            default: throw std::invalid_argument("DropOut supports FP16, FP32, FP64, and BF16 values.");
        }
    });
}

void DropOutLayer::computeForward(bool validationPass, uint32_t batchSize) {
    const std::optional<Tensor> &output = _outputs[0].featureOutput;
    if (!output.has_value())
        return;
    // Cleared first, so that a pass without dropout makes the following backward pass a plain copy
    // too.
    _lastSeed.reset();
    // The counter advances only in passes that really drop, and gives each of them a new seed;
    // validation passes in between do not shift the sequence.
    if (!validationPass && !isInferenceOnly() && _state->enabled.load() && _dropProportion > 0.0f)
        _lastSeed = mix(_seed ^ mix(++_batches));
    enqueue(_inputs[0].featureInput.value(), output.value(), _lastSeed);
}

void DropOutLayer::computeBackward(uint32_t batchSize) {
    if (!_inputs[0].errorOutput.has_value() || !_outputs[0].errorInput.has_value())
        return;
    // The gradient of the forward just run: the same mask and scale.
    enqueue(_outputs[0].errorInput.value(), _inputs[0].errorOutput.value(), _lastSeed);
}

}  // namespace KavoImplementation
