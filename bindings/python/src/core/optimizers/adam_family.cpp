// Adam, AdamW, Adamax, NAdam, RAdam and Lamb.

#include "DeepLearning/Api/Optimizers/Adam.h"
#include "DeepLearning/Api/Optimizers/AdamW.h"
#include "DeepLearning/Api/Optimizers/Adamax.h"
#include "DeepLearning/Api/Optimizers/Lamb.h"
#include "DeepLearning/Api/Optimizers/NAdam.h"
#include "DeepLearning/Api/Optimizers/RAdam.h"
#include "core/optimizers/OptimizerBinding.h"

namespace Kavo::PythonBindings {

namespace {

// Exposes six moment-based optimizers to Python as kavo.optimizers classes. Each class has a
// docstring, a make function and a bind function. The bind function registers the class and hands
// the make function to defineConstruction; a later constructor call in Python runs that make
// function, which checks the numbers, fills a builder, attaches the network if one was given and
// returns the built object. The classes share no state here. Optimizer must already be registered
// with nanobind when a bind function runs, because it is named as the base class.
constexpr const char *ADAM_DOC = R"doc(ADAM optimizer (Adaptive Moment Estimation).

Adam combines the ideas of momentum and RMSprop: it keeps exponentially decayed moving
averages of the gradient and of the squared gradient, corrects both for their initial bias
and uses them to scale each parameter's update.

Parameters
----------
alpha : float, default 0.001
    Base learning rate (step size).
beta1 : float, default 0.9
    Decay rate of the first-moment (mean) estimate; typical values are close to 0.9.
beta2 : float, default 0.999
    Decay rate of the second-moment (uncentered variance) estimate; typical values are close
    to 0.999.
epsilon : float, default 1e-7
    Small constant added to the denominator for numerical stability (default fp32: 1e-7,
    fp16: 1e-4).
amsgrad : bool, default False
    When True, use the AMSGrad variant: track the maximum of the second-moment estimate and
    use that maximum in Adam's denominator.
network : kavo.Network, optional
    When network is passed in, this optimizer becomes the network's default optimizer: it is
    attached at network stamping time to all layers that do not have a layer-specific
    optimizer. Leave network out for an optimizer meant only for some layers, and give it to
    those layers instead.

Notes
-----
Kavo keeps buffers m and v per parameter (and vhat with amsgrad). With g Kavo's batch/loss-scale
normalized gradient and t the update step count::

    m <- beta1 * m + (1 - beta1) * g
    v <- beta2 * v + (1 - beta2) * (g * g)
    vhat <- max(vhat, v)                      # amsgrad only
    m_hat = m / (1 - beta1^t)
    v_hat = v / (1 - beta2^t)
    w <- w - alpha * m_hat / (sqrt(v_hat) + epsilon)

With amsgrad the denominator uses the tracked maximum vhat in place of v.

Examples
--------
>>> optimizer = kavo.optimizers.Adam(network=network)
>>> optimizer = kavo.optimizers.Adam(alpha=3e-4, beta1=0.9, beta2=0.98, epsilon=1e-8, network=network)
>>> optimizer = kavo.optimizers.Adam(amsgrad=True, network=network)

See Also
--------
Sgd, RMSprop)doc";

// The decay term is not divided by sqrt(v), which is what separates it from an L2 penalty. With
// alpha 0.001, weight_decay 0.01 and w = 2, decay alone takes 0.001 * 0.01 * 2 = 0.00002 off the
// weight in one step, whatever the gradient history is.
constexpr const char *ADAMW_DOC = R"doc(AdamW optimizer.

Adam with decoupled weight decay: the decay is applied directly to the parameter instead of
being added to the gradient as an L2 penalty.

Parameters
----------
alpha : float, default 0.001
    Base learning rate.
beta1 : float, default 0.9
    Decay rate of the first-moment estimate.
beta2 : float, default 0.999
    Decay rate of the second-moment estimate.
epsilon : float, default 1e-7
    Small constant added to the denominator for numerical stability.
weight_decay : float, default 0.01
    Decoupled weight decay coefficient. Set to 0.0 for Adam-equivalent behavior.
network : kavo.Network, optional
    When network is passed in, this optimizer is set as the network default optimizer.

Notes
-----
With g Kavo's batch/loss-scale normalized gradient::

