// kavo.layers.Concatenate: joins dense tensors, or ragged tensors of one row partition, along an axis.

#include "core/layers/LayerBinders.h"
#include "core/layers/LayerCopyHooks.h"
#include "core/support/ArgumentCasting.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Utility/Concatenate.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

namespace {

// Joins a Python list of tensors into one layer, taking a dense or a ragged path according to the
// first item. The dense path checks the whole list in checkedDenseInputs before the Builder
// receives anything, so that errors can name the offending tensor and its index. The ragged path
// checks item types here and hands the tensors straight to the Builder. Both paths refuse mixed
// lists with the same message and end in the same build step.
constexpr const char *concatenateDoc = R"(
Create and attach a Concatenate layer to a Network.

Parameters
----------
network : kavo.Network
    The network that the layer should be added to.
feature_inputs : list[kavo.Tensor] | list[kavo.RaggedTensor]
    Dense feature tensors, or ragged tensors sharing the exact same row partition.
concatenation_axis : int
    The axis along which to concatenate.

Example
-------
Inputs of dimensions [2, 4, 5, 7], [2, 6, 5, 7] and [2, 2, 5, 7] with concatenation_axis 1
give an output of dimensions [2, 12, 5, 7]: all dimensions must match except the
concatenation axis.
)";

const char *const mixedInputs = "Concatenate cannot mix kavo.Tensor and kavo.RaggedTensor inputs.";

// Names one list item in cast errors: index 2 gives "Concatenate() argument 'feature_inputs'[2]".
std::string itemContext(size_t index) { return "Concatenate() argument 'feature_inputs'[" + std::to_string(index) + "]"; }

// The dense inputs, checked against the first one with messages that describe both tensors.
std::vector<Tensor> checkedDenseInputs(const nb::list &items, uint32_t axis) {
    std::vector<Tensor> tensors;
    // Reads items[0] without a size check, so the caller must have refused an empty list first.
    // This tensor is the reference for rank, data type and dimensions.
    Tensor first = castTensorArgument(items[0], itemContext(0), "kavo.Tensor");
    const std::vector<uint64_t> firstDimensions = first.getDimensions();
    const std::string firstDescription = describeTensor(first);
    const size_t rank = firstDimensions.size();
    // Tested before the axis, because with rank 0 any axis is out of range and the error would
    // blame the axis instead of the tensor.
    if (rank == 0)
        throw nb::value_error(("Concatenate instance: tensors must have at least 1 dimension. First tensor is " +
                               firstDescription)
                                  .c_str());
    // The axis is unsigned, so one comparison covers the range: rank 4 accepts 0 to 3. Negative
    // axes counted from the end aren't supported.
    if (axis >= rank)
        throw nb::value_error(("Concatenate instance: concatenation_axis " + std::to_string(axis) +
                               " is out of range for tensor rank " + std::to_string(rank) + ". First tensor is " +
                               firstDescription)
                                  .c_str());
    // Starts at 0 although the first tensor is the reference. It passes the comparisons with
    // itself and is added to the result like the others, which keeps the list order.
    for (size_t j = 0; j < items.size(); ++j) {
        Tensor tensor = castTensorArgument(items[j], itemContext(j), "kavo.Tensor");
        const std::vector<uint64_t> dimensions = tensor.getDimensions();
        const std::string description = describeTensor(tensor);
        const std::string index = std::to_string(j);
        // Must come before the dimension loop, which indexes dimensions up to the first tensor's
        // rank and would read past the end of a shorter vector.
        if (dimensions.size() != rank)
            throw nb::value_error(("Concatenate instance: all tensors must have the same number of dimensions. First "
                                   "tensor rank " +
                                   std::to_string(rank) + " (" + firstDescription + "), tensor[" + index + "] rank " +
                                   std::to_string(dimensions.size()) + " (" + description + ").")
                                      .c_str());
        if (tensor.getDataType() != first.getDataType())
            throw nb::value_error(("Concatenate instance: all tensors must have the same data type. First tensor: " +
                                   firstDescription + "tensor[" + index + "]: " + description)
                                      .c_str());
        // Skips the concatenation axis, where sizes may differ. With axis 1, [2, 4, 5, 7] and [2,
        // 6, 5, 7] pass, while [2, 6, 5, 8] fails at dim 3 because 8 differs from 7.
        for (size_t k = 0; k < rank; ++k)
            if (k != axis && dimensions[k] != firstDimensions[k])
                throw nb::value_error(("Concatenate instance: all tensor dimensions must match except along "
                                       "concatenation_axis " +
                                       std::to_string(axis) + ". Mismatch at dim " + std::to_string(k) +
                                       ": first tensor has " + std::to_string(firstDimensions[k]) + ", tensor[" + index +
                                       "] has " + std::to_string(dimensions[k]) + ". tensor[" + index + "] is " +
                                       description)
                                          .c_str());
        tensors.push_back(std::move(tensor));
    }
    return tensors;
}

}  // namespace

