#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DeepLearning/Implementation/Layers/MultiConnectionLayer.h"

namespace KavoImplementation {

// What a scan for non-finite values found.
struct NonFiniteCounts {
    uint64_t checkedElements = 0;
    uint64_t nan = 0;
    uint64_t positiveInfinity = 0;
    uint64_t negativeInfinity = 0;
    // Flat indices of the first offending elements, ascending.
    std::vector<uint64_t> sampleIndices;

    bool any() const { return nan + positiveInfinity + negativeInfinity != 0; }
};

// Counts NaN, +Inf and -Inf among the first `numElements` elements of a host-visible tensor,
// keeping up to `maxSamples` flat indices. Integer and bool tensors are always finite.
NonFiniteCounts countNonFinite(const Tensor &tensor, uint64_t numElements, uint32_t maxSamples);

// A pass-through that checks the forward activation and the incoming gradient for NaN and
// infinities. The output is the input's storage and the error sent back is the error received,
// so the layer allocates nothing. With ragged input the row offsets arrive on connection 1 and
// only the packed rows before offsets[B] are checked. Checks run in stream order: a failure
// (failOnNonFinite) is raised at the stream's next synchronize and later work is skipped until
// then; otherwise the report goes to stderr.
class FiniteCheckLayer : public MultiConnectionLayer {
   public:
    struct Settings {
        std::string label;
        bool enabled = true;
        bool checkForward = true;
        bool checkBackward = true;
        bool failOnNonFinite = true;
        uint32_t maxReportedIndices = 8;
        bool ragged = false;
        uint64_t apiInputTensorId = 0;
        uint64_t apiOutputTensorId = 0;
    };

    explicit FiniteCheckLayer(Settings settings)
        : MultiConnectionLayer(settings.ragged ? 2 : 1, 1), _settings(std::move(settings)) {}

    std::string getLayerType() const override { return "FiniteCheck"; }
    void connectToNextLayer(Layer *nextLayer, int driverConnectionType, int loaderConnectionType) override;
    void replaceErrorInput(std::optional<Tensor> oldErrorInput, std::optional<Tensor> newErrorInput) override;

    // The report of one failed check (also used for the stderr report).
    static std::string describeFailure(const Settings &settings, bool forward, const Tensor &tensor,
                                       const NonFiniteCounts &counts, std::optional<uint64_t> activeRows);

   protected:
    std::optional<Tensor> createFeatureOutputTensor(uint32_t outputConnection) override { return _inputs[0].featureInput; }
    std::optional<Tensor> createErrorOutputTensor(uint32_t inputConnection, bool backPropagateError) override;
    void computeForward(bool validationPass, uint32_t batchSize) override;
    void computeBackward(uint32_t batchSize) override;

   private:
    void enqueueCheck(bool forward, const Tensor &tensor);

    Settings _settings;
};

}  // namespace KavoImplementation
