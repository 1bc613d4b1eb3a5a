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

// Adaptive moment estimation: Kingma and Ba, "Adam: A Method for Stochastic Optimization", 2015,
// with the AMSGrad maximum of Reddi, Kale and Kumar, "On the Convergence of Adam and Beyond", 2018:
//     m <- beta1 * m + (1 - beta1) * g,   v <- beta2 * v + (1 - beta2) * g * g
//     vhat <- max(vhat, v)                                            (amsgrad)
//     w <- w - lr * (m / (1 - beta1^t)) / (sqrt(v' / (1 - beta2^t)) + epsilon),  v' = amsgrad ? vhat : v
class Adam : public Optimizer {
   public:
    class Builder;

    static constexpr float DEFAULT_ALPHA = 0.001f;
    static constexpr float DEFAULT_BETA1 = 0.9f;
    static constexpr float DEFAULT_BETA2 = 0.999f;
    static constexpr float DEFAULT_EPSILON = 1e-7f;
    static constexpr bool DEFAULT_AMSGRAD = false;

    Adam() = default;
    Adam(const Adam &) = default;
    Adam(Adam &&) = default;
    Adam &operator=(const Adam &) = default;
    Adam &operator=(Adam &&) = default;
    ~Adam() override = default;

    std::shared_ptr<Optimizer> clone() const override { return std::make_shared<Adam>(*this); }
    std::string getClassName() const override { return "Adam"; }

    float alpha = DEFAULT_ALPHA;
    float beta1 = DEFAULT_BETA1;
    float beta2 = DEFAULT_BETA2;
    float epsilon = DEFAULT_EPSILON;
    bool amsgrad = DEFAULT_AMSGRAD;

   protected:
    std::vector<StateTensorShape> describeState(const std::vector<uint64_t> &parameterDimensions,
                                                bool sparseRowUpdates) const override;
    ElementUpdate elementUpdate(OptimizerState &state, const OptimizerStep &update) const override;
};

// Once-only setters; build() gives unset fields their defaults, checks the values and, with a
// network, makes the optimizer that network's default and returns the network's own instance.
class Adam::Builder {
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
        if (!_amsgrad.has_value())
            _amsgrad = DEFAULT_AMSGRAD;

        Adam adam;
        adam.alpha = _alpha.value();
        adam.beta1 = _beta1.value();
        adam.beta2 = _beta2.value();
        adam.epsilon = _epsilon.value();
        adam.amsgrad = _amsgrad.value();
        KAVO_CHECK(adam.alpha > 0.0f);
        KAVO_CHECK(adam.beta1 >= 0.0f && adam.beta1 < 1.0f);
        KAVO_CHECK(adam.beta2 >= 0.0f && adam.beta2 < 1.0f);
        KAVO_CHECK(adam.epsilon > 0);

        if (_network.has_value() && _network.value() != nullptr) {
            adam.addToNetwork(_network.value());
            KAVO_CHECK(std::dynamic_pointer_cast<Adam>(_network.value()->getDefaultOptimizer()) != nullptr);
            return _network.value()->getDefaultOptimizer();
        }
        return adam.clone();
    }

    virtual Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    virtual Builder &alpha(float alpha) KAVO_SET_ONCE(_alpha, alpha)
    virtual Builder &beta1(float beta1) KAVO_SET_ONCE(_beta1, beta1)
    virtual Builder &beta2(float beta2) KAVO_SET_ONCE(_beta2, beta2)
    virtual Builder &epsilon(float epsilon) KAVO_SET_ONCE(_epsilon, epsilon)
    virtual Builder &amsgrad(bool amsgrad) KAVO_SET_ONCE(_amsgrad, amsgrad)

   private:
    std::optional<Network *> _network;
    std::optional<float> _alpha;
    std::optional<float> _beta1;
    std::optional<float> _beta2;
    std::optional<float> _epsilon;
    std::optional<bool> _amsgrad;
};

}  // namespace Kavo
