// The planner's folds, each run alone on a small graph: what it records when its pattern is there,
// and that it records nothing when a condition of the pattern fails.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Implementation/Expression/FusedEquation.h"
#include "DeepLearning/Implementation/Expression/Planner.h"
#include "DeepLearning/Implementation/Expression/Planning/Folds.h"
#include "ExpressionTestNodes.h"

using namespace KavoImplementation;
using KavoImplementation::TestNodes::internalNode;
using namespace KavoImplementation::Planning;
using nlohmann::json;

namespace {

using Shapes = std::map<std::string, std::vector<uint64_t>>;
using Fold = void (*)(const PlanningGraph &, Folds &);

Expression in(const std::string &name) { return Expression::input(name); }

// The optional arguments stay unset, so a bias, relu or residual enters the graph as a node of its
// own, which is what the epilogue fold searches for.
Expression matmul(const Expression &a, const Expression &b) {
    return Expression::matmul(a, b, false, false, std::nullopt, std::nullopt, std::nullopt);
}

// The graph of `outputs` with every input bound in `shapes` (all of type `dtype`), and what the
// folds `passes` (in that order) recorded on it.
struct Folded {
    Folded(const PhysicalOutputs &physical, const Shapes &shapes, std::initializer_list<Fold> passes, DataType dtype) {
        InferenceInputs inputs;
        for (const auto &[name, shape] : shapes)
            inputs.tensors[name] = {shape, dtype};
        // The graph needs the finished input table, which is why it is an optional filled in the
        // constructor body. All passes then share this graph and one Folds object, so a later pass
        // can use what an earlier one recorded.
        graph.emplace(physical, inputs);
        for (Fold pass : passes)
            pass(*graph, folds);
    }

    // The needed nodes of `op`, in graph order.
    std::vector<uint32_t> all(ExprOp op) const {
        // Nodes that no output needs are left out; counting them would make only() fail on
        // leftovers that the planner ignores.
        std::vector<uint32_t> found;
        for (uint32_t i = 0; i < graph->size(); ++i)
            if (graph->isNeeded(i) && graph->node(i).op == op)
                found.push_back(i);
        return found;
    }
    // For patterns in which an operation occurs once. The size check is not fatal, so with several
    // matches the first is returned, and with none UINT32_MAX, which is no valid node index here.
    uint32_t only(ExprOp op) const {
        std::vector<uint32_t> found = all(op);
        EXPECT_EQ(found.size(), 1u) << opName(op);
        return found.empty() ? UINT32_MAX : found[0];
    }
    // Finds the node by its bound name and refers to its output 0. Unlike all(), it does not ask
    // whether the node is needed.
    NodeRef input(const std::string &name) const {
        for (uint32_t i = 0; i < graph->size(); ++i)
            if (graph->node(i).op == ExprOp::INPUT && graph->node(i).attributes.at("name") == name)
                return {i, 0};
        ADD_FAILURE() << "no input " << name;
        return {UINT32_MAX, 0};
    }
    // Turns node indices into operations, so that expectations do not depend on how the graph
    // numbers its nodes.
    std::vector<ExprOp> ops(const std::vector<uint32_t> &nodes) const {
        std::vector<ExprOp> result;
        for (uint32_t j : nodes)
            result.push_back(graph->node(j).op);
        return result;
    }

    // The indices recorded in `folds` mean something only for this graph, so the two are kept
    // together.
    std::optional<PlanningGraph> graph;
    Folds folds;
};

// Starts from named expressions. Tests of gradient graphs construct Folded directly, because
// backwardOf already returns physical outputs.
Folded fold(const Outputs &outputs, const Shapes &shapes, std::initializer_list<Fold> passes, DataType dtype = DataType::FP32) {
    return Folded(outputs.physicalOutputs(), shapes, passes, dtype);
}

// The stage kinds of the whole plan of `outputs` (fp32 inputs).
std::vector<CompiledStageKind> stageKinds(const Outputs &outputs, const Shapes &shapes) {
    InferenceInputs inputs;
    for (const auto &[name, shape] : shapes)
        inputs.tensors[name] = {shape, DataType::FP32};
    std::vector<CompiledStageKind> kinds;
    // Runs the whole planner instead of selected folds, which shows whether a recorded fold really
    // saves a stage. The kinds are listed in the order of the plan's stages.
    const std::shared_ptr<CompiledPlan> plan = planExpression(outputs.physicalOutputs(), inputs, {});
    for (const auto &stage : plan->stages)
        kinds.push_back(stage->kind);
    return kinds;
}

// The gradient graph of `forward` for `wrt`, the upstream gradient bound as "y_grad".
PhysicalOutputs backwardOf(const Outputs &forward, const std::vector<std::string> &wrt) {
    FusedEquation equation = FusedEquation::compile(forward.physicalOutputs(), 0);
    // The upstream gradient becomes an ordinary graph input, so the shapes given for a backward
    // graph must contain "y_grad" too.
    return equation.compileBackward(wrt, std::string("y_grad"), false).getPhysicalOutputs();
}

// x times w is {4, 5}. Against that, b holds one value per column, r has the full shape of the
// product, and row holds one value per row.
const Shapes kMatmulShapes{{"x", {4, 3}}, {"w", {3, 5}}, {"b", {5}}, {"r", {4, 5}}, {"row", {4, 1}}};

}  // namespace

