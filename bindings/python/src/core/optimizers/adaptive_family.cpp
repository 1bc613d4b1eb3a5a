// Adagrad, Adadelta, Adafactor and RMSprop.

#include "DeepLearning/Api/Optimizers/Adadelta.h"
#include "DeepLearning/Api/Optimizers/Adafactor.h"
#include "DeepLearning/Api/Optimizers/Adagrad.h"
#include "DeepLearning/Api/Optimizers/RMSprop.h"
#include "core/optimizers/OptimizerBinding.h"

namespace Kavo::PythonBindings {

namespace {

constexpr const char *ADAGRAD_DOC = R"doc(Adagrad optimizer.

Adapts each parameter's learning rate with a running sum of squared gradients. It is often
useful for sparse features: frequently updated parameters get smaller effective steps.

Parameters
----------
alpha : float, default 0.01
    Base learning rate.
epsilon : float, default 1e-7
    Small constant added to the denominator for numerical stability.
network : kavo.Network, optional
    When network is passed in, this optimizer is set as the network default optimizer.

Notes
-----
With g Kavo's batch/loss-scale normalized gradient::

    accumulator <- accumulator + g * g
    w <- w - alpha * g / (sqrt(accumulator) + epsilon)

Sparse-row embedding updates apply the same expression to the touched rows.

Examples
--------
>>> optimizer = kavo.optimizers.Adagrad(alpha=0.05, network=network)

See Also
--------
Adam, AdamW, Sgd)doc";

// The ratio of the two square roots sets the step size, so alpha is only a multiplier. First step
// with g = 1, rho 0.95, epsilon 1e-7 and zero averages: the gradient average becomes 0.05, and the
// update is sqrt(1e-7) / sqrt(0.05), about 0.0014.
constexpr const char *ADADELTA_DOC = R"doc(Adadelta optimizer.

Keeps decayed moving averages of squared gradients and of squared updates, so that the
effective learning rate does not shrink monotonically as it does with Adagrad.

Parameters
----------
alpha : float, default 1.0
    Global learning-rate multiplier on the Adadelta update.
rho : float, default 0.95
    Decay rate of the running averages, in [0, 1).
epsilon : float, default 1e-7
    Added inside the root-mean-square terms.
network : kavo.Network, optional
    When network is passed in, this optimizer is set as the network default optimizer.

Notes
-----
With g Kavo's batch/loss-scale normalized gradient::

    gradient_square_average <- rho * gradient_square_average + (1 - rho) * g * g
    update <- sqrt(update_square_average + epsilon) / sqrt(gradient_square_average + epsilon) * g
    update_square_average <- rho * update_square_average + (1 - rho) * update * update
    w <- w - alpha * update

Sparse-row embedding updates apply the same expression to the touched rows.

Examples
--------
>>> optimizer = kavo.optimizers.Adadelta(network=network)

See Also
--------
Adagrad, RMSprop, Adam)doc";

// There is no bias correction, so early steps are larger. With rho 0.9, a constant g = 1 and a
// zero start, the average is 0.1 after one step, giving alpha / 0.316, about 3.2 * alpha; it
// settles towards 1 * alpha.
constexpr const char *RMSPROP_DOC = R"doc(RMSprop optimizer.

Keeps an exponentially decayed moving average of squared gradients; the decay keeps the
effective learning rate from shrinking monotonically as it does with Adagrad.

Parameters
----------
alpha : float, default 0.001
    Base learning rate.
rho : float, default 0.9
    Decay rate of the moving average, in [0, 1).
epsilon : float, default 1e-7
    Small constant added to the denominator for numerical stability.
network : kavo.Network, optional
    When network is passed in, this optimizer is set as the network default optimizer.

Notes
-----
With g Kavo's batch/loss-scale normalized gradient::

    square_average <- rho * square_average + (1 - rho) * g * g
    w <- w - alpha * g / (sqrt(square_average) + epsilon)

