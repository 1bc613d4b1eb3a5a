// kavo.losses.CtcLoss.

#include "core/losses/LossBinders.h"
#include "core/losses/LossFrame.h"
#include "DeepLearning/Api/Layers/Loss/CtcLoss.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

namespace {

// Exposes CtcLoss to Python, with ragged labels and a string option for examples that cannot be
// aligned. construct passes its arguments to a Builder, translates the report shape and the option
// into builder calls, and adds the loss to the network only once both have been accepted.
// outOfBoundsGradientsName translates the option back, so Python sees the same two words going in
// and coming out.
constexpr const char *ctcInitDoc = R"(Canonical cuDNN-backed CTC loss.

logits holds one [time, classes] tensor of fp32 logits per example, class 0 being the blank.
labels must be a rank-1 kavo.RaggedTensor with INT32 packed values and canonical UINT32 or UINT64
row-partition offsets: one row of class ids (1 to classes - 1) per example. Label lengths are
derived from those offsets on the device; there is no padded-label or separately supplied
label-length interface. input_lengths holds the number of time steps each example uses, one INT32
value per example. out_of_bounds_gradients chooses what an example whose labels cannot be aligned
within its input length gives: "zero" reports its loss as infinity and sends no gradient, "skip"
leaves the example out (loss 0, no gradient).)";

// Tensor ranks and data types are not checked in this function; they go to the builder as given.
// The checks made here concern the two choices that have to be mapped to builder methods.
void construct(CtcLoss *self, Network &network, const Tensor &logits, const RaggedTensor &labels, const Tensor &inputLengths,
               Loss::LossShape reportedLossShape, std::optional<float> lossWeight, const std::string &outOfBoundsGradients) {
    CtcLoss::Builder builder;
    builder.network(network);
    builder.predictions(logits);
    builder.labels(labels);
    builder.inputLengths(inputLengths);
    // The loss type is fixed, which is why the Python signature has no loss_data_type.
    builder.lossDataType(DataType::FP32);
    builder.lossWeight(lossWeight.value_or(1.0f));
    switch (reportedLossShape) {
        case Loss::LossShape::NONE: builder.reportsNoLoss(); break;
        case Loss::LossShape::BATCH: builder.reportsBatchLoss(); break;
        case Loss::LossShape::PER_EXAMPLE: builder.reportsPerExampleLoss(); break;
        case Loss::LossShape::RAW: builder.reportsRawLoss(); break;
        // PER_OUTPUT is a valid LossShape that other losses accept, so it gets a message listing
        // the alternatives; default catches values outside the enum.
        case Loss::LossShape::PER_OUTPUT:
            throw nb::value_error("CtcLoss reported_loss_shape does not support per_output; use none, batch, per_example, or raw.");
        default: throw nb::value_error("CtcLoss received an unknown reported_loss_shape value.");
    }
    // The comparison is exact and case-sensitive: "Zero" or an empty string ends in the
    // ValueError.
    if (outOfBoundsGradients == "zero")
        builder.zeroOutOfBoundsGradients();
    else if (outOfBoundsGradients == "skip")
        builder.skipOutOfBoundsGradients();
    else
        throw nb::value_error("CtcLoss out_of_bounds_gradients must be 'zero' or 'skip'.");
    // The loss is filled in as a local object and then copied into the instance's storage. If
    // populateAndAdd throws, self has not been constructed and nanobind has nothing to destroy.
    CtcLoss loss;
    builder.populateAndAdd(loss);
    new (self) CtcLoss(loss);
}

// Keep these words equal to those construct accepts, so that a value read from one loss can be
// passed to another.
std::string outOfBoundsGradientsName(const CtcLoss &loss) {
    switch (loss.getOutOfBoundsGradients()) {
        case CtcLoss::OutOfBoundsGradients::ZERO: return "zero";
        case CtcLoss::OutOfBoundsGradients::SKIP: return "skip";
    }
    // Reached only for a value outside the two cases; without the throw the function would end
    // without returning a string.
    throw std::runtime_error("Unknown CTC out-of-bounds gradient mode.");
}

}  // namespace

void bind_ctc_loss(nb::module_ &losses) {
    auto loss = bindLossClass<CtcLoss>(losses, "CtcLoss", "kavo.losses");
    // The predictions are called logits in Python. reported_loss_shape may be given by position,
    // whereas loss_weight and out_of_bounds_gradients must be named.
    loss.def("__init__", &construct, nb::arg("network"), nb::arg("logits"), nb::arg("labels"), nb::arg("input_lengths"),
             nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::kw_only(), nb::arg("loss_weight").none() = nb::none(),
             nb::arg("out_of_bounds_gradients") = "zero", ctcInitDoc);
    // Both label getters return the ragged tensor, so get_labels does not yield a padded form.
    loss.def("get_labels", [](const CtcLoss &self) { return self.getRaggedLabels(); });
    loss.def("get_ragged_labels", [](const CtcLoss &self) { return self.getRaggedLabels(); });
    loss.def("get_input_lengths", [](const CtcLoss &self) { return self.getInputLengths(); });
    loss.def("get_out_of_bounds_gradients", &outOfBoundsGradientsName);
}

}  // namespace Kavo::PythonBindings
