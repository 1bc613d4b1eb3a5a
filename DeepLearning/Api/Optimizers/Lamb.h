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

// Layer-wise adaptive moments: You, Li, Reddi, Hseu, Kumar, Bhojanapalli, Song, Demmel, Keutzer and
// Hsieh, "Large Batch Optimization for Deep Learning: Training BERT in 76 minutes", 2020:
//     m <- beta1 * m + (1 - beta1) * g,   v <- beta2 * v + (1 - beta2) * g * g
//     u <- (m / (1 - beta1^t)) / (sqrt(v / (1 - beta2^t)) + epsilon) + weightDecay * w
//     trust_ratio <- ||w|| / (||u|| + trustRatioEpsilon),   w <- w - lr * trust_ratio * u
// The trust ratio is 1 for 1-D parameters (biases, normalization scales) and, as in the reference
// implementations, while ||w|| is 0, so that a zero-initialized parameter can leave zero.
class Lamb : public Optimizer {
   public:
    class Builder;

    static constexpr float DEFAULT_ALPHA = 0.001f;
    static constexpr float DEFAULT_BETA1 = 0.9f;
    static constexpr float DEFAULT_BETA2 = 0.999f;
    static constexpr float DEFAULT_EPSILON = 1e-6f;
    static constexpr float DEFAULT_WEIGHT_DECAY = 0.01f;
    static constexpr float DEFAULT_TRUST_RATIO_EPSILON = 1e-6f;

    Lamb() = default;
    Lamb(const Lamb &) = default;
    Lamb(Lamb &&) = default;
    Lamb &operator=(const Lamb &) = default;
    Lamb &operator=(Lamb &&) = default;
    ~Lamb() override = default;

    std::shared_ptr<Optimizer> clone() const override { return std::make_shared<Lamb>(*this); }
    std::string getClassName() const override { return "Lamb"; }

    float alpha = DEFAULT_ALPHA;
    float beta1 = DEFAULT_BETA1;
    float beta2 = DEFAULT_BETA2;
    float epsilon = DEFAULT_EPSILON;
    float weightDecay = DEFAULT_WEIGHT_DECAY;
    float trustRatioEpsilon = DEFAULT_TRUST_RATIO_EPSILON;

   protected:
    std::vector<StateTensorShape> describeState(const std::vector<uint64_t> &parameterDimensions,
                                                bool sparseRowUpdates) const override;
    const char *sparseRowUpdatesUnsupportedReason() const override {
        return "LAMB needs layer-wide norms and sparse-row updates see only the touched rows";
    }
    void applyDense(Tensor &parameter, const Tensor &gradient, OptimizerState &state, const OptimizerStep &update) const override;
};

// Once-only setters; build() gives unset fields their defaults, checks the values and, with a
// network, makes the optimizer that network's default and returns the network's own instance.
class Lamb::Builder {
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
        if (!_trustRatioEpsilon.has_value())
            _trustRatioEpsilon = DEFAULT_TRUST_RATIO_EPSILON;

        Lamb lamb;
        lamb.alpha = _alpha.value();
        lamb.beta1 = _beta1.value();
        lamb.beta2 = _beta2.value();
        lamb.epsilon = _epsilon.value();
        lamb.weightDecay = _weightDecay.value();
        lamb.trustRatioEpsilon = _trustRatioEpsilon.value();
        KAVO_CHECK(lamb.alpha > 0.0f);
        KAVO_CHECK(lamb.beta1 >= 0.0f && lamb.beta1 < 1.0f);
        KAVO_CHECK(lamb.beta2 >= 0.0f && lamb.beta2 < 1.0f);
        KAVO_CHECK(lamb.epsilon > 0.0f);
        KAVO_CHECK(lamb.weightDecay >= 0.0f);
        KAVO_CHECK(lamb.trustRatioEpsilon > 0.0f);

        if (_network.has_value() && _network.value() != nullptr) {
            lamb.addToNetwork(_network.value());
            KAVO_CHECK(std::dynamic_pointer_cast<Lamb>(_network.value()->getDefaultOptimizer()) != nullptr);
            return _network.value()->getDefaultOptimizer();
        }
        return lamb.clone();
    }

    virtual Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    virtual Builder &alpha(float alpha) KAVO_SET_ONCE(_alpha, alpha)
    virtual Builder &beta1(float beta1) KAVO_SET_ONCE(_beta1, beta1)
    virtual Builder &beta2(float beta2) KAVO_SET_ONCE(_beta2, beta2)
    virtual Builder &epsilon(float epsilon) KAVO_SET_ONCE(_epsilon, epsilon)
    virtual Builder &weightDecay(float weightDecay) KAVO_SET_ONCE(_weightDecay, weightDecay)
    virtual Builder &trustRatioEpsilon(float trustRatioEpsilon) KAVO_SET_ONCE(_trustRatioEpsilon, trustRatioEpsilon)

   private:
    std::optional<Network *> _network;
    std::optional<float> _alpha;
    std::optional<float> _beta1;
    std::optional<float> _beta2;
    std::optional<float> _epsilon;
    std::optional<float> _weightDecay;
    std::optional<float> _trustRatioEpsilon;
};

}  // namespace Kavo
