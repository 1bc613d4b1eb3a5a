// Sgd, ASGD and Lars.

#include "DeepLearning/Api/Optimizers/ASGD.h"
#include "DeepLearning/Api/Optimizers/Lars.h"
#include "DeepLearning/Api/Optimizers/Sgd.h"
#include "core/optimizers/OptimizerBinding.h"

namespace Kavo::PythonBindings {

namespace {

// Exposes three gradient-descent optimizers to Python, each through a docstring, a factory
// function and a bind function. The bind function creates the class and ties its constructor to
// the factory, with defaults taken from the C++ class. The factory checks the numeric arguments
// first, then fills a builder, attaches the network if one was given and returns the built object
// as a shared Optimizer. Argument names appear in the bind call, in the checks and in the
// docstring, and have to be kept the same in all three.
constexpr const char *SGD_DOC = R"doc(Stochastic Gradient Descent (SGD) optimizer.

Updates a layer's trainable parameters (weights and, if present, biases) by classic SGD, with
optional momentum, optional Nesterov momentum and optional learning-rate decay.

Parameters
----------
initial_learning_rate : float, default 0.01
    Base learning rate of the update step.
decay : float, default 0.0
    Per-epoch decay factor. When non-zero the effective learning rate shrinks each epoch, for
    example lr <- lr * (1 - decay).
momentum : float, default 0.0
    Momentum coefficient in [0, 1]. When non-zero the optimizer keeps a velocity buffer per
    parameter.
nesterov_momentum : bool, default False
    Use Nesterov momentum (lookahead, projected parameters) for training-time forward passes.
network : kavo.Network, optional
    When network is passed in, this optimizer becomes the network's default optimizer: it is
    attached at network stamping time to all layers that do not have a layer-specific
    optimizer. Leave network out for an optimizer meant only for some layers, and give it to
    those layers instead.

Notes
-----
With momentum, Kavo keeps a velocity buffer u per parameter and applies the update through it::

    u <- momentum * update - learning_rate * gradient
    w <- w + u

With Nesterov momentum, training-time forward passes use the projected parameter
p = w + mu * u and backpropagation computes gradients at p, while inference-time forward passes
use the real parameters. Layers with biases get separate velocity and gradient buffers for them.

Examples
--------
>>> optimizer = kavo.optimizers.Sgd(initial_learning_rate=0.1, network=network)
>>> optimizer = kavo.optimizers.Sgd(initial_learning_rate=0.05, momentum=0.9, network=network)
>>> optimizer = kavo.optimizers.Sgd(0.05, decay=0.01, momentum=0.9, nesterov_momentum=True, network=network)

See Also
--------
Adam, RMSprop)doc";

// The defaults in this text are typed by hand, while the constructor uses the ASGD::DEFAULT_
// constants, so a change to a constant needs a matching change here.
constexpr const char *ASGD_DOC = R"doc(ASGD optimizer (Averaged Stochastic Gradient Descent).

A decayed SGD update plus a separate running average of the dense parameter tensor. The
averaged tensor is optimizer state and is saved when optimizer state saving is enabled.

Parameters
----------
alpha : float, default 0.01
    Base learning rate.
lambd : float, default 1e-4
    Decay coefficient of the decayed step size and of the multiplicative weight shrinkage.
power : float, default 0.75
    Exponent of the step-size schedule.
t0 : float, default 1e6
    First update step at which the averaged tensor starts tracking the running average.
weight_decay : float, default 0.0
    Additional coupled weight decay added to the gradient update vector.
network : kavo.Network, optional
    When network is passed in, this optimizer is set as the network default optimizer.

Notes
-----
With g Kavo's batch/loss-scale normalized gradient and t the optimizer update count::

    eta <- alpha / (1 + lambd * alpha * t) ** power
    w <- (1 - lambd * eta) * w - eta * (g + weight_decay * w)

Before t0 the averaged weights are unchanged; from t0 onward they track the running average of
w. Sparse-row updates are not supported, because the averaged tensor is full-weight state and
untouched rows would become stale.

Examples
--------
>>> optimizer = kavo.optimizers.ASGD(alpha=0.01, t0=1000.0, network=network)

See Also
--------
Sgd)doc";

