// kavo.layers.Pooling: average or max pooling of a [C, H, W] feature map.

#include "core/layers/LayerBinders.h"
#include "core/layers/LayerCopyHooks.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Utility/Pooling.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

namespace {

// Exposes Pooling and its nested Type enum to Python. The constructor validates the input shape
// first, then window, stride and type, and finally checks that the window fits the padded input in
// each direction. Only arguments that pass these checks reach the builder, whose result is
// constructed in place. The getters report the settings and output shape held by the built layer.
constexpr const char *poolingDoc = R"(
Pooling layer that downsamples its input by applying a pooling operation
(e.g. max or average) over sliding windows.

This layer supports the pooling types of Pooling.Type (max, average) and allows explicit
control over window size, stride and padding in both the vertical and horizontal directions.

Parameters
----------
network : kavo.Network
    The network that the layer should be added to.
feature_input : kavo.Tensor
    The input feature map, dimensions [C, H, W] without the batch dimension.
type : kavo.layers.Pooling.Type
    The pooling mode.
window_height : int
    Height of the pooling window, in cells.
window_width : int
    Width of the pooling window, in cells.
vertical_stride : int, default 1
    Rows the window moves between outputs.
horizontal_stride : int, default 1
    Columns the window moves between outputs.
vertical_padding : int, default 0
    Zero padding added to both the top and the bottom of the input, so vertical_padding=2
    creates 4 rows of padding in total.
horizontal_padding : int, default 0
    Zero padding added to both the left and the right of the input, so horizontal_padding=2
    creates 4 columns of padding in total.

Notes
-----
The supported tensor layout is NCHW.
)";

}  // namespace

