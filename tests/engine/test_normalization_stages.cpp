// The LayerNorm, RmsNorm and RmsNormBackward stages that normalisation layers build on, checked
// against direct formulas and against central differences of the forward equation.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "DeepLearning/Implementation/Device/Stream.h"
#include "DeepLearning/Implementation/Expression/FusedEquation.h"

using namespace KavoImplementation;

namespace {

const TensorPlacement kHost(TensorPlacement::MemDevices::CPU);

// The values are in row-major order and their number must equal the product of the shape: the loop
// runs over the values, not over the tensor. FP64 is used so that the tests can apply very small
// tolerances.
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

// Stamps the equation for these inputs, runs it and returns a copy of one named output. The stream
// must be synchronized before the values are read, and the copy lets them outlive the plan, which
// is local.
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

// Computes the expected output for two rows of six elements. Without centring the mean stays 0, so
// the variance turns into the mean square and beta is left out. The first row sums to 1.5, so its
// mean is 0.25 when centred. Epsilon is added under the square root, not to the root itself.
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

// The 2 is the number of trailing axes to normalize over, and the epsilon must stay equal to the
// one the forward test hands to reference().
Expression normalized(bool center) {
    Expression x = Expression::input("x"), gamma = Expression::input("gamma"), beta = Expression::input("beta");
    return center ? Expression::layerNorm(x, gamma, beta, 2, 1e-3) : Expression::rmsNorm(x, gamma, 2, 1e-3);
}

}  // namespace

// The parameter selects the stage under test: true for LayerNorm with beta, false for RmsNorm
// without it.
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
    // Matching numbers alone would not show that the dedicated stage was used, since separate
    // elementary operations could give the same result; hence the look at the kind of the first
    // stage.
    auto plan = equation.compileForInputs(inputs, {}, {});
    EXPECT_EQ(plan->stages.front()->kind, center ? CompiledStageKind::LayerNorm : CompiledStageKind::RmsNorm);
}

