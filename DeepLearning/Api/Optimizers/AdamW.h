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

// Adam with decoupled weight decay: Loshchilov and Hutter, "Decoupled Weight Decay Regularization",
// 2019, with the bias corrections folded into the step size as in Kingma and Ba's Algorithm 1 note:
//     m <- beta1 * m + (1 - beta1) * g,   v <- beta2 * v + (1 - beta2) * g * g
//     lr_t = lr * sqrt(1 - beta2^t) / (1 - beta1^t)
//     w <- w - lr * weightDecay * w - lr_t * m / (sqrt(v) + epsilon)
class AdamW : public Optimizer {
   public:
    class Builder;

    static constexpr float DEFAULT_ALPHA = 0.001f;
    static constexpr float DEFAULT_BETA1 = 0.9f;
    static constexpr float DEFAULT_BETA2 = 0.999f;
    static constexpr float DEFAULT_EPSILON = 1e-7f;
    static constexpr float DEFAULT_WEIGHT_DECAY = 0.01f;

    AdamW() = default;
    AdamW(const AdamW &) = default;
    AdamW(AdamW &&) = default;
    AdamW &operator=(const AdamW &) = default;
    AdamW &operator=(AdamW &&) = default;
    ~AdamW() override = default;

    std::shared_ptr<Optimizer> clone() const override { return std::make_shared<AdamW>(*this); }
    std::string getClassName() const override { return "AdamW"; }

    float alpha = DEFAULT_ALPHA;
    float beta1 = DEFAULT_BETA1;
    float beta2 = DEFAULT_BETA2;
    float epsilon = DEFAULT_EPSILON;
    float weightDecay = DEFAULT_WEIGHT_DECAY;

   protected:
    std::vector<StateTensorShape> describeState(const std::vector<uint64_t> &parameterDimensions,
                                                bool sparseRowUpdates) const override;
    ElementUpdate elementUpdate(OptimizerState &state, const OptimizerStep &update) const override;
};

// Once-only setters; build() gives unset fields their defaults, checks the values and, with a
// network, makes the optimizer that network's default and returns the network's own instance.
class AdamW::Builder {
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
        if (!_weightDecay.has_value())
            _weightDecay = DEFAULT_WEIGHT_DECAY;

        AdamW adamw;
        adamw.alpha = _alpha.value();
        adamw.beta1 = _beta1.value();
        adamw.beta2 = _beta2.value();
        adamw.epsilon = _epsilon.value();
        adamw.weightDecay = _weightDecay.value();
        KAVO_CHECK(adamw.alpha > 0.0f);
        KAVO_CHECK(adamw.beta1 >= 0.0f && adamw.beta1 < 1.0f);
        KAVO_CHECK(adamw.beta2 >= 0.0f && adamw.beta2 < 1.0f);
        KAVO_CHECK(adamw.epsilon > 0.0f);
        KAVO_CHECK(adamw.weightDecay >= 0.0f);

        if (_network.has_value() && _network.value() != nullptr) {
            adamw.addToNetwork(_network.value());
            KAVO_CHECK(std::dynamic_pointer_cast<AdamW>(_network.value()->getDefaultOptimizer()) != nullptr);
            return _network.value()->getDefaultOptimizer();
        }
        return adamw.clone();
    }

    virtual Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    virtual Builder &alpha(float alpha) KAVO_SET_ONCE(_alpha, alpha)
    virtual Builder &beta1(float beta1) KAVO_SET_ONCE(_beta1, beta1)
    virtual Builder &beta2(float beta2) KAVO_SET_ONCE(_beta2, beta2)
    virtual Builder &epsilon(float epsilon) KAVO_SET_ONCE(_epsilon, epsilon)
    virtual Builder &weightDecay(float weightDecay) KAVO_SET_ONCE(_weightDecay, weightDecay)

   private:
    std::optional<Network *> _network;
    std::optional<float> _alpha;
    std::optional<float> _beta1;
    std::optional<float> _beta2;
    std::optional<float> _epsilon;
    std::optional<float> _weightDecay;
};

}  // namespace Kavo
