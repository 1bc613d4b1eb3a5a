#pragma once

#include <optional>

#include "DeepLearning/Implementation/Expression/FusedEquation.h"
#include "DeepLearning/Implementation/Layers/Loss/LossShaperShapes.h"
#include "DeepLearning/Implementation/Layers/MultiConnectionLayer.h"

namespace KavoImplementation {

// Reduces a raw loss [batch, d...] (zero for padded examples) into the reported loss:
//   BATCH       [1]         the per-example sums averaged over the valid examples
//   PER_EXAMPLE [batch, 1]  the per-example sums
//   PER_OUTPUT  [d...]      every element averaged over the valid examples
// Reports send no error back.
class LossShaper : public MultiConnectionLayer {
   public:
    explicit LossShaper(OutputLossType type) : MultiConnectionLayer(1, 1), _type(type) {}

    std::string getLayerType() const override { return "LossShaper"; }
    // False when nothing takes the report (no output is connected): the raw loss is then not read.
    bool reportsLoss() const { return _plan.has_value(); }

    // The reduced dimensions, batch dimension first.
    static std::vector<uint64_t> getOutputDimensions(const std::vector<uint64_t> &dimensions, OutputLossType type) {
        return lossShaperOutputDimensions(dimensions, type);
    }

   protected:
    std::optional<Tensor> createFeatureOutputTensor(uint32_t outputConnection) override;
    std::optional<Tensor> createErrorOutputTensor(uint32_t inputConnection, bool backPropagateError) override { return std::nullopt; }
    void compileImpl() override;
    void computeForward(bool validationPass, uint32_t batchSize) override;
    void computeBackward(uint32_t batchSize) override {}

   private:
    OutputLossType _type;
    std::optional<StampedExecutionPlan> _plan;
};

}  // namespace KavoImplementation
