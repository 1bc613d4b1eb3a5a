// kavo.physical.Expression: reshapes, views, gathers, squeezes, transposes and the plain products.

#include "core/physical/ExpressionArgument.h"
#include "core/physical/ExpressionBinders.h"

namespace Kavo::PythonBindings {

using KavoImplementation::DataType;
using KavoImplementation::Expression;

// Adds the shape-changing and product methods to the already created Python class for Expression,
// so it has to be given the class object that the rest of the binding uses. Each lambda converts
// its Python arguments and forwards to one Expression call; the methods take their operands by
// const reference and return a result instead of changing them. Axis and dtype arguments arrive as
// raw Python handles and go through shared parsing helpers, while shapes, strides and offsets are
// converted by nanobind. The three matrix-product operators share one local lambda.
void bindExpressionShapes(nb::class_<Expression> &cls) {
    using E = const Expression &;
    using Shape = const std::vector<uint64_t> &;
    // Extents convert to uint64_t, so a Python -1 is refused at the call. An inferred extent has
    // to be written with the INFER_DIM constant: 12 elements reshaped to [INFER_DIM, 4] give [3,
    // 4].
    cls.def("reshape", [](E self, Shape shape) { return self.reshape(shape); }, nb::arg("shape"),
            "Return a metadata-only reshape of the expression.\n\n"
            "For contiguous tensors it is planned as a value alias rather than a materializing fused kernel when no "
            "dtype conversion is requested. Use kavo.physical.INFER_DIM for one inferred extent and "
            "kavo.physical.COPY_DIM to keep the source's extent.\n");
    cls.def("broadcast_to", [](E self, Shape shape) { return self.broadcastTo(shape); }, nb::arg("shape"),
            "Return an explicit dense BROADCAST_TO of the expression with the requested shape.\n\n"
            "The dtype is kept and the trailing-axis broadcasting rules apply. It carries no ragged row-partition "
            "semantics; the segmented broadcast operations serve ragged rows.\n");
    // Strides and offset count elements, not bytes, and are unsigned, so a view cannot step
    // backwards. With shape [2, 3], strides [8, 1] and offset 4, index (1, 2) reads element 4 +
    // 1*8 + 2*1 = 14 from the visible base.
    cls.def(
        "strided_view",
        [](E self, Shape shape, Shape strides, uint64_t offset) { return self.stridedView(shape, strides, offset); },
        nb::arg("shape"), nb::arg("strides"), nb::arg("element_offset") = 0,
        "Return a zero-materialization storage alias with explicit element strides.\n\n"
        "The view shares the source allocation, starts element_offset elements after the source tensor's visible base "
        "pointer and indexes the requested shape with the given element strides. It is meant for layout and "
        "descriptor adapters such as packed-QKV attention views; generic fused kernels must materialize or lower a "
        "layout-aware kernel before consuming non-dense views.\n");
    // For an input of shape [4, 10] and indices of shape [4, 3] on the last axis, the result is
    // [4, 3], with out[i][j] = in[i][indices[i][j]].
    cls.def("take_along_axis", [](E self, E indices, int64_t axis) { return self.takeAlongAxis(indices, axis); },
            nb::arg("indices"), nb::arg("axis") = -1,
            "Gather values along one axis with integer indices.\n\n"
            "Input and indices have the same rank and matching dimensions on all axes but the gathered one; the output "
            "shape is the indices' shape. Indices are UINT32 or UINT64; axis -1 is the last axis.\n");
    cls.def_static(
        "squeeze", [](E x, nb::handle axis) {
            // None becomes a one-element list holding the SQUEEZE_ALL_AXES marker, so it never
            // reaches parseReductionAxes from here. For shape [1, 3, 1], None gives [3], while
            // axis 0 gives [3, 1].
            std::vector<uint64_t> axes = axis.is_none() ? std::vector<uint64_t>{KavoImplementation::SQUEEZE_ALL_AXES}
                                                        : parseReductionAxes(axis);
            return x.squeeze(axes);
        },
        nb::arg("x"), nb::arg("axis").none() = nb::none(),
        "Remove singleton dimensions.\n\n"
        "Parameters\n----------\nx : kavo.physical.Expression\n    The input expression.\n"
        "axis : int, list of int or None\n    The axes to remove, each of size 1; None removes every singleton "
        "dimension.\n\n"
        "Returns\n-------\nkavo.physical.Expression\n    The squeezed expression.\n");
    // Positions refer to the output, not the input: shape [3, 4] with axis 1 becomes [3, 1, 4].
    // The axis has no default and must be passed.
    cls.def_static(
        "unsqueeze", [](E x, nb::handle axis) { return x.unsqueeze(parseReductionAxes(axis)); }, nb::arg("x"),
        nb::arg("axis").none(),
        "Insert singleton dimensions.\n\n"
        "Parameters\n----------\nx : kavo.physical.Expression\n    The input expression.\n"
        "axis : int or list of int\n    The positions of the new axes in the output.\n\n"
        "Returns\n-------\nkavo.physical.Expression\n    The expression with the new singleton axes.\n");
    cls.def("transpose", [](E self) { return self.transpose(); },
            "Swap the last two dimensions.\n\n"
            "A matrix transpose for rank 2 and a batched transpose over the trailing matrix dimensions for higher "
            "ranks. A final transpose can be folded into a fused tiled materialization kernel.\n");
    // A read-only property that calls transpose() on each access; shape [8, 3, 5] reads as [8, 5,
    // 3].
    cls.def_prop_ro("T", [](E self) { return self.transpose(); }, "Shorthand for ``self.transpose()``.");

    // An operator carries just two operands, so the remaining matmul arguments are fixed here. The
    // lambdas below capture this one by value because they outlive this function; a reference
    // capture would dangle.
    auto matmul = [](E a, E b) { return Expression::matmul(a, b, false, false, std::nullopt, std::nullopt, std::nullopt); };
    cls.def("__matmul__", [matmul](E self, E other) { return matmul(self, other); }, nb::arg("other"));
    // Python calls this on the right-hand operand, so the operands are swapped back to keep the
    // written order; matrix products do not commute.
    cls.def("__rmatmul__", [matmul](E self, E other) { return matmul(other, self); }, nb::arg("other"));
    // Returns a new expression, to which Python rebinds the name on the left of @=. Other
    // references to the old expression still see it unchanged.
    cls.def("__imatmul__", [matmul](E self, E other) { return matmul(self, other); }, nb::arg("other"));
    cls.def_static(
        "dot_product",
        [](E a, E b, nb::handle computeDType) {
            // For [1, 2, 3] and [4, 5, 6] the multiply and sum give 4 + 10 + 18 = 32, held in a
            // tensor of shape [1].
            return Expression::dotProduct(a, b, loadOptionalDataTypeArgument(computeDType, "dtype argument"));
        },
        nb::arg("a"), nb::arg("b"), nb::arg("compute_dtype").none() = nb::none(),
        "Return the dot product of two broadcast-compatible expressions.\n\n"
        "Lowers to an elementwise multiply followed by reduce_sum over all axes with all singleton dimensions "
        "squeezed, so the result has shape [1].\n");
    cls.def_static(
        "outer_product",
        [](E a, E b, nb::handle outputDType, nb::handle computeDType) {
            std::optional<DataType> output = loadOptionalDataTypeArgument(outputDType, "dtype argument");
            std::optional<DataType> compute = loadOptionalDataTypeArgument(computeDType, "dtype argument");
            // The C++ call takes the compute type before the output type, the reverse of the
            // Python signature. Both are std::optional<DataType>, so the compiler would accept
            // them swapped without a warning.
            return Expression::outerProduct(a, b, compute, output);
        },
        nb::arg("a"), nb::arg("b"), nb::arg("output_dtype").none() = nb::none(),
        nb::arg("compute_dtype").none() = nb::none(),
        "Return the outer product of two rank-1 expressions.\n\n"
        "Lowers to matmul(unsqueeze(a, 1), unsqueeze(b, 0)): an [N, M] matrix for inputs of shapes [N] and [M].\n");
}

}  // namespace Kavo::PythonBindings
