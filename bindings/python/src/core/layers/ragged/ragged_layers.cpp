// kavo.layers.RaggedFilter, RaggedGather, RaggedRowLengths, RaggedToPaddedDense,
// RaggedSequenceConcatenate, RaggedSequenceSlice and PaddedDenseToRagged: layers that change the
// row structure of rank-1 ragged tensors or move between ragged and padded dense form.

#include "core/layers/LayerBinders.h"
#include "core/layers/LayerCopyHooks.h"
#include "core/support/ArgumentCasting.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Ragged/RaggedFilter.h"
#include "DeepLearning/Api/Layers/Ragged/RaggedGather.h"
#include "DeepLearning/Api/Layers/Ragged/RaggedRowLengths.h"
#include "DeepLearning/Api/Layers/Ragged/RaggedSequenceSlice.h"
#include "DeepLearning/Api/Layers/Ragged/RaggedToPaddedDense.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

namespace {

// Registers layers that filter, gather, slice, join, measure, pad or pack tensors with rows of
// varying length. Each bind function handles one class, and its constructor passes the arguments
// to a fresh builder and creates the result in the storage supplied by nanobind. Concatenation
// takes a Python list and checks its elements by hand, while the other constructors use typed
// parameters and leave argument conversion to nanobind. The getters return tensors, so the output
// of one layer can be passed as an input to the next.
constexpr const char *raggedToPaddedDenseDoc =
    "\nConvert a rank-1 RaggedTensor to a normal padded dense tensor.\n"
    "\n"
    "``feature_input`` must declare ``max_values_per_row``. The logical output shape is\n"
    "[max_values_per_row, *trailing] and the physical stamped shape is\n"
    "[B, max_values_per_row, *trailing]. Active tokens are copied row by row and all remaining\n"
    "padded positions are filled with ``padding_value``. Backward ignores gradients in padded\n"
    "positions and returns only active packed gradients.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "network : kavo.Network\n"
    "    The network that the layer should be added to.\n"
    "feature_input : kavo.RaggedTensor\n"
    "    The ragged values to pad.\n"
    "padding_value : float\n"
    "    The value of every padded position (converted to the values' data type).\n";

// As an example of the described packing, a padded width of 4 with partition offsets [0, 2, 5]
// takes the first 2 cells of row 0 and the first 3 of row 1. The result holds 5 tokens, and the
// remaining 3 cells are ignored.
constexpr const char *paddedDenseToRaggedDoc =
    "\nPack a normal padded dense tensor into canonical ragged storage.\n"
    "\n"
    "``partition_input`` is the sole source of row membership: only its offsets are consumed and the\n"
    "output reuses that exact partition. The dense input's logical shape is [padded_width, *trailing]\n"
    "with padded_width at least ``partition_input.max_values_per_row``. Padding cells are ignored.\n"
    "Backward materializes dense gradients with exact zeros in padded positions.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "network : kavo.Network\n"
    "    The network that the layer should be added to.\n"
    "feature_input : kavo.Tensor\n"
    "    The padded dense values, [padded_width, *trailing] per example.\n"
    "partition_input : kavo.RaggedTensor\n"
    "    The ragged tensor whose row partition the output takes.\n";

// With start 2 and length 3, rows of 6, 3 and 2 tokens keep 3, 1 and 0 tokens under this contract.
// The new offsets are then [0, 3, 4, 4], where the repeated 4 marks the empty last row.
constexpr const char *raggedSequenceSliceDoc =
    "\nSlice every logical row of a rank-1 RaggedTensor along the variable-length sequence axis.\n"
    "\n"
    "``start`` is a non-negative row-local token offset and ``length`` must be positive. Each row\n"
    "contributes at most ``length`` tokens beginning at ``start``; short rows are clipped independently\n"
    "and rows no longer than ``start`` become empty. Selected values are compacted and the layer\n"
    "produces a new canonical offsets tensor rather than preserving the input partition. Inactive\n"
    "packed capacity is never read. Backward writes exact zero to active input positions outside the\n"
    "selected window and leaves inactive gradient capacity undefined.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "network : kavo.Network\n"
    "    The network that the layer should be added to.\n"
    "feature_input : kavo.RaggedTensor\n"
    "    The ragged values to slice.\n"
    "start : int\n"
    "    The first row-local token kept.\n"
    "length : int\n"
    "    The largest number of tokens kept per row.\n";

// For two inputs with row lengths [2, 1] and [0, 3], the described output has row lengths [2, 4]
// and offsets [0, 2, 6]. An empty row simply adds nothing to its output row.
constexpr const char *raggedSequenceConcatenateDoc =
    "\nConcatenate rank-1 ragged inputs along their variable-length sequence axis.\n"
    "\n"
    "Every input must have the same logical batch size, values dtype, offsets dtype and trailing value\n"
    "shape; row partitions may differ. Output row b is the concatenation of row b of each input, in\n"
    "argument order: row 0 from every input, then row 1 from every input, and so on. The layer\n"
    "produces a new canonical offsets tensor and reuses no input partition. Inactive packed capacity\n"
    "is never read.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "network : kavo.Network\n"
    "    The network that the layer should be added to.\n"
    "feature_inputs : list[kavo.RaggedTensor]\n"
    "    At least two ragged tensors.\n";

// The lengths in the example are differences of neighbouring offsets: 371 - 0 = 371, 558 - 371 =
// 187 and 612 - 558 = 54. Four offsets therefore describe three rows.
constexpr const char *raggedRowLengthsDoc =
    "\nMaterialize canonical ragged row lengths as dense INT32 logical ``[1]`` values.\n"
    "\n"
    "For offsets [0, 371, 558, 612] the physical output is [[371], [187], [54]]. The layer depends only\n"
    "on the row-partition offsets, not on packed values.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "network : kavo.Network\n"
    "    The network that the layer should be added to.\n"
    "feature_input : kavo.RaggedTensor\n"
    "    The ragged tensor whose row lengths are wanted.\n";

// For a source row a, b, c and the indices 2, 0, 2, the described result is c, a, c. On the way
// back, token c receives the sum of two gradients, a receives one, and b is not selected at all.
constexpr const char *raggedGatherDoc =
    "\nGather tokens independently within every row of a rank-1 RaggedTensor.\n"
    "\n"
    "``indices_input`` must contain scalar UINT32 or UINT64 row-local indices. Its row partition Q\n"
    "defines the output partition exactly, while ``source_input`` provides the source partition P and\n"
    "the output value dtype and trailing shape, so source and indices may have different row lengths.\n"
    "Duplicate indices are valid and preserve their occurrence order; backward sums their gradient\n"
    "contributions into the selected source token. Inactive packed source and index capacity is never\n"
    "read. An index at or beyond its source row's length fails the batch.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "network : kavo.Network\n"
    "    The network that the layer should be added to.\n"
    "source_input : kavo.RaggedTensor\n"
    "    The tokens gathered from.\n"
    "indices_input : kavo.RaggedTensor\n"
    "    One row-local source index per output token.\n";

// With offsets [0, 3, 5] and a mask of true, false, true for the first row and false, false for
// the second, the kept lengths are 2 and 0. The new offsets become [0, 2, 2], so a row that loses
// its tokens stays in the batch as an empty one.
constexpr const char *raggedFilterDoc =
    "\nStable-filter every row of a rank-1 RaggedTensor with one BOOLEAN predicate per token.\n"
    "\n"
    "``mask_input`` must be a scalar BOOLEAN ragged tensor sharing the exact same canonical offsets\n"
    "tensor and row-partition descriptor as ``feature_input``. Selected active tokens keep their\n"
    "row-local order and are compacted into a new packed values tensor with a newly produced canonical\n"
    "offsets tensor. Neither forward nor backward reads inactive packed capacity. Backward writes zero\n"
    "to active filtered-out feature positions and scatters gradients only to retained positions; the\n"
    "mask is non-differentiable.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "network : kavo.Network\n"
    "    The network that the layer should be added to.\n"
    "feature_input : kavo.RaggedTensor\n"
    "    The ragged values to filter.\n"
    "mask_input : kavo.RaggedTensor\n"
    "    True for every token to keep.\n";

}  // namespace

