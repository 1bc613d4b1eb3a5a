// kavo.layers.Convolution3d: the trainable 3-d convolution.

#include "core/layers/LayerBinders.h"
#include "core/layers/LayerCopyHooks.h"
#include "core/layers/learning/ConvolutionArguments.h"
#include "core/physical/ExpressionArgument.h"
#include "core/support/ArgumentCasting.h"
#include "core/support/EpilogueArguments.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Learning/Convolution3d.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"

#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

namespace Kavo::PythonBindings {

namespace {

// Builds a Convolution3d from Python arguments and registers the class, its epilogue helpers and
// its getters. The control flow is one straight line: the binding function hands `__init__` calls
// to construct, which validates sizes, groups, types and the kernel fit, fills a builder, and
// creates the layer in place as its last act. Padding arrives as three plain integers and there is
// no dilation, so no parsing step is needed between the arguments and the checks. The text below
// becomes the class docstring.
constexpr const char *convolution3dDoc = R"(
3D convolution layer.

An omitted activation means GELU and None keeps the layer linear. The layout is CDHW on this side
(no batch dimension) and NCDHW physically. ``groups`` follows the standard grouped-convolution
semantics: it must divide both the input and the output channels. Activations are stitched into the
expression before the implementation layer is built. ``epilogue`` is built from
``Convolution3d.epilogue_input()`` (and ``Convolution3d.epilogue_aux_input(name)``, bound through
``epilogue_inputs``) and applied after the activation. ``compute_data_type`` fp32 asks for strict
FP32 math; tf32 permits TensorFloat-32 execution for FP32 input, weight and output storage.

Parameters
----------
network : kavo.Network
    The network the layer is added to.
feature_input : kavo.Tensor
    The CDHW input.
num_output_channels : int
    The number of output channels (> 0).
filter_depth, filter_height, filter_width : int
    The kernel size (>= 1).
depth_stride, vertical_stride, horizontal_stride : int, default 1
    The strides (>= 1).
depth_padding, vertical_padding, horizontal_padding : int, default 0
    Symmetric zero padding of each axis, smaller than the filter size of that axis.
has_bias : bool, default True
    Whether a bias per output channel is learned.
activation : kavo.activations.Activation or None, optional
    Defaults to GELU; None keeps the layer linear.
weights_initializer, biases_initializer : kavo.initializers.Initializer, optional
    Both default to Glorot.
epilogue : kavo.physical.Expression, optional
    An expression applied after the activation.
epilogue_inputs : dict[str, kavo.Tensor], optional
    The tensors bound to the epilogue's auxiliary inputs.
groups : int, default 1
    The number of channel groups.
compute_data_type : kavo.DataType, default kavo.DataType.fp32
    kavo.DataType.fp32 or kavo.DataType.tf32.
)";

// Starts each message built by refuse, so a ValueError seen in Python tells which layer type
// turned the arguments down.
const char *const LABEL = "Convolution3d instance: ";

// Never returns, and construct relies on that: no check has an else branch or a return after the
// call.
[[noreturn]] void refuse(const std::string &detail) { throw nb::value_error((LABEL + detail).c_str()); }

// self is raw storage until the final line, so the body works on the arguments and the builder
// only. A failed check throws before the builder exists.
void construct(Convolution3d *self, Network &network, const Tensor &featureInput, uint32_t numOutputChannels, uint32_t filterDepth,
               uint32_t filterHeight, uint32_t filterWidth, uint32_t depthStride, uint32_t verticalStride, uint32_t horizontalStride,
               uint32_t depthPadding, uint32_t verticalPadding, uint32_t horizontalPadding, bool hasBias, nb::handle activation,
               std::shared_ptr<Initializer> weightsInitializer, std::shared_ptr<Initializer> biasesInitializer, nb::handle epilogue,
               nb::handle epilogueInputs, uint32_t groups, DataType computeDataType) {
    const Tensor input = featureInput;
    const std::string description = describeTensor(input);
    const std::vector<uint64_t> dimensions = input.getDimensions();
    // Must come first: the later checks read indices 0 to 3 as channels, depth, height and width.
    if (dimensions.size() != 4)
        refuse("feature_input must be a 4D CDHW tensor (no batch) but tensor format is " + description);
    // Covers the channel count as well as the spatial axes. Zero channels would otherwise pass the
    // groups test, since 0 % groups is 0.
    for (uint64_t dimension : dimensions)
        if (dimension == 0)
            refuse("feature_input dimensions must all be > 0 but tensor format is " + description);
    if (numOutputChannels == 0)
        refuse("num_output_channels must be > 0.");
    // Testing for zero first protects the two modulo operations. With 16 input channels and 8
    // groups, 24 output channels pass, but 20 fail because 20 % 8 is 4.
    if (groups == 0 || dimensions[0] % groups != 0 || numOutputChannels % groups != 0)
        refuse("groups must divide both input and output channels.");
    if (computeDataType != DataType::FP32 && computeDataType != DataType::TF32)
        refuse("compute_data_type must be kavo.DataType.fp32 or kavo.DataType.tf32.");
    // TF32 is a way of computing on FP32 storage, not a storage type, hence the condition on the
    // input's type.
    if (computeDataType == DataType::TF32 && input.getDataType() != DataType::FP32)
        refuse("TF32 compute requires FP32 input/weights/output storage.");
    if (filterDepth == 0 || filterHeight == 0 || filterWidth == 0)
        refuse("filter_depth, filter_height, and filter_width must be >= 1.");
    if (depthStride == 0 || verticalStride == 0 || horizontalStride == 0)
        refuse("depth_stride, vertical_stride, and horizontal_stride must be >= 1.");
    // Padding is symmetric, so each axis gains twice its amount: depth 4 with padding 1 offers 4 +
    // 2 = 6 planes, which admits a filter of 6 and refuses 7. Widening before the doubling
    // matters, as 2 * 2147483648 would wrap to 0 in 32 bits. An exact fit is allowed and leaves
    // one position on that axis.
    if (dimensions[1] + 2 * uint64_t(depthPadding) < filterDepth || dimensions[2] + 2 * uint64_t(verticalPadding) < filterHeight ||
        dimensions[3] + 2 * uint64_t(horizontalPadding) < filterWidth)
        refuse("filter is larger than padded input. Input tensor is " + description);

    // From here on the numeric arguments are known to be consistent; what can still fail are the
    // conversions of activation and epilogue and the build itself.
    Convolution3d::Builder builder;
    builder.network(network)
        .featureInput(input)
        .numOutputChannels(numOutputChannels)
        .filterDepth(filterDepth)
        .filterHeight(filterHeight)
        .filterWidth(filterWidth)
        .depthPadding(depthPadding)
        .verticalPadding(verticalPadding)
        .horizontalPadding(horizontalPadding)
        .depthStride(depthStride)
        .verticalStride(verticalStride)
        .horizontalStride(horizontalStride)
        .groups(groups)
        .computeDataType(computeDataType)
        .hasBias(hasBias);
    setConvolutionActivation(builder, activation, "Convolution3d");
    // Auxiliary tensors are handed over one by one under their names, independently of whether an
    // epilogue expression follows.
    for (const auto &[name, tensor] : castEpilogueInputsArgument(epilogueInputs, "Convolution3d"))
        builder.epilogueInput(name, tensor);
    // An empty optional means no epilogue was given, and the builder's setter is then left alone.
    if (std::optional<KavoImplementation::Expression> expression = castEpilogueArgument(epilogue, "Convolution3d"))
        builder.epilogue(expression.value());
    // Null stands for None from Python; the builder keeps its default initializer in that case.
    // Weights and biases are decided separately, so one may be set without the other.
    if (weightsInitializer)
        builder.weightsInitializer(weightsInitializer);
    if (biasesInitializer)
        builder.biasInitializer(biasesInitializer);
    // Placement new fills the memory nanobind allocated for the Python object. Since build() is
    // evaluated first, a failure there constructs nothing.
    new (self) Convolution3d(builder.build());
}

}  // namespace