// ---------------------------------------------------------------- epilogues

TEST(PlannerFoldEpilogues, MatmulTakesBiasReluResidualAndSameTypeCast) {
    // The inputs are FP32 already, so the final cast changes no value and can be absorbed with the
    // rest.
    const Expression y = ((matmul(in("x"), in("w")) + in("b")).relu() + in("r")).cast(DataType::FP32);
    const Outputs outputs = Expression::outputs({{"y", y}});
    Folded f = fold(outputs, kMatmulShapes, {foldEpilogues});
    const uint32_t product = f.only(ExprOp::MATMUL);
    // Fatal on purpose: the at() below would throw if nothing had been recorded for the product.
    ASSERT_EQ(f.folds.epilogueOf.count(product), 1u);
    const EpilogueFold &epilogue = f.folds.epilogueOf.at(product);
    EXPECT_EQ(epilogue.bias, f.input("b"));
    EXPECT_EQ(epilogue.residual, f.input("r"));
    EXPECT_EQ(epilogue.activation, 1);
    EXPECT_FALSE(epilogue.keepPreActivation);
    // The absorbed nodes are listed in the order they are applied, so the final one is the node
    // whose value the stage delivers.
    EXPECT_EQ(f.ops(epilogue.absorbed), (std::vector{ExprOp::ADD, ExprOp::RELU, ExprOp::ADD, ExprOp::CAST}));
    EXPECT_EQ(epilogue.last, epilogue.absorbed.back());
    // The whole equation is the one product stage.
    EXPECT_EQ(stageKinds(outputs, kMatmulShapes), std::vector{CompiledStageKind::Matmul});
}

TEST(PlannerFoldEpilogues, MatmulKeepsAPreActivationReadElsewhere) {
    // h is read twice, by the relu and as an output of its own, so folding the relu must not make
    // the value before it disappear.
    const Expression h = matmul(in("x"), in("w")) + in("b");
    Folded f = fold(Expression::outputs({{"y", h.relu()}, {"h", h}}), kMatmulShapes, {foldEpilogues});
    const EpilogueFold &epilogue = f.folds.epilogueOf.at(f.only(ExprOp::MATMUL));
    EXPECT_TRUE(epilogue.keepPreActivation);
    // biasAdd names the node whose value has to be kept, here the sum before the relu. Both nodes
    // are still absorbed, so one stage provides h and y.
    EXPECT_EQ(epilogue.biasAdd, f.only(ExprOp::ADD));
    EXPECT_EQ(f.ops(epilogue.absorbed), (std::vector{ExprOp::ADD, ExprOp::RELU}));
}

TEST(PlannerFoldEpilogues, MatmulKeepsItsStepsWhenThePatternBreaks) {
    const Expression product = matmul(in("x"), in("w"));
    const std::map<std::string, Outputs> cases{
        // The product itself is an output: the relu cannot take its place.
        {"product read by an output", Expression::outputs({{"y", product.relu()}, {"p", product}})},
        // One value per row is no per-column bias, nor a residual of the product's shape.
        {"bias per row", Expression::outputs({{"y", (product + in("row")).relu()}})},
        // A relu that rounds to a type of its own is no step of the product's.
        {"relu with an output type", Expression::outputs({{"y", product.relu().withOutputDType(DataType::FP16)}})},
    };
    for (const auto &[name, outputs] : cases) {
        // Each case gets a fresh graph and fresh folds, so nothing recorded for one can hide a
        // failure in another.
        Folded f = fold(outputs, kMatmulShapes, {foldEpilogues});
        EXPECT_TRUE(f.folds.epilogueOf.empty()) << name;
    }
    // Without the fold the work takes two stages: the product is written for output p, and a fused
    // kernel then reads it for the relu.
    EXPECT_EQ(stageKinds(Expression::outputs({{"y", product.relu()}, {"p", product}}), kMatmulShapes),
              (std::vector{CompiledStageKind::Matmul, CompiledStageKind::FusedKernel}));
}

