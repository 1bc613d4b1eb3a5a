// kavo.metrics.CategoricalAccuracy: the argument combination is checked here, with its own
// messages, before the builder can add the metric.

#include "core/metrics/MetricBinders.h"
#include "core/support/PublicModule.h"
#include "core/support/StrictEnums.h"
#include "DeepLearning/Api/Layers/Metrics/CategoricalAccuracy.h"
#include "DeepLearning/Api/Network/Network.h"

#include <nanobind/stl/optional.h>

namespace Kavo::PythonBindings {

namespace {

// Throws on every call and never returns, which lets the code after a failed check index vectors
// and read optionals without testing again.
void raiseValueError(const std::string &message) { throw nb::value_error(message.c_str()); }

// The label type decides which rules apply: one-hot labels must match the predictions in size and
// may omit num_classes, while index labels are a single value and need it. The builder is filled
// early, but build() runs only after the chosen branch has accepted the arguments.
void construct(CategoricalAccuracy *self, Network &network, const Tensor &predictions, const Tensor &labels,
               Loss::LabelType labelType, std::optional<int32_t> numClasses) {
    const std::string label = "CategoricalAccuracy instance: ";
    CategoricalAccuracy::Builder builder;
    builder.network(network);
    builder.predictions(predictions);
    builder.labels(labels);
    const std::vector<uint64_t> predictionDimensions = predictions.getDimensions();
    const std::vector<uint64_t> labelDimensions = labels.getDimensions();
    if (labelType == Loss::LabelType::ONE_HOT) {
        if (predictionDimensions.size() != 1)
            raiseValueError(label + "one_hot predictions must have 1 dimension but tensor format is " + describeTensor(predictions));
        if (labelDimensions.size() != 1)
            raiseValueError(label + "one_hot labels must have 1 dimension but tensor format is " + describeTensor(labels));
        // num_classes is redundant here and serves only as a cross-check: for predictions [10],
        // None or 10 passes and 9 fails. The test for values below 1 has to come before the cast,
        // because a negative number would turn into a huge unsigned one.
        if (numClasses.has_value() && (numClasses.value() < 1 || static_cast<uint64_t>(numClasses.value()) != predictionDimensions[0]))
            raiseValueError(label + "mismatch between num_classes " + std::to_string(numClasses.value()) +
                            " and predictions tensor size " + std::to_string(predictionDimensions[0]) +
                            ". Either set num_classes to match, don't pass num_classes, or fix your predictions tensor.");
        // Reading element 0 is valid because both vectors are known by now to have exactly one
        // entry.
        if (predictionDimensions[0] != labelDimensions[0])
            raiseValueError(label + "mismatch between predictions size " + std::to_string(predictionDimensions[0]) +
                            " and labels tensor size " + std::to_string(labelDimensions[0]));
        builder.receivesOneHotLabels();
    } else if (labelType != Loss::LabelType::INDEX) {
        // Reached for a value that is neither enumerator handled here. The number is printed
        // because such a value has no name to show.
        raiseValueError("Invalid value " + std::to_string(static_cast<int32_t>(labelType)) +
                        " passed for enum LabelType to CategoricalAccuracy instance.");
    } else {
        // A single index label does not reveal how many classes there are, so the count must come
        // from the caller. The test also has to precede the numClasses.value() calls below.
        if (!numClasses.has_value())
            raiseValueError(label + "label_type set to LabelType.index but num_classes is None. You must pass num_classes in this case.");
        if (numClasses.value() < 1)
            raiseValueError(label + "num_classes must be a positive integer when using index labels. You passed num_classes == " +
                            std::to_string(numClasses.value()));
        // Compares the whole shape with [1], so both an empty shape and [10] are refused. One-hot
        // labels passed with the index type by mistake are caught here when there are two or more
        // classes.
        if (labelDimensions != std::vector<uint64_t>{1})
            raiseValueError(label + "labels tensor is not sized right. label tensor is " + describeTensor(labels) +
                            ". labels must be a 1 dimensional tensor of size 1. since label_type == index");
        // The count is at least 1 at this point, so the conversion to unsigned keeps its value.
        builder.receivesClassIndexLabels(static_cast<uint32_t>(numClasses.value()));
    }
    // Shared end of both accepted branches; the metric is built straight into the storage nanobind
    // provides.
    new (self) CategoricalAccuracy(builder.build());
}

}  // namespace

void bind_categorical_accuracy(nb::module_ &metrics) {
    nb::class_<CategoricalAccuracy, Metric> cls(metrics, "CategoricalAccuracy",
                                                "\nCategorical Accuracy metric.\n\nParameters\n----------\nnetwork : kavo.Network\n"
                                                "predictions : kavo.Tensor\nlabels : kavo.Tensor\n");
    setPublicModule(cls, "kavo.metrics");
    // label_type has no default, so callers must say how their labels are encoded. num_classes may
    // be None at this level, and construct decides whether that is acceptable.
    cls.def("__init__", &construct, nb::arg("network"), nb::arg("predictions"), nb::arg("labels"), nb::arg("label_type"),
            nb::arg("num_classes").none() = nb::none(), "Construct a Categorical Accuracy metric.");
}

}  // namespace Kavo::PythonBindings
