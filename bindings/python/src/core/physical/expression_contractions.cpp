// kavo.physical.Expression: convolutions, matrix products with options, GEMM and embedding lookup.

#include "core/physical/ExpressionArgument.h"
#include "core/physical/ExpressionBinders.h"
#include "core/support/ArgumentCasting.h"

namespace Kavo::PythonBindings {

using KavoImplementation::DataType;
using KavoImplementation::Expression;

namespace {

// Registers convolution, matrix-product and embedding-lookup factories as static methods on the
// Python Expression class. Each lambda turns loosely typed Python arguments into C++ values, then
// hands them to the Expression function that builds the graph node. Dtype arguments arrive as raw
// handles and pass through loadOptionalDataTypeArgument, which yields an optional. Conv2d padding
// takes a longer path: a helper checks the Python sequence by hand and packs it with strides and
// dilations into one spatial struct. No state is kept between calls.
KavoImplementation::ConvolutionSpatial2d parseConv2dSpatial(int32_t strideH, int32_t strideW, int32_t dilationH,
                                                           int32_t dilationW, nb::handle padding) {
    // A str also passes PySequence_Check, so it is excluded by name; otherwise "0000" would get
    // past the length test and fail later on its first character. None is let through by the
    // binding below and ends here too, with this tailored message.
    if (!PySequence_Check(padding.ptr()) || PyUnicode_Check(padding.ptr()))
        throw nb::type_error(
            "Expression.conv2d() argument 'padding': expected a length-4 sequence[int] ordered as (top, bottom, left, "
            "right).");
    Py_ssize_t length = PySequence_Size(padding.ptr());
    // PySequence_Size returns -1 with a Python exception already set, for example when a
    // user-defined __len__ raises. python_error carries that exception on to the caller unchanged.
    if (length < 0)
        throw nb::python_error();
    if (length != 4)
        throw nb::value_error("Expression.conv2d(): padding must contain exactly four values ordered as (top, bottom, left, right).");
    int32_t values[4];
    for (Py_ssize_t i = 0; i < 4; ++i) {
        // PySequence_GetItem returns a new reference, so steal takes ownership without a second
        // increment. It returns null when the lookup raises, which a custom sequence can do even
        // after reporting length 4, hence the check before the cast.
        nb::object item = nb::steal(PySequence_GetItem(padding.ptr(), i));
        if (!item.is_valid())
            throw nb::python_error();
        values[i] = castInt32Argument(item, "Expression.conv2d() argument 'padding'", "non-negative int", false);
        if (values[i] < 0)
            throw nb::value_error("Expression.conv2d(): padding values must be non-negative.");
    }
    // The order is strides, dilations, then top, bottom, left, right. Padding (1, 2, 3, 4)
    // therefore gives 1 row above, 2 below, 3 columns left and 4 right. All eight fields are
    // integers, so a swapped pair would still compile.
    return {strideH, strideW, dilationH, dilationW, values[0], values[1], values[2], values[3]};
}

}  // namespace

// Adds the factories to an Expression class object that the caller has already created. The E
// alias makes operands arrive by const reference, so the lambdas read them without modifying them.
void bindExpressionContractions(nb::class_<Expression> &cls) {
    using E = const Expression &;
    cls.def_static(
        "conv2d",
        [](E x, E w, int32_t strideH, int32_t strideW, nb::handle padding, nb::handle outputDType, nb::handle computeDType,
           int32_t dilationH, int32_t dilationW) {
            // Dtypes are converted before padding is parsed, so a call with both a bad dtype and
            // bad padding reports the dtype.
            std::optional<DataType> output = loadOptionalDataTypeArgument(outputDType, "output_dtype argument");
            std::optional<DataType> compute = loadOptionalDataTypeArgument(computeDType, "compute_dtype argument");
            auto spatial = parseConv2dSpatial(strideH, strideW, dilationH, dilationW, padding);
            // Compute dtype comes before output dtype here, the reverse of the Python signature.
            // Both are optional<DataType>, so swapping them would go unnoticed by the compiler.
            // The fixed 1 sits where conv3d passes its groups value.
            return Expression::conv2d(x, w, spatial, compute, output, 1);
        },
        nb::arg("x"), nb::arg("w"), nb::arg("stride_h") = 1, nb::arg("stride_w") = 1,
        nb::arg("padding").none() = nb::make_tuple(0, 0, 0, 0), nb::arg("output_dtype").none() = nb::none(),
        nb::arg("compute_dtype").none() = nb::none(), nb::arg("dilation_h") = 1, nb::arg("dilation_w") = 1);
    // Padding is one plain integer per axis here, not the before/after pairs conv2d takes, so no
    // sequence parsing is needed. Groups is unsigned, so nanobind rejects a negative value before
    // the lambda runs.
    cls.def_static(
        "conv3d",
        [](E x, E w, int32_t strideD, int32_t strideH, int32_t strideW, int32_t padD, int32_t padH, int32_t padW,
           nb::handle outputDType, nb::handle computeDType, uint64_t groups) {
            std::optional<DataType> output = loadOptionalDataTypeArgument(outputDType, "output_dtype argument");
            std::optional<DataType> compute = loadOptionalDataTypeArgument(computeDType, "compute_dtype argument");
            return Expression::conv3d(x, w, strideD, strideH, strideW, padD, padH, padW, compute, output, groups);
        },
        nb::arg("x"), nb::arg("w"), nb::arg("stride_d") = 1, nb::arg("stride_h") = 1, nb::arg("stride_w") = 1,
        nb::arg("pad_d") = 0, nb::arg("pad_h") = 0, nb::arg("pad_w") = 0, nb::arg("output_dtype").none() = nb::none(),
        nb::arg("compute_dtype").none() = nb::none(), nb::arg("groups") = 1);
    cls.def_static(
        "matmul",
        [](E a, E b, bool transposeA, bool transposeB, nb::handle outputDType, nb::handle computeDType) {
            std::optional<DataType> output = loadOptionalDataTypeArgument(outputDType, "output_dtype argument");
            std::optional<DataType> compute = loadOptionalDataTypeArgument(computeDType, "compute_dtype argument");
            // The last parameter is fixed to nullopt and has no Python argument.
            return Expression::matmul(a, b, transposeA, transposeB, compute, output, std::nullopt);
        },
        nb::arg("a"), nb::arg("b"), nb::arg("transpose_a") = false, nb::arg("transpose_b") = false,
        nb::arg("output_dtype").none() = nb::none(), nb::arg("compute_dtype").none() = nb::none());
    // Alpha and beta are Expression parameters whose defaults are stored as Python floats. A call
    // that omits them therefore depends on float being convertible to Expression.
    cls.def_static(
        "gemm",
        [](E a, E b, E c, E alpha, E beta, bool transposeA, bool transposeB, bool transposeC, nb::handle outputDType,
           nb::handle computeDType) {
            std::optional<DataType> output = loadOptionalDataTypeArgument(outputDType, "output_dtype argument");
            std::optional<DataType> compute = loadOptionalDataTypeArgument(computeDType, "compute_dtype argument");
            return Expression::gemm(a, b, c, alpha, beta, transposeA, transposeB, transposeC, compute, output);
        },
        nb::arg("a"), nb::arg("b"), nb::arg("c"), nb::arg("alpha") = 1.0, nb::arg("beta") = 1.0,
        nb::arg("transpose_a") = false, nb::arg("transpose_b") = false, nb::arg("transpose_c") = false,
        nb::arg("output_dtype").none() = nb::none(), nb::arg("compute_dtype").none() = nb::none());
    cls.def_static(
        "embedding_lookup",
        [](E indices, E weights, nb::handle paddingIndex, nb::handle outputDType) {
            // An empty optional means no padding row. Index 0 is a valid choice and differs from
            // None: padding_index=0 stores 0, while None skips the cast and leaves the optional
            // empty.
            std::optional<uint64_t> padding;
            if (!paddingIndex.is_none())
                padding = castUnsignedArgument(paddingIndex, "Expression.embedding_lookup", "padding_index", "non-negative int");
            std::optional<DataType> output = loadOptionalDataTypeArgument(outputDType, "dtype argument");
            return Expression::embeddingLookup(indices, weights, padding, output);
        },
        nb::arg("indices"), nb::arg("weights"), nb::arg("padding_index").none() = nb::none(),
        nb::arg("output_dtype").none() = nb::none(),
        "Look up rows of an embedding table.\n\n"
        "The indices tensor must be uint8, uint16, uint32 or uint64 and the weights tensor must have shape "
        "[vocabulary_size, embedding_dim]. The output shape is the indices' shape followed by embedding_dim. When "
        "padding_index is set, rows whose index equals it are written as zeros without reading the weight table.\n");
}

}  // namespace Kavo::PythonBindings
