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

// Adam with Nesterov momentum: Dozat, "Incorporating Nesterov Momentum into Adam", 2016, with a
// constant momentum schedule (mu_t = beta1):
//     m <- beta1 * m + (1 - beta1) * g,   v <- beta2 * v + (1 - beta2) * g * g
//     m_scale       = lr * sqrt(1 - beta2^t) * beta1 / (1 - beta1^(t+1))
//     gradient_scale = lr * sqrt(1 - beta2^t) * (1 - beta1) / (1 - beta1^t)
//     w <- w - (m_scale * m + gradient_scale * g) / (sqrt(v) + epsilon)
class NAdam : public Optimizer {
   public:
    class Builder;

    static constexpr float DEFAULT_ALPHA = 0.002f;
    static constexpr float DEFAULT_BETA1 = 0.9f;
    static constexpr float DEFAULT_BETA2 = 0.999f;
    static constexpr float DEFAULT_EPSILON = 1e-7f;

    NAdam() = default;
    NAdam(const NAdam &) = default;
    NAdam(NAdam &&) = default;
    NAdam &operator=(const NAdam &) = default;
    NAdam &operator=(NAdam &&) = default;
    ~NAdam() override = default;

    std::shared_ptr<Optimizer> clone() const override { return std::make_shared<NAdam>(*this); }
    std::string getClassName() const override { return "NAdam"; }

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
class NAdam::Builder {
   public:
    virtual std::shared_ptr<Optimizer> build() {
        if (!_alpha.has_value())
            _alpha = DEFAULT_ALPHA;
        if (!_beta1.has_value())
            _beta1 = DEFAULT_BETA1;
        if (!_beta2.has_value())
            _beta2 = DEFAULT_BETA2;
        if (!_epsilon.has_value())
            _epsilon = DEFAULT_EPSILON;

        NAdam nadam;
        nadam.alpha = _alpha.value();
        nadam.beta1 = _beta1.value();
        nadam.beta2 = _beta2.value();
        nadam.epsilon = _epsilon.value();
        KAVO_CHECK(nadam.alpha > 0.0f);
        KAVO_CHECK(nadam.beta1 >= 0.0f && nadam.beta1 < 1.0f);
        KAVO_CHECK(nadam.beta2 >= 0.0f && nadam.beta2 < 1.0f);
        KAVO_CHECK(nadam.epsilon > 0.0f);

        if (_network.has_value() && _network.value() != nullptr) {
            nadam.addToNetwork(_network.value());
            KAVO_CHECK(std::dynamic_pointer_cast<NAdam>(_network.value()->getDefaultOptimizer()) != nullptr);
            return _network.value()->getDefaultOptimizer();
        }
        return nadam.clone();
    }

    virtual Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    virtual Builder &alpha(float alpha) KAVO_SET_ONCE(_alpha, alpha)
    virtual Builder &beta1(float beta1) KAVO_SET_ONCE(_beta1, beta1)
    virtual Builder &beta2(float beta2) KAVO_SET_ONCE(_beta2, beta2)
    virtual Builder &epsilon(float epsilon) KAVO_SET_ONCE(_epsilon, epsilon)

   private:
    std::optional<Network *> _network;
    std::optional<float> _alpha;
    std::optional<float> _beta1;
    std::optional<float> _beta2;
    std::optional<float> _epsilon;
};

}  // namespace Kavo