namespace KavoImplementation::Planning {
// Declared in the namespace of its operands because the comparison happens inside std::vector's
// operator==, which finds it by argument-dependent lookup. In the test's unnamed namespace it
// would not be found there.
bool operator==(const EpilogueStepFold &a, const EpilogueStepFold &b) {
    return a.kind == b.kind && a.operand == b.operand && a.valueFirst == b.valueFirst;
}
}  // namespace KavoImplementation::Planning

TEST(PlannerFoldEpilogues, ConvolutionTakesAPerChannelBiasAndRelu) {
    // Four 3 x 3 filters over 5 x 5 cells give an output of {2, 4, 3, 3}. "channel" has one value
    // for each of the four output channels, while "cell" also varies over the 3 x 3 cells.
    const Shapes shapes{{"x", {2, 3, 5, 5}}, {"f", {4, 3, 3, 3}}, {"channel", {1, 4, 1, 1}}, {"cell", {1, 4, 3, 3}}};
    const Expression conv = Expression::conv2d(in("x"), in("f"), {}, std::nullopt, std::nullopt, 1);
    Folded f = fold(Expression::outputs({{"y", (conv + in("channel")).relu()}}), shapes, {foldEpilogues});
    const EpilogueFold &epilogue = f.folds.epilogueOf.at(f.only(ExprOp::CONV2D));
    // The third member tells whether the running value is the left operand. A relu has no second
    // operand and carries true.
    EXPECT_EQ(epilogue.steps, (std::vector<EpilogueStepFold>{{EpilogueStepKind::ADD, f.input("channel"), true},
                                                              {EpilogueStepKind::RELU, std::nullopt, true}}));
    EXPECT_FALSE(epilogue.keepPreActivation);
    EXPECT_EQ(f.ops(epilogue.absorbed), (std::vector{ExprOp::ADD, ExprOp::RELU}));
    // A bias that varies over the cells is no per-channel bias.
    Folded cells = fold(Expression::outputs({{"y", (conv + in("cell")).relu()}}), shapes, {foldEpilogues});
    EXPECT_TRUE(cells.folds.epilogueOf.empty());
}