void bind_pooling(nb::module_ &layers) {
    nb::class_<Pooling, Layer> cls(layers, "Pooling");
    setPublicModule(cls, "kavo.layers");
    bindLayerCopyHooks(cls);
    // The enum is scoped to cls and not to the module, so Python reaches it as Pooling.Type.max or
    // Pooling.Type.average.
    nb::enum_<Pooling::Type>(cls, "Type").value("average", Pooling::Type::AVERAGE).value("max", Pooling::Type::MAX);
    cls.def(
        "__init__",
        [](Pooling *self, Network &network, const Tensor &featureInput, Pooling::Type type, uint32_t windowHeight,
           uint32_t windowWidth, uint32_t verticalStride, uint32_t horizontalStride, uint32_t verticalPadding,
           uint32_t horizontalPadding) {
            // The shape has no batch dimension: index 0 is channels, 1 is height and 2 is width.
            // The later checks rely on this order.
            const std::vector<uint64_t> dimensions = featureInput.getDimensions();
            // This check must come first, because the code below indexes elements 0 to 2 without
            // testing the size again. The message is built in a temporary string; that is fine
            // with c_str() because the exception keeps its own copy of the text.
            if (dimensions.size() != 3)
                throw nb::value_error(("Pooling instance: feature_input must be a 3D NCHW tensor without batch (expected "
                                       "dimensions [C, H, W]) but tensor format is " +
                                       describeTensor(featureInput))
                                          .c_str());
            if (dimensions[0] == 0 || dimensions[1] == 0 || dimensions[2] == 0)
                throw nb::value_error(
                    ("Pooling instance: feature_input dimensions must all be > 0 but tensor format is " + describeTensor(featureInput))
                        .c_str());
            // The parameters are unsigned, so zero is the only value left to refuse here. A
            // negative Python integer already fails nanobind's argument conversion and never
            // enters this lambda.
            if (windowHeight < 1 || windowWidth < 1)
                throw nb::value_error(("Pooling instance: window_height and window_width must be >= 1. window_height=" +
                                       std::to_string(windowHeight) + " window_width=" + std::to_string(windowWidth))
                                          .c_str());
            // A stride of zero would leave the window in the same place for each output, so both
            // directions need at least 1.
            if (verticalStride < 1 || horizontalStride < 1)
                throw nb::value_error(
                    ("Pooling instance: vertical_stride and horizontal_stride must be >= 1. vertical_stride=" +
                     std::to_string(verticalStride) + " horizontal_stride=" + std::to_string(horizontalStride))
                        .c_str());
            // Guards against an enum value other than the two registered ones. The cast to int32_t
            // is there so that the message can print the number.
            if (type != Pooling::Type::AVERAGE && type != Pooling::Type::MAX)
                throw nb::value_error(
                    ("Pooling instance: invalid pooling type value " + std::to_string(static_cast<int32_t>(type))).c_str());
            // Padding is added at the top and at the bottom, hence the factor of 2. It is widened
            // to 64 bits before multiplying, since a 32-bit product would wrap for paddings of
            // 2^31 or more. With height 5 and padding 1 the padded height is 7, so a window of 7
            // is accepted and a window of 8 is refused.
            const uint64_t paddedHeight = dimensions[1] + 2 * uint64_t(verticalPadding);
            if (paddedHeight < windowHeight)
                throw nb::value_error(("Pooling instance: window_height " + std::to_string(windowHeight) +
                                       " is larger than padded input height " + std::to_string(paddedHeight) +
                                       ". Input tensor is " + describeTensor(featureInput))
                                          .c_str());
            // The same rule for the left and right sides: width 4 with padding 0 stays 4 and
            // refuses a window of 5. Height is tested first, so when both directions fail only the
            // height is reported.
            const uint64_t paddedWidth = dimensions[2] + 2 * uint64_t(horizontalPadding);
            if (paddedWidth < windowWidth)
                throw nb::value_error(("Pooling instance: window_width " + std::to_string(windowWidth) +
                                       " is larger than padded input width " + std::to_string(paddedWidth) +
                                       ". Input tensor is " + describeTensor(featureInput))
                                          .c_str());
            Pooling::Builder builder;
            builder.network(network);
            builder.featureInput(featureInput);
            builder.type(type);
            builder.windowHeight(windowHeight);
            builder.windowWidth(windowWidth);
            builder.verticalStride(verticalStride);
            builder.horizontalStride(horizontalStride);
            // The padding setters run only for nonzero values; with zero the builder keeps its own
            // initial setting. Each direction is decided separately, so padding may be given for
            // one and left out for the other.
            if (verticalPadding != 0)
                builder.verticalPadding(verticalPadding);
            if (horizontalPadding != 0)
                builder.horizontalPadding(horizontalPadding);
            // Constructs the layer in the memory nanobind reserved for self, which holds no
            // Pooling object before this point.
            new (self) Pooling(builder.build());
        },
        nb::arg("network"), nb::arg("feature_input"), nb::arg("type"), nb::arg("window_height"), nb::arg("window_width"),
        nb::arg("vertical_stride") = 1, nb::arg("horizontal_stride") = 1, nb::arg("vertical_padding") = 0,
        nb::arg("horizontal_padding") = 0, poolingDoc);
    cls.def("get_feature_output", [](const Pooling &self) { return self.getFeatureOutput().value(); },
            "\nReturn the output tensor produced by this layer.\n");
    // Reads the shape from the output tensor on each call, so this binding has no pooling size
    // formula of its own to keep in step with the layer.
    cls.def("get_output_dimensions", [](const Pooling &self) { return self.getFeatureOutput().value().getDimensions(); });
    cls.def("get_pooling_type", &Pooling::getPoolingType);
    cls.def("get_window_height", &Pooling::getWindowHeight);
    cls.def("get_window_width", &Pooling::getWindowWidth);
    cls.def("get_vertical_stride", &Pooling::getVerticalStride);
    cls.def("get_horizontal_stride", &Pooling::getHorizontalStride);
    cls.def("get_vertical_padding", &Pooling::getVerticalPadding);
    cls.def("get_horizontal_padding", &Pooling::getHorizontalPadding);
}

}  // namespace Kavo::PythonBindings
