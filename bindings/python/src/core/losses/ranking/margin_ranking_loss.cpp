// kavo.losses.ranking.MarginRankingLoss.

#include "core/losses/LossBinders.h"
#include "core/losses/LossFrame.h"
#include "DeepLearning/Api/Layers/Loss/MarginRankingLoss.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

namespace {

// Worked example with margin 0.5, input1 0.7 and input2 0.4: target 1 gives max(0.5 - 0.3, 0) =
// 0.2, since the order is right but the gap is too small, and target -1 gives 0.5 + 0.3 = 0.8.
constexpr const char *marginRankingLossDoc = R"(
Margin ranking loss over two score tensors and one target tensor.

The raw elementwise loss is

    max(margin - target * (input1 - input2), 0)

Target 1 pushes input1 to rank above input2 by at least margin; target -1 pushes input2 above
input1. Gradients are produced for input1 and input2; the target is an auxiliary,
non-differentiable input.
)";

// Does its own checking instead of using the list-wise validator, because these inputs may have
// any number of dimensions from one up, and the target has wider dtype rules. The checks all
// precede the builder.
void construct(MarginRankingLoss *self, Network &network, const Tensor &input1, const Tensor &input2, const Tensor &target, float margin,
               std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape, std::optional<float> lossWeight) {
    const std::string context = "MarginRankingLoss instance";
    // Throws on every call, so a failed check ends construction. The later tests count on that,
    // for example when they compare against an input1 whose shape has already been accepted.
    auto refuse = [&](const std::string &text) { throw nb::value_error((context + ": " + text).c_str()); };
    if (input1.getDimensions().empty())
        refuse("input1 must have at least one dimension but input1 is " + describeTensor(input1));
    if (input2.getDimensions() != input1.getDimensions())
        refuse("input2 dimensions " + describeTensor(input2) + " must match input1 dimensions " + describeTensor(input1));
    if (target.getDimensions() != input1.getDimensions())
        refuse("target dimensions " + describeTensor(target) + " must match input1 dimensions " + describeTensor(input1));
    // Three comparisons cover all pairs, so one tensor cannot fill two roles.
    if (input1 == input2 || input1 == target || input2 == target)
        refuse("input1, input2, and target must be distinct tensors");
    if (!isHalfOrSingle(input1.getDataType()))
        refuse("input1 must use fp16 or fp32 dtype");
    // Equality is enough: input1 is known to be fp16 or fp32 by now, so a matching input2 is too.
    if (input2.getDataType() != input1.getDataType())
        refuse("input1 and input2 must use the same fp16 or fp32 dtype");
    const DataType targetType = target.getDataType();
    // The target carries a sign, 1 or -1, so signed integers and floats are accepted while bool
    // and the unsigned types, which cannot hold -1, are refused. It need not share the dtype of
    // the inputs.
    if (targetType != DataType::INT8 && targetType != DataType::INT16 && targetType != DataType::INT32 && targetType != DataType::INT64 &&
        !isHalfOrSingle(targetType))
        refuse("target must use int8, int16, int32, int64, fp16, or fp32 dtype");
    // Zero is allowed and is the Python default. It makes a correctly ordered pair cost nothing:
    // target 1 with scores 0.7 and 0.4 gives max(-0.3, 0) = 0.
    if (margin < 0)
        refuse("margin must be non-negative");
    // Resolved once and used for both the check and the builder, so the two cannot drift apart.
    const DataType effectiveLossDataType = lossDataType.value_or(input1.getDataType());
    if (!isHalfOrSingle(effectiveLossDataType))
        refuse("loss_data_type must be fp16 or fp32");
    validateReportedLossShape(reportedLossShape, context);

    MarginRankingLoss::Builder builder;
    builder.network(network);
    builder.input1(input1);
    builder.input2(input2);
    builder.target(target);
    builder.margin(margin);
    builder.lossDataType(effectiveLossDataType);
    builder.lossWeight(lossWeight.value_or(1.0f));
    setReportedLossShape(builder, reportedLossShape);
    // Placement new, because self points to storage without a constructed object. An exception
    // from build() leaves it that way.
    new (self) MarginRankingLoss(builder.build());
}

}  // namespace

void bind_margin_ranking_loss(nb::module_ &ranking) {
    auto loss = bindLossClass<MarginRankingLoss>(ranking, "MarginRankingLoss", "kavo.losses.ranking");
    // The names must stay in the order of construct's parameters. Swapping input1 and input2 would
    // still compile but would reverse the meaning of the target for Python callers.
    loss.def("__init__", &construct, nb::arg("network"), nb::arg("input1"), nb::arg("input2"), nb::arg("target"), nb::arg("margin") = 0.0f,
             nb::arg("loss_data_type").none() = nb::none(), nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::kw_only(),
             nb::arg("loss_weight").none() = nb::none(), "Construct a MarginRankingLoss over two score tensors and a target tensor.");
    loss.def_prop_ro("margin", [](const MarginRankingLoss &self) { return self.getMargin(); });
    // The tensors are exposed as get_ methods, while margin is a property. The lambda has no
    // declared return type, so it returns a Tensor by value even if the getter yields a reference.
    loss.def("get_input1", [](const MarginRankingLoss &self) { return self.getInput1(); });
    loss.def("get_input2", [](const MarginRankingLoss &self) { return self.getInput2(); });
    loss.def("get_target", [](const MarginRankingLoss &self) { return self.getTarget(); });
    loss.doc() = marginRankingLossDoc;
}

}  // namespace Kavo::PythonBindings