    m <- beta1 * m + (1 - beta1) * g
    v <- beta2 * v + (1 - beta2) * (g * g)
    w <- w - alpha * weight_decay * w - alpha_t * m / (sqrt(v) + epsilon)

where alpha_t is the Adam bias-corrected learning rate. Sparse-row embedding updates apply the
same expression to the touched rows.

Examples
--------
>>> optimizer = kavo.optimizers.AdamW(alpha=1e-3, weight_decay=0.05, network=network)

See Also
--------
Adam, Sgd)doc";

// In these formulas only m is bias-corrected, through alpha / (1 - beta1**t); u needs no
// correction because it is a maximum, not an average. Example for u with beta2 0.999: after g =
// 0.5 it is 0.5, and a following g = 0.1 gives max(0.4995, 0.1) = 0.4995, so a large gradient
// fades slowly.
constexpr const char *ADAMAX_DOC = R"doc(Adamax optimizer.

The infinity-norm variant of Adam: a first-moment buffer m and an exponentially decayed
infinity-norm buffer u take the place of Adam's second moment.

Parameters
----------
alpha : float, default 0.002
    Base learning rate.
beta1 : float, default 0.9
    Decay rate of the first-moment estimate, in [0, 1).
beta2 : float, default 0.999
    Decay rate of the infinity-norm estimate, in [0, 1).
epsilon : float, default 1e-7
    Small constant added to the denominator for numerical stability.
network : kavo.Network, optional
    When network is passed in, this optimizer is set as the network default optimizer.

Notes
-----
With g Kavo's batch/loss-scale normalized gradient and t the update step count::

    m <- beta1 * m + (1 - beta1) * g
    u <- max(beta2 * u, abs(g))
    w <- w - (alpha / (1 - beta1**t)) * m / (u + epsilon)

Sparse-row embedding updates apply the same expression to the touched rows.

Examples
--------
>>> optimizer = kavo.optimizers.Adamax(network=network)

See Also
--------
Adam, AdamW, RMSprop, Sgd)doc";

// The current gradient enters the step twice, once inside the updated m and once directly through
// gradient_scale. That second use is the lookahead, and it is why the formula needs g after m has
// been updated.
constexpr const char *NADAM_DOC = R"doc(NAdam optimizer.

Adam's adaptive moments with a Nesterov-style lookahead on the first moment, using buffers m
and v.

Parameters
----------
alpha : float, default 0.002
    Base learning rate.
beta1 : float, default 0.9
    Decay rate of the first-moment estimate.
beta2 : float, default 0.999
    Decay rate of the second-moment estimate.
epsilon : float, default 1e-7
    Small constant added to the denominator for numerical stability.
network : kavo.Network, optional
    When network is passed in, this optimizer is set as the network default optimizer.

Notes
-----
With g Kavo's batch/loss-scale normalized gradient::

    m <- beta1 * m + (1 - beta1) * g
    v <- beta2 * v + (1 - beta2) * g * g
    w <- w - (m_scale * m + gradient_scale * g) / (sqrt(v) + epsilon)

where m_scale and gradient_scale include the learning rate and the NAdam bias-correction terms.
Sparse-row embedding updates apply the same expression to the touched rows.

Examples
--------
>>> optimizer = kavo.optimizers.NAdam(network=network)

See Also
--------
Adam, Adamax, AdamW, RMSprop)doc";

// The branch on rho_t depends on beta2 and the step count, not on the gradients, so at a given
// step parameters with the same beta2 take the same branch. Below the threshold of 5 neither v nor
// epsilon affects the step, though v is still accumulated.
constexpr const char *RADAM_DOC = R"doc(RAdam optimizer.

Adam with a variance rectification term for the adaptive denominator. In early steps, where
the variance estimate is unreliable, it falls back to the unrectified bias-corrected
first-moment step.

Parameters
----------
alpha : float, default 0.001
    Base learning rate.
beta1 : float, default 0.9
    Decay rate of the first-moment estimate.
beta2 : float, default 0.999
    Decay rate of the second-moment estimate.
epsilon : float, default 1e-7
    Small constant added to the denominator for numerical stability.
network : kavo.Network, optional
    When network is passed in, this optimizer is set as the network default optimizer.

Notes
-----
With g Kavo's batch/loss-scale normalized gradient::

    m <- beta1 * m + (1 - beta1) * g
    v <- beta2 * v + (1 - beta2) * g * g

Kavo computes rho_t from beta2 and the current step. If rho_t >= 5 the update is
rectified_alpha_t * m / (sqrt(v) + epsilon), otherwise unrectified_alpha_t * m; both runtime
step sizes include the learning rate and the bias-correction terms. Sparse-row embedding
updates apply the same expression to the touched rows.

