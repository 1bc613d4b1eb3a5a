#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "DeepLearning/Implementation/Device/Stream.h"
#include "DeepLearning/Implementation/Optimizers/OptimizerState.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

namespace KavoImplementation {

struct OptimizerStep;
class ParameterDeclaration;
class ParameterOptimizer;

// One parameter of one stamp: its storage on the stamp's device, the gradient a training pass
// accumulates into it, and what updates it. Built from the layer's parameter declaration when
// the physical layer is compiled (when its input tensors are known).
class PhysicalParameter {
   public:
    // The tensors a deferred-storage parameter may look at to decide its storage.
    class StorageContext {
       public:
        StorageContext() = default;
        explicit StorageContext(std::unordered_map<std::string, Tensor> inputs) : _inputs(std::move(inputs)) {}

        const std::unordered_map<std::string, Tensor> &getInputs() const { return _inputs; }
        bool hasInput(const std::string &name) const { return _inputs.count(name) != 0; }
        const Tensor &getInput(const std::string &name) const;
        // The only input, whatever its name.
        const Tensor &getFeatureInput() const;
        std::vector<std::string> getInputNames() const;  // sorted
        // ["a", "b"], or <None> without inputs.
        std::string getInputNamesString() const;

       private:
        std::unordered_map<std::string, Tensor> _inputs;
    };

    explicit PhysicalParameter(std::shared_ptr<const ParameterDeclaration> declaration);

    const std::string &getName() const;
    const ParameterDeclaration &getDeclaration() const { return *_declaration; }
    bool isTrainable() const;

    // Creates the storage (and, when the parameter trains, the gradient) on the placement.
    void allocate(const StorageContext &context, TensorPlacement placement, bool withGradient);
    bool isAllocated() const { return _storage.isInitialized(); }
    const Tensor &getStorage() const;
    const std::optional<Tensor> &getGradient() const { return _gradient; }

    // Enqueues the fill of the storage by the declaration's initializer; the stream is the one
    // every later update of the parameter runs on.
    void enqueueInitialization(uint64_t fanIn, uint64_t fanOut, uint64_t seed, Stream stream);
    // Enqueues the copy of a saved value into the storage instead of the initializer's fill.
    // Throws std::invalid_argument when the saved element type or shape differs.
    void enqueueLoad(const Tensor &savedValue, Stream stream);
    // Replaces the optimizer state (after bindOptimizer) by a saved one of the same optimizer
    // class and shape; a mismatch throws std::invalid_argument. Before any optimizer is bound (a
    // trainer binds its own after placement) the saved state is kept for the bindOptimizer that
    // follows.
    void enqueueOptimizerStateLoad(const OptimizerState &saved, Stream stream);
    // Waits until the work enqueued on the parameter (its fill, updates) has run.
    void synchronize() const;

    // Whether training updates this parameter now: shared by every stamp's copy of the
    // parameter and by the placed network's BoundParameter.
    bool isTrainingEnabled() const { return _trainingEnabled->load(); }
    void setTrainingEnabled(bool enabled) { _trainingEnabled->store(enabled); }
    void shareTrainingEnabledFlag(std::shared_ptr<std::atomic<bool>> flag);

    // The parameter's own optimizer (its declaration's), or null.
    std::shared_ptr<ParameterOptimizer> getOwnOptimizer() const;
    // Chooses what updates the parameter: its own optimizer, else the fallback (the network's
    // default), else nothing; creates the optimizer's state beside the storage (or restores the
    // saved one it was given; a state of another optimizer throws and binds nothing). After allocate.
    void bindOptimizer(const std::shared_ptr<ParameterOptimizer> &fallback);
    const std::shared_ptr<ParameterOptimizer> &getOptimizer() const { return _optimizer; }
    const std::optional<OptimizerState> &getOptimizerState() const { return _optimizerState; }

    // The tensor training-time forward passes read: the storage, or the projection an optimizer
    // asks for (Nesterov's lookahead), kept up to date after initialization and every update.
    const Tensor &getTrainingView() const { return _projected.has_value() ? _projected.value() : getStorage(); }
    // Writes the projection from the storage (after the storage was filled).
    void enqueueProjection(Stream stream);

    // Rows of the first dimension and their gradients ([rows, ...], one per row, distinct rows),
    // written by a layer's backward work and read by the update that follows on the same stream.
    struct SparseRowGradient {
        std::vector<uint64_t> rows;
        Tensor gradients;
    };
    // From now on updates touch only the rows of the sparse-row gradient (embedding tables).
    // Before bindOptimizer, which then refuses optimizers that cannot update some rows only.
    void useSparseRowUpdates();
    bool usesSparseRowUpdates() const { return _sparseRows != nullptr; }
    const std::shared_ptr<SparseRowGradient> &getSparseRowGradient() const { return _sparseRows; }

    // Enqueues the optimizer's update of the storage from the gradient (or, with sparse-row
    // updates, of the gradient's rows), then the constraints. Nothing happens without an optimizer.
    void enqueueUpdate(const OptimizerStep &step, Stream stream);
    // Forgets the optimizer's state (moments, counts); the values are kept.
    void enqueueOptimizerReset(Stream stream);
    // Clears the gradients kept for accumulation: a pass that clears gradients starts from zero
    // for every parameter, those it does not compute included.
    void forgetKeptGradient() { _keptGradientValid = false; }

   private:
    void enqueueGradientAccumulation(const OptimizerStep &step, Stream stream);

    std::shared_ptr<const ParameterDeclaration> _declaration;
    Tensor _storage;
    std::optional<Tensor> _gradient;
    std::optional<Tensor> _projected;
    Stream _stream;
    std::shared_ptr<std::atomic<bool>> _trainingEnabled;
    std::shared_ptr<ParameterOptimizer> _optimizer;
    std::optional<OptimizerState> _optimizerState;
    std::optional<OptimizerState> _savedOptimizerState;
    std::shared_ptr<SparseRowGradient> _sparseRows;
    // The gradient summed over the passes since the last that cleared (gradient accumulation).
    std::optional<Tensor> _keptGradient;
    bool _keptGradientValid = false;
};

}  // namespace KavoImplementation
