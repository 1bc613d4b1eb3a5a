// The expression engine as layers use it from C++, and the stamped plan's FLOP accounting.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <stdexcept>
#include <vector>

#include "DeepLearning/Implementation/Device/Stream.h"
#include "DeepLearning/Implementation/Expression/FusedEquation.h"

using namespace KavoImplementation;

namespace {

// The values are written in row-major order. The loop is bounded by the number of values, so the
// shape must have room for all of them, and elements beyond them are left unset.
Tensor hostTensor(const std::vector<uint64_t> &shape, const std::vector<float> &values) {
    Tensor tensor(TensorPlacement(TensorPlacement::MemDevices::CPU), TensorDescriptor(DataType::FP32, shape));
    float *data = tensor.getMemPtr<float>();
    for (size_t i = 0; i < values.size(); ++i)
        data[i] = values[i];
    return tensor;
}

}  // namespace

TEST(ExpressionEngine, LayerForwardAndBackwardFromCpp) {
    // y = relu(x @ w + b) for x [2, 3], w [3, 2], b [2]
    Expression x = Expression::input("x"), w = Expression::input("w"), b = Expression::input("b");
    Outputs outputs = Expression::outputs({{"y", (Expression::matmul(x, w, false, false, std::nullopt, std::nullopt, std::nullopt) + b).relu()}});
    FusedEquation forward = FusedEquation::compile(outputs.physicalOutputs(), 0);
    // The backward equation takes the forward inputs plus the gradient of y under the name y_grad.
    // Each result is named after its input, such as w_grad.
    FusedEquation backward = forward.compileBackward({"x", "w", "b"}, std::string("y_grad"), false);

    Stream stream(TensorPlacement(TensorPlacement::MemDevices::CPU));
    Tensor xs = hostTensor({2, 3}, {1, 2, 3, -1, 0, 1});
    Tensor ws = hostTensor({3, 2}, {1, -1, 0.5, 2, -1, 0});
    Tensor bs = hostTensor({2}, {0.5, -4});
    Tensor ys = hostTensor({2, 2}, {0, 0, 0, 0});
    // ys is passed as a preallocated output, so the plan writes into it and the results are read
    // from ys directly. The backward plan gets no such tensors and is read through output().
    StampedExecutionPlan plan = forward.stamp({{"x", xs}, {"w", ws}, {"b", bs}}, stream, {}, {{"y", ys}}, {});
    plan.run();
    // Results may be read only once the stream has finished; the same wait follows each run in
    // these tests.
    stream.synchronize();
    // x @ w + b = [[-0.5+0.5, 3-4], [-2+0.5, 1-4]] -> relu
    const float *y = ys.getMemPtr<float>();
    // The product x @ w is [[-1, 3], [-2, 1]]. Adding b = [0.5, -4] leaves [[-0.5, -1], [-1.5,
    // -3]], all negative, so relu returns zeros.
    EXPECT_FLOAT_EQ(y[0], 0.0f);
    EXPECT_FLOAT_EQ(y[1], 0.0f);
    EXPECT_FLOAT_EQ(y[2], 0.0f);
    EXPECT_FLOAT_EQ(y[3], 0.0f);

    // With b = [1.5, 1], z = [[0.5, 4], [-0.5, 2]]: three units are active.
    bs.getMemPtr<float>()[0] = 1.5;
    bs.getMemPtr<float>()[1] = 1;
    Tensor g = hostTensor({2, 2}, {1, 1, 1, 1});
    StampedExecutionPlan gradients = backward.stamp({{"x", xs}, {"w", ws}, {"b", bs}, {"y_grad", g}}, stream, {}, {}, {});
    gradients.run();
    stream.synchronize();
    const float *bGrad = gradients.output("b_grad").getMemPtr<float>();
    // The incoming gradient is all ones, so each bias gradient counts the active units in its
    // column: one in column 0 and two in column 1.
    EXPECT_FLOAT_EQ(bGrad[0], 1.0f);
    EXPECT_FLOAT_EQ(bGrad[1], 2.0f);
    // dW = x^T @ mask: column 0 gets x row 0, column 1 gets rows 0 and 1.
    const float *wGrad = gradients.output("w_grad").getMemPtr<float>();
    // The layout is row-major [3, 2]. Column 0 is x row 0, (1, 2, 3), and column 1 is the sum of
    // both rows, (0, 2, 4).
    const float expected[6] = {1, 0, 2, 2, 3, 4};
    for (int i = 0; i < 6; ++i)
        EXPECT_FLOAT_EQ(wGrad[i], expected[i]) << "at " << i;
}

