#pragma once

// Lowers a flattened graph, for concrete input shapes and types, into a CompiledPlan:
// - elementwise nodes of equal element count are grouped (respecting the order of the stages
//   they depend on) and each group becomes one FusedKernel stage;
// - reshapes, squeezes, transposes, broadcasts and strided views of materialised values are
//   folded into the way later stages index them (no stage of their own);
// - every other op becomes a library stage (Matmul, Reduction, Softmax, Scan, Convolution, ...);
// - a relu that is the only consumer of a matmul becomes the matmul's epilogue (and the other
//   folds of Planning/Folds.h let library stages take over the elementwise steps around them).
//
// The steps live in Planning/: the graph with its types and queries (PlanningGraph), the folds
// (one Fold*.cpp each), the lowering of nodes into groups and stages (Lowering, Lower<Family>.cpp),
// the buffer bookkeeping (PlanState) and the emission of fused programs (FusedEmission).
// planExpression runs them in that order.
//
// FLOP conventions (semantic counts, not instruction counts):
//   elementwise op: 1 per output element (casts, copies and views: 0)
//   matmul: 2*M*N*K per batch entry (+ M*N with an epilogue); gemm: 2*M*N*K + 3*M*N
//   convolution forward and each gradient: 2 * N * K * output positions * (C / groups) * filter taps
//   reductions: 1 per input element (mean and L2 norm + 1 per output, L1 and L2 norms + 1 per input)
//   softmax: 5 per element (fast: 3); log-softmax: 5; their gradients: 4
//   scans: 1 per element; embedding lookups, gathers: 0; scatters (gradients): 1 per added element
//   layer norm: 4 per element, RMS norm: 3, their gradient: 5 and 4; product-scan gradient: 4
//   rotary embedding: 3 per rotated element
//   attention: 2 * B * Hq * Sq * Skv * (D + Dv); its backward: 2 * B * Hq * Sq * Skv * (3 * D + 2 * Dv)
//   (masks, padding and dropout do not change the counts)
//   CUDA kernels: 0 (their work is not known)
// Counts saturate at 2^64 - 1.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DeepLearning/Implementation/Expression/CompiledPlan.h"
#include "DeepLearning/Implementation/Expression/Outputs.h"
#include "DeepLearning/Implementation/Expression/ShapeInference.h"

namespace KavoImplementation {

// `outputs` must not be conditional. Throws std::runtime_error for shape, type and request errors.
// `deviceNum` is what launch rules of CUDA kernels are told.
std::shared_ptr<CompiledPlan> planExpression(const PhysicalOutputs &outputs,
                                             const InferenceInputs &inputs,
                                             const std::map<std::string, std::vector<uint64_t>> &requestedShapes,
                                             int32_t deviceNum = 0);

}  // namespace KavoImplementation