// MultiConnectionLayer has to be registered before this function runs, since nanobind resolves the
// base when it creates the derived Python class. The same holds for the other functions below that
// name it as their base.
void bind_ragged_filter(nb::module_ &layers) {
    nb::class_<RaggedFilter, MultiConnectionLayer> cls(layers, "RaggedFilter");
    setPublicModule(cls, "kavo.layers");
    bindLayerCopyHooks(cls);
    // The typed reference parameters make nanobind raise a TypeError for a dense tensor or None
    // before the lambda is entered, so the body needs no type checks of its own.
    cls.def(
        "__init__",
        [](RaggedFilter *self, Network &network, const RaggedTensor &featureInput, const RaggedTensor &maskInput) {
            RaggedFilter::Builder builder;
            builder.network(network);
            builder.featureInput(featureInput);
            // Features and mask have the same C++ type, so a swap would compile; the setter names
            // are what keeps the two roles apart. The shared partition that the docstring requires
            // is not compared in this lambda.
            builder.maskInput(maskInput);
            // Placement new is required because self points to storage without a live object. The
            // builder finishes first, so an exception from it leaves that storage unconstructed.
            new (self) RaggedFilter(builder.build());
        },
        nb::arg("network"), nb::arg("feature_input"), nb::arg("mask_input"), raggedFilterDoc);
    // The result has its own offsets, so it cannot be paired token by token with
    // get_feature_input, even though both are ragged tensors with the same number of rows.
    cls.def("get_feature_output", &RaggedFilter::getRaggedFeatureOutput);
    cls.def("get_feature_input", &RaggedFilter::getRaggedFeatureInput);
    cls.def("get_mask_input", &RaggedFilter::getMaskInput);
}

