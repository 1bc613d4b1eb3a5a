// kavo.layers.SegmentedBroadcast, SegmentedLogSoftmax, SegmentedReduction and SegmentedSoftmax:
// per-row operations along the token axis of a ragged tensor, with its row partition as segments.

#include "core/layers/LayerBinders.h"
#include "core/layers/LayerCopyHooks.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Ragged/SegmentedBroadcast.h"
#include "DeepLearning/Api/Layers/Ragged/SegmentedReduction.h"
#include "DeepLearning/Api/Layers/Ragged/SegmentedSoftmax.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

namespace {

// Exposes four ragged layers to Python, each through a bind function that registers a nanobind
// class on the given module. The two softmax variants share one template, as they differ in class,
// name and docstring; broadcast and reduction take a further argument and are written out. A
// Python constructor call fills a local Builder and places the built layer in storage that
// nanobind has already allocated. MultiConnectionLayer must be registered before these functions
// run, because nanobind needs the base type to create a derived class.
constexpr const char *segmentedSoftmaxDoc =
    "\nSoftmax across the active tokens of each ragged row.\n"
    "\n"
    "Each trailing component is normalized independently over its row's variable-length token axis.\n"
    "The exact canonical offsets object is preserved and inactive packed capacity is excluded.\n"
    "Values must be FP16, BF16 or FP32; FP64 is unsupported. This is distinct from the ordinary\n"
    "``Softmax``, which is not a segmented sequence-axis operation.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "network : kavo.Network\n"
    "    The network that the layer should be added to.\n"
    "feature_input : kavo.RaggedTensor\n"
    "    The ragged values to normalize row by row.\n";

constexpr const char *segmentedLogSoftmaxDoc =
    "\nLog-softmax across the active tokens of each ragged row.\n"
    "\n"
    "Each trailing component is normalized independently over its row's variable-length token axis.\n"
    "The exact canonical offsets object is preserved and inactive packed capacity is excluded.\n"
    "Values must be FP16, BF16 or FP32; FP64 is unsupported.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "network : kavo.Network\n"
    "    The network that the layer should be added to.\n"
    "feature_input : kavo.RaggedTensor\n"
    "    The ragged values to normalize row by row.\n";

constexpr const char *segmentedReductionDoc =
    "\nReduce each row of a packed ``kavo.RaggedTensor`` independently.\n"
    "\n"
    "The row partition supplies the reduction domains. ``sum``, ``mean``, ``min`` and ``max`` preserve\n"
    "every fixed trailing value dimension and return a normal dense ``kavo.Tensor`` feature shape; at\n"
    "execution time the physical shape is [batch_size, *trailing_dimensions] (or [batch_size, 1] for\n"
    "scalar ragged values). Empty rows follow the framework's existing segmented-reduction semantics:\n"
    "every reduction of an empty row is 0, and no gradient flows from it.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "network : kavo.Network\n"
    "    The network that the layer should be added to.\n"
    "feature_input : kavo.RaggedTensor\n"
    "    The ragged values to reduce (FP16, BF16, FP32 or FP64).\n"
    "reduction_type : kavo.layers.SegmentedReduction.Type\n"
    "    sum, mean, min or max.\n";

constexpr const char *segmentedBroadcastDoc =
    "\nBroadcast one dense value per batch row to every active token in a ragged row.\n"
    "\n"
    "``feature_input`` is a normal dense per-example tensor; ``partition_input`` provides only the\n"
    "canonical row offsets and capacity, its packed values are not read. The output is a\n"
    "``kavo.RaggedTensor`` with the exact same offsets object and with trailing value dimensions equal\n"
    "to the dimensions of ``feature_input``. Values must be FP16, BF16 or FP32; FP64 is unsupported.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "network : kavo.Network\n"
    "    The network that the layer should be added to.\n"
    "feature_input : kavo.Tensor\n"
    "    One value per example, broadcast over that example's row.\n"
    "partition_input : kavo.RaggedTensor\n"
    "    The ragged tensor whose row partition the output takes.\n";

// Works for a LayerClass whose nested Builder takes a network and one RaggedTensor and whose
// output getter is getRaggedFeatureOutput. A layer with a further required argument can't use it,
// since the lambda has no way to pass that argument on.
template <typename LayerClass>
void bindSegmentedNormalization(nb::module_ &layers, const char *name, const char *doc) {
    nb::class_<LayerClass, MultiConnectionLayer> cls(layers, name);
    setPublicModule(cls, "kavo.layers");
    bindLayerCopyHooks(cls);
    cls.def(
        "__init__",
        [](LayerClass *self, Network &network, const RaggedTensor &featureInput) {
            typename LayerClass::Builder builder;
            builder.network(network);
            builder.featureInput(featureInput);
            // nanobind hands __init__ raw storage of the right size, so the layer is constructed
            // in place and not assigned. If build() throws, nothing has been constructed there,
            // nanobind doesn't mark the instance ready, and the exception reaches Python.
            new (self) LayerClass(builder.build());
        },
        nb::arg("network"), nb::arg("feature_input"));
    // Binds the ragged getter under the plain name, so Python code asks for the output in the same
    // way as on the dense layers.
    cls.def("get_feature_output", &LayerClass::getRaggedFeatureOutput);
    cls.doc() = doc;
}

}  // namespace

