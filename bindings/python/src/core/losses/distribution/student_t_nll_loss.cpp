// kavo.losses.distribution.StudentTNLLLoss.

#include <cmath>

#include "core/losses/LossBinders.h"
#include "core/losses/distribution/DistributionChecks.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Loss/StudentTNLLLoss.h"
#include "DeepLearning/Api/Network/Network.h"

#include <nanobind/stl/optional.h>

namespace Kavo::PythonBindings {

namespace {

// Offers the Student-t negative log-likelihood loss to Python, with degrees of freedom that are
// either one fixed number or a learned tensor. The bind function registers construct as __init__
// and the read-only properties. construct checks the tensors against location, then makes sure the
// two sources are not combined and that a fixed value lies above the minimum. At most one of the
// sources is passed to the native Builder, and the loss is then created in storage supplied by
// nanobind. The degrees_of_freedom property reflects the same split by returning None in learned
// mode.
constexpr const char *studentTNllLossDoc = R"(
Student-t negative log-likelihood using location, log-scale, and fixed or learned degrees of freedom.

For location m, scale s > 0, degrees of freedom nu > 0 and standardized residual
z = (target - m) / s, the per-element negative log-likelihood is

    log(s) + lgamma(nu / 2) - lgamma((nu + 1) / 2) + 0.5 * log(nu * pi)
           + 0.5 * (nu + 1) * log1p(z**2 / nu)

``log_scale`` always holds log(s), so the scale head is unconstrained. ``degrees_of_freedom``
fixes nu; alternatively ``learned_log_degrees_of_freedom`` is a tensor that receives an
analytical gradient: with the default ``minimum_degrees_of_freedom=0.0`` it holds log(nu); with a
positive minimum m the learned nu is ``m + exp(learned_log_degrees_of_freedom)``, so the tensor
holds the log of the excess over the floor. With neither given, the fixed nu is 3.0. A fixed nu
must be greater than the configured minimum.

Example weights are [1] per example or match ``location``, and scale the raw NLL and all
learned-parameter gradients before the loss-shape reduction.
)";

// The parameter called learned is learned_log_degrees_of_freedom on the Python side. Names are
// attached by position in the bind function, so the order here must follow that list.
void construct(StudentTNLLLoss *self, Network &network, const Tensor &location, const Tensor &logScale, const Tensor &labels,
               std::optional<float> degreesOfFreedom, std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape,
               float minimumDegreesOfFreedom, std::optional<Tensor> learned, std::optional<float> lossWeight,
               std::optional<Tensor> exampleWeights) {
    const std::string context = "StudentTNLLLoss instance";
    checkHasNonBatchDimension(context, "location", location);
    checkMatchingDimensions(context, "log_scale", logScale, "location", location);
    checkMatchingDimensions(context, "labels", labels, "location", location);
    // The learned tensor has to match location in its dimensions like the other inputs; a single
    // value for the whole batch belongs in degrees_of_freedom instead.
    if (learned.has_value())
        checkMatchingDimensions(context, "learned_log_degrees_of_freedom", learned.value(), "location", location);
    checkHalfOrSingle(location, context + ": location must use fp16 or fp32 dtype.");
    checkHalfOrSingle(logScale, context + ": log_scale must use fp16 or fp32 dtype.");
    checkHalfOrSingle(labels, context + ": labels must use fp16 or fp32 dtype.");
    if (learned.has_value())
        checkHalfOrSingle(learned.value(), context + ": learned_log_degrees_of_freedom must use fp16 or fp32 dtype.");
    // Tests whether the argument was given, not its value, so passing degrees_of_freedom=3.0
    // beside a learned tensor is refused even though 3.0 is also the documented default.
    if (degreesOfFreedom.has_value()) {
        if (learned.has_value())
            throw nb::value_error(
                (context + ": specify either fixed degrees_of_freedom or learned_log_degrees_of_freedom, not both.").c_str());
        // Written as a negated positive condition with isfinite, so NaN, infinity, zero and
        // negative numbers all end in the same error.
        if (!(std::isfinite(degreesOfFreedom.value()) && degreesOfFreedom.value() > 0.0f))
            throw nb::value_error((context + ": degrees_of_freedom must be greater than zero.").c_str());
    }
    // Zero is allowed and means no floor. Ruling out NaN here matters for the next check, because
    // a <= comparison with NaN is false and would let the value through.
    if (!(std::isfinite(minimumDegreesOfFreedom) && minimumDegreesOfFreedom >= 0.0f))
        throw nb::value_error((context + ": minimum_degrees_of_freedom must be finite and non-negative.").c_str());
    // With no value given, 3.0 stands in for the fixed degrees of freedom, so a minimum of 3.0
    // alone already fails: 3.0 <= 3.0. A fixed 2.5 with a minimum of 2.0 passes. Learned mode
    // skips this, since by the documented formula the minimum is added to exp of the tensor: a
    // minimum of 2.0 and an entry of 0.0 give 2 + 1 = 3.
    if (!learned.has_value() && degreesOfFreedom.value_or(3.0f) <= minimumDegreesOfFreedom)
        throw nb::value_error((context + ": fixed degrees_of_freedom must be greater than minimum_degrees_of_freedom.").c_str());
    const DataType resolvedLossDataType =
        resolveHalfOrSingleLossDataType(lossDataType, location, context + ": loss_data_type must be fp16 or fp32.");
    validateReportedLossShape(reportedLossShape, context);
    StudentTNLLLoss::Builder builder;
    builder.network(network);
    builder.location(location);
    builder.logScale(logScale);
    builder.labels(labels);
    builder.minimumDegreesOfFreedom(minimumDegreesOfFreedom);
    builder.lossDataType(resolvedLossDataType);
    builder.lossWeight(lossWeight.value_or(1.0f));
    // When neither source is given, no setter is called and the default of the builder applies.
    // That default and the 3.0 in the check above must stay equal.
    if (degreesOfFreedom.has_value())
        builder.degreesOfFreedom(degreesOfFreedom.value());
    if (learned.has_value())
        builder.logDegreesOfFreedom(learned.value());
    if (exampleWeights.has_value()) {
        // Built as a vector because the number of inputs depends on the mode; the learned tensor
        // is added only when it exists.
        std::vector<Tensor> others = {location, logScale, labels};
        if (learned.has_value())
            others.push_back(learned.value());
        checkExampleWeights(context, exampleWeights.value(), others, "location, log_scale, labels, and learned degrees of freedom",
                            isHalfOrSingle, "fp16 or fp32", location, "location");
        builder.exampleWeights(exampleWeights.value());
    }
    setReportedLossShape(builder, reportedLossShape);
    // The storage behind self holds no object yet, so the loss is constructed in place once all
    // checks and build() have succeeded.
    new (self) StudentTNLLLoss(builder.build());
}

}  // namespace