Examples
--------
>>> optimizer = kavo.optimizers.RAdam(network=network)

See Also
--------
Adam, NAdam, AdamW)doc";

// The trust ratio rescales the whole update of a tensor. With ||w|| = 10 and ||u|| = 2 it is about
// 5, so alpha 0.001 acts like 0.005 for that tensor. Weight decay is already part of u when the
// norm is taken, so it also influences the ratio.
constexpr const char *LAMB_DOC = R"doc(LAMB optimizer.

Adam-style moments with a layer-wise trust ratio, for large-batch transformer training.

Parameters
----------
alpha : float, default 0.001
    Base learning rate.
beta1 : float, default 0.9
    Decay rate of the first-moment estimate.
beta2 : float, default 0.999
    Decay rate of the second-moment estimate.
epsilon : float, default 1e-6
    Small constant added to the adaptive denominator.
weight_decay : float, default 0.01
    Weight decay added to the update direction.
trust_ratio_epsilon : float, default 1e-6
    Small constant added to the denominator of the trust ratio.
network : kavo.Network, optional
    When network is passed in, this optimizer is set as the network default optimizer.

Notes
-----
With g Kavo's batch/loss-scale normalized gradient::

    m <- beta1 * m + (1 - beta1) * g
    v <- beta2 * v + (1 - beta2) * (g * g)
    u <- m_hat / (sqrt(v_hat) + epsilon) + weight_decay * w
    trust_ratio <- ||w||_2 / (||u||_2 + trust_ratio_epsilon)
    w <- w - alpha * trust_ratio * u

For 1-D tensors the trust ratio is 1.0: bias and normalization parameters are excluded from
layer-wise scaling. Sparse-row embedding updates are not supported, because LAMB needs
layer-wide norms and sparse-row optimizer fusion sees only the touched rows.

Examples
--------
>>> optimizer = kavo.optimizers.Lamb(alpha=2e-3, network=network)

See Also
--------
AdamW, Muon)doc";

// Runs inside Adam's __new__. The parameter list is also the template argument list from which
// defineConstruction derives both __new__ and __init__, so a parameter added, removed or moved
// here needs the same change in the nb::arg list in bindAdam.
std::shared_ptr<Optimizer> makeAdam(float alpha, float beta1, float beta2, float epsilon, bool amsgrad,
                                    std::shared_ptr<Network> network) {
    // The checks come before the builder is created, so a refused value leaves nothing half
    // configured. The names passed in are the Python spellings, because they appear in the message
    // the Python caller reads. When several values are bad, the first one in this order is
    // reported.
    requirePositive("Adam", "alpha", alpha);
    // Zero is allowed and simply turns the averaging off, but 1 is refused: the bias correction
    // divides by 1 - beta1^t, which would be 0 at every step. With 0.9 at t = 1, m is 0.1 * g from
    // a zero start, and dividing by 0.1 gives back g.
    requireInUnitInterval("Adam", "beta1", beta1);
    requireInUnitInterval("Adam", "beta2", beta2);
    // Epsilon must be strictly positive because it keeps the denominator above zero for a
    // parameter whose gradients have all been zero so far.
    requirePositive("Adam", "epsilon", epsilon);
    Adam::Builder builder;
    builder.alpha(alpha).beta1(beta1).beta2(beta2).epsilon(epsilon).amsgrad(amsgrad);
    // None from Python arrives as an empty shared_ptr, and dereferencing that would be undefined
    // behavior. Skipping the call leaves the optimizer without a network, ready to be given to
    // single layers.
    if (network)
        builder.network(*network);
    // The cast is only a test: the original Optimizer pointer is returned, not the cast one. A
    // null result from build() fails the same cast and so raises the same TypeError.
    return requireBuiltClass<Adam>(builder.build(), "Adam builder did not return an Adam instance");
}

// Follows makeAdam's sequence, with weightDecay in the place of the amsgrad flag.
std::shared_ptr<Optimizer> makeAdamW(float alpha, float beta1, float beta2, float epsilon, float weightDecay,
                                     std::shared_ptr<Network> network) {
    requirePositive("AdamW", "alpha", alpha);
    requireInUnitInterval("AdamW", "beta1", beta1);
    requireInUnitInterval("AdamW", "beta2", beta2);
    requirePositive("AdamW", "epsilon", epsilon);
    // Unlike epsilon, the decay may be exactly 0, which is the documented way to get Adam's
    // behavior from this class. A negative value would make weights grow at each step and is
    // refused.
    requireNonNegative("AdamW", "weight_decay", weightDecay);
    AdamW::Builder builder;
    builder.alpha(alpha).beta1(beta1).beta2(beta2).epsilon(epsilon).weightDecay(weightDecay);
    if (network)
        builder.network(*network);
    return requireBuiltClass<AdamW>(builder.build(), "AdamW builder did not return an AdamW instance");
}

