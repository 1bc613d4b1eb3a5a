#pragma once

#include <optional>

#include "DeepLearning/Implementation/Layers/Loss/LossLayer.h"

namespace KavoImplementation {

// The cross-entropy losses computed from logits z:
//   BINARY:      max(z, 0) - z y + log1p(exp(-|z|)) per element (the stable sigmoid cross-entropy)
//   CATEGORICAL: -y_c log softmax(z)_c per class, labels dense over the final dimension
//   SPARSE:      logsumexp(z) - z[label] per position, labels class ids of the prefix; an
//                ignored id and masked positions (mask <= 0.5) contribute 0. Ids at or above
//                the class count are refused before the loss reads them.
class CrossEntropy : public LossLayer {
   public:
    enum class Kind { BINARY, CATEGORICAL, SPARSE };

    CrossEntropy(Kind kind, Settings settings, uint32_t numClasses, std::optional<uint32_t> ignoreIndex);

   protected:
    std::vector<std::string> inputNames() const override;
    std::vector<uint64_t> canonicalShape(uint32_t connection, const Tensor &tensor) const override;
    std::vector<uint64_t> canonicalRawShape(uint32_t batchSize) const override;
    Expression rawLoss(const std::vector<Expression> &inputs, const Expression &validity) const override;
    void enqueueChecks(uint32_t validExamples) override;

   private:
    Kind _kind;
    uint32_t _numClasses;
    std::optional<uint32_t> _ignoreIndex;
};

}  // namespace KavoImplementation