// Takes two inputs of different kinds: a dense tensor that supplies the values and a ragged one
// that supplies the row lengths. With rows of 3 and 1 tokens, the first example's value appears
// three times in the output and the second's once.
void bind_segmented_broadcast(nb::module_ &layers) {
    nb::class_<SegmentedBroadcast, MultiConnectionLayer> cls(layers, "SegmentedBroadcast");
    setPublicModule(cls, "kavo.layers");
    bindLayerCopyHooks(cls);
    cls.def(
        "__init__",
        [](SegmentedBroadcast *self, Network &network, const Tensor &featureInput, const RaggedTensor &partitionInput) {
            SegmentedBroadcast::Builder builder;
            builder.network(network);
            // The parameter types keep the two roles apart: exchanging the arguments in a
            // positional Python call puts a ragged tensor where a dense one is declared.
            builder.featureInput(featureInput);
            builder.partitionInput(partitionInput);
            new (self) SegmentedBroadcast(builder.build());
        },
        nb::arg("network"), nb::arg("feature_input"), nb::arg("partition_input"));
    cls.def("get_feature_output", &SegmentedBroadcast::getRaggedFeatureOutput);
    // Gives back the ragged tensor that defined the rows. It has its own getter because it is a
    // separate connection from the dense feature input.
    cls.def("get_partition_input", &SegmentedBroadcast::getPartitionInput);
    cls.doc() = segmentedBroadcastDoc;
}

// The class and the Python name are passed separately, so they must be kept in step by hand; the
// template doesn't derive one from the other.
void bind_segmented_log_softmax(nb::module_ &layers) {
    bindSegmentedNormalization<SegmentedLogSoftmax>(layers, "SegmentedLogSoftmax", segmentedLogSoftmaxDoc);
}

// Can't use the shared template: the constructor needs a reduction type, and the output is dense
// because the token axis is reduced away. Rows [1, 2, 3] and [5] give 6 and 5 for sum, and 2 and 5
// for mean.
void bind_segmented_reduction(nb::module_ &layers) {
    nb::class_<SegmentedReduction, MultiConnectionLayer> cls(layers, "SegmentedReduction");
    setPublicModule(cls, "kavo.layers");
    bindLayerCopyHooks(cls);
    // The enum's scope is the class and not the module, so Python reaches it as
    // SegmentedReduction.Type. The values aren't exported into the class, which means callers
    // write SegmentedReduction.Type.sum.
    nb::enum_<SegmentedReduction::Type> type(cls, "Type");
    type.value("sum", SegmentedReduction::Type::SUM)
        .value("mean", SegmentedReduction::Type::MEAN)
        .value("min", SegmentedReduction::Type::MIN)
        .value("max", SegmentedReduction::Type::MAX);
    setPublicModule(type, "kavo.layers");
    cls.def(
        "__init__",
        [](SegmentedReduction *self, Network &network, const RaggedTensor &featureInput, SegmentedReduction::Type reductionType) {
            SegmentedReduction::Builder builder;
            builder.network(network);
            builder.featureInput(featureInput);
            // The reduction type has no default in the Python signature, so a caller must name
            // one. The enum parameter limits it to the four registered values.
            builder.reductionType(reductionType);
            new (self) SegmentedReduction(builder.build());
        },
        nb::arg("network"), nb::arg("feature_input"), nb::arg("reduction_type"));
    // Unwraps the optional output, so Python receives the tensor itself. This layer reads the
    // dense getter, where the other three read getRaggedFeatureOutput.
    cls.def("get_feature_output", [](const SegmentedReduction &self) { return self.getFeatureOutput().value(); });
    // A read-only property: the reduction is chosen at construction and can't be assigned from
    // Python afterwards.
    cls.def_prop_ro("reduction_type", &SegmentedReduction::getReductionType);
    cls.doc() = segmentedReductionDoc;
}

// The same binding path as the log variant, with another layer class and docstring; a change to
// the template affects both.
void bind_segmented_softmax(nb::module_ &layers) {
    bindSegmentedNormalization<SegmentedSoftmax>(layers, "SegmentedSoftmax", segmentedSoftmaxDoc);
}

}  // namespace Kavo::PythonBindings
