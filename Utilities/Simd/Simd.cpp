#include "Utilities/Simd/Simd.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "hwy/highway.h"
#include "hwy/targets.h"

namespace Kavo::Simd {
namespace {

constexpr int64_t kAvx512Targets = HWY_AVX3 | HWY_AVX3_DL;
constexpr int64_t kAvx2Targets = HWY_AVX2;

// The best compiled target the CPU runs, after any disabling.
int64_t bestTarget() {
    const int64_t usable = hwy::SupportedTargets() & HWY_TARGETS;
    return usable & -usable;
}

const char *pathOf(int64_t target) {
    if (target & kAvx512Targets)
        return "avx512";
    if (target & kAvx2Targets)
        return "avx2";
    return "baseline";
}

// The error text for a bad KAVO_SIMD, or empty once the choice is applied.
std::string applyChoice() {
    const char *text = std::getenv("KAVO_SIMD");
    if (text == nullptr || *text == '\0')
        return {};
    const std::string wanted = text;
    int64_t disabled = 0;
    if (wanted == "baseline")
        disabled = kAvx512Targets | kAvx2Targets;
    else if (wanted == "avx2")
        disabled = kAvx512Targets;
    else if (wanted != "avx512")
        return "KAVO_SIMD='" + wanted + "' is not a SIMD path: choose baseline, avx2 or avx512.";
    if (disabled != 0)
        hwy::DisableTargets(disabled);
    const char *running = pathOf(bestTarget());
    if (wanted != running)
        std::fprintf(stderr, "kavo: KAVO_SIMD=%s asks for a path this CPU lacks; using %s.\n", wanted.c_str(), running);
    return {};
}

const std::string &choiceError() {
    static const std::string error = applyChoice();
    return error;
}

// Applied when the library loads, so that kernels dispatched before any explicit call follow it too.
[[maybe_unused]] const bool appliedAtLoad = (choiceError(), true);

}  // namespace

void ensureConfigured() {
    const std::string &error = choiceError();
    if (!error.empty())
        throw std::invalid_argument(error);
}

const char *activePath() {
    choiceError();
    return pathOf(bestTarget());
}

}  // namespace Kavo::Simd