Sparse-row embedding updates apply the same expression to the touched rows.

Examples
--------
>>> optimizer = kavo.optimizers.RMSprop(alpha=1e-3, rho=0.9, network=network)

See Also
--------
Adagrad, Adam, AdamW, Sgd)doc";

// Factoring stores one value per row and one per column instead of one per element. A 1000 x 500
// matrix then needs 1500 second-moment values in place of 500000. Rank-1 tensors have no second
// dimension to factor over.
constexpr const char *ADAFACTOR_DOC = R"doc(Adafactor optimizer.

Normalizes updates by an exponential moving average of squared gradients. For dense tensors of
rank 2 and higher Kavo keeps Adafactor's memory-saving factored second-moment estimate over the
final two dimensions; rank-1 tensors and sparse-row embedding updates use the unfactored second
moment.

Parameters
----------
alpha : float, default 0.001
    Learning rate.
beta2 : float, default 0.999
    Decay rate of the second-moment estimate, in [0, 1).
epsilon : float, default 1e-30
    Small constant for numerical stability.
weight_decay : float, default 0.0
    Decoupled weight-decay coefficient.
factor_second_moment : bool, default True
    Use factored second-moment state for rank-2 and higher dense tensors.
network : kavo.Network, optional
    When network is passed in, this optimizer is set as the network default optimizer.)doc";

// Adagrad has no decay rate, so there is no unit interval check. Its sum only grows: with g = 2
// twice from zero it is 4 and then 8, and the step drops from alpha to about 0.71 * alpha.
std::shared_ptr<Optimizer> makeAdagrad(float alpha, float epsilon, std::shared_ptr<Network> network) {
    requirePositive("Adagrad", "alpha", alpha);
    requirePositive("Adagrad", "epsilon", epsilon);
    Adagrad::Builder builder;
    builder.alpha(alpha).epsilon(epsilon);
    // An empty pointer stands for None or an omitted argument and must not be dereferenced.
    if (network)
        builder.network(*network);
    return requireBuiltClass<Adagrad>(builder.build(), "Adagrad builder did not return an Adagrad instance");
}

// Has the same signature as makeRMSprop, so only the class names keep the two apart; mixing them
// up in a bind function would compile.
std::shared_ptr<Optimizer> makeAdadelta(float alpha, float rho, float epsilon, std::shared_ptr<Network> network) {
    requirePositive("Adadelta", "alpha", alpha);
    requireInUnitInterval("Adadelta", "rho", rho);
    // Epsilon does more than avoid a division by zero here. The update average starts at zero, so
    // with epsilon 0 the numerator would be 0, the update would be 0 and the average would never
    // leave zero.
    requirePositive("Adadelta", "epsilon", epsilon);
    Adadelta::Builder builder;
    builder.alpha(alpha).rho(rho).epsilon(epsilon);
    if (network)
        builder.network(*network);
    return requireBuiltClass<Adadelta>(builder.build(), "Adadelta builder did not return an Adadelta instance");
}

std::shared_ptr<Optimizer> makeRMSprop(float alpha, float rho, float epsilon, std::shared_ptr<Network> network) {
    requirePositive("RMSprop", "alpha", alpha);
    // A rho of 0 is valid and uses just the latest squared gradient. A rho of 1 would give new
    // gradients a weight of 0, so the average would never move.
    requireInUnitInterval("RMSprop", "rho", rho);
    requirePositive("RMSprop", "epsilon", epsilon);
    RMSprop::Builder builder;
    builder.alpha(alpha).rho(rho).epsilon(epsilon);
    if (network)
        builder.network(*network);
    return requireBuiltClass<RMSprop>(builder.build(), "RMSprop builder did not return an RMSprop instance");
}

