#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DeepLearning/Implementation/Optimizers/OptimizerKernels.h"
#include "DeepLearning/Implementation/Optimizers/OptimizerState.h"
#include "DeepLearning/Implementation/Optimizers/OptimizerStep.h"
#include "DeepLearning/Implementation/Optimizers/ParameterOptimizer.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

namespace Kavo {

using KavoImplementation::OptimizerStep;

class Network;

// The framework optimizer: hyperparameters (public members of each subclass, set by its
// Builder) and the update of one bound parameter from its gradient, with the state the
// optimizer keeps beside that parameter. Layers, ParameterSpecifications, training steps and
// networks share optimizers through std::shared_ptr; an optimizer is never changed once built.
//
// Per parameter and training step the training loop calls
//     state = optimizer.createState(parameter)                      once, when binding
//     optimizer.step(parameter, gradient, state, {epoch, multiplier})  every update
// and, for embedding tables updated by rows, createState(parameter, true) and stepSparseRows.
// Parameter constraints are applied by the caller after step returns. The physical parameters
// see an optimizer through the ParameterOptimizer interface, whose methods these are.
class Optimizer : public KavoImplementation::ParameterOptimizer {
   public:
    using Tensor = KavoImplementation::Tensor;
    using OptimizerState = KavoImplementation::OptimizerState;
    using SparseRows = KavoImplementation::OptimizerKernels::SparseRows;

    Optimizer() = default;
    Optimizer(const Optimizer &) = default;
    Optimizer(Optimizer &&) = default;
    Optimizer &operator=(const Optimizer &) = default;
    Optimizer &operator=(Optimizer &&) = default;
    virtual ~Optimizer() = default;

    virtual std::shared_ptr<Optimizer> clone() const = 0;
    virtual std::string getClassName() const = 0;

    // Makes a copy of this optimizer the network's default optimizer, in place of any earlier one.
    void addToNetwork(Network *network) const;

    // Zeroed state for one parameter (fp32 tensors on the parameter's placement). Parameters
    // may be stored as fp32, fp16 or bf16. sparseRowUpdates selects the state of a parameter
    // updated only through stepSparseRows.
    virtual OptimizerState createState(const Tensor &parameter, bool sparseRowUpdates = false) const;

    // One update of the whole parameter from a gradient of its shape (fp32, fp16 or bf16).
    void step(Tensor &parameter, const Tensor &gradient, OptimizerState &state, const OptimizerStep &update = {}) const;

    // One update of the rows of the parameter's first dimension named by rowIndices; rowGradients
    // holds one gradient row per index. Repeated indices are summed into one row update.
    void stepSparseRows(Tensor &parameter,
                        const std::vector<uint64_t> &rowIndices,
                        const Tensor &rowGradients,
                        OptimizerState &state,
                        const OptimizerStep &update = {}) const;

    bool supportsSparseRowUpdates() const { return sparseRowUpdatesUnsupportedReason() == nullptr; }

    // Optimizers that want the gradient at a point other than the parameter itself (Nesterov's
    // lookahead) say so here; training-time forward passes then run on the projection that
    // writeProjectedParameter writes (same type and shape as the parameter), inference on the
    // parameter.
    bool usesProjectedParameterForTraining(const OptimizerState &state) const;
    void writeProjectedParameter(const Tensor &parameter, const OptimizerState &state, Tensor &projected) const;

    // Forgets what the optimizer learned about the parameter: every state tensor and the update
    // count go back to zero.
    void resetState(OptimizerState &state) const;

   protected:
    struct StateTensorShape {
        std::string name;
        std::vector<uint64_t> dimensions;
    };
    using ElementUpdate = KavoImplementation::OptimizerKernels::TileBody;

    virtual std::vector<StateTensorShape> describeState(const std::vector<uint64_t> &parameterDimensions,
                                                        bool sparseRowUpdates) const = 0;

    // Elementwise optimizers give the body of their single pass for update number
    // state.updateCount (already counted); the default applyDense and applySparseRows run it.
    virtual ElementUpdate elementUpdate(OptimizerState &state, const OptimizerStep &update) const;
    virtual void applyDense(Tensor &parameter, const Tensor &gradient, OptimizerState &state, const OptimizerStep &update) const;
    virtual void applySparseRows(Tensor &parameter, const SparseRows &rows, OptimizerState &state, const OptimizerStep &update) const;

    virtual bool projectsParameterForTraining() const { return false; }
    virtual void writeProjection(const Tensor &parameter, const OptimizerState &state, Tensor &projected) const;

    // The optimizer that updates the parameters of this state instead (Muon's fallback), or null.
    virtual const Optimizer *delegateFor(const OptimizerState &state) const { return nullptr; }

    // Why this optimizer cannot update only some rows, or null when it can.
    virtual const char *sparseRowUpdatesUnsupportedReason() const { return nullptr; }

    static float scaledLearningRate(float base, const OptimizerStep &update) { return base * update.learningRateMultiplier; }

    // The refusals of bad input, each message starting with `who` ("Adam step").
    void checkParameter(const std::string &who, const Tensor &parameter) const;
    void checkState(const std::string &who, const OptimizerState &state, const Tensor &parameter, bool sparseRowUpdates) const;
    void checkStep(const std::string &who, const OptimizerStep &update) const;
};

}  // namespace Kavo