// Takes the same four numbers as makeNAdam and makeRAdam, so the three signatures are identical.
// Binding the wrong one of them would still compile; the class names in the template arguments and
// messages are what tell them apart.
std::shared_ptr<Optimizer> makeAdamax(float alpha, float beta1, float beta2, float epsilon,
                                      std::shared_ptr<Network> network) {
    requirePositive("Adamax", "alpha", alpha);
    requireInUnitInterval("Adamax", "beta1", beta1);
    // Here beta2 decays a maximum instead of an average. At 1 the norm u could never shrink again,
    // so one gradient spike would hold the steps down for good.
    requireInUnitInterval("Adamax", "beta2", beta2);
    requirePositive("Adamax", "epsilon", epsilon);
    Adamax::Builder builder;
    builder.alpha(alpha).beta1(beta1).beta2(beta2).epsilon(epsilon);
    if (network)
        builder.network(*network);
    return requireBuiltClass<Adamax>(builder.build(), "Adamax builder did not return an Adamax instance");
}

// NAdam's lookahead adds no setting of its own: its scales are worked out at run time from alpha,
// the two betas and the step.
std::shared_ptr<Optimizer> makeNAdam(float alpha, float beta1, float beta2, float epsilon,
                                     std::shared_ptr<Network> network) {
    requirePositive("NAdam", "alpha", alpha);
    requireInUnitInterval("NAdam", "beta1", beta1);
    requireInUnitInterval("NAdam", "beta2", beta2);
    requirePositive("NAdam", "epsilon", epsilon);
    NAdam::Builder builder;
    builder.alpha(alpha).beta1(beta1).beta2(beta2).epsilon(epsilon);
    if (network)
        builder.network(*network);
    return requireBuiltClass<NAdam>(builder.build(), "NAdam builder did not return a NAdam instance");
}

std::shared_ptr<Optimizer> makeRAdam(float alpha, float beta1, float beta2, float epsilon,
                                     std::shared_ptr<Network> network) {
    requirePositive("RAdam", "alpha", alpha);
    // A beta1 of 1 would keep m at its starting value, since the new gradient is weighted by 1 -
    // beta1 = 0.
    requireInUnitInterval("RAdam", "beta1", beta1);
    requireInUnitInterval("RAdam", "beta2", beta2);
    requirePositive("RAdam", "epsilon", epsilon);
    RAdam::Builder builder;
    builder.alpha(alpha).beta1(beta1).beta2(beta2).epsilon(epsilon);
    if (network)
        builder.network(*network);
    return requireBuiltClass<RAdam>(builder.build(), "RAdam builder did not return a RAdam instance");
}

// Four of the float parameters after the betas and alpha look alike to the compiler, so the order
// epsilon, weightDecay, trustRatioEpsilon has to be kept by hand here and in bindLamb.
std::shared_ptr<Optimizer> makeLamb(float alpha, float beta1, float beta2, float epsilon, float weightDecay,
                                    float trustRatioEpsilon, std::shared_ptr<Network> network) {
    requirePositive("Lamb", "alpha", alpha);
    requireInUnitInterval("Lamb", "beta1", beta1);
    requireInUnitInterval("Lamb", "beta2", beta2);
    requirePositive("Lamb", "epsilon", epsilon);
    requireNonNegative("Lamb", "weight_decay", weightDecay);
    // This epsilon is separate from the one in the moment denominator. It keeps the trust ratio
    // finite when the update norm is 0, for instance with zero gradients so far and weight_decay
    // 0.
    requirePositive("Lamb", "trust_ratio_epsilon", trustRatioEpsilon);
    Lamb::Builder builder;
    builder.alpha(alpha).beta1(beta1).beta2(beta2).epsilon(epsilon).weightDecay(weightDecay).trustRatioEpsilon(
        trustRatioEpsilon);
    if (network)
        builder.network(*network);
    return requireBuiltClass<Lamb>(builder.build(), "Lamb builder did not return a Lamb instance");
}

}  // namespace

