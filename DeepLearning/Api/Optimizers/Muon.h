#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"
#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Common/Check.h"

namespace Kavo {

// Momentum orthogonalized by Newton-Schulz: Jordan, Jin, Boza, You, Cesista, Newhouse and
// Bernstein, "Muon: An optimizer for hidden layers in neural networks", 2024. For a dense
// parameter of rank 2 with m rows and n columns:
//     B <- beta * B + g,   U = nesterov ? g + beta * B : B
//     X <- U / (||U||_F + epsilon), then numIterations times, with A = X X^T:
//         X <- a X + (b A + c A A) X                    (a, b, c: coefficientA, B, C)
//     w <- w - lr * weightDecay * w - lr * sqrt(max(1, m / n)) * X
// A tall X (m > n) is iterated as its transpose when transposeTallMatrices is set, which gives
// the same X with an n x n instead of an m x m Gram matrix. Parameters of any other rank, and
// sparse-row updates, are updated by the fallback optimizer, whose state Muon keeps inside its own.
class Muon : public Optimizer {
   public:
    class Builder;

    static constexpr float DEFAULT_ALPHA = 0.02f;
    static constexpr float DEFAULT_BETA = 0.95f;
    static constexpr float DEFAULT_EPSILON = 1e-8f;
    static constexpr float DEFAULT_WEIGHT_DECAY = 0.0f;
    static constexpr bool DEFAULT_NESTEROV = true;
    static constexpr uint32_t DEFAULT_NUM_ITERATIONS = 5;
    static constexpr float DEFAULT_COEFFICIENT_A = 3.4445f;
    static constexpr float DEFAULT_COEFFICIENT_B = -4.775f;
    static constexpr float DEFAULT_COEFFICIENT_C = 2.0315f;
    static constexpr bool DEFAULT_TRANSPOSE_TALL_MATRICES = true;

    // The Newton-Schulz iteration: how many steps, and the coefficients of its quintic.
    struct OrthogonalizationOptions {
        uint32_t numIterations = DEFAULT_NUM_ITERATIONS;
        double coefficientA = DEFAULT_COEFFICIENT_A;
        double coefficientB = DEFAULT_COEFFICIENT_B;
        double coefficientC = DEFAULT_COEFFICIENT_C;
    };

    Muon() = default;
    Muon(const Muon &) = default;
    Muon(Muon &&) = default;
    Muon &operator=(const Muon &) = default;
    Muon &operator=(Muon &&) = default;
    ~Muon() override = default;

    // A copy owns a copy of the fallback optimizer, never a share of it.
    std::shared_ptr<Optimizer> clone() const override;
    std::string getClassName() const override { return "Muon"; }

    // The fallback of a Muon built without one: an AdamW with its default settings.
    static std::shared_ptr<Optimizer> makeDefaultFallbackOptimizer();

    OptimizerState createState(const Tensor &parameter, bool sparseRowUpdates = false) const override;

    float alpha = DEFAULT_ALPHA;
    float beta = DEFAULT_BETA;
    float epsilon = DEFAULT_EPSILON;
    float weightDecay = DEFAULT_WEIGHT_DECAY;
    bool nesterov = DEFAULT_NESTEROV;
    OrthogonalizationOptions orthogonalizationOptions;
    double newtonSchulzEpsilon = DEFAULT_EPSILON;
    bool transposeTallMatrices = DEFAULT_TRANSPOSE_TALL_MATRICES;
    // Element types of the orthogonalization arithmetic and of the momentum state; fp32 is the
    // only one the CPU engine computes in.
    std::optional<KavoImplementation::DataType> orthogonalizationDataType = KavoImplementation::DataType::FP32;
    std::optional<KavoImplementation::DataType> momentumDataType = KavoImplementation::DataType::FP32;
    std::shared_ptr<Optimizer> fallbackOptimizer;

   protected:
    std::vector<StateTensorShape> describeState(const std::vector<uint64_t> &parameterDimensions,
                                                bool sparseRowUpdates) const override;
    void applyDense(Tensor &parameter, const Tensor &gradient, OptimizerState &state, const OptimizerStep &update) const override;
    const Optimizer *delegateFor(const OptimizerState &state) const override;