// Inference batch normalisation with its ReLU, then a residual add and a ReLU: every step in the
// expression's order and operand order, the square root of the variance a value the stage reads.
TEST(PlannerFoldEpilogues, ConvolutionTakesBatchNormReluAndResidual) {
    const Shapes shapes{{"x", {2, 3, 5, 5}}, {"f", {4, 3, 3, 3}}, {"mean", {1, 4, 1, 1}}, {"variance", {1, 4, 1, 1}},
                        {"weight", {1, 4, 1, 1}}, {"shift", {1, 4, 1, 1}}, {"r", {2, 4, 3, 3}}, {"cell", {1, 4, 3, 3}}};
    // The output type set here and on the normalized value is the FP32 they have anyway, so it
    // does not break the chain, unlike the relu rounded to FP16 in the matmul cases.
    const Expression conv = Expression::conv2d(in("x"), in("f"), {}, std::nullopt, std::nullopt, 1).withOutputDType(DataType::FP32);
    // This depends on the variance alone and not on the convolution, so it can be computed
    // beforehand and handed to the stage as an operand.
    const Expression deviation = (in("variance") + 1e-5).sqrt();
    const Expression normalized = ((conv - in("mean")) / deviation * in("weight") + in("shift")).withOutputDType(DataType::FP32);
    // A maximum with zero counts as a relu step. The residual stands on the left of the add, so
    // its step is recorded with valueFirst false.
    const Expression y = (in("r") + normalized.max(0.0)).relu();
    Folded f = fold(Expression::outputs({{"y", y}}), shapes, {foldEpilogues});
    const EpilogueFold &epilogue = f.folds.epilogueOf.at(f.only(ExprOp::CONV2D));
    // The divisor is the result of a graph node and not an input, so the expected step refers to
    // output 0 of the square root.
    const NodeRef root{f.only(ExprOp::SQRT), 0};
    // Operand order matters for the subtraction and the division: conv - mean and mean - conv
    // differ, so a step that lost it would compute something else.
    EXPECT_EQ(epilogue.steps, (std::vector<EpilogueStepFold>{{EpilogueStepKind::SUBTRACT, f.input("mean"), true},
                                                              {EpilogueStepKind::DIVIDE, root, true},
                                                              {EpilogueStepKind::MULTIPLY, f.input("weight"), true},
                                                              {EpilogueStepKind::ADD, f.input("shift"), true},
                                                              {EpilogueStepKind::RELU, std::nullopt, true},
                                                              {EpilogueStepKind::ADD_RESIDUAL, f.input("r"), false},
                                                              {EpilogueStepKind::RELU, std::nullopt, true}}));
    EXPECT_EQ(epilogue.last, epilogue.absorbed.back());
    // The plan: the square root, then the convolution stage that writes y.
    EXPECT_EQ(stageKinds(Expression::outputs({{"y", y}}), shapes),
              (std::vector{CompiledStageKind::FusedKernel, CompiledStageKind::Convolution}));
    // An operand neither per channel nor of the output's shape, or a value an output reads, ends
    // the chain there.
    Folded cells = fold(Expression::outputs({{"y", (conv - in("mean")) * in("cell")}}), shapes, {foldEpilogues});
    // The chain keeps the subtraction and stops at the product: {1, 4, 3, 3} is neither {1, 4, 1,
    // 1} nor the full {2, 4, 3, 3}.
    EXPECT_EQ(cells.folds.epilogueOf.at(cells.only(ExprOp::CONV2D)).steps.size(), 1u);
    const Expression shifted = conv - in("mean");
    Folded read = fold(Expression::outputs({{"y", shifted * in("weight")}, {"s", shifted}}), shapes, {foldEpilogues});
    // Here the subtraction ends the chain because output s reads its value; the multiplication by
    // the weight is therefore not part of the stage.
    EXPECT_EQ(read.folds.epilogueOf.at(read.only(ExprOp::CONV2D)).steps.size(), 1u);
}

// Two convolutions' chains meeting at an add (a residual block's projection): one stage takes
// the add with the other's value as its residual, the other ends before it, so neither waits for
// the other's stage.
TEST(PlannerFoldEpilogues, AnAddOfTwoConvolutionsIsTheResidualOfOne) {
    // f and g have equal shapes, so both convolutions produce {2, 4, 3, 3}, and either result
    // could serve as the other's residual.
    const Shapes shapes{{"x", {2, 3, 5, 5}}, {"f", {4, 3, 3, 3}}, {"g", {4, 3, 3, 3}}, {"s", {1, 4, 1, 1}}, {"t", {1, 4, 1, 1}}};
    const Expression a = Expression::conv2d(in("x"), in("f"), {}, std::nullopt, std::nullopt, 1) * in("s");
    const Expression b = Expression::conv2d(in("x"), in("g"), {}, std::nullopt, std::nullopt, 1) * in("t");
    const Outputs outputs = Expression::outputs({{"y", (a + b).relu()}});
    Folded f = fold(outputs, shapes, {foldEpilogues});
    // The list follows graph order, and the expectations below rely on it: the convolution that
    // comes first takes the add.
    const std::vector<uint32_t> convolutions = f.all(ExprOp::CONV2D);
    ASSERT_EQ(convolutions.size(), 2u);
    const EpilogueFold &first = f.folds.epilogueOf.at(convolutions[0]), &second = f.folds.epilogueOf.at(convolutions[1]);
    EXPECT_EQ(f.ops(first.absorbed), (std::vector{ExprOp::MUL, ExprOp::ADD, ExprOp::RELU}));
    EXPECT_EQ(first.steps[1].kind, EpilogueStepKind::ADD_RESIDUAL);
    // Step 0 is the product with s, step 1 the add. Its operand is the last value of the second
    // chain, the product with t, so the first stage reads a finished result and not the bare
    // convolution.
    EXPECT_EQ(first.steps[1].operand, (NodeRef{second.last, 0}));
    // The second chain stops at its own multiplication. If it took the add as well, both stages
    // would claim the same node and each would need the other's result.
    EXPECT_EQ(f.ops(second.absorbed), (std::vector{ExprOp::MUL}));
    // The add and the final relu get no stage of their own, so two stages cover the whole block.
    EXPECT_EQ(stageKinds(outputs, shapes), (std::vector{CompiledStageKind::Convolution, CompiledStageKind::Convolution}));
}

