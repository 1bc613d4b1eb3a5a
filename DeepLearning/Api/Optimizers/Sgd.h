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

// Stochastic gradient descent with optional momentum and Nesterov momentum, in the velocity form of
// Sutskever, Martens, Dahl and Hinton, "On the importance of initialization and momentum in deep
// learning", 2013:
//     lr <- initialLearningRate * (1 - decay)^epoch
//     u  <- momentum * u - lr * g,   w <- w + u        (with momentum)
//     w  <- w - lr * g                                (without)
// With Nesterov momentum the gradient is taken at the lookahead point w + momentum * u: training
// forward passes run on writeProjectedParameter's output, inference on w.
class Sgd : public Optimizer {
   public:
    class Builder;

    static constexpr float DEFAULT_INITIAL_LEARNING_RATE = 0.01f;
    static constexpr float DEFAULT_DECAY = 0.0f;
    static constexpr float DEFAULT_MOMENTUM = 0.0f;
    static constexpr bool DEFAULT_USE_NESTEROV_MOMENTUM = false;

    Sgd() = default;
    Sgd(const Sgd &) = default;
    Sgd(Sgd &&) = default;
    Sgd &operator=(const Sgd &) = default;
    Sgd &operator=(Sgd &&) = default;
    ~Sgd() override = default;

    std::shared_ptr<Optimizer> clone() const override { return std::make_shared<Sgd>(*this); }
    std::string getClassName() const override { return "Sgd"; }

    float initialLearningRate = DEFAULT_INITIAL_LEARNING_RATE;
    float decay = DEFAULT_DECAY;
    float momentum = DEFAULT_MOMENTUM;
    bool useNesterovMomentum = DEFAULT_USE_NESTEROV_MOMENTUM;

   protected:
    std::vector<StateTensorShape> describeState(const std::vector<uint64_t> &parameterDimensions,
                                                bool sparseRowUpdates) const override;
    ElementUpdate elementUpdate(OptimizerState &state, const OptimizerStep &update) const override;
    bool projectsParameterForTraining() const override { return useNesterovMomentum && momentum > 0.0f; }
    void writeProjection(const Tensor &parameter, const OptimizerState &state, Tensor &projected) const override;
};

// Once-only setters; build() gives unset fields their defaults, checks the values and, with a
// network, makes the optimizer that network's default and returns the network's own instance.
class Sgd::Builder {
   public:
    virtual std::shared_ptr<Optimizer> build() {
        if (!_initialLearningRate.has_value())
            _initialLearningRate = DEFAULT_INITIAL_LEARNING_RATE;
        if (!_decay.has_value())
            _decay = DEFAULT_DECAY;
        if (!_momentum.has_value())
            _momentum = DEFAULT_MOMENTUM;
        if (!_useNesterovMomentum.has_value())
            _useNesterovMomentum = DEFAULT_USE_NESTEROV_MOMENTUM;
        KAVO_CHECK(_initialLearningRate.value() > 0.0f);
        KAVO_CHECK(_decay.value() < 1.0f);
        KAVO_CHECK(_decay.value() >= 0.0f);
        KAVO_CHECK(_momentum.value() >= 0.0f);

        Sgd sgd;
        sgd.initialLearningRate = _initialLearningRate.value();
        sgd.decay = _decay.value();
        sgd.momentum = _momentum.value();
        sgd.useNesterovMomentum = _useNesterovMomentum.value();

        if (_network.has_value() && _network.value() != nullptr) {
            sgd.addToNetwork(_network.value());
            KAVO_CHECK(std::dynamic_pointer_cast<Sgd>(_network.value()->getDefaultOptimizer()) != nullptr);
            return _network.value()->getDefaultOptimizer();
        }
        return sgd.clone();
    }

    virtual Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    virtual Builder &initialLearningRate(float initialLearningRate)
        KAVO_SET_ONCE(_initialLearningRate, initialLearningRate)
    virtual Builder &decay(float decay) KAVO_SET_ONCE(_decay, decay)
    virtual Builder &momentum(float momentum) KAVO_SET_ONCE(_momentum, momentum)
    virtual Builder &useNesterovMomentum(bool useNesterovMomentum)
        KAVO_SET_ONCE(_useNesterovMomentum, useNesterovMomentum)

   private:
    std::optional<Network *> _network;
    std::optional<float> _initialLearningRate;
    std::optional<float> _decay;
    std::optional<float> _momentum;
    std::optional<bool> _useNesterovMomentum;
};

}  // namespace Kavo
