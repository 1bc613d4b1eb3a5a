// Muon.

#include "DeepLearning/Api/Optimizers/Muon.h"
#include "core/optimizers/OptimizerBinding.h"

namespace Kavo::PythonBindings {

namespace {

// Exposes the Muon optimizer to Python, including the second optimizer it uses for parameters that
// are not dense matrices. The bind function registers the class and passes the make function to
// defineConstruction; each construction in Python then checks the numbers, fills the builder, adds
// the fallback optimizer and the network only when they were given, and returns the built object.
constexpr const char *MUON_DOC = R"doc(Muon optimizer.

Applies momentum to dense rank-2 (matrix) parameters, orthogonalizes the resulting update with
Newton-Schulz iterations and applies a decoupled weight decay. Every other parameter
(non-matrix parameters and sparse-row updates) is updated by a fallback optimizer that the Muon
object owns. The builder default fallback is AdamW.

Parameters
----------
alpha : float, default 0.02
    Matrix-path learning rate.
beta : float, default 0.95
    Momentum coefficient.
epsilon : float, default 1e-8
    Newton-Schulz normalization epsilon.
weight_decay : float, default 0.0
    Decoupled matrix-path weight decay.
nesterov : bool, default True
    Whether to use a Nesterov-style momentum source before orthogonalization.
num_iterations : int, default 5
    Number of Newton-Schulz iterations.
fallback_optimizer : kavo.optimizers.Optimizer, optional
    Optimizer for non-matrix parameters and sparse-row updates; AdamW when omitted.
network : kavo.Network, optional
    When network is passed in, this optimizer is set as the network default optimizer.)doc";

// The argument order must match the nb::arg list in bindMuon. The three coefficients are
// neighbouring floats, so a swap between them would compile without a complaint.
std::shared_ptr<Optimizer> makeMuon(float alpha, float beta, float epsilon, float weightDecay, bool nesterov,
                                    uint32_t numIterations, float coefficientA, float coefficientB,
                                    float coefficientC, bool transposeTallMatrices,
                                    std::shared_ptr<Optimizer> fallbackOptimizer, std::shared_ptr<Network> network) {
    requirePositive("Muon", "alpha", alpha);
    requireInUnitInterval("Muon", "beta", beta);
    requirePositive("Muon", "epsilon", epsilon);
    requireNonNegative("Muon", "weight_decay", weightDecay);
    // The unsigned type already keeps negative Python integers out during argument conversion, so
    // 0 is the only value left to refuse, and the message needs no value in it.
    if (numIterations == 0)
        throw nb::value_error("Muon builder: num_iterations must be > 0.");
    Muon::Builder builder;
    builder.alpha(alpha)
        .beta(beta)
        .epsilon(epsilon)
        .weightDecay(weightDecay)
        .nesterov(nesterov)
        .numIterations(numIterations)
        .coefficientA(coefficientA)
        .coefficientB(coefficientB)
        .coefficientC(coefficientC)
        .transposeTallMatrices(transposeTallMatrices);
    // With None the setter is not called at all, which leaves the builder's own default fallback,
    // documented as AdamW, in place.
    if (fallbackOptimizer) {
        // The copy is a second owner of the same optimizer, not a new optimizer. Whatever the
        // setter does with this variable leaves the fallbackOptimizer parameter as it was.
        std::shared_ptr<Optimizer> fallback = fallbackOptimizer;
        builder.fallbackOptimizer(fallback);
    }
    if (network)
        builder.network(*network);
    return requireBuiltClass<Muon>(builder.build(), "Muon builder did not return a Muon instance");
}

}  // namespace

void bindMuon(nb::module_ &optimizers) {
    auto cls = makeOptimizerClass<Muon>(optimizers, "Muon", MUON_DOC);
    // Both trailing arguments default to None and reach makeMuon as empty pointers.
    // fallback_optimizer comes before network, so a network given by position must be the twelfth
    // argument; passing it by keyword is simpler.
    defineConstruction(cls, "Construct a Muon optimizer.", &makeMuon, nb::arg("alpha") = Muon::DEFAULT_ALPHA,
                       nb::arg("beta") = Muon::DEFAULT_BETA, nb::arg("epsilon") = Muon::DEFAULT_EPSILON,
                       nb::arg("weight_decay") = Muon::DEFAULT_WEIGHT_DECAY,
                       nb::arg("nesterov") = Muon::DEFAULT_NESTEROV,
                       nb::arg("num_iterations") = Muon::DEFAULT_NUM_ITERATIONS,
                       nb::arg("coefficient_a") = Muon::DEFAULT_COEFFICIENT_A,
                       nb::arg("coefficient_b") = Muon::DEFAULT_COEFFICIENT_B,
                       nb::arg("coefficient_c") = Muon::DEFAULT_COEFFICIENT_C,
                       nb::arg("transpose_tall_matrices") = Muon::DEFAULT_TRANSPOSE_TALL_MATRICES,
                       nb::arg("fallback_optimizer").none() = nb::none(), nb::arg("network").none() = nb::none());
}

}  // namespace Kavo::PythonBindings
