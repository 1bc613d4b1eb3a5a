// kavo.layers.FiniteCheck: a zero-copy diagnostic that checks values for NaN and infinities.

#include "core/layers/LayerBinders.h"
#include "core/layers/LayerCopyHooks.h"
#include "core/layers/LayerInputs.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Utility/FiniteCheck.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

namespace {

// Binds a pass-through layer that checks values for NaN and infinities in one or both directions.
// The constructor refuses option combinations that make no sense, sorts the feature input into
// dense or ragged, and copies the options to the Builder before constructing the layer in place.
// The options are exposed through getters without setters, so they are fixed from Python once the
// layer exists.
constexpr const char *finiteCheckDoc = R"(
Create and attach a zero-copy finite-value diagnostic layer.

With enabled=False the layer stays in the model as a zero-copy no-op that allocates no
diagnostic workspace, launches no check and does not synchronize execution. Enabled, it checks
the forward activation and, when a backward path exists, the incoming gradient for NaN and
infinity values. It aliases its input storage in both directions and allocates no feature or
gradient tensor of its own. For a ragged tensor only the active packed prefix that ends at
offsets[B] is checked, the inactive capacity is ignored, and the row partition is preserved on
the output.

A failure report includes the user label, direction, tensor role, API and physical tensor ids,
dtype, shape, checked element count, the counts of NaN, +Inf and -Inf, and sample flat and
multidimensional indices. fail_on_non_finite=True raises an error; False writes the report to
stderr and continues. Checks run in the order of the layer's stream, so the report or the
error is deterministic. A warning is emitted when an enabled FiniteCheck is first stamped.

Parameters
----------
network : kavo.Network
    The network that the layer should be added to.
feature_input : kavo.Tensor | kavo.RaggedTensor
    The tensor to check; it is passed through unchanged.
tensor_label : str, default ""
    A name for the tensor, quoted in reports.
check_forward : bool, default True
    Check the forward activation.
check_backward : bool, default True
    Check the incoming gradient.
fail_on_non_finite : bool, default True
    Raise on a non-finite value; False reports it on stderr and continues.
max_reported_indices : int, default 8
    How many offending indices a report lists, at most 32.
enabled : bool, default True
    False keeps the layer in the model as a zero-copy no-op.
)";

}  // namespace

void bind_finite_check(nb::module_ &layers) {
    nb::class_<FiniteCheck, Layer> cls(layers, "FiniteCheck");
    setPublicModule(cls, "kavo.layers");
    bindLayerCopyHooks(cls);
    cls.def(
        "__init__",
        [](FiniteCheck *self, Network &network, nb::object featureInput, const std::string &tensorLabel, bool checkForward,
           bool checkBackward, bool failOnNonFinite, uint32_t maxReportedIndices, bool enabled) {
            // Applies even with enabled=False, so switching both directions off isn't a way to
            // disable the layer; that is what enabled is for.
            if (!checkForward && !checkBackward)
                throw nb::value_error("FiniteCheck must check forward, backward, or both.");
            // The limit is inclusive: 32 passes and 33 raises. The count is unsigned, so there is
            // no lower test, and 0 is accepted. The message and the docstring spell out 32
            // themselves, so they need the same edit if MAX_REPORTED_INDICES changes.
            if (maxReportedIndices > FiniteCheck::MAX_REPORTED_INDICES)
                throw nb::value_error("FiniteCheck max_reported_indices exceeds the supported maximum of 32.");
            FiniteCheck::Builder builder;
            builder.network(network);
            // The two helpers work as a pair: the first determines whether the object is dense or
            // ragged and the second gives it to the Builder. The layer name is passed along as
            // context for the argument.
            setFeatureInput(builder, sortFeatureInput(featureInput, "FiniteCheck"));
            builder.tensorLabel(tensorLabel);
            // The remaining options have Python defaults and are passed on even when the caller
            // leaves them out, so the defaults in this signature take effect and not those of the
            // Builder.
            builder.enabled(enabled);
            builder.checkForward(checkForward);
            builder.checkBackward(checkBackward);
            builder.failOnNonFinite(failOnNonFinite);
            builder.maxReportedIndices(maxReportedIndices);
            new (self) FiniteCheck(builder.build());
        },
        nb::arg("network"), nb::arg("feature_input"), nb::arg("tensor_label") = "", nb::arg("check_forward") = true,
        nb::arg("check_backward") = true, nb::arg("fail_on_non_finite") = true, nb::arg("max_reported_indices") = 8,
        nb::arg("enabled") = true, finiteCheckDoc);
    // Uses the shared template in place of a hand-written branch on isRagged(); instantiating it
    // with FiniteCheck gives a plain function that can be bound as a method.
    cls.def("get_feature_output", &featureOutputToPython<FiniteCheck>,
            "Return the logical output produced by this layer. Ragged inputs return a kavo.RaggedTensor.");
    cls.def("get_use_ragged", &FiniteCheck::isRagged);
    cls.def("get_tensor_label", &FiniteCheck::getTensorLabel);
    // Reports the setting given at construction, not whether a check has run or what it found.
    cls.def("get_enabled", &FiniteCheck::isEnabled);
    cls.def("get_check_forward", &FiniteCheck::getCheckForward);
    cls.def("get_check_backward", &FiniteCheck::getCheckBackward);
    cls.def("get_fail_on_non_finite", &FiniteCheck::getFailOnNonFinite);
    cls.def("get_max_reported_indices", &FiniteCheck::getMaxReportedIndices);
}

}  // namespace Kavo::PythonBindings