TEST_P(NormalizationStages, BackwardMatchesCentralDifferences) {
    const bool center = GetParam();
    FusedEquation forward = FusedEquation::compile(Expression::outputs({{"y", normalized(center)}}).physicalOutputs(), 0);
    std::vector<std::string> wrt = {"x", "gamma"};
    if (center)
        wrt.push_back("beta");
    // The backward equation takes the original inputs plus dy, the gradient of the output, and
    // names each result after its input, such as "x_grad".
    FusedEquation backward = forward.compileBackward(wrt, std::string("dy"), false);
    // The weights differ from element to element, so a gradient that lands in the wrong place or
    // is summed over the wrong axis does not cancel out.
    std::vector<double> dy(kX.size());
    for (size_t i = 0; i < dy.size(); ++i)
        dy[i] = std::sin(1.0 + 0.7 * static_cast<double>(i));
    std::map<std::string, std::vector<double>> point{{"x", kX}, {"gamma", kGamma}, {"beta", kBeta}};
    std::map<std::string, std::vector<uint64_t>> shapes{{"x", {2, 2, 3}}, {"gamma", {2, 3}}, {"beta", {2, 3}}};
    // Only names in wrt become tensors, so the beta entry of the point is ignored in the RmsNorm
    // case, whose equation has no such input.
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
            // The loss is the sum of y * dy. Its derivative with respect to one input element is
            // exactly what the backward equation returns for that element, which lets the two be
            // compared one by one.
            auto loss = [&](double delta) {
                // Works on a copy, so each difference starts from the same point.
                auto shifted = point;
                shifted.at(name)[i] += delta;
                std::vector<double> y = run(forward, tensors(shifted), "y");
                double sum = 0.0;
                for (size_t k = 0; k < y.size(); ++k)
                    sum += y[k] * dy[k];
                return sum;
            };
            // A central difference has a truncation error of the order of the step squared, about
            // 1e-12, while rounding in double adds roughly 1e-16 / 1e-6 = 1e-10. Both stay well
            // below the tolerance of 1e-7; a much smaller step would let the rounding part grow.
            const double step = 1e-6;
            EXPECT_NEAR(analytic[i], (loss(step) - loss(-step)) / (2 * step), 1e-7) << name << "[" << i << "]";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(LayerAndRms, NormalizationStages, ::testing::Values(true, false));

TEST(NormalizationStages, RefusesMoreNormalizedAxesThanTheInputHas) {
    // Three axes are asked for here, but the rank of x is unknown until a tensor is bound, so
    // compiling succeeds and the error appears only when the equation is run on a two-dimensional
    // input.
    FusedEquation equation = FusedEquation::compile(
        Expression::outputs({{"y", Expression::rmsNorm(Expression::input("x"), std::nullopt, 3, 1e-5)}}).physicalOutputs(), 0);
    EXPECT_THROW(run(equation, {{"x", hostTensor({2, 3}, {1, 2, 3, 4, 5, 6})}}, "y"), std::runtime_error);
    // Zero axes and a negative epsilon are wrong for any input, so they are refused as soon as the
    // expression is built, with a different exception type.
    EXPECT_THROW(Expression::layerNorm(Expression::input("x"), std::nullopt, std::nullopt, 0, 1e-5), std::invalid_argument);
    EXPECT_THROW(Expression::layerNorm(Expression::input("x"), std::nullopt, std::nullopt, 1, -1.0), std::invalid_argument);
}

// The affine step is computed by the forward row kernel, the gradient through a per-column gamma
// is folded into the backward row kernel, and gamma's
// column sums of dy * normalized read both factors directly; these widths cover one element, the
// scalar tails around 8- and 16-lane vectors and rows over a thousand long, and 130 rows cross
// the 64-row chunks of the column sums, against the gradient written out in double.
namespace {

// The center flag chooses LayerNorm over RmsNorm. The affine flag adds gamma, and beta as well,
// but only together with center.
struct FoldCase {
    bool center, affine;
    DataType dtype;
    uint64_t width;
};

// Any type other than FP32 is written as double, so only FP32 and FP64 may be passed; typedValues
// makes the same assumption when reading.
Tensor typedTensor(DataType dtype, const std::vector<uint64_t> &shape, const std::vector<double> &values) {
    Tensor tensor(kHost, TensorDescriptor(dtype, shape));
    for (size_t i = 0; i < values.size(); ++i) {
        if (dtype == DataType::FP32)
            tensor.getMemPtr<float>()[i] = static_cast<float>(values[i]);
        else
            tensor.getMemPtr<double>()[i] = values[i];
    }
    return tensor;
}

std::vector<double> typedValues(const Tensor &tensor) {
    std::vector<double> out(tensor.getTotalNumElements());
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = tensor.getDescriptor().getDataType() == DataType::FP32 ? tensor.getMemPtr<float>()[i] : tensor.getMemPtr<double>()[i];
    return out;
}

}  // namespace

class NormalizationScaleFold : public ::testing::TestWithParam<FoldCase> {};

TEST_P(NormalizationScaleFold, ForwardAndGradientsMatchTheDirectFormula) {
    const FoldCase c = GetParam();
    const uint64_t rows = 130, n = c.width;
    const double epsilon = 1e-3;
    Expression x = Expression::input("x"), gamma = Expression::input("gamma"), beta = Expression::input("beta");
    std::optional<Expression> g = c.affine ? std::optional<Expression>(gamma) : std::nullopt;
    std::optional<Expression> b = c.affine && c.center ? std::optional<Expression>(beta) : std::nullopt;
    Expression y = c.center ? Expression::layerNorm(x, g, b, 1, epsilon) : Expression::rmsNorm(x, g, 1, epsilon);
    FusedEquation forward = FusedEquation::compile(Expression::outputs({{"y", y}}).physicalOutputs(), 0);
    // Gradients are requested only for inputs the equation really has, and the same list later
    // decides which expected gradients are compared.
    std::vector<std::string> wrt = {"x"};
    if (c.affine)
        wrt.push_back("gamma");
    if (c.affine && c.center)
        wrt.push_back("beta");
    FusedEquation backward = forward.compileBackward(wrt, std::string("dy"), false);

    std::vector<double> xv(rows * n), dy(rows * n), gv(n), bv(n);
    for (size_t i = 0; i < xv.size(); ++i) {
        xv[i] = std::sin(0.37 * static_cast<double>(i) + 0.1) * 2.0 + 0.5;
        dy[i] = std::cos(1.0 + 0.71 * static_cast<double>(i));
    }
    for (size_t i = 0; i < n; ++i) {
        gv[i] = 0.5 + std::sin(0.9 * static_cast<double>(i));
        bv[i] = 0.1 * static_cast<double>(i % 5);
    }
    // Rounding dy, gamma and beta as well as x keeps input conversion out of the measured error,
    // which then comes from the arithmetic alone.
    if (c.dtype == DataType::FP32)  // the reference sees the values the engine sees
        for (std::vector<double> *v : {&xv, &dy, &gv, &bv})
            for (double &e : *v)
                e = static_cast<float>(e);
    FusedEquation::TensorMap inputs{{"x", typedTensor(c.dtype, {rows, n}, xv)}, {"dy", typedTensor(c.dtype, {rows, n}, dy)}};
    if (c.affine)
        inputs.emplace("gamma", typedTensor(c.dtype, {n}, gv));
    if (c.affine && c.center)
        inputs.emplace("beta", typedTensor(c.dtype, {n}, bv));

    // y = normalized * gamma + beta; dn = dy * gamma;
    // dx = inverse * (dn - mean(dn) - normalized * mean(dn * normalized)).
    std::vector<double> yv(rows * n), dx(rows * n), dgamma(n, 0.0), dbeta(n, 0.0);
    // The gradient of x is finished row by row, while gamma and beta are shared by all rows, so
    // their gradients accumulate over the whole loop.
    for (uint64_t r = 0; r < rows; ++r) {
        const double *row = xv.data() + r * n;
        double mean = 0.0, squares = 0.0;
        for (uint64_t i = 0; i < n; ++i)
            mean += c.center ? row[i] / static_cast<double>(n) : 0.0;
        for (uint64_t i = 0; i < n; ++i)
            squares += (row[i] - mean) * (row[i] - mean) / static_cast<double>(n);
        const double inverse = 1.0 / std::sqrt(squares + epsilon);
        std::vector<double> normalizedRow(n), dn(n);
        // Without centring the mean of dn stays 0, as there is no subtracted mean to
        // differentiate. At width 1 a centred row normalizes to 0 and its mean of dn is dn itself,
        // so dx is exactly 0; uncentred, dx is inverse * dn * (1 - normalized squared).
        double meanDn = 0.0, meanDnN = 0.0;
        for (uint64_t i = 0; i < n; ++i) {
            normalizedRow[i] = (row[i] - mean) * inverse;
            yv[r * n + i] = normalizedRow[i] * (c.affine ? gv[i] : 1.0) + (c.affine && c.center ? bv[i] : 0.0);
            dn[i] = dy[r * n + i] * (c.affine ? gv[i] : 1.0);
            meanDn += c.center ? dn[i] / static_cast<double>(n) : 0.0;
            meanDnN += dn[i] * normalizedRow[i] / static_cast<double>(n);
            // Uses dy and not dn, because the derivative of normalized * gamma with respect to
            // gamma carries no factor of gamma.
            dgamma[i] += dy[r * n + i] * normalizedRow[i];
            dbeta[i] += dy[r * n + i];
        }
        for (uint64_t i = 0; i < n; ++i)
            dx[r * n + i] = inverse * (dn[i] - meanDn - normalizedRow[i] * meanDnN);
    }
    // Scaled by 1 + |expected| below, this acts as an absolute bound for values near zero and as a
    // relative one for large values, which column sums over 130 rows can become.
    const double tolerance = c.dtype == DataType::FP32 ? 2e-4 : 1e-10;
    Stream stream(kHost);
    FusedEquation::TensorMap forwardInputs = inputs;
    // The forward equation has no dy input, so the shared map is reduced to the inputs it knows.
    forwardInputs.erase("dy");
    StampedExecutionPlan forwardPlan = forward.stamp(forwardInputs, stream, {}, {}, {});
    forwardPlan.run();
    stream.synchronize();
    const std::vector<double> yOut = typedValues(forwardPlan.output("y"));
    // The size is asserted first because the loop indexes both vectors by the size of the output.
    // The fatal form also stops at the first wrong element; the widest case has 130 * 1025 =
    // 133250 of them.
    ASSERT_EQ(yOut.size(), yv.size());
    for (size_t i = 0; i < yOut.size(); ++i)
        ASSERT_NEAR(yOut[i], yv[i], tolerance * (1.0 + std::abs(yv[i]))) << "y[" << i << "]";
    StampedExecutionPlan plan = backward.stamp(inputs, stream, {}, {}, {});
    plan.run();
    stream.synchronize();
    std::map<std::string, const std::vector<double> *> expected{{"x", &dx}, {"gamma", &dgamma}, {"beta", &dbeta}};
    for (const std::string &name : wrt) {
        // The gradients of gamma and beta have n elements and that of x has rows * n, so the
        // expected size comes from the matching reference vector.
        const std::vector<double> got = typedValues(plan.output(name + "_grad"));
        const std::vector<double> &want = *expected.at(name);
        ASSERT_EQ(got.size(), want.size()) << name;
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_NEAR(got[i], want[i], tolerance * (1.0 + std::abs(want[i]))) << name << "[" << i << "]";
    }
}

namespace {
// Builds the full product of 2 center, 2 affine and 2 type settings with 8 widths, 64 cases in
// all, so adding one width adds eight cases.
std::vector<FoldCase> foldCases() {
    std::vector<FoldCase> cases;
    for (bool center : {true, false})
        for (bool affine : {true, false})
            for (DataType dtype : {DataType::FP32, DataType::FP64})
                for (uint64_t width : {1, 7, 8, 9, 15, 17, 1023, 1025})
                    cases.push_back({center, affine, dtype, width});
    return cases;
}
}  // namespace

INSTANTIATE_TEST_SUITE_P(Widths, NormalizationScaleFold, ::testing::ValuesIn(foldCases()));
