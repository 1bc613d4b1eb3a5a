/*
 * Holds the RMSprop hyperparameters and a builder that validates them. The builder collects
 * optional values, fills the gaps, copies them into a local optimizer and returns either a heap
 * clone or the instance registered with the network. The optimizer itself keeps no per-parameter
 * data: the running average lives in the OptimizerState passed to elementUpdate.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"
#include "Utilities/Common/Check.h"

namespace Kavo {

// Tieleman and Hinton, "Lecture 6.5 - RMSprop", Neural Networks for Machine Learning, 2012:
//     square_average <- rho * square_average + (1 - rho) * g * g
//     w <- w - lr * g / (sqrt(square_average) + epsilon)
class RMSprop : public Optimizer {
   public:
    class Builder;

    static constexpr float DEFAULT_ALPHA = 0.001f;
    static constexpr float DEFAULT_RHO = 0.9f;
    static constexpr float DEFAULT_EPSILON = 1e-7f;

    RMSprop() = default;
    RMSprop(const RMSprop &) = default;
    RMSprop(RMSprop &&) = default;
    RMSprop &operator=(const RMSprop &) = default;
    RMSprop &operator=(RMSprop &&) = default;
    ~RMSprop() override = default;

    // Copies through the copy constructor, so a new hyperparameter member is carried along; a
    // subclass must override this or its clone is cut down to a plain RMSprop.
    std::shared_ptr<Optimizer> clone() const override { return std::make_shared<RMSprop>(*this); }
    std::string getClassName() const override { return "RMSprop"; }

    // Read afresh at each elementUpdate call. Direct assignment skips the range checks, which only
    // build() makes.
    float alpha = DEFAULT_ALPHA;
    float rho = DEFAULT_RHO;
    float epsilon = DEFAULT_EPSILON;

   protected:
    std::vector<StateTensorShape> describeState(const std::vector<uint64_t> &parameterDimensions,
                                                bool sparseRowUpdates) const override;
    ElementUpdate elementUpdate(OptimizerState &state, const OptimizerStep &update) const override;
};

// Once-only setters; build() gives unset fields their defaults, checks the values and, with a
// network, makes the optimizer that network's default and returns the network's own instance.
class RMSprop::Builder {
   public:
    virtual std::shared_ptr<Optimizer> build() {
        // Defaults are written into the builder's own fields, so after build() every
        // hyperparameter counts as set.
        if (!_alpha.has_value())
            _alpha = DEFAULT_ALPHA;
        if (!_rho.has_value())
            _rho = DEFAULT_RHO;
        if (!_epsilon.has_value())
            _epsilon = DEFAULT_EPSILON;

        RMSprop rmsprop;
        rmsprop.alpha = _alpha.value();
        rmsprop.rho = _rho.value();
        rmsprop.epsilon = _epsilon.value();
        KAVO_CHECK(rmsprop.alpha > 0.0f);
        // At 0 the average is just the latest squared gradient; 1 is excluded because new
        // gradients would then have no weight. NaN fails these comparisons too.
        KAVO_CHECK(rmsprop.rho >= 0.0f && rmsprop.rho < 1.0f);
        KAVO_CHECK(rmsprop.epsilon > 0.0f);

        if (_network.has_value() && _network.value() != nullptr) {
            rmsprop.addToNetwork(_network.value());
            KAVO_CHECK(std::dynamic_pointer_cast<RMSprop>(_network.value()->getDefaultOptimizer()) != nullptr);
            return _network.value()->getDefaultOptimizer();
        }
        return rmsprop.clone();
    }

    virtual Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    virtual Builder &alpha(float alpha) KAVO_SET_ONCE(_alpha, alpha)
    virtual Builder &rho(float rho) KAVO_SET_ONCE(_rho, rho)
    virtual Builder &epsilon(float epsilon) KAVO_SET_ONCE(_epsilon, epsilon)

   private:
    // Not owned: the network must still exist when build() runs.
    std::optional<Network *> _network;
    std::optional<float> _alpha;
    std::optional<float> _rho;
    std::optional<float> _epsilon;
};

}  // namespace Kavo
