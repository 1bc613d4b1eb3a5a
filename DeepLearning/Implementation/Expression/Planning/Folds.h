#pragma once

// The folds: rewrites that let one library stage compute the elementwise nodes around it, so that
// no separate pass writes a value for the next one to read back. Each fold is a function over the
// planning graph that matches a pattern and records the rewrite in `Folds`; the lowering then plans
// the stage with the recorded operands and gives the absorbed nodes the stage's result. A fold
// never changes the graph, and never takes a node another fold has claimed. They run in the order
// Planner.cpp lists them: later folds read what earlier ones recorded.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "DeepLearning/Implementation/Expression/Planning/PlanningGraph.h"
#include "DeepLearning/Implementation/Kernels/Convolution/ConvolutionEpilogue.h"

namespace KavoImplementation::Planning {

// One step of a forward convolution's epilogue: value op operand (valueFirst) or operand op value,
// the operand one value per channel, the output's shape for ADD_RESIDUAL, none for RELU.
struct EpilogueStepFold {
    EpilogueStepKind kind = EpilogueStepKind::ADD;
    std::optional<NodeRef> operand;
    bool valueFirst = true;
};

// What a matmul or convolution stage computes after its product, block by block as it writes it:
// for a matmul cast(residual + relu(product + bias)), each step optional; for a forward
// convolution the steps in order.
struct EpilogueFold {
    std::optional<NodeRef> bias, residual;  // the matmul's operands
    std::optional<uint32_t> biasAdd;        // the node of product + bias (a convolution: of the kept value)
    uint8_t activation = 0;                 // 1 relu
    bool keepPreActivation = false;         // product + bias is read elsewhere too: stored as well
    std::vector<EpilogueStepFold> steps;    // a forward convolution's steps
    size_t preActivationSteps = 0;          // a convolution's kept value: after this many steps
    std::vector<uint32_t> absorbed;         // the nodes the stage computes, in order
    uint32_t last = 0;                      // the node whose value the stage writes
};

// Batch normalisation's affine step in the forward stage: normalized * scale (+ shift).
struct BatchNormAffineFold {
    NodeRef scale;
    std::optional<NodeRef> shift;
    std::vector<uint32_t> absorbed;  // in order; the last is the value written
};

// Batch normalisation's gradient stage reading g * scale and writing the scale's and shift's
// per-channel gradients beside the input's.
struct BatchNormGradientFold {
    NodeRef gradient;
    std::optional<NodeRef> scale;
    std::optional<uint32_t> scaleGradient, shiftGradient;  // the per-channel reductions the stage writes
    std::vector<uint32_t> outputChain;                      // same-type steps after the stage; the last is written
    std::optional<NodeRef> input, mean;                     // the normalized value recomputed from these
};

// A normalisation gradient reading g * scale as it reads g.
struct NormalizationScaleFold {
    NodeRef gradient, scale;
    bool perRow = false;  // one value per channel of rows [N, C, ...] normalized past C
};

// A normalisation writing normalized * gamma (+ beta) instead of the normalized rows.
struct NormalizationAffineFold {
    NodeRef scale;
    std::optional<NodeRef> shift;
    std::vector<uint32_t> absorbed;  // in order; the last is the value written
    bool perRow = false;             // one value per channel of rows [N, C, ...] normalized past C
};

// A normalisation adding each row into column sums of gradient * normalized (and of the gradient)
// while the row is in cache.
struct NormalizationColumnSums {
    NodeRef gradient;
    uint32_t productSum = 0;              // the reduction of gradient * normalized
    std::optional<uint32_t> gradientSum;  // the reduction of the gradient
    // The normalisation's input gradient from the same gradient (RMS_NORM_BACKWARD), computed
    // from the row while it is in cache, with its per-column scale.
    std::optional<uint32_t> inputGradient;
    std::optional<NodeRef> inputGradientScale;
    bool normalizedRead = true;  // by a node other than those
};

// Every rewrite the folds found, keyed by the node whose stage takes it over.
struct Folds {
    std::map<uint32_t, EpilogueFold> epilogueOf;                       // by matmul or convolution node
    std::map<uint32_t, NormalizationScaleFold> normalizationScaleOf;   // by normalisation gradient node
    std::map<uint32_t, BatchNormAffineFold> batchNormAffineOf;         // by batch-norm node
    std::map<uint32_t, BatchNormGradientFold> batchNormGradientOf;     // by batch-norm gradient node
    std::set<uint32_t> batchNormStatisticsOnly;                        // batch-norm nodes whose normalized value no one reads
    std::map<uint32_t, std::pair<NodeRef, NodeRef>> summedProductOf;   // by reduction node: the two factors
    std::map<uint32_t, NormalizationAffineFold> normalizationAffineOf; // by normalisation node
    std::map<uint32_t, NormalizationColumnSums> normalizationSumsOf;   // by normalisation node
    // Nodes computed inside another node's stage, claimed when the fold is recorded: no later fold
    // takes them, and the lowering plans no stage of their own.
    std::set<uint32_t> claimed;
};

// Matches a MATMUL or GEMM (fp32 or fp64 for the adds) whose product is read only by
// product + bias (bias one value per column, same type, not computed from the product), then a
// relu, then + residual (same type and shape), then a cast to the type it already has, any prefix
// of these steps; the relu may read a product + bias that is also read elsewhere (it is then
// stored as well). Matches a convolution gradient read only by same-type SUM_TO_LIKEs or casts, and
// a CONV2D or CONV3D (fp32 or fp64, no type of its own but the one it has), optionally through a
// reshape keeping the batch and channel axes, read by a chain of same-type steps: + - * / of a
// value per channel (either side), relu, + residual of the output's shape, casts to the type it
// has (a bias; inference batch normalisation, relu, a residual add, relu); a relu may read a value
// that is also read elsewhere (after at least one step: it is then stored as well). Records epilogueOf.
// Does not fire when a step's input is read by anything else (an output included), when the other
// operand is computed from the product, or on a type or shape that differs.
void foldEpilogues(const PlanningGraph &graph, Folds &folds);

// Matches an RMS_NORM_BACKWARD (fp32 or fp64, rows along the last axis or past the channel axis)
// whose upstream gradient is g * scale read by nothing else, possibly through a same-shape
// SUM_TO_LIKE read by nothing else, scale one value per column or per channel. Records
// normalizationScaleOf and claims the product (and the sum). Does not fire when the product is read
// elsewhere, carries a type of its own, or when the scale has another shape.
void foldNormalizationScales(const PlanningGraph &graph, Folds &folds);

// Matches a BATCH_NORM (fp32 or fp64, rank 2 or more) whose normalized value is read only by
// * scale and then optionally + shift, both one value per channel and not computed from the batch
// norm (records batchNormAffineOf). Matches a BATCH_NORM_BACKWARD with any of: an upstream gradient
// g * scale read by nothing else, same-type steps after it, the per-channel sums of the gradient
// and of gradient * normalized; when the forward's normalized value is read only there, the stage
// recomputes it and the forward writes only its statistics (records batchNormGradientOf, claims
// what it absorbs, adds to batchNormStatisticsOnly). Does not fire on a claimed node, on a shape
// that is not per channel, or when an absorbed value is read elsewhere.
void foldBatchNorms(const PlanningGraph &graph, Folds &folds);

// Matches a REDUCE_SUM or a reducing SUM_TO_LIKE of a * b, all fp32 of one shape, the product plain
// and read by nothing else. Records summedProductOf and claims the product. Does not fire on a
// same-shape SUM_TO_LIKE (a type conversion), on another type, or when the product is read elsewhere.
void foldSummedProducts(const PlanningGraph &graph, Folds &folds);

// Matches a LAYER_NORM or RMS_NORM (fp32 or fp64) whose normalized value is read only by
// * gamma, then optionally + beta, then optionally a cast to its own type, gamma and beta one value
// per column (rows along the last axis) or per channel (rows past the channel axis) and not
// computed from the normalisation. Records normalizationAffineOf. Does not fire when a step is read
// elsewhere, when a step is claimed, or on a shape that is neither.
void foldNormalizationAffines(const PlanningGraph &graph, Folds &folds);

// Reads foldSummedProducts' records: matches a summed product of a LAYER_NORM or RMS_NORM result
// (fp32, rows along the last axis, at most 2^28 elements, no affine fold) with a gradient not
// computed from it, summed over every row into one value per column. Takes along the column sums of
// the gradient itself and an RMS_NORM_BACKWARD of the same gradient (with its scale when
// foldNormalizationScales recorded one). Records normalizationSumsOf and claims the reductions and
// the gradient. Does not fire on a claimed normalisation, when the sums keep more than the columns,
// or when the gradient reads the normalisation.
void foldNormalizationColumnSums(const PlanningGraph &graph, Folds &folds);

}  // namespace KavoImplementation::Planning
