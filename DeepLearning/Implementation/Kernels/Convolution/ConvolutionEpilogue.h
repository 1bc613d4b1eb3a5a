#pragma once

// What a forward convolution does to each output value v of channel k as its block is stored:
// a list of steps, each one fp32 (or fp64) operation rounded on its own, in the order the
// expression gives them, so that the stage writes the bits the separate elementwise passes would:
// per-channel adds, subtractions, products and quotients (a bias; inference batch normalisation's
// (v - mean) / sqrt(variance + epsilon) * weight + bias, its square root a value of its own), a
// ReLU that lets NaN through, and the add of a residual of the output's shape.

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace KavoImplementation {

enum class EpilogueStepKind : uint8_t { ADD, SUBTRACT, MULTIPLY, DIVIDE, RELU, ADD_RESIDUAL };

template <typename T>
struct ChannelEpilogue;
// ChannelEpilogue<float>::applyRow in vectors of the dispatched SIMD target (ConvolutionEpilogue.cpp).
void convolutionEpilogueRowF32(const ChannelEpilogue<float> &e, uint64_t k, const float *source, float *target, uint64_t count,
                               uint64_t at);
// The Highway target the dispatched copy of the fp32 epilogue was compiled for (a test probe).
int64_t convolutionEpilogueCompiledTarget();

template <typename T>
struct ChannelEpilogue {
    struct Step {
        EpilogueStepKind kind = EpilogueStepKind::ADD;
        const T *values = nullptr;  // one per channel; for ADD_RESIDUAL, the output's shape
        bool valueFirst = true;     // v op value; false: value op v
    };
    std::vector<Step> steps;
    T *preActivation = nullptr;    // the output's shape: receives the value after the first preActivationSteps steps
    size_t preActivationSteps = 0;

    bool active() const { return !steps.empty(); }

    // target[j] = the steps on source[j] for j < count: channel k, the run starting at element
    // `at` of the output (source may be target). fp32 runs in vectors, fp64 here.
    void applyRow(uint64_t k, const T *source, T *target, uint64_t count, uint64_t at) const {
        if constexpr (std::is_same_v<T, float>) {
            convolutionEpilogueRowF32(*this, k, source, target, count, at);
        } else {
            for (size_t s = 0; s < steps.size(); ++s)
                applyStep(s, k, s == 0 ? source : target, target, count, at);
        }
    }

    // Rows [k0, k0 + kg) of a block of `count` positions a row `ld` apart, its first value at
    // element `at` of the output, in place.
    void apply(uint64_t k0, uint64_t kg, uint64_t count, T *y, uint64_t ld, uint64_t at) const {
        for (uint64_t k = 0; k < kg; ++k)
            applyRow(k0 + k, y + k * ld, y + k * ld, count, at + k * ld);
    }

   private:
    void applyStep(size_t s, uint64_t k, const T *from, T *target, uint64_t count, uint64_t at) const {
        const Step &step = steps[s];
        if (step.kind == EpilogueStepKind::RELU) {
            for (uint64_t j = 0; j < count; ++j) {
                const T v = from[j];
                target[j] = v > T(0) || v != v ? v : T(0);  // a NaN passes through
            }
        } else if (step.kind == EpilogueStepKind::ADD_RESIDUAL) {
            const T *r = step.values + at;
            if (step.valueFirst)
                for (uint64_t j = 0; j < count; ++j)
                    target[j] = from[j] + r[j];
            else
                for (uint64_t j = 0; j < count; ++j)
                    target[j] = r[j] + from[j];
        } else {
            binary(step.kind, step.values[k], step.valueFirst, from, target, count);
        }
        if (preActivation != nullptr && s + 1 == preActivationSteps)
            for (uint64_t j = 0; j < count; ++j)
                preActivation[at + j] = target[j];
    }

    static void binary(EpilogueStepKind kind, T c, bool valueFirst, const T *from, T *target, uint64_t count) {
        switch (kind) {
            case EpilogueStepKind::ADD:
                if (valueFirst)
                    for (uint64_t j = 0; j < count; ++j) target[j] = from[j] + c;
                else
                    for (uint64_t j = 0; j < count; ++j) target[j] = c + from[j];
                return;
            case EpilogueStepKind::SUBTRACT:
                if (valueFirst)
                    for (uint64_t j = 0; j < count; ++j) target[j] = from[j] - c;
                else
                    for (uint64_t j = 0; j < count; ++j) target[j] = c - from[j];
                return;
            case EpilogueStepKind::MULTIPLY:
                if (valueFirst)
                    for (uint64_t j = 0; j < count; ++j) target[j] = from[j] * c;
                else
                    for (uint64_t j = 0; j < count; ++j) target[j] = c * from[j];
                return;
            case EpilogueStepKind::DIVIDE:
                if (valueFirst)
                    for (uint64_t j = 0; j < count; ++j) target[j] = from[j] / c;
                else
                    for (uint64_t j = 0; j < count; ++j) target[j] = c / from[j];
                return;
            default: return;
        }
    }
};

}  // namespace KavoImplementation
