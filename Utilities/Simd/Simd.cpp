#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "Utilities/Simd/Simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace KavoImplementation::Simd::HWY_NAMESPACE {
// The target this copy was compiled for: what a dispatched call reaches, reported by the call.
int64_t compiledTargetKernel() { return HWY_TARGET; }
}  // namespace KavoImplementation::Simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "Utilities/Simd/Simd.h"
#include "hwy/targets.h"

namespace KavoImplementation::Simd {
namespace {

HWY_EXPORT(compiledTargetKernel);

constexpr int64_t kAvx512Targets = HWY_AVX3 | HWY_AVX3_DL;
constexpr int64_t kAvx2Targets = HWY_AVX2;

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
    if (disabled != 0) {
        hwy::DisableTargets(disabled);
        // SupportedTargets() re-detects the CPU and hands the chosen target every target it has
        // before it applies the disabled mask to what it returns: left there, the next dispatch
        // would run the best target whatever was disabled. The masked set is stored last.
        hwy::GetChosenTarget().Update(hwy::SupportedTargets());
    }
    const char *running = pathOf(dispatchedTarget());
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

int64_t dispatchedTarget() { return HWY_DYNAMIC_DISPATCH(compiledTargetKernel)(); }

const char *targetName(int64_t target) { return hwy::TargetName(target); }

const char *activePath() {
    choiceError();
    return pathOf(dispatchedTarget());
}

}  // namespace KavoImplementation::Simd
#endif
