// kavo.physical.Expression: scans, reductions, argmin/argmax, softmax and log-softmax.

#include "core/physical/ExpressionArgument.h"
#include "core/physical/ExpressionBinders.h"
#include "core/support/StrictEnums.h"

#include <stdexcept>

namespace Kavo::PythonBindings {

using KavoImplementation::DataType;
using KavoImplementation::Expression;
using KavoImplementation::ScanOp;

namespace {

using ReductionMember = Expression (Expression::*)(const std::vector<uint64_t> &, const std::vector<uint64_t> &,
                                                   DataType) const;

// Binds prefix scans, axis reductions, argmin/argmax and softmax onto the Python Expression class.
// Scans forward almost directly, with some variants fixing the operator or the inclusive flag.
// Reductions come from a table: each row supplies a name, a member pointer, a word for the
// docstring template and a flag marking index results, and one shared lambda parses axes and
// dtypes for all of them. Softmax options arrive as strings and are mapped to cuDNN enums by small
// parsers. Default enum arguments become Python objects during registration, so the ScanOp and
// DataType Python types must exist beforehand.
std::string fromTemplate(const std::string &text, const std::string &word) {
    std::string result = text;
    // Replaces the first placeholder, whose length is 2: "Reduce by {} across" with "product"
    // becomes "Reduce by product across". A template without a placeholder makes find return npos
    // and replace throw out_of_range, which would abort registration, so both templates must keep
    // theirs.
    result.replace(result.find("{}"), 2, word);
    return result;
}

const char *kReductionDoc =
    "Reduce by {} across the specified axes.\n\n"
    "Args:\n"
    "    axis: int, list of ints or None. None reduces across all axes.\n"
    "    squeeze: False keeps reduced axes as singleton dimensions; True removes all singleton dimensions after the "
    "reduction; an int or a sequence of ints removes those singleton axes.\n"
    "    compute_dtype: default kavo.DataType.fp32; currently only fp32 is supported.\n"
    "    output_dtype: default kavo.DataType.fp32; the storage dtype of the materialized result. Accumulation and "
    "finalization stay fp32 and low-precision outputs are converted at the final reduction store.\n";

// Separate from the value template because the result is an index into the flattened reduced
// space, with a different default dtype.
const char *kArgReductionDoc =
    "Return the flattened index of the {} across the specified axes.\n\n"
    "Args:\n"
    "    axis: int, list of ints or None. None reduces across all axes.\n"
    "    squeeze: False keeps reduced axes as singleton dimensions; True removes all singleton dimensions after the "
    "reduction; an int or a sequence of ints removes those singleton axes.\n"
    "    compute_dtype: default kavo.DataType.fp32; currently only fp32 is supported.\n"
    "    output_dtype: default kavo.DataType.uint32; the flattened reduced-space index dtype written back to memory. "
    "Only uint32 is currently supported.\n";

// Matching is exact and case-sensitive, so "Channel" is rejected. The runtime_error reaches Python
// as RuntimeError. Both softmax and log_softmax use this parser.
KavoImplementation::cudnnSoftmaxMode_t parseSoftmaxMode(const std::string &mode) {
    if (mode == "channel")
        return KavoImplementation::CUDNN_SOFTMAX_MODE_CHANNEL;
    if (mode == "instance")
        return KavoImplementation::CUDNN_SOFTMAX_MODE_INSTANCE;
    throw std::runtime_error("softmax mode must be 'channel' or 'instance'.");
}

// Log-softmax is kept out of the accepted names because it has its own binding; the error text
// points callers there.
KavoImplementation::cudnnSoftmaxAlgorithm_t parseSoftmaxAlgorithm(const std::string &algorithm) {
    if (algorithm == "accurate")
        return KavoImplementation::CUDNN_SOFTMAX_ACCURATE;
    if (algorithm == "fast")
        return KavoImplementation::CUDNN_SOFTMAX_FAST;
    throw std::runtime_error("softmax algorithm must be 'accurate' or 'fast'. Use log_softmax for CUDNN_SOFTMAX_LOG.");
}

}  // namespace

void bindExpressionScansAndReductions(nb::class_<Expression> &cls) {
    using E = const Expression &;
    // For a sum over [3, 1, 4], inclusive gives [3, 4, 8] and exclusive gives [0, 3, 4].
    cls.def("scan", [](E self, ScanOp op, int64_t axis, bool inclusive) { return self.scan(op, axis, inclusive); },
            nb::arg("op") = ScanOp::SUM, nb::arg("axis") = -1, nb::arg("inclusive") = true,
            "Prefix scan along the final contiguous axis.\n\n"
            "Supported value ops are ScanOp.sum, ScanOp.min, ScanOp.max and ScanOp.product; the index ops "
            "ScanOp.arg_min and ScanOp.arg_max return UINT32 flattened input indices of the winning prefix element. "
            "With inclusive True the current element is included; with False each prefix ends before the current "
            "element. Value-scan output shape and dtype match the input; casting to kavo.DataType.uint32 scans masks "
            "as counts.\n");
    // The positional order is inclusive then axis, the reverse of scan, so keyword arguments avoid
    // mix-ups. A mask [1, 0, 1, 1] counts as [1, 1, 2, 3] when inclusive and [0, 1, 1, 2] when
    // exclusive.
    cls.def("prefix_count", [](E self, bool inclusive, int64_t axis) { return self.prefixCount(inclusive, axis); },
            nb::arg("inclusive") = true, nb::arg("axis") = -1,
            "Prefix count of true or nonzero mask elements by a UINT32 sum scan.\n\n"
            "Equal to casting the mask to kavo.DataType.uint32 and scanning with ScanOp.sum over the same axis and "
            "inclusivity; meant for nonzero, compaction and ragged-packing index generation.\n");
    // Each segment restarts the scan. Offsets [0, 2, 5] split five elements into [0, 2) and [2,
    // 5), so inclusive sums over [1, 2, 3, 4, 5] are [1, 3, 3, 7, 12]. The trailing false is fixed
    // and not exposed to Python.
    cls.def("segmented_scan",
            [](E self, E offsets, ScanOp op, bool inclusive) { return self.segmentedScan(offsets, op, inclusive, false); },
            nb::arg("offsets"), nb::arg("op") = ScanOp::SUM, nb::arg("inclusive") = true,
            "Ragged segmented prefix scan over the flattened input.\n\n"
            "offsets is a rank-1 UINT32 or UINT64 tensor of shape [num_segments + 1]. Value scans keep the input's "
            "shape and dtype; arg scans return UINT32 flattened input indices.\n");
    // The operator has no default here, because the paired form is meant for min and max and the
    // usual SUM would not fit. For an inclusive minimum over [3, 1, 2], the values are [3, 1, 1]
    // and the indices [0, 1, 1].
    cls.def("scan_with_indices",
            [](E self, ScanOp op, int64_t axis, bool inclusive) {
                // Converts the C++ pair into a Python tuple, so callers can unpack values and
                // indices in one assignment.
                return expressionPairToTuple(self.scanWithIndices(op, axis, inclusive));
            },
            nb::arg("op"), nb::arg("axis") = -1, nb::arg("inclusive") = true,
            "Return paired prefix min/max values and UINT32 flattened input indices from one coalescible scan stage.");
    cls.def("segmented_scan_with_indices",
            [](E self, E offsets, ScanOp op, bool inclusive) {
                return expressionPairToTuple(self.segmentedScanWithIndices(offsets, op, inclusive));
            },
            nb::arg("offsets"), nb::arg("op"), nb::arg("inclusive") = true,
            "Return paired ragged segmented prefix min/max values and UINT32 flattened input indices from one "
            "coalescible scan stage.");
    // A shorthand for scan with SUM and the inclusive flag fixed to false; the next binding is its
    // inclusive counterpart.
    cls.def("exclusive_scan_sum", [](E self, int64_t axis) { return self.scan(ScanOp::SUM, axis, false); },
            nb::arg("axis") = -1, "Exclusive prefix sum scan along the final contiguous axis.");
    cls.def("inclusive_scan_sum", [](E self, int64_t axis) { return self.scan(ScanOp::SUM, axis, true); },
            nb::arg("axis") = -1, "Inclusive prefix sum scan along the final contiguous axis.");

    // One row per reduction. The index flag marks argmin and argmax, and selects the docstring
    // template, the default output dtype and whether the dtype check and conversion apply.
    struct Reduction {
        const char *name;
        const char *word;
        ReductionMember member;
        bool index;
    };
    const Reduction reductions[] = {
        {"reduce_sum", "summation", &Expression::reduce_sum, false},
        {"reduce_prod", "product", &Expression::reduce_prod, false},
        {"reduce_min", "minimum", &Expression::reduce_min, false},
        {"reduce_max", "maximum", &Expression::reduce_max, false},
        {"reduce_mean", "arithmetic mean", &Expression::reduce_mean, false},
        {"reduce_norm1", "L1 norm", &Expression::reduce_norm1, false},
        {"reduce_norm2", "L2 norm", &Expression::reduce_norm2, false},
        {"argmin", "minimum", &Expression::argmin, true},
        {"argmax", "maximum", &Expression::argmax, true},
    };
    for (const Reduction &reduction : reductions) {
        std::string name = reduction.name;
        // Captures are copies because the bound function outlives both the loop variable and the
        // table. The name is captured for use in the error message.
        auto body = [name, member = reduction.member, index = reduction.index](
                        E expr, nb::handle axis, nb::handle squeeze, std::optional<MemberOrValue<DataType>> computeDType,
                        std::optional<MemberOrValue<DataType>> outputDType) {
            (void)computeDType;  // type-checked only: reductions compute in fp32
            // An explicit None is accepted and yields an empty optional, which means FP32 here.
            DataType storage = outputDType ? outputDType->value : DataType::FP32;
            // Index reductions skip this check: their default output dtype is UINT32, which is not
            // a floating type and would be refused.
            if (!index && !KavoImplementation::isSupportedFusionFloatingType(storage))
                throw std::runtime_error(name + ": output_dtype must be a supported floating-point reduction storage dtype");
            // Squeeze is parsed before axis, so when both are invalid the squeeze error is the one
            // raised.
            std::vector<uint64_t> squeezeAxes = parseSqueezeAxes(squeeze);
            std::vector<uint64_t> axes = parseReductionAxes(axis);
            // The member takes reduction axes first and squeeze axes second. Both are vectors of
            // uint64_t, so swapping them would compile and reduce the wrong dimensions.
            Expression result = (expr.*member)(axes, squeezeAxes, DataType::FP32);
            // Value reductions compute in FP32 and attach the storage dtype afterwards; index
            // results are returned as the member produced them.
            return index ? result : result.withOutputDType(storage);
        };
        // Kept in a named local so the buffer behind c_str() stays valid through the def_static
        // call.
        std::string doc = fromTemplate(reduction.index ? kArgReductionDoc : kReductionDoc, reduction.word);
        cls.def_static(reduction.name, body, nb::arg("expr"), nb::arg("axis").none() = nb::none(),
                       nb::arg("squeeze").none() = false, nb::arg("compute_dtype").none() = DataType::FP32,
                       nb::arg("output_dtype").none() = reduction.index ? DataType::UINT32 : DataType::FP32, doc.c_str());
    }

    cls.def_static(
        "softmax",
        [](E x, const std::string &algorithm, const std::string &mode) {
            // Mode is parsed in its own statement, so a call with both strings wrong reports the
            // mode. Inside one argument list the order of evaluation would be unspecified. For
            // shape [2, 3, 4], channel normalizes over groups of 4 elements and instance over
            // groups of 12.
            KavoImplementation::cudnnSoftmaxMode_t parsedMode = parseSoftmaxMode(mode);
            return x.softmax(parseSoftmaxAlgorithm(algorithm), parsedMode);
        },
        nb::arg("x"), nb::arg("algorithm") = "accurate", nb::arg("mode") = "channel",
        "Return cuDNN softmax of the input expression x.\n\n"
        "algorithm : \"accurate\" (default, subtracts the maximum) or \"fast\". Log-softmax is a different operation: "
        "use log_softmax().\n"
        "mode : \"channel\" (default: over the last axis) or \"instance\" (over every axis but the first).\n");
    // Takes no algorithm argument, since the choice between accurate and fast applies to plain
    // softmax.
    cls.def_static(
        "log_softmax", [](E x, const std::string &mode) { return x.logSoftmax(parseSoftmaxMode(mode)); }, nb::arg("x"),
        nb::arg("mode") = "channel", "Return cuDNN log-softmax of the input expression x.");
}

}  // namespace Kavo::PythonBindings