// Loss must be registered first as the base class, and Loss::LossShape for the default converted
// during def.
void bind_student_t_nll_loss(nb::module_ &distribution) {
    nb::class_<StudentTNLLLoss, Loss> loss(distribution, "StudentTNLLLoss");
    setPublicModule(loss, "kavo.losses.distribution");
    // degrees_of_freedom can be the fifth positional argument, but the minimum and the learned
    // tensor are keyword-only. Its default is None rather than 3.0 so that construct can tell an
    // omitted value from an explicit one.
    loss.def("__init__", &construct, nb::arg("network"), nb::arg("location"), nb::arg("log_scale"), nb::arg("labels"),
             nb::arg("degrees_of_freedom").none() = nb::none(), nb::arg("loss_data_type").none() = nb::none(),
             nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::kw_only(), nb::arg("minimum_degrees_of_freedom") = 0.0f,
             nb::arg("learned_log_degrees_of_freedom").none() = nb::none(), nb::arg("loss_weight").none() = nb::none(),
             nb::arg("example_weights").none() = nb::none(), "Construct a Student-t negative log-likelihood loss.");
    loss.def_prop_ro("location", &StudentTNLLLoss::getLocation);
    loss.def_prop_ro("log_scale", &StudentTNLLLoss::getLogScale);
    // The return type is spelled out because the two branches return nullopt and a double, from
    // which the lambda could not deduce a common type.
    loss.def_prop_ro("degrees_of_freedom", [](const StudentTNLLLoss &self) -> std::optional<double> {
        // In learned mode there is no single number to report, so Python gets None and should read
        // learned_log_degrees_of_freedom instead.
        if (self.getLearnedLogDegreesOfFreedom().has_value())
            return std::nullopt;
        return static_cast<double>(self.getDegreesOfFreedom());
    });
    loss.def_prop_ro("learned_log_degrees_of_freedom", &StudentTNLLLoss::getLearnedLogDegreesOfFreedom);
    loss.def_prop_ro("minimum_degrees_of_freedom",
                     [](const StudentTNLLLoss &self) { return static_cast<double>(self.getMinimumDegreesOfFreedom()); });
    loss.doc() = studentTNllLossDoc;
}

}  // namespace Kavo::PythonBindings