// Source and indices are both ragged and may have different row lengths, so this function does not
// compare their partitions.
void bind_ragged_gather(nb::module_ &layers) {
    nb::class_<RaggedGather, MultiConnectionLayer> cls(layers, "RaggedGather");
    setPublicModule(cls, "kavo.layers");
    bindLayerCopyHooks(cls);
    cls.def(
        "__init__",
        [](RaggedGather *self, Network &network, const RaggedTensor &sourceInput, const RaggedTensor &indicesInput) {
            RaggedGather::Builder builder;
            builder.network(network);
            builder.sourceInput(sourceInput);
            // According to the docstring, this input fixes the row lengths of the output, while
            // the source fixes its data type and trailing shape. Exchanging the two calls would
            // therefore change the meaning without a compile error.
            builder.indicesInput(indicesInput);
            new (self) RaggedGather(builder.build());
        },
        nb::arg("network"), nb::arg("source_input"), nb::arg("indices_input"), raggedGatherDoc);
    // The partition of the returned tensor is documented as that of get_indices_input, not that of
    // get_source_input, which matters when the output is combined with other ragged tensors.
    cls.def("get_feature_output", &RaggedGather::getRaggedFeatureOutput);
    cls.def("get_source_input", &RaggedGather::getSourceInput);
    cls.def("get_indices_input", &RaggedGather::getIndicesInput);
}