// ---------------------------------------------------------------- normalisation scales

TEST(PlannerFoldNormalizationScales, GradientStageReadsTheScaledGradient) {
    // One row per variant of the same gradient graph. `fires` says whether the fold is expected,
    // and `perRow` is looked at only if it is.
    struct Case {
        const char *name;
        std::vector<uint64_t> x, scale;
        uint64_t rank;
        bool productIsOutput, fires, perRow;
    };
    const Case cases[] = {
        {"per column", {4, 8}, {8}, 1, false, true, false},
        {"per channel of rows past the channel axis", {2, 3, 4, 5}, {1, 3, 1, 1}, 2, false, true, true},
        {"a full scale", {4, 8}, {4, 8}, 1, false, false, false},
        {"one value per row", {4, 8}, {4, 1}, 1, false, false, false},
        {"product read by an output", {4, 8}, {8}, 1, true, false, false},
    };
    for (const Case &c : cases) {
        const Expression normalized = Expression::rmsNorm(in("x"), std::nullopt, c.rank, 1e-5);
        const Expression scaled = in("g") * in("s");
        // The gradient node is built by hand from the scaled upstream gradient, the normalized
        // value and the normalization's second output, so that the multiplication feeding it is
        // under the test's control.
        const Expression dx = internalNode(ExprOp::RMS_NORM_BACKWARD, {scaled, normalized, Expression(normalized.node(), 1)},
                                           json{{"normalized_rank", c.rank}, {"center", false}});
        std::vector<std::pair<std::string, Expression>> named{{"dx", dx}};
        // A second reader of the product: its value must then exist in memory, and skipping the
        // multiplication would save nothing.
        if (c.productIsOutput)
            named.emplace_back("scaled", scaled);
        Folded f = fold(Expression::outputs(named), {{"x", c.x}, {"g", c.x}, {"s", c.scale}}, {foldNormalizationScales});
        const uint32_t backward = f.only(ExprOp::RMS_NORM_BACKWARD);
        ASSERT_EQ(f.folds.normalizationScaleOf.count(backward), c.fires ? 1u : 0u) << c.name;
        if (!c.fires) {
            // A refused pattern must not leave the multiplication claimed, or no stage would
            // compute it.
            EXPECT_TRUE(f.folds.claimed.empty()) << c.name;
            continue;
        }
        const NormalizationScaleFold &scale = f.folds.normalizationScaleOf.at(backward);
        EXPECT_EQ(scale.gradient, f.input("g")) << c.name;
        EXPECT_EQ(scale.scale, f.input("s")) << c.name;
        // With x {2, 3, 4, 5} and rank 2 a row has 4 * 5 = 20 elements, and a scale of {1, 3, 1,
        // 1} is constant along it. A scale of {8} on {4, 8} changes from column to column. {4, 1}
        // is constant along a row too, but varies along axis 0 and is refused.
        EXPECT_EQ(scale.perRow, c.perRow) << c.name;
        // Only the multiplication is claimed: the gradient stage reads g and s itself and applies
        // the scale on the way.
        EXPECT_EQ(f.folds.claimed, std::set<uint32_t>{f.only(ExprOp::MUL)}) << c.name;
    }
}

// ---------------------------------------------------------------- batch normalisation

