#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DeepLearning/Implementation/Optimizers/OptimizerState.h"
#include "DeepLearning/Implementation/Optimizers/OptimizerStep.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

namespace KavoImplementation {

// What a physical parameter asks of the optimizer that updates it: state beside the parameter,
// the update from a dense or a sparse-row gradient, the lookahead projection some optimizers
// train on, and the reset of the state. Kavo::Optimizer implements it; the parameter never
// needs the optimizer's hyperparameters or builders.
class ParameterOptimizer {
   public:
    virtual ~ParameterOptimizer() = default;

    // "Adam", for messages and saved states.
    virtual std::string getClassName() const = 0;
    virtual OptimizerState createState(const Tensor &parameter, bool sparseRowUpdates) const = 0;
    virtual void step(Tensor &parameter, const Tensor &gradient, OptimizerState &state, const OptimizerStep &update) const = 0;
    virtual void stepSparseRows(Tensor &parameter,
                                const std::vector<uint64_t> &rowIndices,
                                const Tensor &rowGradients,
                                OptimizerState &state,
                                const OptimizerStep &update) const = 0;
    virtual bool supportsSparseRowUpdates() const = 0;
    virtual bool usesProjectedParameterForTraining(const OptimizerState &state) const = 0;
    virtual void writeProjectedParameter(const Tensor &parameter, const OptimizerState &state, Tensor &projected) const = 0;
    virtual void resetState(OptimizerState &state) const = 0;

   protected:
    ParameterOptimizer() = default;
    ParameterOptimizer(const ParameterOptimizer &) = default;
    ParameterOptimizer(ParameterOptimizer &&) = default;
    ParameterOptimizer &operator=(const ParameterOptimizer &) = default;
    ParameterOptimizer &operator=(ParameterOptimizer &&) = default;
};

}  // namespace KavoImplementation