TEST(ExpressionEngine, BackwardReadsSavedForwardValuesInsteadOfComputingThem) {
    // y = exp(h), h = x @ w, with h an output too; the backward reads h from "saved_h". Given a value
    // other than x @ w there, the gradients follow it: the product is not computed again.
    Expression x = Expression::input("x"), w = Expression::input("w");
    Expression h = Expression::matmul(x, w, false, false, std::nullopt, std::nullopt, std::nullopt);
    FusedEquation forward = FusedEquation::compile(Expression::outputs({{"y", h.exp()}, {"h", h}}).physicalOutputs(), 0);
    // Only y is given an incoming gradient, so h adds none of its own although it is an output.
    // The last map goes from a forward output to the name of the backward input that holds its
    // saved value.
    FusedEquation backward =
        forward.compileBackward({"x", "w"}, std::map<std::string, std::string>{{"y", "dy"}}, false, {{"h", "saved_h"}});
    Stream stream(TensorPlacement(TensorPlacement::MemDevices::CPU));
    Tensor xs = hostTensor({1, 2}, {1, 2}), ws = hostTensor({2, 1}, {0.5, -1}), dy = hostTensor({1, 1}, {1});
    // log 2 makes e^h exactly 2 up to rounding. Had the product been recomputed, e^-1.5 is about
    // 0.22 and every gradient below would differ.
    Tensor saved = hostTensor({1, 1}, {std::log(2.0f)});  // x @ w is -1.5
    StampedExecutionPlan plan = backward.stamp({{"x", xs}, {"w", ws}, {"dy", dy}, {"saved_h", saved}}, stream, {}, {}, {});
    plan.run();
    stream.synchronize();
    // dh = dy e^h = 2; dw = x^T dh, dx = dh w^T.
    const float *wGrad = plan.output("w_grad").getMemPtr<float>(), *xGrad = plan.output("x_grad").getMemPtr<float>();
    EXPECT_FLOAT_EQ(wGrad[0], 2.0f);
    EXPECT_FLOAT_EQ(wGrad[1], 4.0f);
    EXPECT_FLOAT_EQ(xGrad[0], 1.0f);
    EXPECT_FLOAT_EQ(xGrad[1], -2.0f);
    // z is not an output of the forward equation, so there is no value that could be saved for it.
    EXPECT_THROW(forward.compileBackward({"x"}, std::map<std::string, std::string>{{"y", "dy"}}, false, {{"z", "saved_z"}}),
                 std::runtime_error);
}

namespace {

// Reports a fixed runtime count, or nullopt for a stage whose count is not known at run time.
// FixedOperation below does the same for stamped operations, and the two use different numbers in
// the tests to show which source was chosen.
struct FixedAccounting : RuntimeRaggedFusedFlopAccounting {
    explicit FixedAccounting(std::optional<uint64_t> value) : value(value) {}
    std::optional<uint64_t> runtimeLogicalFlopCount() const override { return value; }
    std::optional<uint64_t> value;
};

struct FixedOperation : StampedOperation {
    explicit FixedOperation(std::optional<uint64_t> value) : value(value) {}
    std::optional<uint64_t> runtimeLogicalFlopCount() const override { return value; }
    std::optional<uint64_t> value;
};

StampedExecutionPlan::Stage stage(StampedStageKind kind, uint64_t staticCount, std::shared_ptr<RuntimeRaggedFusedFlopAccounting> ragged = nullptr,
                                  std::shared_ptr<StampedOperation> stamped = nullptr) {
    StampedExecutionPlan::Stage s;
    s.kind = kind;
    s.staticFlopCount = staticCount;
    s.raggedAccounting = std::move(ragged);
    s.stamped = std::move(stamped);
    return s;
}

}  // namespace

TEST(StampedExecutionPlan, StageCountsPreferRaggedThenStampedThenStatic) {
    using K = StampedStageKind;
    // A fused kernel ignores the count of a stamped operation and keeps its static 7, while the
    // Matmul stage below takes the 100.
    EXPECT_EQ(StampedExecutionPlan::stageFlopCount(stage(K::FusedKernel, 7, nullptr, std::make_shared<FixedOperation>(100))), 7u);
    EXPECT_EQ(StampedExecutionPlan::stageFlopCount(stage(K::Matmul, 7, nullptr, std::make_shared<FixedOperation>(100))), 100u);
    // A source that returns nullopt is passed over, so the static count is used. The last case
    // shows the same for ragged accounting.
    EXPECT_EQ(StampedExecutionPlan::stageFlopCount(stage(K::Matmul, 7, nullptr, std::make_shared<FixedOperation>(std::nullopt))), 7u);
    EXPECT_EQ(StampedExecutionPlan::stageFlopCount(
                  stage(K::Matmul, 7, std::make_shared<FixedAccounting>(3), std::make_shared<FixedOperation>(100))),
              3u);
    EXPECT_EQ(StampedExecutionPlan::stageFlopCount(stage(K::FusedKernel, 7, std::make_shared<FixedAccounting>(std::nullopt))), 7u);
}

TEST(StampedExecutionPlan, TotalFlopCountRefusesOverflow) {
    StampedExecutionPlan empty;
    EXPECT_EQ(empty.flopCount(), 0u);
    EXPECT_TRUE(empty.stageFlopCounts().empty());
    // UINT64_MAX + 1 would wrap round to 0 in unsigned arithmetic, so the smallest possible second
    // stage is enough to test the refusal. The counts per stage need no sum and are still
    // available.
    StampedExecutionPlan huge({stage(StampedStageKind::FusedKernel, UINT64_MAX), stage(StampedStageKind::Scan, 1)}, {}, Stream(), nullptr);
    EXPECT_EQ(huge.stageFlopCounts(), (std::vector<uint64_t>{UINT64_MAX, 1}));
    try {
        huge.flopCount();
        FAIL() << "expected an overflow";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "StampedExecutionPlan::flopCount overflow.");
    }
    EXPECT_EQ(huge.debugStageKinds(), (std::vector<std::string>{"FusedKernel", "Scan"}));
}