// This class is registered under Layer, while the other six classes bound here name
// MultiConnectionLayer as their base. The template argument must agree with the real C++
// inheritance.
void bind_ragged_row_lengths(nb::module_ &layers) {
    nb::class_<RaggedRowLengths, Layer> cls(layers, "RaggedRowLengths");
    setPublicModule(cls, "kavo.layers");
    bindLayerCopyHooks(cls);
    cls.def(
        "__init__",
        [](RaggedRowLengths *self, Network &network, const RaggedTensor &featureInput) {
            RaggedRowLengths::Builder builder;
            builder.network(network);
            builder.featureInput(featureInput);
            new (self) RaggedRowLengths(builder.build());
        },
        nb::arg("network"), nb::arg("feature_input"));
    // The output is dense and comes wrapped, so value() unwraps it before conversion; Python
    // receives the tensor itself.
    cls.def("get_feature_output", [](const RaggedRowLengths &self) { return self.getFeatureOutput().value(); });
    // Here the text becomes the docstring of the class, whereas the other bind functions in this
    // group pass theirs to __init__. Python's help therefore shows it in a different place.
    cls.doc() = raggedRowLengthsDoc;
}

// Moves from ragged to dense form, the opposite direction of bind_padded_dense_to_ragged. A round
// trip needs the original ragged tensor as well, because the padded result alone does not carry
// the row lengths.
void bind_ragged_to_padded_dense(nb::module_ &layers) {
    nb::class_<RaggedToPaddedDense, MultiConnectionLayer> cls(layers, "RaggedToPaddedDense");
    setPublicModule(cls, "kavo.layers");
    bindLayerCopyHooks(cls);
    cls.def(
        "__init__",
        [](RaggedToPaddedDense *self, Network &network, const RaggedTensor &featureInput, double paddingValue) {
            RaggedToPaddedDense::Builder builder;
            builder.network(network);
            builder.featureInput(featureInput);
            // The value travels as a double whatever the type of the tensor, so a padding value
            // that the target type cannot represent exactly, such as 0.1 in FP16, ends up rounded
            // in the output.
            builder.paddingValue(paddingValue);
            new (self) RaggedToPaddedDense(builder.build());
        },
        nb::arg("network"), nb::arg("feature_input"), nb::arg("padding_value") = 0.0, raggedToPaddedDenseDoc);
    // Unlike the getters that return a ragged tensor through a member pointer, this one needs a
    // lambda to unwrap the dense output with value().
    cls.def("get_feature_output", [](const RaggedToPaddedDense &self) { return self.getFeatureOutput().value(); });
    cls.def("get_feature_input", &RaggedToPaddedDense::getRaggedFeatureInput);
    // A read-only property is used, so assigning to padding_value from Python raises an
    // AttributeError; another value requires a new layer.
    cls.def_prop_ro("padding_value", &RaggedToPaddedDense::getPaddingValue);
}

// This binding validates its input by hand because the element types of a Python list are not
// visible in the C++ signature.
void bind_ragged_sequence_concatenate(nb::module_ &layers) {
    nb::class_<RaggedSequenceConcatenate, MultiConnectionLayer> cls(layers, "RaggedSequenceConcatenate");
    setPublicModule(cls, "kavo.layers");
    bindLayerCopyHooks(cls);
    cls.def(
        "__init__",
        [](RaggedSequenceConcatenate *self, Network &network, nb::object featureInputs) {
            // The argument arrives as a generic object so that a wrong container is reported by
            // the cast helper under the layer's and the argument's name.
            nb::list inputs = castListArgument(featureInputs, "RaggedSequenceConcatenate", "feature_inputs", "list[kavo.RaggedTensor]");
            // An empty list and a list with one tensor are both refused, and this happens before
            // the builder is created or an element is converted.
            if (inputs.size() < 2)
                throw nb::value_error("RaggedSequenceConcatenate feature_inputs must contain at least two RaggedTensor objects.");
            RaggedSequenceConcatenate::Builder builder;
            builder.network(network);
            for (size_t i = 0; i < inputs.size(); ++i) {
                // The index becomes part of the context before the cast, so a wrong second element
                // is reported as 'feature_inputs'[1] and can be found in a long list.
                const std::string context = "RaggedSequenceConcatenate() argument 'feature_inputs'[" + std::to_string(i) + "]";
                RaggedTensor input = castRaggedTensorArgument(inputs[i], context, "kavo.RaggedTensor");
                // A Python object can have the right type and still hold no tensor, which the cast
                // above does not settle, hence the separate check.
                if (!input.isInitialized())
                    throw nb::value_error("RaggedSequenceConcatenate feature inputs must be initialized RaggedTensor objects.");
                // The sequence of these calls carries the order of the list, and that order
                // decides how tokens follow one another within an output row. Reversing the loop
                // would change the result. The same tensor may appear twice as far as this loop is
                // concerned.
                builder.featureInput(input);
            }
            new (self) RaggedSequenceConcatenate(builder.build());
        },
        nb::arg("network"), nb::arg("feature_inputs"), raggedSequenceConcatenateDoc);
    cls.def("get_feature_output", &RaggedSequenceConcatenate::getRaggedFeatureOutput);
}

