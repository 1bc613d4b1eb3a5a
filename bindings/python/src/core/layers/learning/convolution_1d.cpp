// kavo.layers.Convolution1d: the trainable 1-d convolution of dense CW inputs and of ragged token
// sequences (causal).

#include "core/layers/LayerBinders.h"
#include "core/layers/LayerInputs.h"
#include "core/layers/LayerCopyHooks.h"
#include "core/layers/learning/ConvolutionArguments.h"
#include "core/physical/ExpressionArgument.h"
#include "core/support/ArgumentCasting.h"
#include "core/support/EpilogueArguments.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Learning/Convolution1d.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"

#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

namespace Kavo::PythonBindings {

namespace {

// The limits described here are enforced in construct, so a change to one needs the same change in
// the other. The text is attached as the class documentation at the end of bind_convolution_1d.
constexpr const char *convolution1dDoc = R"(
Trainable 1D convolution over a dense CW ``kavo.Tensor`` or a logical ``kavo.RaggedTensor``.

Dense inputs take the padding forms "valid", "same" (SAME_UPPER: the output width is
ceil(input / stride), an odd extra padding going to the right), "causal" (all padding on the left)
or an explicit (left, right) pair. Ragged inputs support only stride-1 causal convolution: each
token sees itself and the tokens before it in its own row. They keep the input's exact row
partition while changing the trailing channel count; the ragged path runs the framework's ragged
causal convolution backend without building a dense tensor or an unfolded temporary.

Parameters
----------
network : kavo.Network
    The network the layer is added to.
feature_input : kavo.Tensor or kavo.RaggedTensor
    A dense CW tensor (no batch dimension), or a ragged tensor of one non-zero trailing channel
    dimension with a maximum number of values per row.
num_output_channels : int
    The number of output channels (> 0).
filter_width : int
    The kernel width (>= 1).
stride : int, default 1
    The stride (>= 1; 1 for ragged inputs).
padding : str or sequence of int, default "valid"
    "valid", "same", "causal" or (left, right).
has_bias : bool, default True
    Whether a bias per output channel is learned.
activation : kavo.activations.Activation or None, optional
    Defaults to GELU; None keeps the layer linear.
weights_initializer, biases_initializer : kavo.initializers.Initializer, optional
    Both default to Glorot.
epilogue : kavo.physical.Expression, optional
    Dense inputs only: an expression applied after convolution, bias and activation, built from
    ``Convolution1d.epilogue_input()``.
epilogue_inputs : dict[str, kavo.Tensor], optional
    Dense inputs only: the tensors bound to the epilogue's auxiliary inputs.
dilation : int, default 1
    The spacing of the filter taps (>= 1).
groups : int, default 1
    The number of channel groups; it must divide both the input and the output channels.
compute_data_type : kavo.DataType, default kavo.DataType.fp32
    fp32 asks for strict FP32 math; tf32 permits TensorFloat-32 execution for FP32 input, weight and
    output storage.
)";

const char *const LABEL = "Convolution1d instance: ";

// Raises ValueError with the shared prefix. Being noreturn, it lets the checks in construct read
// as plain statements, with the code after each one relying on the condition having held.
[[noreturn]] void refuse(const std::string &detail) { throw nb::value_error((LABEL + detail).c_str()); }

// left and right carry meaning only in EXPLICIT mode. They stay 0 in the other modes, which lets
// the width check in construct add them without looking at the mode.
struct Padding {
    Convolution1d::Padding mode = Convolution1d::Padding::VALID;
    uint32_t left = 0, right = 0;
};

// Turns the Python argument into a mode plus two amounts. Unknown words and wrong lengths raise
// ValueError, while an object that is neither string nor sequence raises TypeError.
Padding parsePadding(nb::handle padding) {
    Padding result;
    // Strings have to be handled first, since a Python str also counts as a sequence and a
    // two-character one would otherwise reach the (left, right) path.
    if (PyUnicode_Check(padding.ptr())) {
        const std::string text = lowerCased(castStringArgument(padding, "Convolution1d() argument 'padding'", "str"));
        // VALID with zero padding is already the default state of result, so there is nothing to
        // set.
        if (text == "valid")
            return result;
        if (text == "same" || text == "same_upper")
            result.mode = Convolution1d::Padding::SAME;
        else if (text == "causal")
            result.mode = Convolution1d::Padding::CAUSAL;
        else
            throw nb::value_error("Convolution1d() argument 'padding' must be 'valid', 'same', 'causal', or a length-2 sequence[int].");
        return result;
    }
    if (!PySequence_Check(padding.ptr()))
        throw nb::type_error("Convolution1d() argument 'padding': expected string or length-2 sequence[int] (left, right).");
    nb::object sequence = castSequenceArgument(padding, "Convolution1d() argument 'padding'", "length-2 sequence[int]");
    if (sequenceLength(sequence) != 2)
        throw nb::value_error("Convolution1d explicit padding must contain exactly two values ordered as (left, right).");
    result.left = castUInt32Argument(sequenceItem(sequence, 0), "Convolution1d() argument 'padding'[0]", "non-negative int", false);
    result.right = castUInt32Argument(sequenceItem(sequence, 1), "Convolution1d() argument 'padding'[1]", "non-negative int", false);
    // A pair of (0, 0) is still recorded as EXPLICIT, not VALID; both modes go through the same
    // width check later.
    result.mode = Convolution1d::Padding::EXPLICIT;
    return result;
}

// Runs in three stages: read the channel count, width and data type from whichever input kind was
// given, refuse unsupported combinations, then fill the builder. Since checking comes before
// building, an argument refused here never reaches the builder.
void construct(Convolution1d *self, Network &network, nb::handle featureInput, uint32_t numOutputChannels, uint32_t filterWidth,
               uint32_t stride, nb::handle padding, bool hasBias, nb::handle activation, std::shared_ptr<Initializer> weightsInitializer,
               std::shared_ptr<Initializer> biasesInitializer, nb::handle epilogue, nb::handle epilogueInputs, uint32_t dilation,
               uint32_t groups, DataType computeDataType) {
    // When ragged is empty, the code below reads dense without testing it, so it relies on this
    // call filling one of the two.
    const FeatureInput input = sortFeatureInput(featureInput, "Convolution1d");
    const std::optional<RaggedTensor> &ragged = input.ragged;
    const std::optional<Tensor> &dense = input.dense;

    // width stays 0 for ragged input and is read only in the dense padding check.
    uint64_t channels = 0, width = 0;
    DataType dataType;
    if (ragged.has_value()) {
        const std::vector<uint64_t> trailing = ragged->getTrailingDimensions();
        // A zero channel count must be caught here because 0 is divisible by any group count and
        // would pass the groups check below.
        if (trailing.size() != 1 || trailing[0] == 0)
            refuse("ragged feature_input must have exactly one non-zero trailing channel dimension.");
        if (!ragged->hasMaxValuesPerRow())
            refuse("ragged feature_input requires max_values_per_row.");
        channels = trailing[0];
        dataType = ragged->getValuesDataType();
    } else {
        const std::vector<uint64_t> dimensions = dense->getDimensions();
        if (dimensions.size() != 2)
            refuse("feature_input must be a 2D CW tensor (no batch) but tensor format is " + describeTensor(dense.value()));
        if (dimensions[0] == 0 || dimensions[1] == 0)
            refuse("feature_input dimensions must all be > 0.");
        // In CW layout dimension 0 is the channels and dimension 1 the width.
        channels = dimensions[0];
        width = dimensions[1];
        dataType = dense->getDataType();
    }
    if (numOutputChannels == 0)
        refuse("num_output_channels must be > 0.");
    if (filterWidth == 0)
        refuse("filter_width must be >= 1.");
    if (stride == 0)
        refuse("stride must be >= 1.");
    if (dilation == 0)
        refuse("dilation must be >= 1.");
    // The zero test comes first so that short-circuiting avoids a modulo by zero. For example, 6
    // input and 9 output channels accept 3 groups, but 2 groups fail because 9 % 2 is 1.
    if (groups == 0 || channels % groups != 0 || numOutputChannels % groups != 0)
        refuse("groups must divide both input and output channels.");
    if (computeDataType != DataType::FP32 && computeDataType != DataType::TF32)
        refuse("compute_data_type must be kavo.DataType.fp32 or kavo.DataType.tf32.");
    if (computeDataType == DataType::TF32 && dataType != DataType::FP32)
        refuse("TF32 compute requires FP32 input/weights/output storage.");
    const Padding paddings = parsePadding(padding);
    if (ragged.has_value()) {
        if (stride != 1)
            refuse("ragged feature_input requires stride=1.");
        // The Python default is "valid", so callers with ragged input have to pass
        // padding='causal' explicitly; leaving it out ends here.
        if (paddings.mode != Convolution1d::Padding::CAUSAL)
            refuse("ragged feature_input requires padding='causal'.");
        // The test is for None, not for emptiness, so an empty epilogue_inputs dict is refused as
        // well.
        if (!epilogue.is_none() || !epilogueInputs.is_none())
            refuse("ragged feature_input does not support custom epilogues or epilogue_inputs.");
    } else if (paddings.mode == Convolution1d::Padding::VALID || paddings.mode == Convolution1d::Padding::EXPLICIT) {
        // Width spanned by the dilated filter: with filter_width 3 and dilation 4 it is 4 * 2 + 1
        // = 9. An input of width 5 padded by (2, 2) gives 9 and passes, while (1, 2) gives 8 and
        // is refused. The operands are widened first because the product can exceed 32 bits, and
        // the earlier zero checks keep filterWidth - 1 from wrapping around. SAME and CAUSAL skip
        // this test.
        const uint64_t effective = uint64_t(dilation) * (uint64_t(filterWidth) - 1) + 1;
        const uint64_t padded = uint64_t(paddings.left) + paddings.right + width;
        if (padded < effective)
            refuse("effective filter width " + std::to_string(effective) + " is larger than padded input width " + std::to_string(padded) + ".");
    }

    Convolution1d::Builder builder;
    builder.network(network);
    if (ragged.has_value())
        builder.featureInput(ragged.value());
    else
        builder.featureInput(dense.value());
    builder.numOutputChannels(numOutputChannels)
        .filterWidth(filterWidth)
        .groups(groups)
        .stride(stride)
        .dilation(dilation)
        .computeDataType(computeDataType)
        .hasBias(hasBias);
    // Only EXPLICIT passes amounts along; the other modes are told to the builder by name.
    switch (paddings.mode) {
        case Convolution1d::Padding::CAUSAL: builder.causalPadding(); break;
        case Convolution1d::Padding::EXPLICIT: builder.padding(paddings.left, paddings.right); break;
        case Convolution1d::Padding::SAME: builder.samePadding(); break;
        case Convolution1d::Padding::VALID: builder.validPadding(); break;
    }
    setConvolutionActivation(builder, activation, "Convolution1d");
    // For ragged input both epilogue arguments are known to be None by this point, so this step
    // and the next need no branch of their own.
    for (const auto &[name, tensor] : castEpilogueInputsArgument(epilogueInputs, "Convolution1d"))
        builder.epilogueInput(name, tensor);
    if (std::optional<KavoImplementation::Expression> expression = castEpilogueArgument(epilogue, "Convolution1d"))
        builder.epilogue(expression.value());
    // Passing None from Python arrives as a null pointer. The setter is then skipped, which leaves
    // the choice of initializer to the builder; the same holds for the biases.
    if (weightsInitializer)
        builder.weightsInitializer(weightsInitializer);
    if (biasesInitializer)
        builder.biasInitializer(biasesInitializer);
    // self is raw storage supplied by nanobind, hence placement new. An exception thrown by
    // build() leaves it unconstructed.
    new (self) Convolution1d(builder.build());
}

}  // namespace

