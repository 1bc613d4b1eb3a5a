// kavo.layers.Convolution2d: the trainable 2-d convolution.

#include "core/layers/LayerBinders.h"
#include "core/layers/LayerCopyHooks.h"
#include "core/layers/learning/ConvolutionArguments.h"
#include "core/physical/ExpressionArgument.h"
#include "core/support/ArgumentCasting.h"
#include "core/support/EpilogueArguments.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Learning/Convolution2d.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"

#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

namespace Kavo::PythonBindings {

namespace {

// Turns the arguments of a Python constructor call into a Convolution2d and publishes the class
// together with its epilogue helpers. The binding function registers construct as `__init__`;
// construct checks the plain numbers first, then lets parseDilation and parsePadding turn loosely
// typed Python values into small structs, and uses both to test that the kernel fits the input.
// Only after that does it fill a builder and place the finished layer in the storage nanobind set
// aside. The checks written directly in construct fail through refuse, so they reach Python as
// ValueError with a common prefix.
constexpr const char *convolution2dDoc = R"(
2D convolution layer.

Parameters
----------
network : kavo.Network
    The network the layer is added to.
feature_input : kavo.Tensor
    The input, CHW on this side (no batch dimension); NCHW physically.
num_output_channels : int
    The number of output channels (> 0).
filter_height, filter_width : int
    The kernel size (>= 1).
vertical_stride, horizontal_stride : int, default 1
    The strides (>= 1).
padding : str or sequence of int, default "valid"
    "valid" for no padding; "same" (or "same_upper") for SAME_UPPER semantics: the output size is
    ceil(input / stride), with any odd extra padding going to the bottom and the right; a length-4
    tuple gives explicit (top, bottom, left, right) zero padding.
has_bias : bool, default True
    Whether a bias per output channel is learned.
activation : kavo.activations.Activation or None, optional
    Defaults to GELU; None keeps the layer linear.
weights_initializer, biases_initializer : kavo.initializers.Initializer, optional
    Both default to Glorot.
epilogue : kavo.physical.Expression, optional
    An expression applied after convolution, bias and activation, built from
    ``Convolution2d.epilogue_input()`` and ``Convolution2d.epilogue_aux_input(name)``.
epilogue_inputs : dict[str, kavo.Tensor], optional
    The tensors bound to the auxiliary inputs of the epilogue (residual-style epilogues), each of
    the output's data type and dimensions.
dilation : int or sequence of int, default 1
    An int for both directions, or a (vertical, horizontal) pair.
groups : int, default 1
    Grouped convolution: groups must divide both the input and the output channels.
compute_data_type : kavo.DataType, default kavo.DataType.fp32
    fp32 asks for strict FP32 math; tf32 permits TensorFloat-32 execution for FP32 input, weight and
    output storage.
)";

// The 3-d binding defines LABEL, refuse and construct under the same names in the same outer
// namespace; the unnamed namespace gives each source file its own set.
const char *const LABEL = "Convolution2d instance: ";

// Callers put no return after a call to this, so it has to throw on every path: the lines below
// each check rely on the checked value, for example on a non-zero divisor. The exception keeps its
// own copy of the text, so the temporary string may die here.
[[noreturn]] void refuse(const std::string &detail) { throw nb::value_error((LABEL + detail).c_str()); }

// A value of 1 leaves the kernel elements adjacent. parseDilation lets no zero through, which the
// effective size formula in construct counts on.
struct Dilation {
    uint32_t vertical = 1;
    uint32_t horizontal = 1;
};

// Accepts one int for both directions or a (vertical, horizontal) pair: 2 gives {2, 2} and (1, 3)
// gives {1, 3}. A value that is neither raises TypeError, while a right type with a wrong length
// or a zero raises ValueError.
Dilation parseDilation(nb::handle dilation) {
    if (PyLong_Check(dilation.ptr())) {
        const uint32_t value = castUInt32Argument(dilation, "Convolution2d() argument 'dilation'", "positive int or length-2 sequence[int]", false);
        // Zero fits in a uint32_t, so the lower bound needs its own test after the conversion.
        if (value == 0)
            refuse("dilation must be >= 1.");
        return {value, value};
    }
    // A Python str also passes PySequence_Check, so it is excluded by name; otherwise "12" would
    // count as a sequence of length two and fail later with a message about its items.
    if (!PySequence_Check(dilation.ptr()) || PyUnicode_Check(dilation.ptr()))
        throw nb::type_error("Convolution2d() argument 'dilation': expected positive int or length-2 sequence[int].");
    if (sequenceLength(dilation) != 2)
        refuse("dilation sequence must contain exactly two values (height, width).");
    // The items are converted one by one so that an error names the offending index.
    const uint32_t vertical = castUInt32Argument(sequenceItem(dilation, 0), "Convolution2d() argument 'dilation'[0]", "positive int", false);
    const uint32_t horizontal = castUInt32Argument(sequenceItem(dilation, 1), "Convolution2d() argument 'dilation'[1]", "positive int", false);
    if (vertical == 0 || horizontal == 0)
        refuse("dilation values must be >= 1.");
    return {vertical, horizontal};
}

// The four amounts carry meaning only in EXPLICIT mode. They stay zero for VALID, which lets
// construct use the same size arithmetic for both modes, and for SAME, where that arithmetic is
// skipped.
struct Padding {
    PaddingMode mode = PaddingMode::VALID;
    uint32_t top = 0, bottom = 0, left = 0, right = 0;
};

// Maps a mode name or four numbers to a Padding. (1, 2, 0, 0) becomes EXPLICIT with one row on top
// and two at the bottom, whereas "valid" returns the defaults untouched.
Padding parsePadding(nb::handle padding) {
    Padding result;
    // Strings are handled before the sequence test because a str is a sequence too; "same" has
    // four characters and would otherwise be read as four padding values.
    if (PyUnicode_Check(padding.ptr())) {
        // Lowercasing makes the names case-insensitive, so "SAME" and "same" select the same mode.
        const std::string text = lowerCased(castStringArgument(padding, "Convolution2d() argument 'padding'", "str"));
        if (text == "valid")
            return result;
        if (text == "same" || text == "same_upper") {
            result.mode = PaddingMode::SAME;
            return result;
        }
        // The word names a real mode but carries no amounts, so it gets a message that points to
        // the tuple form instead of the general one.
        if (text == "explicit")
            throw nb::value_error("Convolution2d() padding='explicit' requires concrete padding; pass (top, bottom, left, right) instead.");
        throw nb::value_error("Convolution2d() argument 'padding' must be 'valid', 'same', or a length-4 sequence[int].");
    }
    if (!PySequence_Check(padding.ptr()))
        throw nb::type_error(
            "Convolution2d() argument 'padding': expected 'valid', 'same', or a length-4 sequence[int] ordered as (top, bottom, left, right).");
    nb::object sequence =
        castSequenceArgument(padding, "Convolution2d() argument 'padding'", "'valid', 'same', or length-4 sequence[int]");
    if (sequenceLength(sequence) != 4)
        refuse("explicit padding must contain exactly four values ordered as (top, bottom, left, right).");
    uint32_t values[4];
    // The order of the items is top, bottom, left, right, and the assignments after the loop
    // depend on it. Zero is accepted here, unlike in a dilation.
    for (Py_ssize_t i = 0; i < 4; ++i)
        values[i] = castUInt32Argument(sequenceItem(sequence, i), "Convolution2d() argument 'padding'[" + std::to_string(i) + "]",
                                       "non-negative int", false);
    // Four zeros still select EXPLICIT, not VALID, so construct then takes the builder's explicit
    // padding path.
    result.mode = PaddingMode::EXPLICIT;
    result.top = values[0];
    result.bottom = values[1];
    result.left = values[2];
    result.right = values[3];
    return result;
}

// Runs as `__init__`, with self pointing at storage that holds no layer yet, so nothing may read
// through self before the last line. The checks run from cheap and independent to derived, and the
// first failure decides the message the user sees.
void construct(Convolution2d *self, Network &network, const Tensor &featureInput, uint32_t numOutputChannels, uint32_t filterHeight,
               uint32_t filterWidth, uint32_t verticalStride, uint32_t horizontalStride, nb::handle padding, bool hasBias,
               nb::handle activation, std::shared_ptr<Initializer> weightsInitializer, std::shared_ptr<Initializer> biasesInitializer,
               nb::handle epilogue, nb::handle epilogueInputs, nb::handle dilation, uint32_t groups, DataType computeDataType) {
    const Tensor input = featureInput;
    const std::string description = describeTensor(input);
    const std::vector<uint64_t> dimensions = input.getDimensions();
    // The rank is settled first because the following checks index dimensions 0 to 2 as channels,
    // height and width.
    if (dimensions.size() != 3)
        refuse("feature_input must be a 3D CHW tensor (no batch) but tensor format is " + description);
    if (dimensions[0] == 0 || dimensions[1] == 0 || dimensions[2] == 0)
        refuse("feature_input dimensions must all be > 0 but tensor format is " + description);
    if (numOutputChannels == 0)
        refuse("num_output_channels must be > 0.");
    // The zero test comes first and short-circuits, since a modulo by zero is undefined. With 32
    // input and 64 output channels, 4 groups pass, while 3 are refused because 32 % 3 is 2.
    if (groups == 0 || dimensions[0] % groups != 0 || numOutputChannels % groups != 0)
        refuse("groups must divide both input and output channels.");
    if (computeDataType != DataType::FP32 && computeDataType != DataType::TF32)
        refuse("compute_data_type must be kavo.DataType.fp32 or kavo.DataType.tf32.");
    // Only the input's type can be tested at this point; weights and output do not exist yet.
    if (computeDataType == DataType::TF32 && input.getDataType() != DataType::FP32)
        refuse("TF32 compute requires FP32 input/weights/output storage.");
    // This has to precede the effective size computation below, where filterHeight - 1 would wrap
    // around to a huge unsigned number for a zero filter.
    if (filterHeight == 0 || filterWidth == 0)
        refuse("filter_height and filter_width must be >= 1. filter_height=" + std::to_string(filterHeight) +
               " filter_width=" + std::to_string(filterWidth));
    if (verticalStride == 0 || horizontalStride == 0)
        refuse("vertical_stride and horizontal_stride must be >= 1. vertical_stride=" + std::to_string(verticalStride) +
               " horizontal_stride=" + std::to_string(horizontalStride));
    const Dilation dilations = parseDilation(dilation);
    const Padding paddings = parsePadding(padding);
    // SAME padding yields ceil(input / stride) outputs, which is at least 1 for the non-zero sizes
    // checked above (input 5, stride 2 gives 3), so there is no fit to test in that mode.
    if (paddings.mode != PaddingMode::SAME) {
        // The extent covered by the dilated kernel: filter 3 with dilation 2 spans 2 * (3 - 1) + 1
        // = 5 rows. An unpadded input of height 4 is refused, and one extra padding row makes it
        // fit exactly. Both factors are widened first, because their product can exceed 32 bits.
        const uint64_t effectiveHeight = uint64_t(dilations.vertical) * (uint64_t(filterHeight) - 1) + 1;
        // The sum is 64-bit because dimensions[1] is, so large padding amounts do not wrap in 32
        // bits.
        const uint64_t paddedHeight = dimensions[1] + paddings.top + paddings.bottom;
        if (paddedHeight < effectiveHeight)
            refuse("filter_height effective size " + std::to_string(effectiveHeight) + " is larger than padded input height " +
                   std::to_string(paddedHeight) + ". Input tensor is " + description);
        const uint64_t effectiveWidth = uint64_t(dilations.horizontal) * (uint64_t(filterWidth) - 1) + 1;
        const uint64_t paddedWidth = dimensions[2] + paddings.left + paddings.right;
        if (paddedWidth < effectiveWidth)
            refuse("filter_width effective size " + std::to_string(effectiveWidth) + " is larger than padded input width " +
                   std::to_string(paddedWidth) + ". Input tensor is " + description);
    }

    Convolution2d::Builder builder;
    builder.network(network)
        .featureInput(input)
        .numOutputChannels(numOutputChannels)
        .filterHeight(filterHeight)
        .filterWidth(filterWidth)
        .groups(groups)
        .verticalStride(verticalStride)
        .horizontalStride(horizontalStride)
        .verticalDilation(dilations.vertical)
        .horizontalDilation(dilations.horizontal)
        .computeDataType(computeDataType)
        .hasBias(hasBias);
    // Exactly one of the three padding setters is called for each layer, chosen by the parsed
    // mode.
    if (paddings.mode == PaddingMode::SAME)
        builder.samePadding();
    else if (paddings.mode == PaddingMode::EXPLICIT)
        builder.padding(paddings.top, paddings.bottom, paddings.left, paddings.right);
    else
        builder.validPadding();
    setConvolutionActivation(builder, activation, "Convolution2d");
    // The tensors are bound by name apart from the expression, and also when no epilogue was
    // given; the names are meant to match those used in epilogue_aux_input.
    for (const auto &[name, tensor] : castEpilogueInputsArgument(epilogueInputs, "Convolution2d"))
        builder.epilogueInput(name, tensor);
    if (std::optional<KavoImplementation::Expression> expression = castEpilogueArgument(epilogue, "Convolution2d"))
        builder.epilogue(expression.value());
    // A None from Python arrives as a null pointer. Skipping the setter then leaves the builder's
    // own default in force.
    if (weightsInitializer)
        builder.weightsInitializer(weightsInitializer);
    if (biasesInitializer)
        builder.biasInitializer(biasesInitializer);
    // build() finishes before the object comes to life in self, so an exception thrown by it
    // leaves no half-built layer behind.
    new (self) Convolution2d(builder.build());
}

}  // namespace