// The two bounds are fixed when the layer is constructed and apply to the whole batch; there is no
// per-row start or length.
void bind_ragged_sequence_slice(nb::module_ &layers) {
    nb::class_<RaggedSequenceSlice, MultiConnectionLayer> cls(layers, "RaggedSequenceSlice");
    setPublicModule(cls, "kavo.layers");
    bindLayerCopyHooks(cls);
    cls.def(
        "__init__",
        [](RaggedSequenceSlice *self, Network &network, const RaggedTensor &featureInput, uint64_t start, uint64_t length) {
            RaggedSequenceSlice::Builder builder;
            builder.network(network);
            builder.featureInput(featureInput);
            // Both bounds are plain integers of the same type, so the setters must be kept in step
            // with the parameter names. Note that length is a count and not an end position: start
            // 2 and length 3 cover tokens 2, 3 and 4.
            builder.start(start);
            builder.length(length);
            new (self) RaggedSequenceSlice(builder.build());
        },
        nb::arg("network"), nb::arg("feature_input"), nb::arg("start"), nb::arg("length"), raggedSequenceSliceDoc);
    cls.def("get_feature_output", &RaggedSequenceSlice::getRaggedFeatureOutput);
    // These are properties without a setter, so Python reads them without parentheses, unlike the
    // get_ methods, and cannot change the window afterwards.
    cls.def_prop_ro("start", &RaggedSequenceSlice::getStart);
    cls.def_prop_ro("length", &RaggedSequenceSlice::getLength);
}

// The inputs differ in type, one dense and one ragged, so nanobind rejects swapped arguments here,
// which it cannot do for the filter and gather layers.
void bind_padded_dense_to_ragged(nb::module_ &layers) {
    nb::class_<PaddedDenseToRagged, MultiConnectionLayer> cls(layers, "PaddedDenseToRagged");
    setPublicModule(cls, "kavo.layers");
    bindLayerCopyHooks(cls);
    cls.def(
        "__init__",
        [](PaddedDenseToRagged *self, Network &network, const Tensor &featureInput, const RaggedTensor &partitionInput) {
            PaddedDenseToRagged::Builder builder;
            builder.network(network);
            builder.featureInput(featureInput);
            // Only the row structure of this tensor matters according to the docstring, so its
            // values may have another trailing shape or meaning than the dense input.
            builder.partitionInput(partitionInput);
            new (self) PaddedDenseToRagged(builder.build());
        },
        nb::arg("network"), nb::arg("feature_input"), nb::arg("partition_input"), paddedDenseToRaggedDoc);
    // The forms are the reverse of the padding layer's: the output is ragged and get_feature_input
    // returns the dense tensor. The output is documented to reuse the partition that
    // get_partition_input exposes.
    cls.def("get_feature_output", &PaddedDenseToRagged::getRaggedFeatureOutput);
    cls.def("get_feature_input", &PaddedDenseToRagged::getDenseFeatureInput);
    cls.def("get_partition_input", &PaddedDenseToRagged::getPartitionInput);
}

}  // namespace Kavo::PythonBindings
