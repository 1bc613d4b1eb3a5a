/*
 * Refuses unsuitable score tensors and loss settings before a GAN loss is built, so that the
 * Python caller gets a message naming the argument at fault. Two entry points cover the two sides:
 * one takes a pair of real and fake scores, the other fake scores alone. Both go from dimensions
 * to score type, then to the loss data type and last to the reported shape, and the first failed
 * check ends the call. No state is kept between calls.
 */
#include "core/losses/gan/GanScoreChecks.h"

#include "core/losses/LossFrame.h"

namespace Kavo::PythonBindings {

namespace {

// Never returns, so the checks below can be written as a flat run of ifs, each relying on the ones
// before it having passed.
[[noreturn]] void refuse(const std::string &prefix, const std::string &text) { throw nb::value_error((prefix + ": " + text).c_str()); }

}  // namespace

void validateGanScoreDataType(const std::string &prefix, const std::string &name, const Tensor &scores) {
    if (!isHalfOrSingle(scores.getDataType()))
        refuse(prefix, name + " must use fp16 or fp32 dtype");
}

void validateGanLossDataType(const std::string &prefix, std::optional<DataType> lossDataType, DataType scoreDataType) {
    // Without an explicit type the scores' own type is tested, which the two callers below have
    // already accepted; there only a type given by the user can fail.
    if (!isHalfOrSingle(lossDataType.value_or(scoreDataType)))
        refuse(prefix, "loss_data_type must be fp16 or fp32");
}

void validateGanScorePair(const std::string &prefix, const Tensor &realScores, const Tensor &fakeScores,
                          std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape) {
    if (realScores.getDimensions().empty())
        refuse(prefix, "real_scores must have at least one non-batch dimension");
    // Equality with the real scores, already known to be non-empty, also rules out empty fake
    // scores.
    if (fakeScores.getDimensions() != realScores.getDimensions())
        refuse(prefix, "fake_scores dimensions " + describeTensor(fakeScores) + " must match real_scores dimensions " +
                           describeTensor(realScores));
    if (realScores == fakeScores)
        refuse(prefix, "real_scores and fake_scores must be distinct tensors");
    validateGanScoreDataType(prefix, "real_scores", realScores);
    // The real scores' type has just passed as fp16 or fp32, so being equal to it is enough for
    // the fake scores.
    if (fakeScores.getDataType() != realScores.getDataType())
        refuse(prefix, "real_scores and fake_scores must use the same fp16 or fp32 dtype");
    validateGanLossDataType(prefix, lossDataType, realScores.getDataType());
    validateReportedLossShape(reportedLossShape, prefix);
}

void validateGanFakeScores(const std::string &prefix, const Tensor &fakeScores, std::optional<DataType> lossDataType,
                           Loss::LossShape reportedLossShape) {
    if (fakeScores.getDimensions().empty())
        refuse(prefix, "fake_scores must have at least one non-batch dimension");
    validateGanScoreDataType(prefix, "fake_scores", fakeScores);
    validateGanLossDataType(prefix, lossDataType, fakeScores.getDataType());
    validateReportedLossShape(reportedLossShape, prefix);
}

}  // namespace Kavo::PythonBindings
