#pragma once

// The score checks the GAN losses share; each failure is a ValueError "<prefix>: <text>".

#include <optional>
#include <string>

#include <nanobind/nanobind.h>

#include "DeepLearning/Api/Layers/Loss/GanLoss.h"

namespace Kavo::PythonBindings {

// "<name> must use fp16 or fp32 dtype".
void validateGanScoreDataType(const std::string &prefix, const std::string &name, const Tensor &scores);
// The given loss data type, else the scores' type, must be fp16 or fp32.
void validateGanLossDataType(const std::string &prefix, std::optional<DataType> lossDataType, DataType scoreDataType);
// Discriminator and critic sides: non-empty real scores, fake scores of the same dimensions, distinct
// tensors of one fp16 or fp32 type, then the loss data type and the reported shape.
void validateGanScorePair(const std::string &prefix, const Tensor &realScores, const Tensor &fakeScores,
                          std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape);
// Generator sides: non-empty fp16 or fp32 fake scores, then the loss data type and reported shape.
void validateGanFakeScores(const std::string &prefix, const Tensor &fakeScores, std::optional<DataType> lossDataType,
                           Loss::LossShape reportedLossShape);

// get_fake_scores, and get_real_scores for the classes built over real scores too.
template <class LossClass>
void bindScoreGetters(nanobind::class_<LossClass, Loss> &loss) {
    if constexpr (requires(typename LossClass::Builder &builder) { builder.realScores(Tensor()); })
        loss.def("get_real_scores", [](const LossClass &self) { return self.getRealScores(); });
    loss.def("get_fake_scores", [](const LossClass &self) { return self.getFakeScores(); });
}

}  // namespace Kavo::PythonBindings