void bind_convolution_1d(nb::module_ &layers) {
    nb::class_<Convolution1d, TrainableLayer> cls(layers, "Convolution1d");
    setPublicModule(cls, "kavo.layers");
    bindLayerCopyHooks(cls);
    // A marker value stands for "argument omitted", because None is itself a valid choice that
    // requests a linear layer.
    nb::str defaultActivation(DEFAULT_ACTIVATION);
    // Names are tied to construct's parameters purely by position. Neighbours of the same type,
    // such as dilation and groups, could be swapped without a compile error, so keep both lists in
    // the same order.
    cls.def("__init__", &construct, nb::arg("network"), nb::arg("feature_input"), nb::arg("num_output_channels"),
            nb::arg("filter_width"), nb::arg("stride") = 1u, nb::arg("padding") = nb::str("valid"), nb::arg("has_bias") = true,
            nb::arg("activation").none() = defaultActivation, nb::arg("weights_initializer").none() = nb::none(),
            nb::arg("biases_initializer").none() = nb::none(), nb::arg("epilogue").none() = nb::none(),
            nb::arg("epilogue_inputs").none() = nb::none(), nb::arg("dilation") = 1u, nb::arg("groups") = 1u,
            nb::arg("compute_data_type") = DataType::FP32);
    // Static, because the epilogue expression has to exist before the layer that receives it is
    // constructed. The name comes from Convolution1d itself, so the expression refers to the input
    // the layer will supply.
    cls.def_static(
        "epilogue_input",
        [](nb::handle outputDType, nb::handle computeDType) {
            return epilogueInputExpression(Convolution1d::epilogueNames().primaryInputName, outputDType, computeDType,
                                           "Convolution1d.epilogue_input");
        },
        nb::arg("output_dtype").none() = nb::none(), nb::arg("compute_dtype").none() = nb::none());
    // Creates an expression input for a tensor that is later passed in epilogue_inputs under the
    // same name.
    cls.def_static(
        "epilogue_aux_input",
        [](const std::string &name, nb::handle outputDType, nb::handle computeDType) {
            std::optional<DataType> output = castOptionalDataTypeArgument(outputDType, "Convolution1d.epilogue_aux_input", "output_dtype");
            std::optional<DataType> compute = castOptionalDataTypeArgument(computeDType, "Convolution1d.epilogue_aux_input", "compute_dtype");
            // The name is checked before the expression is created, so a rejected one surfaces
            // here and not later when the layer is built.
            Convolution1d::validateEpilogueAuxInputName(name);
            // The order flips here: Python takes output_dtype before compute_dtype, but
            // Expression::input receives compute first. Both have the same type, so a mix-up would
            // compile.
            return KavoImplementation::Expression::input(name, compute, output);
        },
        nb::arg("name"), nb::arg("output_dtype").none() = nb::none(), nb::arg("compute_dtype").none() = nb::none());
    // Returns a generic object because the result is a ragged or a dense tensor, depending on the
    // input the layer was built with. Python callers can tell which to expect from get_use_ragged,
    // which reads the same flag.
    cls.def("get_feature_output", [](const Convolution1d &self) -> nb::object {
        if (self.isRagged())
            return nb::cast(self.getRaggedFeatureOutput().value());
        return nb::cast(self.getFeatureOutput().value());
    });
    cls.def("get_use_ragged", &Convolution1d::isRagged);
    cls.def("get_compute_data_type", &Convolution1d::getComputeDataType);
    cls.doc() = convolution1dDoc;
}

}  // namespace Kavo::PythonBindings
