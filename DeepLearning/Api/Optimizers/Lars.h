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

// Layer-wise adaptive rate scaling: You, Gitman and Ginsburg, "Large Batch Training of
// Convolutional Networks", 2017:
//     u <- g + weightDecay * w
//     trust_ratio <- trustCoefficient * ||w|| / (||g|| + weightDecay * ||w|| + epsilon)
//     v <- momentum * v + lr * trust_ratio * u
//     w <- w - v                                     (w <- w - (momentum * v + lr * trust_ratio * u) with Nesterov)
// The trust ratio is 1 for 1-D parameters and, as in the reference implementations, while ||w|| or
// ||g|| is 0.
class Lars : public Optimizer {
   public:
    class Builder;

    static constexpr float DEFAULT_ALPHA = 0.01f;
    static constexpr float DEFAULT_MOMENTUM = 0.9f;
    static constexpr float DEFAULT_WEIGHT_DECAY = 0.0f;
    static constexpr float DEFAULT_TRUST_COEFFICIENT = 0.001f;
    static constexpr float DEFAULT_EPSILON = 1e-8f;
    static constexpr bool DEFAULT_USE_NESTEROV_MOMENTUM = false;

    Lars() = default;
    Lars(const Lars &) = default;
    Lars(Lars &&) = default;
    Lars &operator=(const Lars &) = default;
    Lars &operator=(Lars &&) = default;
    ~Lars() override = default;

    std::shared_ptr<Optimizer> clone() const override { return std::make_shared<Lars>(*this); }
    std::string getClassName() const override { return "Lars"; }

    float alpha = DEFAULT_ALPHA;
    float momentum = DEFAULT_MOMENTUM;
    float weightDecay = DEFAULT_WEIGHT_DECAY;
    float trustCoefficient = DEFAULT_TRUST_COEFFICIENT;
    float epsilon = DEFAULT_EPSILON;
    bool useNesterovMomentum = DEFAULT_USE_NESTEROV_MOMENTUM;

   protected:
    std::vector<StateTensorShape> describeState(const std::vector<uint64_t> &parameterDimensions,
                                                bool sparseRowUpdates) const override;
    const char *sparseRowUpdatesUnsupportedReason() const override {
        return "LARS needs layer-wide norms and sparse-row updates see only the touched rows";
    }
    void applyDense(Tensor &parameter, const Tensor &gradient, OptimizerState &state, const OptimizerStep &update) const override;
};

// Once-only setters; build() gives unset fields their defaults, checks the values and, with a
// network, makes the optimizer that network's default and returns the network's own instance.
class Lars::Builder {
   public:
    virtual std::shared_ptr<Optimizer> build() {
        if (!_alpha.has_value())
            _alpha = DEFAULT_ALPHA;
        if (!_momentum.has_value())
            _momentum = DEFAULT_MOMENTUM;
        if (!_weightDecay.has_value())
            _weightDecay = DEFAULT_WEIGHT_DECAY;
        if (!_trustCoefficient.has_value())
            _trustCoefficient = DEFAULT_TRUST_COEFFICIENT;
        if (!_epsilon.has_value())
            _epsilon = DEFAULT_EPSILON;
        if (!_useNesterovMomentum.has_value())
            _useNesterovMomentum = DEFAULT_USE_NESTEROV_MOMENTUM;

        Lars lars;
        lars.alpha = _alpha.value();
        lars.momentum = _momentum.value();
        lars.weightDecay = _weightDecay.value();
        lars.trustCoefficient = _trustCoefficient.value();
        lars.epsilon = _epsilon.value();
        lars.useNesterovMomentum = _useNesterovMomentum.value();
        KAVO_CHECK(lars.alpha > 0.0f);
        KAVO_CHECK(lars.momentum >= 0.0f);
        KAVO_CHECK(lars.weightDecay >= 0.0f);
        KAVO_CHECK(lars.trustCoefficient > 0.0f);
        KAVO_CHECK(lars.epsilon > 0.0f);

        if (_network.has_value() && _network.value() != nullptr) {
            lars.addToNetwork(_network.value());
            KAVO_CHECK(std::dynamic_pointer_cast<Lars>(_network.value()->getDefaultOptimizer()) != nullptr);
            return _network.value()->getDefaultOptimizer();
        }
        return lars.clone();
    }

    virtual Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    virtual Builder &alpha(float alpha) KAVO_SET_ONCE(_alpha, alpha)
    virtual Builder &momentum(float momentum) KAVO_SET_ONCE(_momentum, momentum)
    virtual Builder &weightDecay(float weightDecay) KAVO_SET_ONCE(_weightDecay, weightDecay)
    virtual Builder &trustCoefficient(float trustCoefficient) KAVO_SET_ONCE(_trustCoefficient, trustCoefficient)
    virtual Builder &epsilon(float epsilon) KAVO_SET_ONCE(_epsilon, epsilon)
    virtual Builder &useNesterovMomentum(bool useNesterovMomentum)
        KAVO_SET_ONCE(_useNesterovMomentum, useNesterovMomentum)

   private:
    std::optional<Network *> _network;
    std::optional<float> _alpha;
    std::optional<float> _momentum;
    std::optional<float> _weightDecay;
    std::optional<float> _trustCoefficient;
    std::optional<float> _epsilon;
    std::optional<bool> _useNesterovMomentum;
};

}  // namespace Kavo
