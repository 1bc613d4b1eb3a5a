#pragma once

#include <functional>

#include "DeepLearning/Implementation/Layers/Loss/LossLayer.h"

namespace KavoImplementation {

// A loss whose raw loss is one expression over its inputs, each input seen in a fixed per-example
// shape (the batch dimension is put in front). The API loss that stamps it describes the formula:
//
//   ExpressionLoss::Definition definition;
//   definition.inputNames = {"real_scores", "fake_scores"};
//   definition.inputShapes = {{n}, {n}};
//   definition.differentiableInputs = {true, true};
//   definition.rawShape = {n};
//   definition.rawLoss = [](const std::vector<Expression> &in, uint64_t batch) {
//       return (1.0 - in[0]).relu() + (1.0 + in[1]).relu();
//   };
//
// Every input reaches the formula as fp32 (integer and boolean labels, 16-bit scores alike), so
// constants in it (a -1e30 mask fill, say) keep their meaning whatever the storage types.
class ExpressionLoss : public LossLayer {
   public:
    struct Definition {
        std::vector<std::string> inputNames;
        std::vector<std::vector<uint64_t>> inputShapes;
        std::vector<bool> differentiableInputs;
        std::vector<uint64_t> rawShape;
        // The inputs in their canonical shapes [batch, inputShapes[i]...], as fp32.
        std::function<Expression(const std::vector<Expression> &inputs, uint64_t batchSize)> rawLoss;
    };

    ExpressionLoss(Settings settings, Definition definition);

   protected:
    std::vector<std::string> inputNames() const override { return _definition.inputNames; }
    std::vector<uint64_t> canonicalShape(uint32_t connection, const Tensor &tensor) const override;
    std::vector<uint64_t> canonicalRawShape(uint32_t batchSize) const override;
    Expression rawLoss(const std::vector<Expression> &inputs, const Expression &validity) const override;
    bool isDifferentiableInput(uint32_t connection) const override { return _definition.differentiableInputs.at(connection); }

   private:
    Definition _definition;
};

// Column `index` of the last axis of a [batch, ..., columns] expression of the given shape, keeping
// that axis as a singleton.
Expression lastAxisColumn(const Expression &x, const std::vector<uint64_t> &shape, uint64_t index);

}  // namespace KavoImplementation