// Shown to Python users as the class help. The formulas and default values are plain text and do
// not follow changes in the C++ class by themselves.
constexpr const char *LARS_DOC = R"doc(LARS optimizer.

SGD with momentum and a layer-wise adaptive trust ratio, for large-batch convolutional
training.

Parameters
----------
alpha : float, default 0.01
    Base learning rate.
momentum : float, default 0.9
    Momentum coefficient.
weight_decay : float, default 0.0
    Coupled weight decay inside the LARS update vector.
trust_coefficient : float, default 0.001
    Scales the trust ratio.
epsilon : float, default 1e-8
    Added to the trust-ratio denominator.
nesterov_momentum : bool, default False
    Use Nesterov momentum.
network : kavo.Network, optional
    When network is passed in, this optimizer is set as the network default optimizer.

Notes
-----
With g Kavo's batch/loss-scale normalized gradient::

    u <- g + weight_decay * w
    trust_ratio <- trust_coefficient * ||w||_2 / (||g||_2 + weight_decay * ||w||_2 + epsilon)
    v <- momentum * v + alpha * trust_ratio * u
    w <- w - v

1-D tensors use a trust ratio of 1.0: bias and normalization parameters are excluded from
layer-wise scaling. Sparse-row embedding updates are not supported, because LARS needs
layer-wide norms and sparse-row optimizer fusion sees only the touched rows.

Examples
--------
>>> optimizer = kavo.optimizers.Lars(alpha=0.1, momentum=0.9, weight_decay=1e-4, network=network)

See Also
--------
Sgd, Lamb)doc";

// Validates, builds and returns an Sgd. The parameter order is the positional order seen from
// Python and must match the nb::arg list in bindSgd: the first three are floats, so swapping two
// of them would still compile and quietly exchange their meaning.
std::shared_ptr<Optimizer> makeSgd(float initialLearningRate, float decay, float momentum, bool nesterovMomentum,
                                   std::shared_ptr<Network> network) {
    // The checks run before a builder exists, so a bad value ends in a ValueError with nothing
    // attached to the network. The second argument is the Python keyword, because it is printed in
    // the message.
    requirePositive("Sgd", "initial_learning_rate", initialLearningRate);
    // A decay of 0 is allowed and 1 is not. With the docstring's example lr * (1 - decay), a rate
    // of 0.1 and a decay of 0.01 give 0.099, while a decay of 1 would give 0.
    requireInUnitInterval("Sgd", "decay", decay);
    requireNonNegative("Sgd", "momentum", momentum);
    Sgd::Builder builder;
    builder.initialLearningRate(initialLearningRate).decay(decay).momentum(momentum).useNesterovMomentum(
        nesterovMomentum);
    // The network is optional and arrives as a null pointer when Python passes None; the builder
    // takes a reference, so it may only be dereferenced after this test.
    if (network)
        builder.network(*network);
    // The result of build() passes through a check for the concrete class, whose message names
    // what was expected, before it is returned as the base type.
    return requireBuiltClass<Sgd>(builder.build(), "Sgd builder did not return an Sgd instance");
}

// Validates, builds and returns an ASGD. Five floats stand side by side here, so their order must
// be kept in step with the nb::arg list in bindASGD; the compiler cannot notice a swap.
std::shared_ptr<Optimizer> makeASGD(float alpha, float lambd, float power, float t0, float weightDecay,
                                    std::shared_ptr<Network> network) {
    requirePositive("ASGD", "alpha", alpha);
    // Zero is accepted for lambd. In the docstring's formulas that makes the step size equal alpha
    // at every step and removes the shrinkage of the weights.
    requireNonNegative("ASGD", "lambd", lambd);
    requireNonNegative("ASGD", "power", power);
    // t0 is a float though it stands for an update step; values from 1 upwards are accepted, so 0
    // is refused.
    requireAtLeastOne("ASGD", "t0", t0);
    requireNonNegative("ASGD", "weight_decay", weightDecay);
    ASGD::Builder builder;
    builder.alpha(alpha).lambd(lambd).power(power).t0(t0).weightDecay(weightDecay);
    if (network)
        builder.network(*network);
    return requireBuiltClass<ASGD>(builder.build(), "ASGD builder did not return an ASGD instance");
}

