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

// Shazeer and Stern, "Adafactor: Adaptive Learning Rates with Sublinear Memory Cost", 2018, with a
// constant decay rate, an explicit learning rate, update clipping at d = 1 and decoupled weight decay.
// With G = g * g + epsilon and bias correction c = 1 - beta2^t:
//     factored (dense parameters of rank >= 2 with factorSecondMoment), per matrix of the last two
//     dimensions: R <- beta2 * R + (1 - beta2) * rowMean(G),  C <- beta2 * C + (1 - beta2) * colMean(G),
//                 V = R C^T / mean(R) / c
//     otherwise:  V' <- beta2 * V' + (1 - beta2) * G,  V = V' / c
//     U = g / sqrt(V),   U <- U / max(1, rms(U))
//     w <- w - lr * weightDecay * w - lr * U
class Adafactor : public Optimizer {
   public:
    class Builder;

    static constexpr float DEFAULT_ALPHA = 0.001f;
    static constexpr float DEFAULT_BETA2 = 0.999f;
    static constexpr float DEFAULT_EPSILON = 1e-30f;
    static constexpr float DEFAULT_WEIGHT_DECAY = 0.0f;
    static constexpr bool DEFAULT_FACTOR_SECOND_MOMENT = true;

    Adafactor() = default;
    Adafactor(const Adafactor &) = default;
    Adafactor(Adafactor &&) = default;
    Adafactor &operator=(const Adafactor &) = default;
    Adafactor &operator=(Adafactor &&) = default;
    ~Adafactor() override = default;

    std::shared_ptr<Optimizer> clone() const override { return std::make_shared<Adafactor>(*this); }
    std::string getClassName() const override { return "Adafactor"; }

    float alpha = DEFAULT_ALPHA;
    float beta2 = DEFAULT_BETA2;
    float epsilon = DEFAULT_EPSILON;
    float weightDecay = DEFAULT_WEIGHT_DECAY;
    bool factorSecondMoment = DEFAULT_FACTOR_SECOND_MOMENT;

   protected:
    std::vector<StateTensorShape> describeState(const std::vector<uint64_t> &parameterDimensions,
                                                bool sparseRowUpdates) const override;
    void applyDense(Tensor &parameter, const Tensor &gradient, OptimizerState &state, const OptimizerStep &update) const override;
    void applySparseRows(Tensor &parameter, const SparseRows &rows, OptimizerState &state, const OptimizerStep &update) const override;

   private:
    bool isFactored(const std::vector<uint64_t> &parameterDimensions, bool sparseRowUpdates) const;
};

// Once-only setters; build() gives unset fields their defaults, checks the values and, with a
// network, makes the optimizer that network's default and returns the network's own instance.
class Adafactor::Builder {
   public:
    virtual std::shared_ptr<Optimizer> build() {
        if (!_alpha.has_value())
            _alpha = DEFAULT_ALPHA;
        if (!_beta2.has_value())
            _beta2 = DEFAULT_BETA2;
        if (!_epsilon.has_value())
            _epsilon = DEFAULT_EPSILON;
        if (!_weightDecay.has_value())
            _weightDecay = DEFAULT_WEIGHT_DECAY;
        if (!_factorSecondMoment.has_value())
            _factorSecondMoment = DEFAULT_FACTOR_SECOND_MOMENT;

        Adafactor adafactor;
        adafactor.alpha = _alpha.value();
        adafactor.beta2 = _beta2.value();
        adafactor.epsilon = _epsilon.value();
        adafactor.weightDecay = _weightDecay.value();
        adafactor.factorSecondMoment = _factorSecondMoment.value();
        KAVO_CHECK(adafactor.alpha > 0.0f);
        KAVO_CHECK(adafactor.beta2 >= 0.0f && adafactor.beta2 < 1.0f);
        KAVO_CHECK(adafactor.epsilon > 0.0f);
        KAVO_CHECK(adafactor.weightDecay >= 0.0f);

        if (_network.has_value() && _network.value() != nullptr) {
            adafactor.addToNetwork(_network.value());
            KAVO_CHECK(std::dynamic_pointer_cast<Adafactor>(_network.value()->getDefaultOptimizer()) != nullptr);
            return _network.value()->getDefaultOptimizer();
        }
        return adafactor.clone();
    }

    virtual Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    virtual Builder &alpha(float alpha) KAVO_SET_ONCE(_alpha, alpha)
    virtual Builder &beta2(float beta2) KAVO_SET_ONCE(_beta2, beta2)
    virtual Builder &epsilon(float epsilon) KAVO_SET_ONCE(_epsilon, epsilon)
    virtual Builder &weightDecay(float weightDecay) KAVO_SET_ONCE(_weightDecay, weightDecay)
    virtual Builder &factorSecondMoment(bool factorSecondMoment) KAVO_SET_ONCE(_factorSecondMoment, factorSecondMoment)

   private:
    std::optional<Network *> _network;
    std::optional<float> _alpha;
    std::optional<float> _beta2;
    std::optional<float> _epsilon;
    std::optional<float> _weightDecay;
    std::optional<bool> _factorSecondMoment;
};

}  // namespace Kavo
