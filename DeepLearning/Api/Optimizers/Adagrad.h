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

// Duchi, Hazan and Singer, "Adaptive Subgradient Methods for Online Learning and Stochastic
// Optimization", 2011, with a zero initial accumulator:
//     accumulator <- accumulator + g * g
//     w <- w - lr * g / (sqrt(accumulator) + epsilon)
class Adagrad : public Optimizer {
   public:
    class Builder;

    static constexpr float DEFAULT_ALPHA = 0.01f;
    static constexpr float DEFAULT_EPSILON = 1e-7f;

    Adagrad() = default;
    Adagrad(const Adagrad &) = default;
    Adagrad(Adagrad &&) = default;
    Adagrad &operator=(const Adagrad &) = default;
    Adagrad &operator=(Adagrad &&) = default;
    ~Adagrad() override = default;

    std::shared_ptr<Optimizer> clone() const override { return std::make_shared<Adagrad>(*this); }
    std::string getClassName() const override { return "Adagrad"; }

    float alpha = DEFAULT_ALPHA;
    float epsilon = DEFAULT_EPSILON;

   protected:
    std::vector<StateTensorShape> describeState(const std::vector<uint64_t> &parameterDimensions,
                                                bool sparseRowUpdates) const override;
    ElementUpdate elementUpdate(OptimizerState &state, const OptimizerStep &update) const override;
};

// Once-only setters; build() gives unset fields their defaults, checks the values and, with a
// network, makes the optimizer that network's default and returns the network's own instance.
class Adagrad::Builder {
   public:
    virtual std::shared_ptr<Optimizer> build() {
        if (!_alpha.has_value())
            _alpha = DEFAULT_ALPHA;
        if (!_epsilon.has_value())
            _epsilon = DEFAULT_EPSILON;

        Adagrad adagrad;
        adagrad.alpha = _alpha.value();
        adagrad.epsilon = _epsilon.value();
        KAVO_CHECK(adagrad.alpha > 0.0f);
        KAVO_CHECK(adagrad.epsilon > 0.0f);

        if (_network.has_value() && _network.value() != nullptr) {
            adagrad.addToNetwork(_network.value());
            KAVO_CHECK(std::dynamic_pointer_cast<Adagrad>(_network.value()->getDefaultOptimizer()) != nullptr);
            return _network.value()->getDefaultOptimizer();
        }
        return adagrad.clone();
    }

    virtual Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    virtual Builder &alpha(float alpha) KAVO_SET_ONCE(_alpha, alpha)
    virtual Builder &epsilon(float epsilon) KAVO_SET_ONCE(_epsilon, epsilon)

   private:
    std::optional<Network *> _network;
    std::optional<float> _alpha;
    std::optional<float> _epsilon;
};

}  // namespace Kavo
