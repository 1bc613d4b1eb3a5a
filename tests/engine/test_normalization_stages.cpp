// The LayerNorm, RmsNorm and RmsNormBackward stages that normalisation layers build on, checked
// against direct formulas and against central differences of the forward equation.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "DeepLearning/Implementation/Device/Stream.h"
#include "DeepLearning/Implementation/Expression/FusedEquation.h"

using namespace KavoImplementation;

namespace {

const TensorPlacement kHost(TensorPlacement::MemDevices::CPU);

Tensor hostTensor(const std::vector<uint64_t> &shape, const std::vector<double> &values) {
    Tensor tensor(kHost, TensorDescriptor(DataType::FP64, shape));
    for (size_t i = 0; i < values.size(); ++i)
        tensor.getMemPtr<double>()[i] = values[i];
    return tensor;
}

std::vector<double> values(const Tensor &tensor) {
    const double *data = tensor.getMemPtr<double>();
    return {data, data + tensor.getTotalNumElements()};
}

std::vector<double> run(const FusedEquation &equation, const FusedEquation::TensorMap &inputs, const std::string &output) {
    Stream stream(kHost);
    StampedExecutionPlan plan = equation.stamp(inputs, stream, {}, {}, {});
    plan.run();
    stream.synchronize();
    return values(plan.output(output));
}

// x [2, 2, 3], gamma and beta [2, 3]: normalised over the last two axes.
const std::vector<double> kX = {0.3, -1.2, 2.0, 0.7, 0.1, -0.4, 1.5, 1.1, -0.9, 0.0, 2.2, -1.7};
const std::vector<double> kGamma = {1.0, 0.5, -2.0, 1.5, 0.25, 3.0};
const std::vector<double> kBeta = {0.1, 0.0, -0.3, 0.2, 0.4, -0.1};

std::vector<double> reference(bool center, double epsilon) {
    std::vector<double> y(kX.size());
    for (size_t row = 0; row < 2; ++row) {
        double mean = 0.0, squares = 0.0;
        for (size_t i = 0; i < 6; ++i)
            mean += center ? kX[row * 6 + i] / 6.0 : 0.0;
        for (size_t i = 0; i < 6; ++i)
            squares += (kX[row * 6 + i] - mean) * (kX[row * 6 + i] - mean) / 6.0;
        for (size_t i = 0; i < 6; ++i)
            y[row * 6 + i] = (kX[row * 6 + i] - mean) / std::sqrt(squares + epsilon) * kGamma[i] + (center ? kBeta[i] : 0.0);
    }
    return y;
}

Expression normalized(bool center) {
    Expression x = Expression::input("x"), gamma = Expression::input("gamma"), beta = Expression::input("beta");
    return center ? Expression::layerNorm(x, gamma, beta, 2, 1e-3) : Expression::rmsNorm(x, gamma, 2, 1e-3);
}

}  // namespace

class NormalizationStages : public ::testing::TestWithParam<bool> {};

TEST_P(NormalizationStages, ForwardMatchesTheFormulaAndRunsAsOneStage) {
    const bool center = GetParam();
    FusedEquation equation = FusedEquation::compile(Expression::outputs({{"y", normalized(center)}}).physicalOutputs(), 0);
    FusedEquation::TensorMap inputs{{"x", hostTensor({2, 2, 3}, kX)}, {"gamma", hostTensor({2, 3}, kGamma)}};
    if (center)
        inputs.emplace("beta", hostTensor({2, 3}, kBeta));
    std::vector<double> y = run(equation, inputs, "y"), expected = reference(center, 1e-3);
    for (size_t i = 0; i < y.size(); ++i)
        EXPECT_NEAR(y[i], expected[i], 1e-12) << i;
    auto plan = equation.compileForInputs(inputs, {}, {});
    EXPECT_EQ(plan->stages.front()->kind, center ? CompiledStageKind::LayerNorm : CompiledStageKind::RmsNorm);
}

TEST_P(NormalizationStages, BackwardMatchesCentralDifferences) {
    const bool center = GetParam();
    FusedEquation forward = FusedEquation::compile(Expression::outputs({{"y", normalized(center)}}).physicalOutputs(), 0);
    std::vector<std::string> wrt = {"x", "gamma"};
    if (center)
        wrt.push_back("beta");
    FusedEquation backward = forward.compileBackward(wrt, std::string("dy"), false);
    std::vector<double> dy(kX.size());
    for (size_t i = 0; i < dy.size(); ++i)
        dy[i] = std::sin(1.0 + 0.7 * static_cast<double>(i));
    std::map<std::string, std::vector<double>> point{{"x", kX}, {"gamma", kGamma}, {"beta", kBeta}};
    std::map<std::string, std::vector<uint64_t>> shapes{{"x", {2, 2, 3}}, {"gamma", {2, 3}}, {"beta", {2, 3}}};
    auto tensors = [&](const std::map<std::string, std::vector<double>> &at) {
        FusedEquation::TensorMap map;
        for (const std::string &name : wrt)
            map.emplace(name, hostTensor(shapes.at(name), at.at(name)));
        return map;
    };
    FusedEquation::TensorMap backwardInputs = tensors(point);
    backwardInputs.emplace("dy", hostTensor({2, 2, 3}, dy));
    for (const std::string &name : wrt) {
        std::vector<double> analytic = run(backward, backwardInputs, name + "_grad");
        for (size_t i = 0; i < point.at(name).size(); ++i) {
            auto loss = [&](double delta) {
                auto shifted = point;
                shifted.at(name)[i] += delta;
                std::vector<double> y = run(forward, tensors(shifted), "y");
                double sum = 0.0;
                for (size_t k = 0; k < y.size(); ++k)
                    sum += y[k] * dy[k];
                return sum;
            };
            const double step = 1e-6;
            EXPECT_NEAR(analytic[i], (loss(step) - loss(-step)) / (2 * step), 1e-7) << name << "[" << i << "]";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(LayerAndRms, NormalizationStages, ::testing::Values(true, false));

TEST(NormalizationStages, RefusesMoreNormalizedAxesThanTheInputHas) {
    FusedEquation equation = FusedEquation::compile(
        Expression::outputs({{"y", Expression::rmsNorm(Expression::input("x"), std::nullopt, 3, 1e-5)}}).physicalOutputs(), 0);
    EXPECT_THROW(run(equation, {{"x", hostTensor({2, 3}, {1, 2, 3, 4, 5, 6})}}, "y"), std::runtime_error);
    EXPECT_THROW(Expression::layerNorm(Expression::input("x"), std::nullopt, std::nullopt, 0, 1e-5), std::invalid_argument);
    EXPECT_THROW(Expression::layerNorm(Expression::input("x"), std::nullopt, std::nullopt, 1, -1.0), std::invalid_argument);
}
