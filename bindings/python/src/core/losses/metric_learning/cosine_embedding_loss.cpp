// kavo.losses.metric_learning.CosineEmbeddingLoss.

#include "core/losses/LossBinders.h"
#include "core/losses/LossFrame.h"
#include "DeepLearning/Api/Layers/Loss/CosineEmbeddingLoss.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

namespace {

// Binds CosineEmbeddingLoss, which compares two embeddings under a one-value target per example.
// The construct function validates the three tensors first, then margin, eps and the loss data
// type, and raises a ValueError at the first problem. Only a fully checked set of arguments
// reaches the builder. The finished object gives back its settings as properties and its three
// input tensors through getter methods.
constexpr const char *cosineEmbeddingLossDoc = R"(
Cosine embedding loss over two embedding tensors and one target label per example.

For target > 0 the raw loss of an example is

    1 - cosine(input1, input2)

and for target <= 0 it is

    max(cosine(input1, input2) - margin, 0)

Gradients are produced for input1 and input2; the target is an auxiliary, non-differentiable input.
)";

// Accepts signed integers and fp16 or fp32, all of which can hold a target of -1. Bool and
// unsigned types are left out, unlike the labels of ContrastiveLoss.
bool isTargetDataType(DataType dataType) {
    return dataType == DataType::INT8 || dataType == DataType::INT16 || dataType == DataType::INT32 || dataType == DataType::INT64 ||
           isHalfOrSingle(dataType);
}

void construct(CosineEmbeddingLoss *self, Network &network, const Tensor &input1, const Tensor &input2, const Tensor &target, float margin,
               float eps, std::optional<DataType> lossDataType, Loss::LossShape reportedLossShape, std::optional<float> lossWeight) {
    const std::string context = "CosineEmbeddingLoss instance";
    auto refuse = [&](const std::string &text) { throw nb::value_error((context + ": " + text).c_str()); };
    const std::vector<uint64_t> dimensions = input1.getDimensions();
    // The size test comes first so that dimensions[0] is not read when the list is empty. The
    // batch dimension is not counted, so an embedding of 128 values has dimensions [128].
    if (dimensions.size() != 1 || dimensions[0] == 0)
        refuse("input1 must be a 1 dimensional embedding tensor but input1 is " + describeTensor(input1));
    if (input2.getDimensions() != dimensions)
        refuse("input2 dimensions " + describeTensor(input2) + " must match input1 dimensions " + describeTensor(input1));
    // One value per example means dimensions of exactly [1]; an empty list is refused too.
    if (target.getDimensions() != std::vector<uint64_t>{1})
        refuse("target must be a 1 dimensional tensor with exactly one label per example but target is " + describeTensor(target));
    // The shape checks above do not cover this: the two inputs always share a shape here, and with
    // an embedding size of 1 the target has that shape as well.
    if (input1 == input2 || input1 == target || input2 == target)
        refuse("input1, input2, and target must be distinct tensors");
    if (!isHalfOrSingle(input1.getDataType()))
        refuse("input1 must use fp16 or fp32 dtype");
    // Only input1 was tested for fp16 or fp32, so requiring equal types extends that rule to
    // input2.
    if (input2.getDataType() != input1.getDataType())
        refuse("input1 and input2 must use the same fp16 or fp32 dtype");
    if (!isTargetDataType(target.getDataType()))
        refuse("target must use int8, int16, int32, int64, fp16, or fp32 dtype");
    // Cosine lies between -1 and 1, and both ends are allowed for the margin. With margin 0.5 and
    // target -1, a cosine of 0.8 costs 0.3 and a cosine of 0.4 costs nothing; a target of 0 takes
    // the same branch.
    if (margin < -1 || margin > 1)
        refuse("margin must be between -1 and 1");
    if (eps <= 0)
        refuse("eps must be greater than zero");
    // input1 stands for both embeddings here, as their types are known to match; the target's type
    // plays no part in the default.
    const DataType effectiveLossDataType = lossDataType.value_or(input1.getDataType());
    if (!isHalfOrSingle(effectiveLossDataType))
        refuse("loss_data_type must be fp16 or fp32");
    validateReportedLossShape(reportedLossShape, context);

    CosineEmbeddingLoss::Builder builder;
    builder.network(network);
    builder.input1(input1);
    builder.input2(input2);
    builder.target(target);
    builder.margin(margin);
    builder.eps(eps);
    builder.lossDataType(effectiveLossDataType);
    builder.lossWeight(lossWeight.value_or(1.0f));
    setReportedLossShape(builder, reportedLossShape);
    new (self) CosineEmbeddingLoss(builder.build());
}

}  // namespace

void bind_cosine_embedding_loss(nb::module_ &metricLearning) {
    auto loss = bindLossClass<CosineEmbeddingLoss>(metricLearning, "CosineEmbeddingLoss", "kavo.losses.metric_learning");
    loss.def("__init__", &construct, nb::arg("network"), nb::arg("input1"), nb::arg("input2"), nb::arg("target"),
             nb::arg("margin") = 0.0f, nb::arg("eps") = 1e-8f, nb::arg("loss_data_type").none() = nb::none(),
             nb::arg("reported_loss_shape") = Loss::LossShape::BATCH, nb::kw_only(), nb::arg("loss_weight").none() = nb::none(),
             "Construct a CosineEmbeddingLoss over two embedding tensors and a target label tensor.");
    loss.def_prop_ro("margin", [](const CosineEmbeddingLoss &self) { return self.getMargin(); });
    loss.def_prop_ro("eps", [](const CosineEmbeddingLoss &self) { return self.getEps(); });
    // The lambda's deduced return type drops any reference, so Python receives a Tensor object of
    // its own and not a reference into the loss. The two getters below work the same way.
    loss.def("get_input1", [](const CosineEmbeddingLoss &self) { return self.getInput1(); });
    loss.def("get_input2", [](const CosineEmbeddingLoss &self) { return self.getInput2(); });
    loss.def("get_target", [](const CosineEmbeddingLoss &self) { return self.getTarget(); });
    loss.doc() = cosineEmbeddingLossDoc;
}

}  // namespace Kavo::PythonBindings