   private:
    const Optimizer &requireFallback() const;
};

// Once-only setters; build() gives unset fields their defaults (the fallback from
// makeDefaultFallbackOptimizer), checks the values and, with a network, makes the optimizer
// that network's default and returns the network's own instance.
class Muon::Builder {
   public:
    virtual std::shared_ptr<Optimizer> build() {
        if (!_alpha.has_value())
            _alpha = DEFAULT_ALPHA;
        if (!_beta.has_value())
            _beta = DEFAULT_BETA;
        if (!_epsilon.has_value())
            _epsilon = DEFAULT_EPSILON;
        if (!_weightDecay.has_value())
            _weightDecay = DEFAULT_WEIGHT_DECAY;
        if (!_nesterov.has_value())
            _nesterov = DEFAULT_NESTEROV;
        if (!_numIterations.has_value())
            _numIterations = DEFAULT_NUM_ITERATIONS;
        if (!_coefficientA.has_value())
            _coefficientA = DEFAULT_COEFFICIENT_A;
        if (!_coefficientB.has_value())
            _coefficientB = DEFAULT_COEFFICIENT_B;
        if (!_coefficientC.has_value())
            _coefficientC = DEFAULT_COEFFICIENT_C;
        if (!_transposeTallMatrices.has_value())
            _transposeTallMatrices = DEFAULT_TRANSPOSE_TALL_MATRICES;
        if (_fallbackOptimizer == nullptr)
            _fallbackOptimizer = Muon::makeDefaultFallbackOptimizer();

        Muon muon;
        muon.alpha = _alpha.value();
        muon.beta = _beta.value();
        muon.epsilon = _epsilon.value();
        muon.weightDecay = _weightDecay.value();
        muon.nesterov = _nesterov.value();
        muon.orthogonalizationOptions.numIterations = _numIterations.value();
        muon.orthogonalizationOptions.coefficientA = static_cast<double>(_coefficientA.value());
        muon.orthogonalizationOptions.coefficientB = static_cast<double>(_coefficientB.value());
        muon.orthogonalizationOptions.coefficientC = static_cast<double>(_coefficientC.value());
        muon.newtonSchulzEpsilon = static_cast<double>(_epsilon.value());
        muon.transposeTallMatrices = _transposeTallMatrices.value();
        muon.orthogonalizationDataType = KavoImplementation::DataType::FP32;
        muon.momentumDataType = KavoImplementation::DataType::FP32;
        muon.fallbackOptimizer = _fallbackOptimizer ? _fallbackOptimizer->clone() : nullptr;
        KAVO_CHECK(muon.alpha > 0.0f);
        KAVO_CHECK(muon.beta >= 0.0f && muon.beta < 1.0f);
        KAVO_CHECK(muon.epsilon > 0.0f);
        KAVO_CHECK(muon.weightDecay >= 0.0f);
        KAVO_CHECK(muon.orthogonalizationOptions.numIterations > 0);
        KAVO_CHECK(std::isfinite(muon.orthogonalizationOptions.coefficientA));
        KAVO_CHECK(std::isfinite(muon.orthogonalizationOptions.coefficientB));
        KAVO_CHECK(std::isfinite(muon.orthogonalizationOptions.coefficientC));
        KAVO_CHECK(muon.fallbackOptimizer != nullptr);

        if (_network.has_value() && _network.value() != nullptr) {
            muon.addToNetwork(_network.value());
            KAVO_CHECK(std::dynamic_pointer_cast<Muon>(_network.value()->getDefaultOptimizer()) != nullptr);
            return _network.value()->getDefaultOptimizer();
        }
        return muon.clone();
    }

    virtual Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    virtual Builder &alpha(float alpha) KAVO_SET_ONCE(_alpha, alpha)
    virtual Builder &beta(float beta) KAVO_SET_ONCE(_beta, beta)
    virtual Builder &epsilon(float epsilon) KAVO_SET_ONCE(_epsilon, epsilon)
    virtual Builder &weightDecay(float weightDecay) KAVO_SET_ONCE(_weightDecay, weightDecay)
    virtual Builder &nesterov(bool nesterov) KAVO_SET_ONCE(_nesterov, nesterov)
    virtual Builder &numIterations(uint32_t numIterations) KAVO_SET_ONCE(_numIterations, numIterations)
    virtual Builder &coefficientA(float coefficientA) KAVO_SET_ONCE(_coefficientA, coefficientA)
    virtual Builder &coefficientB(float coefficientB) KAVO_SET_ONCE(_coefficientB, coefficientB)
    virtual Builder &coefficientC(float coefficientC) KAVO_SET_ONCE(_coefficientC, coefficientC)
    virtual Builder &transposeTallMatrices(bool transposeTallMatrices)
        KAVO_SET_ONCE(_transposeTallMatrices, transposeTallMatrices)

    // Keeps a clone: the caller's optimizer (perhaps some network's default) stays its own.
    virtual Builder &fallbackOptimizer(std::shared_ptr<Optimizer> &fallbackOptimizer) {
        KAVO_CHECK(this->_fallbackOptimizer == nullptr);
        KAVO_CHECK(fallbackOptimizer != nullptr);
        _fallbackOptimizer = fallbackOptimizer->clone();
        return *this;
    }

   private:
    std::optional<Network *> _network;
    std::optional<float> _alpha;
    std::optional<float> _beta;
    std::optional<float> _epsilon;
    std::optional<float> _weightDecay;
    std::optional<bool> _nesterov;
    std::optional<uint32_t> _numIterations;
    std::optional<float> _coefficientA;
    std::optional<float> _coefficientB;
    std::optional<float> _coefficientC;
    std::optional<bool> _transposeTallMatrices;
    std::shared_ptr<Optimizer> _fallbackOptimizer;
};

}  // namespace Kavo