// Takes beta2 but no beta1, as there is no first-moment setting in this class.
std::shared_ptr<Optimizer> makeAdafactor(float alpha, float beta2, float epsilon, float weightDecay,
                                         bool factorSecondMoment, std::shared_ptr<Network> network) {
    requirePositive("Adafactor", "alpha", alpha);
    requireInUnitInterval("Adafactor", "beta2", beta2);
    // The documented default of 1e-30 is still well inside the range of a float. A Python value
    // such as 1e-50 becomes 0 in the conversion to float and is then refused here.
    requirePositive("Adafactor", "epsilon", epsilon);
    requireNonNegative("Adafactor", "weight_decay", weightDecay);
    Adafactor::Builder builder;
    // factorSecondMoment needs no check, as both values are valid: false selects the unfactored
    // second moment for matrices too.
    builder.alpha(alpha).beta2(beta2).epsilon(epsilon).weightDecay(weightDecay).factorSecondMoment(factorSecondMoment);
    if (network)
        builder.network(*network);
    return requireBuiltClass<Adafactor>(builder.build(), "Adafactor builder did not return an Adafactor instance");
}

}  // namespace

void bindAdagrad(nb::module_ &optimizers) {
    auto cls = makeOptimizerClass<Adagrad>(optimizers, "Adagrad", ADAGRAD_DOC);
    // These entries line up by position with makeAdagrad's parameters. The default values come
    // from the C++ constants, so the numbers in the docstring have to be updated by hand with
    // them.
    defineConstruction(cls, "Construct an Adagrad optimizer.", &makeAdagrad,
                       nb::arg("alpha") = Adagrad::DEFAULT_ALPHA, nb::arg("epsilon") = Adagrad::DEFAULT_EPSILON,
                       nb::arg("network").none() = nb::none());
}

void bindAdadelta(nb::module_ &optimizers) {
    auto cls = makeOptimizerClass<Adadelta>(optimizers, "Adadelta", ADADELTA_DOC);
    defineConstruction(cls, "Construct an Adadelta optimizer.", &makeAdadelta,
                       nb::arg("alpha") = Adadelta::DEFAULT_ALPHA, nb::arg("rho") = Adadelta::DEFAULT_RHO,
                       nb::arg("epsilon") = Adadelta::DEFAULT_EPSILON, nb::arg("network").none() = nb::none());
}

void bindAdafactor(nb::module_ &optimizers) {
    auto cls = makeOptimizerClass<Adafactor>(optimizers, "Adafactor", ADAFACTOR_DOC);
    // The keyword names are part of the Python interface, so renaming one breaks callers who pass
    // it by name, even though the C++ side would still compile.
    defineConstruction(cls, "Construct an Adafactor optimizer.", &makeAdafactor,
                       nb::arg("alpha") = Adafactor::DEFAULT_ALPHA, nb::arg("beta2") = Adafactor::DEFAULT_BETA2,
                       nb::arg("epsilon") = Adafactor::DEFAULT_EPSILON,
                       nb::arg("weight_decay") = Adafactor::DEFAULT_WEIGHT_DECAY,
                       nb::arg("factor_second_moment") = Adafactor::DEFAULT_FACTOR_SECOND_MOMENT,
                       nb::arg("network").none() = nb::none());
}

void bindRMSprop(nb::module_ &optimizers) {
    auto cls = makeOptimizerClass<RMSprop>(optimizers, "RMSprop", RMSPROP_DOC);
    // rho sits between alpha and epsilon, as in makeRMSprop. For positional calls in Python this
    // order matters as well: RMSprop(0.01, 0.8) sets alpha and rho.
    defineConstruction(cls, "Construct an RMSprop optimizer.", &makeRMSprop,
                       nb::arg("alpha") = RMSprop::DEFAULT_ALPHA, nb::arg("rho") = RMSprop::DEFAULT_RHO,
                       nb::arg("epsilon") = RMSprop::DEFAULT_EPSILON, nb::arg("network").none() = nb::none());
}

}  // namespace Kavo::PythonBindings