// Validates, builds and returns a Lars. The five leading floats and the flag follow the order of
// the nb::arg list in bindLars, and both lists must change together.
std::shared_ptr<Optimizer> makeLars(float alpha, float momentum, float weightDecay, float trustCoefficient,
                                    float epsilon, bool nesterovMomentum, std::shared_ptr<Network> network) {
    requirePositive("Lars", "alpha", alpha);
    requireNonNegative("Lars", "momentum", momentum);
    requireNonNegative("Lars", "weight_decay", weightDecay);
    requirePositive("Lars", "trust_coefficient", trustCoefficient);
    // Epsilon must be strictly positive because it is the last guard of the trust ratio's
    // denominator. With a zero gradient and weight_decay 0, the docstring's denominator is 0 + 0 +
    // epsilon, so an epsilon of 0 would divide by zero.
    requirePositive("Lars", "epsilon", epsilon);
    Lars::Builder builder;
    builder.alpha(alpha)
        .momentum(momentum)
        .weightDecay(weightDecay)
        .trustCoefficient(trustCoefficient)
        .epsilon(epsilon)
        .useNesterovMomentum(nesterovMomentum);
    if (network)
        builder.network(*network);
    return requireBuiltClass<Lars>(builder.build(), "Lars builder did not return a Lars instance");
}

}  // namespace

// Creates the Python class and gives it a constructor that runs makeSgd.
void bindSgd(nb::module_ &optimizers) {
    auto cls = makeOptimizerClass<Sgd>(optimizers, "Sgd", SGD_DOC);
    // The names are matched to makeSgd's parameters by position. The defaults are read from the
    // C++ class, so both languages start from the same values; none() on network lets Python pass
    // None, which reaches the factory as a null pointer.
    defineConstruction(cls, "Construct an SGD optimizer.", &makeSgd,
                       nb::arg("initial_learning_rate") = Sgd::DEFAULT_INITIAL_LEARNING_RATE,
                       nb::arg("decay") = Sgd::DEFAULT_DECAY, nb::arg("momentum") = Sgd::DEFAULT_MOMENTUM,
                       nb::arg("nesterov_momentum") = Sgd::DEFAULT_USE_NESTEROV_MOMENTUM,
                       nb::arg("network").none() = nb::none());
}

// Follows the pattern of bindSgd, with makeASGD as the factory.
void bindASGD(nb::module_ &optimizers) {
    auto cls = makeOptimizerClass<ASGD>(optimizers, "ASGD", ASGD_DOC);
    // One nb::arg is needed for each makeASGD parameter, in the same order; nanobind rejects a
    // differing count at compile time but not a differing order.
    defineConstruction(cls, "Construct an ASGD optimizer.", &makeASGD, nb::arg("alpha") = ASGD::DEFAULT_ALPHA,
                       nb::arg("lambd") = ASGD::DEFAULT_LAMBD, nb::arg("power") = ASGD::DEFAULT_POWER,
                       nb::arg("t0") = ASGD::DEFAULT_T0, nb::arg("weight_decay") = ASGD::DEFAULT_WEIGHT_DECAY,
                       nb::arg("network").none() = nb::none());
}

// Follows the pattern of bindSgd, with makeLars as the factory.
void bindLars(nb::module_ &optimizers) {
    auto cls = makeOptimizerClass<Lars>(optimizers, "Lars", LARS_DOC);
    // The keyword names here are part of the Python interface, and makeLars repeats them in its
    // error messages, so a rename has to reach both places.
    defineConstruction(cls, "Construct a LARS optimizer.", &makeLars, nb::arg("alpha") = Lars::DEFAULT_ALPHA,
                       nb::arg("momentum") = Lars::DEFAULT_MOMENTUM,
                       nb::arg("weight_decay") = Lars::DEFAULT_WEIGHT_DECAY,
                       nb::arg("trust_coefficient") = Lars::DEFAULT_TRUST_COEFFICIENT,
                       nb::arg("epsilon") = Lars::DEFAULT_EPSILON,
                       nb::arg("nesterov_momentum") = Lars::DEFAULT_USE_NESTEROV_MOMENTUM,
                       nb::arg("network").none() = nb::none());
}

}  // namespace Kavo::PythonBindings
