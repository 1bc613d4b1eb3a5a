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

// Averaged stochastic gradient descent: the decayed step of Bottou, "Stochastic Gradient Descent
// Tricks", 2012, with the iterate averaging of Polyak and Juditsky, "Acceleration of Stochastic
// Approximation by Averaging", 1992. For update number t (from 1):
//     eta <- lr / (1 + lambd * lr * (t - 1))^power
//     w   <- (1 - lambd * eta) * w - eta * (g + weightDecay * w)
//     ax  <- ax + (w - ax) / (t - ceil(t0) + 1)        once t >= t0; unchanged before
// ax ("averaged") is the running mean of the parameters from update ceil(t0) on.
class ASGD : public Optimizer {
   public:
    class Builder;

    static constexpr float DEFAULT_ALPHA = 0.01f;
    static constexpr float DEFAULT_LAMBD = 1e-4f;
    static constexpr float DEFAULT_POWER = 0.75f;
    static constexpr float DEFAULT_T0 = 1e6f;
    static constexpr float DEFAULT_WEIGHT_DECAY = 0.0f;

    ASGD() = default;
    ASGD(const ASGD &) = default;
    ASGD(ASGD &&) = default;
    ASGD &operator=(const ASGD &) = default;
    ASGD &operator=(ASGD &&) = default;
    ~ASGD() override = default;

    std::shared_ptr<Optimizer> clone() const override { return std::make_shared<ASGD>(*this); }
    std::string getClassName() const override { return "ASGD"; }

    float alpha = DEFAULT_ALPHA;
    float lambd = DEFAULT_LAMBD;
    float power = DEFAULT_POWER;
    float t0 = DEFAULT_T0;
    float weightDecay = DEFAULT_WEIGHT_DECAY;

   protected:
    std::vector<StateTensorShape> describeState(const std::vector<uint64_t> &parameterDimensions,
                                                bool sparseRowUpdates) const override;
    ElementUpdate elementUpdate(OptimizerState &state, const OptimizerStep &update) const override;
    const char *sparseRowUpdatesUnsupportedReason() const override {
        return "the averaged tensor is full-weight state and untouched rows would become stale";
    }
};

// Once-only setters; build() gives unset fields their defaults, checks the values and, with a
// network, makes the optimizer that network's default and returns the network's own instance.
class ASGD::Builder {
   public:
    virtual std::shared_ptr<Optimizer> build() {
        if (!_alpha.has_value())
            _alpha = DEFAULT_ALPHA;
        if (!_lambd.has_value())
            _lambd = DEFAULT_LAMBD;
        if (!_power.has_value())
            _power = DEFAULT_POWER;
        if (!_t0.has_value())
            _t0 = DEFAULT_T0;
        if (!_weightDecay.has_value())
            _weightDecay = DEFAULT_WEIGHT_DECAY;

        ASGD asgd;
        asgd.alpha = _alpha.value();
        asgd.lambd = _lambd.value();
        asgd.power = _power.value();
        asgd.t0 = _t0.value();
        asgd.weightDecay = _weightDecay.value();
        KAVO_CHECK(asgd.alpha > 0.0f);
        KAVO_CHECK(asgd.lambd >= 0.0f);
        KAVO_CHECK(asgd.power >= 0.0f);
        KAVO_CHECK(asgd.t0 >= 1.0f);
        KAVO_CHECK(asgd.weightDecay >= 0.0f);

        if (_network.has_value() && _network.value() != nullptr) {
            asgd.addToNetwork(_network.value());
            KAVO_CHECK(std::dynamic_pointer_cast<ASGD>(_network.value()->getDefaultOptimizer()) != nullptr);
            return _network.value()->getDefaultOptimizer();
        }
        return asgd.clone();
    }

    virtual Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    virtual Builder &alpha(float alpha) KAVO_SET_ONCE(_alpha, alpha)
    virtual Builder &lambd(float lambd) KAVO_SET_ONCE(_lambd, lambd)
    virtual Builder &power(float power) KAVO_SET_ONCE(_power, power)
    virtual Builder &t0(float t0) KAVO_SET_ONCE(_t0, t0)
    virtual Builder &weightDecay(float weightDecay) KAVO_SET_ONCE(_weightDecay, weightDecay)

   private:
    std::optional<Network *> _network;
    std::optional<float> _alpha;
    std::optional<float> _lambd;
    std::optional<float> _power;
    std::optional<float> _t0;
    std::optional<float> _weightDecay;
};

}  // namespace Kavo
