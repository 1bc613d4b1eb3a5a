// kavo.metrics.LossFormula and kavo.metrics.LossMetric.

#include "core/metrics/MetricBinders.h"
#include "core/support/PublicModule.h"
#include "core/support/StrictEnums.h"
#include "DeepLearning/Api/Layers/Metrics/LossMetric.h"
#include "DeepLearning/Api/Network/Network.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

namespace Kavo::PythonBindings {

namespace {

using Formula = KavoImplementation::LossExpression::Formula;

// Exposes the loss formulas as metrics: construct turns optional Python arguments into builder
// calls and creates the LossMetric in the storage nanobind passes as self. Arguments left as None
// fall back either to constants given here or to whatever the builder does when a setter is not
// called. The formula enum is registered before the class because the constructor's default value
// is one of its members.
void construct(LossMetric *self, Network &network, const Tensor &predictions, const Tensor &labels, Formula formula,
               std::optional<float> epsilon, std::optional<float> maxMagnitude, std::optional<std::string> displayName) {
    LossMetric::Builder builder;
    builder.network(network);
    builder.predictions(predictions);
    builder.labels(labels);
    // This formula has its own builder call because it carries two extra numbers, each defaulted
    // separately: epsilon=None with max_magnitude=500 gives (1e-4, 500). The other formulas go
    // through formula() and do not read the two values.
    if (formula == Formula::MEAN_ABSOLUTE_PERCENTAGE_ERROR)
        builder.meanAbsolutePercentageError(epsilon.value_or(1e-4f), maxMagnitude.value_or(1000.0f));
    else
        builder.formula(formula);
    // With None the setter is not called, so the name stays whatever the builder chooses.
    if (displayName.has_value())
        builder.displayName(displayName.value());
    new (self) LossMetric(builder.build());
}

}  // namespace

void bind_loss_metric(nb::module_ &metrics) {
    // Default arguments are converted to Python objects while def() runs, so this enum has to be
    // registered before the constructor below uses MEAN_SQUARED_ERROR as a default.
    nb::enum_<Formula> formula(metrics, "LossFormula");
    formula.value("mean_squared_error", Formula::MEAN_SQUARED_ERROR)
        .value("mean_absolute_error", Formula::MEAN_ABSOLUTE_ERROR)
        .value("mean_absolute_percentage_error", Formula::MEAN_ABSOLUTE_PERCENTAGE_ERROR);
    setPublicModule(formula, "kavo.metrics");

    nb::class_<LossMetric, Metric> cls(metrics, "LossMetric");
    setPublicModule(cls, "kavo.metrics");
    // The none() marks let callers pass None explicitly; it reaches construct as an empty
    // optional.
    cls.def("__init__", &construct, nb::arg("network"), nb::arg("predictions"), nb::arg("labels"),
            nb::arg("formula") = Formula::MEAN_SQUARED_ERROR, nb::arg("epsilon").none() = nb::none(),
            nb::arg("max_magnitude").none() = nb::none(), nb::arg("display_name").none() = nb::none(),
            "Track a loss formula as a forward-only metric.");
    cls.def_prop_ro("formula", [](const LossMetric &self) { return self.getFormula(); });
    cls.def_prop_ro("predictions", [](const LossMetric &self) { return self.getPredictions(); });
    cls.def_prop_ro("labels", [](const LossMetric &self) { return self.getLabels(); });
    cls.def_prop_ro("display_name", [](const LossMetric &self) { return self.getDisplayName(); });
}

}  // namespace Kavo::PythonBindings