// Needs the TrainableLayer binding to be in place, as nanobind looks up the base class while
// creating this one.
void bind_convolution_3d(nb::module_ &layers) {
    nb::class_<Convolution3d, TrainableLayer> cls(layers, "Convolution3d");
    setPublicModule(cls, "kavo.layers");
    bindLayerCopyHooks(cls);
    // The default has to differ from None, which callers pass to switch the activation off. It is
    // also why the argument is marked with none() below: its default alone would not show that
    // None is acceptable.
    nb::str defaultActivation(DEFAULT_ACTIVATION);
    // Keep this list in step with construct's parameter order. Nine consecutive integers from
    // filter_depth to horizontal_padding share one type, so an exchange of two names would compile
    // and only show up as a wrong layer.
    cls.def("__init__", &construct, nb::arg("network"), nb::arg("feature_input"), nb::arg("num_output_channels"),
            nb::arg("filter_depth"), nb::arg("filter_height"), nb::arg("filter_width"), nb::arg("depth_stride") = 1u,
            nb::arg("vertical_stride") = 1u, nb::arg("horizontal_stride") = 1u, nb::arg("depth_padding") = 0u,
            nb::arg("vertical_padding") = 0u, nb::arg("horizontal_padding") = 0u, nb::arg("has_bias") = true,
            nb::arg("activation").none() = defaultActivation, nb::arg("weights_initializer").none() = nb::none(),
            nb::arg("biases_initializer").none() = nb::none(), nb::arg("epilogue").none() = nb::none(),
            nb::arg("epilogue_inputs").none() = nb::none(), nb::arg("groups") = 1u, nb::arg("compute_data_type") = DataType::FP32);
    // Takes no layer: users call it while preparing the epilogue that they then pass to the
    // constructor.
    cls.def_static(
        "epilogue_input",
        [](nb::handle outputDType, nb::handle computeDType) {
            return epilogueInputExpression(Convolution3d::epilogueNames().primaryInputName, outputDType, computeDType,
                                           "Convolution3d.epilogue_input");
        },
        nb::arg("output_dtype").none() = nb::none(), nb::arg("compute_dtype").none() = nb::none(),
        "Return the single tensor input expression expected by a Convolution3d epilogue.");
    cls.def_static(
        "epilogue_aux_input",
        [](const std::string &name, nb::handle outputDType, nb::handle computeDType) {
            std::optional<DataType> output = castOptionalDataTypeArgument(outputDType, "Convolution3d.epilogue_aux_input", "output_dtype");
            std::optional<DataType> compute = castOptionalDataTypeArgument(computeDType, "Convolution3d.epilogue_aux_input", "compute_dtype");
            // Called for its exception only, ahead of creating the expression, so an unacceptable
            // name is reported here and not when the layer is built.
            Convolution3d::validateEpilogueAuxInputName(name);
            // Note the order: compute type, then output type, although the Python arguments come
            // the other way round and both are optional DataType values.
            return KavoImplementation::Expression::input(name, compute, output);
        },
        nb::arg("name"), nb::arg("output_dtype").none() = nb::none(), nb::arg("compute_dtype").none() = nb::none(),
        "Return a named auxiliary tensor input expression for a Convolution3d epilogue.\n\n"
        "Bind the same name to a tensor through the constructor argument ``epilogue_inputs``.");
    cls.def(
        "get_feature_output", [](const Convolution3d &self) { return self.getFeatureOutput().value(); },
        "Return the output tensor produced by this layer.");
    cls.def("get_compute_data_type", &Convolution3d::getComputeDataType);
    cls.doc() = convolution3dDoc;
}

}  // namespace Kavo::PythonBindings
