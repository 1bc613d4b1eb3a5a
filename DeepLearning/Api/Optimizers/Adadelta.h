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

// Zeiler, "ADADELTA: An Adaptive Learning Rate Method", 2012, scaled by a global rate:
//     gradient_square_average <- rho * gradient_square_average + (1 - rho) * g * g
//     update <- sqrt(update_square_average + epsilon) / sqrt(gradient_square_average + epsilon) * g
//     update_square_average <- rho * update_square_average + (1 - rho) * update * update
//     w <- w - lr * update
class Adadelta : public Optimizer {
   public:
    class Builder;

    static constexpr float DEFAULT_ALPHA = 1.0f;
    static constexpr float DEFAULT_RHO = 0.95f;
    static constexpr float DEFAULT_EPSILON = 1e-7f;

    Adadelta() = default;
    Adadelta(const Adadelta &) = default;
    Adadelta(Adadelta &&) = default;
    Adadelta &operator=(const Adadelta &) = default;
    Adadelta &operator=(Adadelta &&) = default;
    ~Adadelta() override = default;

    std::shared_ptr<Optimizer> clone() const override { return std::make_shared<Adadelta>(*this); }
    std::string getClassName() const override { return "Adadelta"; }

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
class Adadelta::Builder {
   public:
    virtual std::shared_ptr<Optimizer> build() {
        if (!_alpha.has_value())
            _alpha = DEFAULT_ALPHA;
        if (!_rho.has_value())
            _rho = DEFAULT_RHO;
        if (!_epsilon.has_value())
            _epsilon = DEFAULT_EPSILON;

        Adadelta adadelta;
        adadelta.alpha = _alpha.value();
        adadelta.rho = _rho.value();
        adadelta.epsilon = _epsilon.value();
        KAVO_CHECK(adadelta.alpha > 0.0f);
        KAVO_CHECK(adadelta.rho >= 0.0f && adadelta.rho < 1.0f);
        KAVO_CHECK(adadelta.epsilon > 0.0f);

        if (_network.has_value() && _network.value() != nullptr) {
            adadelta.addToNetwork(_network.value());
            KAVO_CHECK(std::dynamic_pointer_cast<Adadelta>(_network.value()->getDefaultOptimizer()) != nullptr);
            return _network.value()->getDefaultOptimizer();
        }
        return adadelta.clone();
    }

    virtual Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    virtual Builder &alpha(float alpha) KAVO_SET_ONCE(_alpha, alpha)
    virtual Builder &rho(float rho) KAVO_SET_ONCE(_rho, rho)
    virtual Builder &epsilon(float epsilon) KAVO_SET_ONCE(_epsilon, epsilon)

   private:
    std::optional<Network *> _network;
    std::optional<float> _alpha;
    std::optional<float> _rho;
    std::optional<float> _epsilon;
};

}  // namespace Kavo