TEST(PlannerFoldBatchNorms, ForwardStageTakesThePerChannelAffine) {
    // m holds one value for each of the four examples. s and t hold one per channel, whereas
    // "cells" varies over the 2 x 2 cells as well.
    const Shapes shapes{{"x", {4, 3, 2, 2}}, {"m", {4, 1, 1, 1}}, {"s", {1, 3, 1, 1}}, {"t", {1, 3, 1, 1}}, {"cells", {1, 3, 2, 2}}};
    const Expression normalized = Expression::batchNormalization(in("x"), in("m"), 1e-5);
    Folded f = fold(Expression::outputs({{"y", normalized * in("s") + in("t")}}), shapes, {foldBatchNorms});
    const BatchNormAffineFold &affine = f.folds.batchNormAffineOf.at(f.only(ExprOp::BATCH_NORM));
    EXPECT_EQ(affine.scale, f.input("s"));
    EXPECT_EQ(affine.shift, f.input("t"));
    // Both nodes go into the forward stage, which then writes y directly and never has to store
    // the normalized value.
    EXPECT_EQ(f.ops(affine.absorbed), (std::vector{ExprOp::MUL, ExprOp::ADD}));

    // In the first case the scale has the wrong shape; in the second its shape fits, but the
    // normalized value is an output and has to be written.
    const std::map<std::string, Outputs> unchanged{
        {"scale varies over the cells", Expression::outputs({{"y", normalized * in("cells") + in("t")}})},
        {"normalized value read by an output", Expression::outputs({{"y", normalized * in("s")}, {"n", normalized}})},
    };
    for (const auto &[name, outputs] : unchanged) {
        Folded g = fold(outputs, shapes, {foldBatchNorms});
        EXPECT_TRUE(g.folds.batchNormAffineOf.empty()) << name;
    }
}

TEST(PlannerFoldBatchNorms, GradientStageTakesTheScaleAndTheParameterGradients) {
    const Shapes shapes{{"x", {4, 3, 2, 2}}, {"m", {4, 1, 1, 1}}, {"s", {1, 3, 1, 1}}, {"t", {1, 3, 1, 1}}, {"y_grad", {4, 3, 2, 2}}};
    const Expression normalized = Expression::batchNormalization(in("x"), in("m"), 1e-5);
    const Outputs forward = Expression::outputs({{"y", normalized * in("s") + in("t")}});
    // Gradients are requested for the input and both parameters, because the fold under test
    // computes all three in one stage. The graph still contains the forward normalization, whose
    // results the gradient needs.
    Folded f(backwardOf(forward, {"x", "s", "t"}), shapes, {foldBatchNorms}, DataType::FP32);
    const uint32_t backward = f.only(ExprOp::BATCH_NORM_BACKWARD);
    const BatchNormGradientFold &gradient = f.folds.batchNormGradientOf.at(backward);
    // This is the upstream gradient before its multiplication by s. The fold looks through that
    // product and records its two factors.
    EXPECT_EQ(gradient.gradient, f.input("y_grad"));
    EXPECT_EQ(gradient.scale, f.input("s"));
    // Both members are optional node indices, so this must hold before they are dereferenced
    // below.
    ASSERT_TRUE(gradient.scaleGradient && gradient.shiftGradient);
    // The upstream gradient is {4, 3, 2, 2} but each parameter only {1, 3, 1, 1}, so 4 * 2 * 2 =
    // 16 values are summed for each channel. SUM_TO_LIKE is the node that does this.
    EXPECT_EQ(f.graph->node(*gradient.scaleGradient).op, ExprOp::SUM_TO_LIKE);
    EXPECT_EQ(f.graph->node(*gradient.shiftGradient).op, ExprOp::SUM_TO_LIKE);
    // Claiming the two sums keeps them from being planned a second time as stages of their own.
    EXPECT_TRUE(f.folds.claimed.count(*gradient.scaleGradient) && f.folds.claimed.count(*gradient.shiftGradient));
    // The normalized value is read only by the gradient stage, which recomputes it.
    EXPECT_EQ(gradient.input, f.input("x"));
    // The set holds the forward node: with x passed to the gradient stage, the forward stage has
    // to deliver its statistics but not the normalized tensor.
    EXPECT_EQ(f.folds.batchNormStatisticsOnly, std::set<uint32_t>{f.only(ExprOp::BATCH_NORM)});

    // A plain upstream gradient and an input gradient that is the output leave nothing to take over.
    const Expression dx = internalNode(ExprOp::BATCH_NORM_BACKWARD, {in("y_grad"), normalized, Expression(normalized.node(), 1), in("m")},
                                       json::object());
    Folded plain = fold(Expression::outputs({{"dx", dx}}), shapes, {foldBatchNorms});
    EXPECT_TRUE(plain.folds.batchNormGradientOf.empty());
    EXPECT_TRUE(plain.folds.batchNormStatisticsOnly.empty());
    EXPECT_TRUE(plain.folds.claimed.empty());
}

// ---------------------------------------------------------------- summed products

