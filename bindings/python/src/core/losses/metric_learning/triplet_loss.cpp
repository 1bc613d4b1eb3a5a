// kavo.losses.metric_learning.TripletLoss.

#include "core/losses/LossBinders.h"
#include "core/losses/LossFrame.h"
#include "DeepLearning/Api/Layers/Loss/TripletLoss.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

namespace {

// Binds TripletLoss, which takes anchor, positive and negative embeddings already grouped into
// triplets. The construct function treats the anchor as the reference: the other two tensors must
// match its dimensions and data type. After margin, eps and the loss data type have been checked
// as well, the builder is filled and the loss constructed in place. Properties and getters then
// expose the settings and the three inputs.
constexpr const char *tripletLossDoc = R"(
Triplet margin loss over anchor, positive, and negative embedding tensors.

The raw loss of each example is

    max(||anchor - positive||_2 - ||anchor - negative||_2 + margin, 0)

with Euclidean norms over the embedding dimension. All three inputs are differentiable. The loss
expects already-formed triplets; choosing triplets (mining) is not part of it.
)";

void construct(TripletLoss *self, Network &network, const Tensor &anchor, const Tensor &positive, const Tensor &negative, float margin,
               float eps, std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape, std::optional<float> lossWeight) {
    const std::string context = "TripletLoss instance";
    auto refuse = [&](const std::string &text) { throw nb::value_error((context + ": " + text).c_str()); };
    const std::vector<uint64_t> dimensions = anchor.getDimensions();
    // Short-circuiting matters here: dimensions[0] is read only once the list is known to hold
    // exactly one entry.
    if (dimensions.size() != 1 || dimensions[0] == 0)
        refuse("anchor must be a 1 dimensional embedding tensor but anchor is " + describeTensor(anchor));
    if (positive.getDimensions() != dimensions)
        refuse("positive dimensions " + describeTensor(positive) + " must match anchor dimensions " + describeTensor(anchor));
    if (negative.getDimensions() != dimensions)
        refuse("negative dimensions " + describeTensor(negative) + " must match anchor dimensions " + describeTensor(anchor));
    // Compares all three pairs. If positive and negative were the same tensor, the two distances
    // would cancel and the loss would stay at the margin whatever the embeddings.
    if (anchor == positive || anchor == negative || positive == negative)
        refuse("anchor, positive, and negative must be distinct tensors");
    if (!isHalfOrSingle(anchor.getDataType()))
        refuse("anchor must use fp16 or fp32 dtype");
    // Together with the anchor test above, this makes all three tensors fp16 or all three fp32;
    // mixing the two is refused.
    if (positive.getDataType() != anchor.getDataType() || negative.getDataType() != anchor.getDataType())
        refuse("anchor, positive, and negative must use the same fp16 or fp32 dtype");
    // The margin is the lead the negative distance must have over the positive one. With margin
    // 1.0, distances of 0.5 and 1.2 cost 0.3, and distances of 0.5 and 2.0 cost nothing.
    if (margin <= 0)
        refuse("margin must be greater than zero");
    if (eps <= 0)
        refuse("eps must be greater than zero");
    const DataType effectiveLossDataType = lossDataType.value_or(anchor.getDataType());
    if (!isHalfOrSingle(effectiveLossDataType))
        refuse("loss_data_type must be fp16 or fp32");
    // The last check before the builder; it raises its own ValueError from the context string
    // instead of going through refuse.
    validateReportedLossShape(reportedLossShape, context);

    TripletLoss::Builder builder;
    builder.network(network);
    builder.anchor(anchor);
    builder.positive(positive);
    builder.negative(negative);
    builder.margin(margin);
    builder.eps(eps);
    builder.lossDataType(effectiveLossDataType);
    // A loss_weight of None is turned into 1.0 here, so the builder always receives a number.
    builder.lossWeight(lossWeight.value_or(1.0f));
    setReportedLossShape(builder, reportedLossShape);
    new (self) TripletLoss(builder.build());
}

}  // namespace

void bind_triplet_loss(nb::module_ &metricLearning) {
    auto loss = bindLossClass<TripletLoss>(metricLearning, "TripletLoss", "kavo.losses.metric_learning");
    // margin and eps come before loss_data_type in positional order. The default eps of 1e-6 is
    // larger than the 1e-8 used by CosineEmbeddingLoss.
    loss.def("__init__", &construct, nb::arg("network"), nb::arg("anchor"), nb::arg("positive"), nb::arg("negative"),
             nb::arg("margin") = 1.0f, nb::arg("eps") = 1e-6f, nb::arg("loss_data_type").none() = nb::none(),
             nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::kw_only(), nb::arg("loss_weight").none() = nb::none(),
             "Construct a Triplet margin loss over anchor, positive, and negative embeddings.");
    loss.def_prop_ro("margin", [](const TripletLoss &self) { return self.getMargin(); });
    loss.def_prop_ro("eps", [](const TripletLoss &self) { return self.getEps(); });
    // As the return type is deduced, the tensor is returned by value, whatever getAnchor itself
    // returns.
    loss.def("get_anchor", [](const TripletLoss &self) { return self.getAnchor(); });
    loss.def("get_positive", [](const TripletLoss &self) { return self.getPositive(); });
    loss.def("get_negative", [](const TripletLoss &self) { return self.getNegative(); });
    loss.doc() = tripletLossDoc;
}

}  // namespace Kavo::PythonBindings