// TrainableLayer must already be registered with nanobind when this runs, because it is named as
// the base class.
void bind_convolution_2d(nb::module_ &layers) {
    nb::class_<Convolution2d, TrainableLayer> cls(layers, "Convolution2d");
    setPublicModule(cls, "kavo.layers");
    bindLayerCopyHooks(cls);
    // A string stands for an omitted activation, since None is taken: it is an explicit request
    // for a linear layer.
    nb::str defaultActivation(DEFAULT_ACTIVATION);
    // The names are matched to construct's parameters by position alone. Many neighbours are all
    // uint32_t, so swapping two entries would still compile and silently exchange, say, height and
    // width.
    cls.def("__init__", &construct, nb::arg("network"), nb::arg("feature_input"), nb::arg("num_output_channels"),
            nb::arg("filter_height"), nb::arg("filter_width"), nb::arg("vertical_stride") = 1u, nb::arg("horizontal_stride") = 1u,
            nb::arg("padding") = nb::str("valid"), nb::arg("has_bias") = true, nb::arg("activation").none() = defaultActivation,
            nb::arg("weights_initializer").none() = nb::none(), nb::arg("biases_initializer").none() = nb::none(),
            nb::arg("epilogue").none() = nb::none(), nb::arg("epilogue_inputs").none() = nb::none(), nb::arg("dilation") = nb::int_(1),
            nb::arg("groups") = 1u, nb::arg("compute_data_type") = DataType::FP32);
    // Static, because the epilogue expression has to exist before the layer it is passed to.
    cls.def_static(
        "epilogue_input",
        [](nb::handle outputDType, nb::handle computeDType) {
            return epilogueInputExpression(Convolution2d::epilogueNames().primaryInputName, outputDType, computeDType,
                                           "Convolution2d.epilogue_input");
        },
        nb::arg("output_dtype").none() = nb::none(), nb::arg("compute_dtype").none() = nb::none(),
        "Return the primary tensor input expression expected by a Convolution2d epilogue.");
    cls.def_static(
        "epilogue_aux_input",
        [](const std::string &name, nb::handle outputDType, nb::handle computeDType) {
            std::optional<DataType> output = castOptionalDataTypeArgument(outputDType, "Convolution2d.epilogue_aux_input", "output_dtype");
            std::optional<DataType> compute = castOptionalDataTypeArgument(computeDType, "Convolution2d.epilogue_aux_input", "compute_dtype");
            // The result is ignored, so a bad name can be turned down only by an exception, before
            // any expression is made from it.
            Convolution2d::validateEpilogueAuxInputName(name);
            // The compute type goes in before the output type, the reverse of the Python
            // signature. Both have the same C++ type, so the compiler would not notice a mix-up.
            return KavoImplementation::Expression::input(name, compute, output);
        },
        nb::arg("name"), nb::arg("output_dtype").none() = nb::none(), nb::arg("compute_dtype").none() = nb::none(),
        "Return a named auxiliary tensor input expression for a Convolution2d epilogue.\n\n"
        "Bind the same name to a tensor through the constructor argument ``epilogue_inputs``.");
    cls.def(
        "get_feature_output", [](const Convolution2d &self) { return self.getFeatureOutput().value(); },
        "\nReturn the output tensor produced by this layer.\n\nReturns\n-------\nkavo.Tensor\n    The feature output tensor handle.\n");
    cls.def("get_compute_data_type", &Convolution2d::getComputeDataType);
    cls.doc() = convolution2dDoc;
}

}  // namespace Kavo::PythonBindings
