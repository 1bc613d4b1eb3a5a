// kavo.losses.detection: IoULoss, GIoULoss, DIoULoss and CIoULoss, one construction for the four.

#include "core/losses/LossBinders.h"
#include "core/losses/LossFrame.h"
#include "DeepLearning/Api/Layers/Loss/BoxIouLoss.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

namespace {

// Exposes the four box IoU losses to Python through one shared template. bindBoxIouLoss registers
// a class and its construct instantiation; construct has the arguments validated, fills the
// class's own Builder and copies the result into the instance. Validation is kept out of the
// template, since it depends on the loss class only through the message prefix. Box tensors hold
// xyxy coordinates, either one box [4] or a list [boxes, 4].
void validateBoxTensor(const std::string &prefix, const std::string &name, const Tensor &tensor) {
    const std::vector<uint64_t> dimensions = tensor.getDimensions();
    if (!((dimensions.size() == 1 && dimensions[0] == 4) || (dimensions.size() == 2 && dimensions[1] == 4)))
        throw nb::value_error((prefix + ": " + name + " must have dimensions [4] or [boxes, 4] but got " + describeTensor(tensor)).c_str());
    if (!isHalfOrSingle(tensor.getDataType()))
        throw nb::value_error((prefix + ": " + name + " must use fp16 or fp32 dtype").c_str());
}

// The tensors are checked one at a time before they are compared, so a malformed one is reported
// under its own name rather than as a mismatch.
void validateBoxIouLossArguments(const std::string &prefix, const Tensor &predictions, const Tensor &labels, const std::string &boxFormat,
                                 std::optional<DataType> lossDataType, float eps, Loss::LossShape reportedLossShape) {
    auto refuse = [&](const std::string &text) { throw nb::value_error((prefix + ": " + text).c_str()); };
    validateBoxTensor(prefix, "predictions", predictions);
    validateBoxTensor(prefix, "labels", labels);
    // The rank must agree too: [4] and [1, 4] both hold one box but are refused together.
    if (labels.getDimensions() != predictions.getDimensions())
        refuse("labels dimensions " + describeTensor(labels) + " must match predictions dimensions " + describeTensor(predictions));
    if (predictions == labels)
        refuse("predictions and labels must be distinct tensors");
    // The format is checked and then dropped, as the builder is never told of it. Admitting a
    // second format would also mean changing the box_format property below, which returns a
    // constant.
    if (boxFormat != "xyxy")
        refuse("box_format must be 'xyxy'");
    if (eps <= 0)
        refuse("eps must be greater than zero");
    // The default is resolved here as in construct; the two expressions must stay the same, or the
    // type checked would differ from the type used.
    if (!isHalfOrSingle(lossDataType.value_or(predictions.getDataType())))
        refuse("loss_data_type must be fp16 or fp32");
    validateReportedLossShape(reportedLossShape, prefix);
}

template <class LossClass>
void construct(LossClass *self, Network &network, const Tensor &predictions, const Tensor &labels, const std::string &boxFormat, float eps,
               std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape, std::optional<float> lossWeight) {
    // A default-constructed temporary supplies the layer type, so each instantiation puts its own
    // class name in the messages.
    const std::string prefix = LossClass().getLayerType() + " instance";
    validateBoxIouLossArguments(prefix, predictions, labels, boxFormat, lossDataType, eps, reportedLossShape);
    typename LossClass::Builder builder;
    builder.network(network);
    builder.predictions(predictions);
    builder.labels(labels);
    builder.eps(eps);
    builder.lossDataType(lossDataType.value_or(predictions.getDataType()));
    builder.lossWeight(lossWeight.value_or(1.0f));
    setReportedLossShape(builder, reportedLossShape);
    // populate fills a default-constructed local, which is then copied into the storage behind
    // self; if it throws, that storage is still unconstructed.
    LossClass loss;
    builder.populate(loss);
    new (self) LossClass(loss);
}

// LossClass must offer a default constructor, getLayerType, getEps and a nested Builder with the
// setters used in construct.
template <class LossClass>
void bindBoxIouLoss(nb::module_ &detection, const char *name, const char *initDoc) {
    auto loss = bindLossClass<LossClass>(detection, name, "kavo.losses.detection");
    // The template argument is spelled out because taking the address of a function template needs
    // a specific instantiation.
    loss.def("__init__", &construct<LossClass>, nb::arg("network"), nb::arg("predictions"), nb::arg("labels"),
             nb::arg("box_format") = "xyxy", nb::arg("eps") = BoxIouLoss::DEFAULT_EPS, nb::arg("loss_data_type").none() = nb::none(),
             nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::kw_only(), nb::arg("loss_weight").none() = nb::none(),
             initDoc);
    loss.def_prop_ro("eps", [](const LossClass &self) { return self.getEps(); });
    loss.def_prop_ro("box_format", [](const LossClass &) { return "xyxy"; });
}

}  // namespace

// name is the class name Python sees and initDoc documents __init__. A further loss of this family
// needs one more call here, provided it meets the requirements of the template.
void bind_box_iou_losses(nb::module_ &detection) {
    bindBoxIouLoss<IoULoss>(detection, "IoULoss", "Construct an IoU box regression loss for xyxy boxes.");
    bindBoxIouLoss<GIoULoss>(detection, "GIoULoss", "Construct a Generalized IoU box regression loss for xyxy boxes.");
    bindBoxIouLoss<DIoULoss>(detection, "DIoULoss", "Construct a Distance IoU box regression loss for xyxy boxes.");
    bindBoxIouLoss<CIoULoss>(detection, "CIoULoss", "Construct a Complete IoU box regression loss for xyxy boxes.");
}

}  // namespace Kavo::PythonBindings