TEST(PlannerFoldSummedProducts, ReductionMultipliesAsItReads) {
    const Shapes shapes{{"a", {4, 8}}, {"b", {4, 8}}, {"column", {8}}};
    const Expression product = in("a") * in("b");
    // Summing over axis 0 turns {4, 8} into {8}. The product is an intermediate that nothing else
    // reads.
    Folded f = fold(Expression::outputs({{"y", product.reduce_sum({0}, {}, DataType::FP32)}}), shapes, {foldSummedProducts});
    const uint32_t reduction = f.only(ExprOp::REDUCE_SUM);
    ASSERT_EQ(f.folds.summedProductOf.count(reduction), 1u);
    // The factors are recorded in the order in which the expression names them.
    EXPECT_EQ(f.folds.summedProductOf.at(reduction), std::make_pair(f.input("a"), f.input("b")));
    EXPECT_EQ(f.folds.claimed, std::set<uint32_t>{f.only(ExprOp::MUL)});

    // The type is part of the case because it applies to the graph's inputs: the first variant
    // differs from the folded one above in nothing else.
    struct Case {
        const char *name;
        Outputs outputs;
        DataType dtype;
    };
    const Case unchanged[] = {
        {"fp64 factors", Expression::outputs({{"y", product.reduce_sum({0}, {}, DataType::FP32)}}), DataType::FP64},
        {"product read by an output", Expression::outputs({{"y", product.reduce_sum({0}, {}, DataType::FP32)}, {"p", product}}),
         DataType::FP32},
        {"a broadcast factor", Expression::outputs({{"y", (in("a") * in("column")).reduce_sum({0}, {}, DataType::FP32)}}),
         DataType::FP32},
    };
    for (const Case &c : unchanged) {
        Folded g = fold(c.outputs, shapes, {foldSummedProducts}, c.dtype);
        EXPECT_TRUE(g.folds.summedProductOf.empty()) << c.name;
        // Both containers have to stay empty. A claimed product without a recorded reduction would
        // be computed by nobody.
        EXPECT_TRUE(g.folds.claimed.empty()) << c.name;
    }
}

// ---------------------------------------------------------------- normalisation affines

TEST(PlannerFoldNormalizationAffines, RowKernelWritesTheAffineResult) {
    struct Case {
        const char *name;
        std::vector<uint64_t> x, parameter;
        uint64_t rank;
        bool perRow;
    };
    // The shapes are those of the two firing cases of the gradient scale test, so the forward and
    // the gradient side are held to the same notion of a per-row parameter.
    const Case cases[] = {
        {"per column", {4, 8}, {8}, 1, false},
        {"per channel of rows past the channel axis", {2, 3, 4, 5}, {1, 3, 1, 1}, 2, true},
    };
    for (const Case &c : cases) {
        // gamma and beta are given to layerNorm itself, yet the graph holds them as separate MUL
        // and ADD nodes behind LAYER_NORM, and the fold joins these again.
        Folded f = fold(Expression::outputs({{"y", Expression::layerNorm(in("x"), in("gamma"), in("beta"), c.rank, 1e-5)}}),
                        {{"x", c.x}, {"gamma", c.parameter}, {"beta", c.parameter}}, {foldNormalizationAffines});
        const NormalizationAffineFold &affine = f.folds.normalizationAffineOf.at(f.only(ExprOp::LAYER_NORM));
        EXPECT_EQ(affine.scale, f.input("gamma")) << c.name;
        EXPECT_EQ(affine.shift, f.input("beta")) << c.name;
        // For {2, 3, 4, 5} with rank 2 the kernel meets one gamma and one beta for a whole row of
        // 20 elements; for {4, 8} it needs a new pair at each column.
        EXPECT_EQ(affine.perRow, c.perRow) << c.name;
        EXPECT_EQ(f.ops(affine.absorbed), (std::vector{ExprOp::MUL, ExprOp::ADD})) << c.name;
    }

    const Shapes shapes{{"x", {4, 8}}, {"gamma", {8}}, {"full", {4, 8}}};
    // Without gamma and beta the layer norm is a bare node, so each case can attach its own
    // multiplication.
    const Expression normalized = Expression::layerNorm(in("x"), std::nullopt, std::nullopt, 1, 1e-5);
    const std::map<std::string, Outputs> unchanged{
        {"a full scale", Expression::outputs({{"y", normalized * in("full")}})},
        {"normalized value read by an output", Expression::outputs({{"y", normalized * in("gamma")}, {"n", normalized}})},
    };
    // In the second case gamma has the accepted {8} shape, so the output that reads the normalized
    // value is the sole reason for the refusal.
    for (const auto &[name, outputs] : unchanged) {
        Folded f = fold(outputs, shapes, {foldNormalizationAffines});
        EXPECT_TRUE(f.folds.normalizationAffineOf.empty()) << name;
    }
}