// Registration only; no optimizer is created until Python calls the class.
void bindAdam(nb::module_ &optimizers) {
    auto cls = makeOptimizerClass<Adam>(optimizers, "Adam", ADAM_DOC);
    // nb::arg entries are matched to makeAdam's parameters by position, so swapping two float
    // entries compiles and silently swaps their meaning. The defaults come from the C++ class,
    // while the docstring repeats them as text, so a changed constant needs a changed docstring.
    // The .none() on network lets callers pass None.
    defineConstruction(cls, "Construct an ADAM optimizer.", &makeAdam, nb::arg("alpha") = Adam::DEFAULT_ALPHA,
                       nb::arg("beta1") = Adam::DEFAULT_BETA1, nb::arg("beta2") = Adam::DEFAULT_BETA2,
                       nb::arg("epsilon") = Adam::DEFAULT_EPSILON, nb::arg("amsgrad") = Adam::DEFAULT_AMSGRAD,
                       nb::arg("network").none() = nb::none());
}

void bindAdamW(nb::module_ &optimizers) {
    auto cls = makeOptimizerClass<AdamW>(optimizers, "AdamW", ADAMW_DOC);
    // weight_decay comes right before network, as in makeAdamW. The keyword uses Python's
    // underscore style and must equal the name used in the check's message.
    defineConstruction(cls, "Construct an AdamW optimizer.", &makeAdamW, nb::arg("alpha") = AdamW::DEFAULT_ALPHA,
                       nb::arg("beta1") = AdamW::DEFAULT_BETA1, nb::arg("beta2") = AdamW::DEFAULT_BETA2,
                       nb::arg("epsilon") = AdamW::DEFAULT_EPSILON,
                       nb::arg("weight_decay") = AdamW::DEFAULT_WEIGHT_DECAY, nb::arg("network").none() = nb::none());
}

void bindAdamax(nb::module_ &optimizers) {
    auto cls = makeOptimizerClass<Adamax>(optimizers, "Adamax", ADAMAX_DOC);
    // The constants are Adamax's own, which matters because the defaults differ between classes:
    // alpha is documented as 0.002 here and 0.001 for Adam.
    defineConstruction(cls, "Construct an Adamax optimizer.", &makeAdamax, nb::arg("alpha") = Adamax::DEFAULT_ALPHA,
                       nb::arg("beta1") = Adamax::DEFAULT_BETA1, nb::arg("beta2") = Adamax::DEFAULT_BETA2,
                       nb::arg("epsilon") = Adamax::DEFAULT_EPSILON, nb::arg("network").none() = nb::none());
}

void bindNAdam(nb::module_ &optimizers) {
    auto cls = makeOptimizerClass<NAdam>(optimizers, "NAdam", NADAM_DOC);
    defineConstruction(cls, "Construct a NAdam optimizer.", &makeNAdam, nb::arg("alpha") = NAdam::DEFAULT_ALPHA,
                       nb::arg("beta1") = NAdam::DEFAULT_BETA1, nb::arg("beta2") = NAdam::DEFAULT_BETA2,
                       nb::arg("epsilon") = NAdam::DEFAULT_EPSILON, nb::arg("network").none() = nb::none());
}

void bindRAdam(nb::module_ &optimizers) {
    auto cls = makeOptimizerClass<RAdam>(optimizers, "RAdam", RADAM_DOC);
    defineConstruction(cls, "Construct a RAdam optimizer.", &makeRAdam, nb::arg("alpha") = RAdam::DEFAULT_ALPHA,
                       nb::arg("beta1") = RAdam::DEFAULT_BETA1, nb::arg("beta2") = RAdam::DEFAULT_BETA2,
                       nb::arg("epsilon") = RAdam::DEFAULT_EPSILON, nb::arg("network").none() = nb::none());
}

void bindLamb(nb::module_ &optimizers) {
    auto cls = makeOptimizerClass<Lamb>(optimizers, "Lamb", LAMB_DOC);
    // All seven entries have defaults, so Lamb() is a valid call in Python and yields an optimizer
    // with no network attached.
    defineConstruction(cls, "Construct a LAMB optimizer.", &makeLamb, nb::arg("alpha") = Lamb::DEFAULT_ALPHA,
                       nb::arg("beta1") = Lamb::DEFAULT_BETA1, nb::arg("beta2") = Lamb::DEFAULT_BETA2,
                       nb::arg("epsilon") = Lamb::DEFAULT_EPSILON, nb::arg("weight_decay") = Lamb::DEFAULT_WEIGHT_DECAY,
                       nb::arg("trust_ratio_epsilon") = Lamb::DEFAULT_TRUST_RATIO_EPSILON,
                       nb::arg("network").none() = nb::none());
}

}  // namespace Kavo::PythonBindings