void bind_concatenate(nb::module_ &layers) {
    nb::class_<Concatenate, Layer> cls(layers, "Concatenate");
    setPublicModule(cls, "kavo.layers");
    bindLayerCopyHooks(cls);
    cls.def(
        "__init__",
        [](Concatenate *self, Network &network, nb::object featureInputs, uint32_t concatenationAxis) {
            nb::list items = castListArgument(featureInputs, "Concatenate", "feature_inputs",
                                              "list[kavo.Tensor | kavo.RaggedTensor]");
            // Guards the items[0] accesses below, both in the branch test and in
            // checkedDenseInputs.
            if (items.size() == 0)
                throw nb::value_error(
                    "Concatenate instance: feature_inputs must be a non-empty list of kavo.Tensor or kavo.RaggedTensor.");
            Concatenate::Builder builder;
            // The first item alone selects the path; each path then looks at the items for one of
            // the other kind.
            if (nb::isinstance<RaggedTensor>(items[0])) {
                builder.network(network);
                builder.concatenationAxis(concatenationAxis);
                for (size_t i = 0; i < items.size(); ++i) {
                    if (!nb::isinstance<RaggedTensor>(items[i]))
                        throw nb::type_error(mixedInputs);
                    // No dimension, data type or partition comparison is made in this loop, unlike
                    // the dense path; the tensors go to the Builder in list order.
                    builder.featureInput(castRaggedTensorArgument(items[i], itemContext(i), "kavo.RaggedTensor"));
                }
            } else {
                // Scans the full list before any cast, so a ragged tensor after dense ones gets
                // the mixed-input message and not a cast error that says a kavo.Tensor was
                // expected.
                for (nb::handle item : items)
                    if (nb::isinstance<RaggedTensor>(item))
                        throw nb::type_error(mixedInputs);
                std::vector<Tensor> tensors = checkedDenseInputs(items, concatenationAxis);
                builder.network(network);
                builder.concatenationAxis(concatenationAxis);
                // The order of these calls is the order in which the tensors are joined along the
                // axis.
                for (const Tensor &tensor : tensors)
                    builder.featureInput(tensor);
            }
            new (self) Concatenate(builder.build());
        },
        nb::arg("network"), nb::arg("feature_inputs"), nb::arg("concatenation_axis"), concatenateDoc);
    cls.def(
        "get_feature_output",
        [](const Concatenate &self) -> nb::object {
            // One Python method serves both kinds, and isRagged() tells which of the two optionals
            // to unwrap.
            if (self.isRagged())
                return nb::cast(self.getRaggedFeatureOutput().value());
            return nb::cast(self.getFeatureOutput().value());
        },
        "Return the concatenated dense or ragged feature output.");
    cls.def_prop_ro("use_ragged", &Concatenate::isRagged);
}

}  // namespace Kavo::PythonBindings