// ---------------------------------------------------------------- normalisation column sums

TEST(PlannerFoldNormalizationColumnSums, LayerNormGradientSumsColumnsWhileTheRowIsInCache) {
    // Six rows of eight columns: the gradients of gamma and beta are sums over the six rows, one
    // result per column.
    const Shapes shapes{{"x", {6, 8}}, {"gamma", {8}}, {"beta", {8}}, {"y_grad", {6, 8}}};
    const Outputs forward = Expression::outputs({{"y", Expression::layerNorm(in("x"), in("gamma"), in("beta"), 1, 1e-5)}});
    // The order matters: the column sums come last because they build on earlier results, such as
    // the reduction that foldSummedProducts has recorded.
    const std::initializer_list<Fold> every{foldEpilogues,      foldNormalizationScales,  foldBatchNorms,
                                            foldSummedProducts, foldNormalizationAffines, foldNormalizationColumnSums};
    Folded f(backwardOf(forward, {"x", "gamma", "beta"}), shapes, every, DataType::FP32);
    const uint32_t normalization = f.only(ExprOp::LAYER_NORM);
    ASSERT_EQ(f.folds.normalizationSumsOf.count(normalization), 1u);
    const NormalizationColumnSums &sums = f.folds.normalizationSumsOf.at(normalization);
    // The gradient as the graph carries it: y_grad summed to its own shape (through + beta).
    EXPECT_EQ(f.graph->node(sums.gradient.node).op, ExprOp::SUM_TO_LIKE);
    // The gradient is therefore not the input itself but a node that reads it, so the test follows
    // one edge back to y_grad.
    EXPECT_EQ(f.graph->node(sums.gradient.node).inputs[0], f.input("y_grad"));
    // This is gamma's gradient, the upstream gradient times the normalized value summed over the
    // rows. The earlier fold had already merged that product into its reduction.
    EXPECT_TRUE(f.folds.summedProductOf.count(sums.productSum));
    ASSERT_TRUE(sums.gradientSum.has_value());
    // This is beta's gradient, the same sum without the normalized factor. It is optional, so its
    // presence is asserted first.
    EXPECT_EQ(f.graph->node(*sums.gradientSum).op, ExprOp::SUM_TO_LIKE);
    // The input gradient comes from the same row, with gamma as its scale; nothing else reads the
    // normalized rows, so they are not written.
    EXPECT_EQ(sums.inputGradient, f.only(ExprOp::RMS_NORM_BACKWARD));
    EXPECT_EQ(sums.inputGradientScale, f.input("gamma"));
    EXPECT_FALSE(sums.normalizedRead);
    // All three results come out of the normalization's stage, so each node must be claimed or it
    // would be computed twice.
    for (uint32_t claimed : {sums.productSum, *sums.gradientSum, *sums.inputGradient})
        EXPECT_TRUE(f.folds.claimed.count(claimed));

    // The kernel sums fp32 rows only.
    Folded wide(backwardOf(forward, {"x", "gamma", "beta"}), shapes, every, DataType::FP64);
    // The graph and the passes are those of the folding case above; only the type of the inputs
    // differs.
    EXPECT_TRUE(wide.folds.normalizationSumsOf.empty());
    // A REDUCE_SUM of the product (a summed product) that keeps the axes is no sum of rows into columns.
    const Expression normalized = Expression::layerNorm(in("x"), std::nullopt, std::nullopt, 1, 1e-5);
    Folded kept = fold(Expression::outputs({{"s", (normalized * in("y_grad")).reduce_sum({0}, {}, DataType::FP32)}}), shapes, every);
    // The summed product is still recorded, which shows that the passes ran and that the
    // column-sum fold itself turned the pattern down.
    EXPECT_EQ(kept.folds.summedProductOf.size(), 1u);
    EXPECT_TRUE(kept.folds.normalizationSumsOf.empty());
}
