#pragma once

// Inference-only stamps run a chain of consecutive expression layers (a convolution, its batch
// normalisation, a ReLU, a residual add, a ReLU) as one expression, so that the planner's folds
// see the convolution together with the elementwise steps after it and make them its epilogue,
// instead of each layer making a pass of its own over the activation.
//
// A chain is merged only where each value passed inside it has one reader (the next layer of the
// chain) and is no network output. Every layer stays in the stamp as it was stamped, owning its
// parameters and auxiliary tensors: the merged plan reads them where they live, so values loaded
// or set after placement reach it. The last layer of the chain runs the merged plan on its stream;
// the others, computed by it, enqueue nothing. The chains are chosen before the layers are
// connected: a value passed inside a chain is never stored, its connection carries a described
// tensor (shape and type, no storage; MultiConnectionLayer::setOutputComputedByConsumer), and no
// layer of a chain stamps a plan of its own.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DeepLearning/Implementation/Expression/Expression.h"
#include "DeepLearning/Implementation/Expression/FusedEquation.h"
#include "DeepLearning/Implementation/Layers/MultiConnectionLayer.h"

namespace KavoImplementation {

class MergeableExpressionLayer {
   public:
    virtual ~MergeableExpressionLayer() = default;

    // Whether the layer's inference forward is one expression of its inputs: one output, no
    // per-pass values, inference only.
    virtual bool canMergeForward() const = 0;
    // What canMergeForward can already tell before the layer is connected (chains are chosen then);
    // canMergeForward, asked once the layers are connected, may still refuse.
    virtual bool mayMergeForward() const { return canMergeForward(); }
    // That forward as an expression over `inputs` (one per input connection), the tensors it
    // reads besides its inputs (parameters, auxiliaries) added to `tensors` under names that
    // begin with `prefix`.
    virtual Expression mergedForward(const std::vector<Expression> &inputs, const std::string &prefix,
                                     FusedEquation::TensorMap &tensors) = 0;

    // The merged plan reads these of the names the layer added (auxiliaries it must still fill).
    virtual void mergedTensorsRead(const std::set<std::string> &names) {}
    // A consumer's merged plan computes this layer's output: its forward enqueues nothing.
    void setComputedByConsumer() { _computedByConsumer = true; }
    bool computedByConsumer() const { return _computedByConsumer; }
    // Before compiling: the layer will run its chain's merged plan (setMergedPlan).
    void setRunsMergedChain() { _runsMergedChain = true; }
    // The layer runs no plan of its own: a consumer computes it, or it runs its chain's.
    bool inMergedChain() const { return _computedByConsumer || _runsMergedChain; }
    // What the chain is (a test probe): its layers' types in order and its plan's stage kinds.
    struct ChainDescription {
        std::vector<std::string> layerTypes;
        std::vector<std::string> stageKinds;
    };
    // This layer runs its chain's merged plan instead of its own.
    void setMergedPlan(StampedExecutionPlan plan, ChainDescription description) {
        _mergedPlan.emplace(std::move(plan));
        _mergedChain = std::move(description);
    }
    bool runsMergedPlan() const { return _mergedPlan.has_value(); }
    const ChainDescription &mergedChain() const { return _mergedChain; }

   protected:
    bool _computedByConsumer = false;
    bool _runsMergedChain = false;
    std::optional<StampedExecutionPlan> _mergedPlan;
    ChainDescription _mergedChain;
};

// One layer of a chain, in topological order; the chain's last layer is the one whose output the
// merged plan writes.
struct MergedChainMember {
    MultiConnectionLayer *layer = nullptr;
    MergeableExpressionLayer *mergeable = nullptr;
    // By input connection: the index of the earlier member whose output it is, or none (a tensor
    // of the stamp read where it lies).
    std::vector<std::optional<size_t>> computedBy;
};

// Compiles the chain into one plan for its last layer and marks the others as computed by it.
void mergeExpressionChain(const std::vector<MergedChainMember> &members);

// The merged layer of each physical layer: the layer itself or its mergeable face.
MergeableExpressionLayer *mergeableExpressionLayer(Layer &layer);

}  // namespace KavoImplementation
