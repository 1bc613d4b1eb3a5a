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

// Rectified Adam: Liu, Jiang, He, Chen, Liu, Gao and Han, "On the Variance of the Adaptive Learning
// Rate and Beyond", 2020:
//     m <- beta1 * m + (1 - beta1) * g,   v <- beta2 * v + (1 - beta2) * g * g
//     rho_inf = 2 / (1 - beta2) - 1,   rho_t = rho_inf - 2 t beta2^t / (1 - beta2^t)
//     rho_t >= 5: r_t = sqrt((rho_t - 4)(rho_t - 2) rho_inf / ((rho_inf - 4)(rho_inf - 2) rho_t))
//                 w <- w - lr * r_t * sqrt(1 - beta2^t) / (1 - beta1^t) * m / (sqrt(v) + epsilon)
//     otherwise:  w <- w - lr / (1 - beta1^t) * m
class RAdam : public Optimizer {
   public:
    class Builder;

    static constexpr float DEFAULT_ALPHA = 0.001f;
    static constexpr float DEFAULT_BETA1 = 0.9f;
    static constexpr float DEFAULT_BETA2 = 0.999f;
    static constexpr float DEFAULT_EPSILON = 1e-7f;

    RAdam() = default;
    RAdam(const RAdam &) = default;
    RAdam(RAdam &&) = default;
    RAdam &operator=(const RAdam &) = default;
    RAdam &operator=(RAdam &&) = default;
    ~RAdam() override = default;

    std::shared_ptr<Optimizer> clone() const override { return std::make_shared<RAdam>(*this); }
    std::string getClassName() const override { return "RAdam"; }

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
class RAdam::Builder {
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

        RAdam radam;
        radam.alpha = _alpha.value();
        radam.beta1 = _beta1.value();
        radam.beta2 = _beta2.value();
        radam.epsilon = _epsilon.value();
        KAVO_CHECK(radam.alpha > 0.0f);
        KAVO_CHECK(radam.beta1 >= 0.0f && radam.beta1 < 1.0f);
        KAVO_CHECK(radam.beta2 >= 0.0f && radam.beta2 < 1.0f);
        KAVO_CHECK(radam.epsilon > 0.0f);

        if (_network.has_value() && _network.value() != nullptr) {
            radam.addToNetwork(_network.value());
            KAVO_CHECK(std::dynamic_pointer_cast<RAdam>(_network.value()->getDefaultOptimizer()) != nullptr);
            return _network.value()->getDefaultOptimizer();
        }
        return radam.clone();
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
