/*
 * Holds the settings of the Adamax optimizer and the builder that validates them. The builder
 * collects optional values, fills the gaps, copies them into a local optimizer and checks that.
 * What the caller receives is either a heap clone of the local or, when a network was given, the
 * instance that network holds. The update arithmetic lives behind two protected overrides, which
 * must agree on the names of the state tensors.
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

// The infinity-norm variant of Adam: Kingma and Ba, "Adam: A Method for Stochastic Optimization",
// 2015, section 7.1:
//     m <- beta1 * m + (1 - beta1) * g,   u <- max(beta2 * u, |g|)
//     w <- w - (lr / (1 - beta1^t)) * m / (u + epsilon)
class Adamax : public Optimizer {
   public:
    class Builder;

    static constexpr float DEFAULT_ALPHA = 0.002f;
    static constexpr float DEFAULT_BETA1 = 0.9f;
    static constexpr float DEFAULT_BETA2 = 0.999f;
    static constexpr float DEFAULT_EPSILON = 1e-7f;

    Adamax() = default;
    Adamax(const Adamax &) = default;
    Adamax(Adamax &&) = default;
    Adamax &operator=(const Adamax &) = default;
    Adamax &operator=(Adamax &&) = default;
    ~Adamax() override = default;

    // Copies the settings into a new heap object, so later changes to either one leave the other
    // alone.
    std::shared_ptr<Optimizer> clone() const override { return std::make_shared<Adamax>(*this); }
    std::string getClassName() const override { return "Adamax"; }

    // Public and mutable: values assigned here directly don't pass the range checks in build().
    float alpha = DEFAULT_ALPHA;
    float beta1 = DEFAULT_BETA1;
    float beta2 = DEFAULT_BETA2;
    float epsilon = DEFAULT_EPSILON;

   protected:
    std::vector<StateTensorShape> describeState(const std::vector<uint64_t> &parameterDimensions,
                                                bool sparseRowUpdates) const override;
    ElementUpdate elementUpdate(OptimizerState &state, const OptimizerStep &update) const override;
};

// Once-only setters; build() gives unset fields their defaults, checks the values and, with a
// network, makes the optimizer that network's default and returns the network's own instance.
class Adamax::Builder {
   public:
    virtual std::shared_ptr<Optimizer> build() {
        // Defaults are written back into the builder, so a later build() on it finds these fields
        // already set.
        if (!_alpha.has_value())
            _alpha = DEFAULT_ALPHA;
        if (!_beta1.has_value())
            _beta1 = DEFAULT_BETA1;
        if (!_beta2.has_value())
            _beta2 = DEFAULT_BETA2;
        if (!_epsilon.has_value())
            _epsilon = DEFAULT_EPSILON;

        Adamax adamax;
        adamax.alpha = _alpha.value();
        adamax.beta1 = _beta1.value();
        adamax.beta2 = _beta2.value();
        adamax.epsilon = _epsilon.value();
        // The checks run before the network is touched, so a rejected value doesn't reach it. A
        // NaN fails too, because comparisons with NaN are false.
        KAVO_CHECK(adamax.alpha > 0.0f);
        // Staying below 1 keeps 1 - beta1^t above zero, which the step size divides by.
        KAVO_CHECK(adamax.beta1 >= 0.0f && adamax.beta1 < 1.0f);
        KAVO_CHECK(adamax.beta2 >= 0.0f && adamax.beta2 < 1.0f);
        // Keeps the divisor u + epsilon positive for elements whose gradients have all been zero,
        // where u is 0.
        KAVO_CHECK(adamax.epsilon > 0.0f);

        if (_network.has_value() && _network.value() != nullptr) {
            adamax.addToNetwork(_network.value());
            // Confirms that the network's default really is an Adamax before it is handed back.
            KAVO_CHECK(std::dynamic_pointer_cast<Adamax>(_network.value()->getDefaultOptimizer()) != nullptr);
            return _network.value()->getDefaultOptimizer();
        }
        // The local object dies on return, so the caller gets a heap copy.
        return adamax.clone();
    }

    virtual Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    virtual Builder &alpha(float alpha) KAVO_SET_ONCE(_alpha, alpha)
    virtual Builder &beta1(float beta1) KAVO_SET_ONCE(_beta1, beta1)
    virtual Builder &beta2(float beta2) KAVO_SET_ONCE(_beta2, beta2)
    virtual Builder &epsilon(float epsilon) KAVO_SET_ONCE(_epsilon, epsilon)

   private:
    // Non-owning: the network passed to the setter must still exist when build() runs.
    std::optional<Network *> _network;
    std::optional<float> _alpha;
    std::optional<float> _beta1;
    std::optional<float> _beta2;
    std::optional<float> _epsilon;
};

}  // namespace Kavo
