/*
 * Works out the shape and data type of each node in an expression graph and decides which nodes
 * compute in double precision. inferTypes visits the nodes in graph order and hands each one a
 * TypeRuleContext, through which its operation's rule reads the operand types already stored and
 * writes its own results. Afterwards inferTypes applies the type override, the double decision and
 * the size limits itself. The free functions for broadcasting, promotion, axes, reductions,
 * convolutions and rotary embeddings hold no state. They take a label, where they can fail, to
 * name the operation in the error.
 */
#include "DeepLearning/Implementation/Expression/ShapeInference.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "DeepLearning/Implementation/Expression/Operations/TypeRules.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/CheckedArithmetic.h"
#include "DeepLearning/Implementation/Layers/WindowGeometry.h"

namespace KavoImplementation {

using nlohmann::json;

// The product is overflow-checked because a wrapped count would look like a small, valid size. An
// overflow raises a plain std::runtime_error, not the ShapeInferenceError that refuse throws, so a
// handler for the latter does not catch it.
uint64_t ValueType::numElements() const {
    bool overflowed = false;
    uint64_t count = productChecked(shape, overflowed);
    if (overflowed)
        throw std::runtime_error("expression value of shape " + shapeToString(shape) + " has more than 2^64 elements.");
    return count;
}

bool isFloatingType(DataType t) {
    return t == DataType::FP16 || t == DataType::FP32 || t == DataType::FP64 || t == DataType::BF16 ||
           t == DataType::FP8_E4M3 || t == DataType::FP8_E5M2 || t == DataType::TF32;
}

bool isIntegerType(DataType t) {
    switch (t) {
        case DataType::INT8:
        case DataType::INT16:
        case DataType::INT32:
        case DataType::INT64:
        case DataType::UINT8:
        case DataType::UINT16:
        case DataType::UINT32:
        case DataType::UINT64: return true;
        default: return false;
    }
}

namespace {

// Orders the floating formats for promotion. Formats of equal rank cannot hold each other's values
// in general, apart from TF32, which promoteTypes turns into FP32 first. Zero means the type is
// not floating, and promoteTypes uses it as that test.
int floatRank(DataType t) {
    switch (t) {
        case DataType::FP8_E4M3:
        case DataType::FP8_E5M2: return 1;
        case DataType::FP16:
        case DataType::BF16: return 2;
        case DataType::FP32:
        case DataType::TF32: return 3;
        case DataType::FP64: return 4;
        default: return 0;
    }
}

int integerBits(DataType t) {
    switch (t) {
        case DataType::INT8:
        case DataType::UINT8: return 8;
        case DataType::INT16:
        case DataType::UINT16: return 16;
        case DataType::INT32:
        case DataType::UINT32: return 32;
        case DataType::INT64:
        case DataType::UINT64: return 64;
        default: return 0;
    }
}

// Rounds a bit count up to the nearest signed integer type; above 32 the answer is INT64.
DataType signedOfBits(int bits) {
    return bits <= 8 ? DataType::INT8 : bits <= 16 ? DataType::INT16 : bits <= 32 ? DataType::INT32 : DataType::INT64;
}

// A 32-bit float holds consecutive integers only up to 2^24, so 16777217 as an INT32 would be
// rounded in the fp32 lane. Integers of 8 and 16 bits fit and stay there.
bool needsDoubleLane(DataType t) {
    return t == DataType::FP64 || t == DataType::INT32 || t == DataType::UINT32 || t == DataType::INT64 ||
           t == DataType::UINT64;
}

[[noreturn]] void refuse(const std::string &message) { throw ShapeInferenceError(message); }

}  // namespace

// Gives refuse, which is local to this source, a name with external linkage, so that a type error
// raised elsewhere has the same exception class.
void refuseType(const std::string &message) { refuse(message); }
std::string typeName(DataType t) { return TensorDescriptor::getElementTypeName(t); }
std::vector<uint64_t> uintList(const json &value) { return value.get<std::vector<uint64_t>>(); }

DataType promoteTypes(DataType a, DataType b) {
    // Equal types return before the TF32 replacement below, so TF32 with TF32 stays TF32, while
    // TF32 with anything else is treated as FP32.
    if (a == b)
        return a;
    if (a == DataType::TF32)
        a = DataType::FP32;
    if (b == DataType::TF32)
        b = DataType::FP32;
    int fa = floatRank(a), fb = floatRank(b);
    // One nonzero rank is enough to enter here. An integer or boolean has rank 0 and loses to any
    // float, so INT64 with FP16 gives FP16.
    if (fa || fb) {
        if (fa != fb)
            return fa > fb ? a : b;
        if (a == b)
            return a;
        // Two different formats of one width: fp16 with bf16 gives fp32, the two fp8 formats fp16.
        return fa == 2 ? DataType::FP32 : DataType::FP16;
    }
    // Booleans must be settled before the integer rules, because integerBits gives 0 for them.
    if (a == DataType::BOOLEAN)
        return b;
    if (b == DataType::BOOLEAN)
        return a;
    bool sa = TensorDescriptor::isSignedType(a), sb = TensorDescriptor::isSignedType(b);
    int ba = integerBits(a), bb = integerBits(b);
    if (sa == sb)
        return ba >= bb ? a : b;
    // The signed type wins only if strictly wider than the unsigned one: UINT8 with INT32 gives
    // INT32. Otherwise the unsigned width is doubled to make room for the sign: UINT16 with INT16
    // gives INT32, and UINT32 with INT8 gives INT64. With UINT64 the doubling is capped at 64, so
    // the result is INT64, which cannot hold the upper half of the unsigned range.
    int unsignedBits = sa ? bb : ba;
    int signedBits = sa ? ba : bb;
    if (signedBits > unsignedBits)
        return sa ? a : b;
    return signedOfBits(std::min(64, unsignedBits * 2));
}

std::string shapeToString(const std::vector<uint64_t> &shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i)
        text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

std::vector<uint64_t> broadcastShapes(const std::vector<uint64_t> &a, const std::vector<uint64_t> &b, const std::string &what) {
    size_t rank = std::max(a.size(), b.size());
    std::vector<uint64_t> result(rank);
    for (size_t i = 0; i < rank; ++i) {
        // The shorter shape is padded with ones on the left. For [4, 3] against [2, 1, 3], the
        // rank is 3, so at i = 0 the first shape counts as 1 and at i = 1 its index is 1 - (3 - 2)
        // = 0. The result is [2, 4, 3].
        uint64_t da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
        uint64_t db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
        if (da != db && da != 1 && db != 1)
            refuse(what + ": shapes " + shapeToString(a) + " and " + shapeToString(b) + " do not broadcast.");
        // Taking the other extent when one is 1, rather than the larger of the two, lets an extent
        // of 0 survive: 1 with 0 gives 0.
        result[i] = da == 1 ? db : da;
    }
    return result;
}

uint64_t normalizeAxis(int64_t axis, size_t rank, const std::string &what) {
    int64_t r = static_cast<int64_t>(rank);
    // The rank is made signed first, since comparing a negative axis with an unsigned rank would
    // convert the axis to a huge number. For rank 3, axis -1 becomes 2, and both -4 and 3 are
    // refused.
    if (axis < -r || axis >= r)
        refuse(what + ": axis " + std::to_string(axis) + " is out of range for rank " + std::to_string(rank) + ".");
    return static_cast<uint64_t>(axis < 0 ? axis + r : axis);
}

std::vector<bool> reducedAxisMask(size_t rank, const std::vector<uint64_t> &axes, const std::string &what) {
    // An empty axis list starts with all flags set, and the loop then has nothing to do. Otherwise
    // the flags start clear, which is what lets a flag already set reveal a duplicate.
    std::vector<bool> mask(rank, axes.empty());
    for (uint64_t axis : axes) {
        if (axis >= rank)
            refuse(what + ": axis " + std::to_string(axis) + " is out of range for rank " + std::to_string(rank) + ".");
        if (mask[axis])
            refuse(what + ": axis " + std::to_string(axis) + " is listed twice.");
        mask[axis] = true;
    }
    return mask;
}

std::vector<uint64_t> squeezeShape(const std::vector<uint64_t> &shape, const std::vector<uint64_t> &axes, const std::string &what) {
    if (axes.empty())
        return shape;
    std::vector<uint64_t> result;
    // A single entry of UINT64_MAX is a marker rather than an axis and asks for all extents of 1
    // to go: [1, 3, 1] becomes [3]. Next to other entries it has no such meaning and fails the
    // range check.
    if (axes.size() == 1 && axes[0] == UINT64_MAX) {
        for (uint64_t extent : shape)
            if (extent != 1)
                result.push_back(extent);
    } else {
        // Axes are marked first and removed afterwards, so they all refer to positions in the
        // original shape, whatever order they are listed in.
        std::vector<bool> drop(shape.size(), false);
        for (uint64_t axis : axes) {
            if (axis >= shape.size())
                refuse(what + ": squeeze axis " + std::to_string(axis) + " is out of range for shape " + shapeToString(shape) + ".");
            if (shape[axis] != 1)
                refuse(what + ": cannot squeeze axis " + std::to_string(axis) + " of extent " + std::to_string(shape[axis]) +
                       " (shape " + shapeToString(shape) + ").");
            if (drop[axis])
                refuse(what + ": squeeze axis " + std::to_string(axis) + " is listed twice.");
            drop[axis] = true;
        }
        for (size_t i = 0; i < shape.size(); ++i)
            if (!drop[i])
                result.push_back(shape[i]);
    }
    // Removing all axes would break the rule that a value has at least one, so [1, 1] squeezed on
    // both ends as [1].
    if (result.empty())
        result.push_back(1);
    return result;
}

std::vector<uint64_t> reducedShape(const std::vector<uint64_t> &shape,
                                   const std::vector<uint64_t> &axes,
                                   const std::vector<uint64_t> &squeezeAxes,
                                   const std::string &what) {
    // Reduced axes are kept with extent 1 until the squeeze, so squeeze axes use the numbering of
    // the unreduced shape. For [2, 3, 4] reduced over axis 1, the kept shape is [2, 1, 4], and
    // squeezing axis 1 gives [2, 4]. Squeezing an axis that was not reduced works only if its
    // extent was already 1.
    std::vector<bool> mask = reducedAxisMask(shape.size(), axes, what);
    std::vector<uint64_t> kept(shape);
    for (size_t i = 0; i < shape.size(); ++i)
        if (mask[i])
            kept[i] = 1;
    return squeezeShape(kept, squeezeAxes, what);
}

ConvolutionGeometry convolutionGeometry(const std::vector<uint64_t> &input,
                                        const std::vector<uint64_t> &filter,
                                        const json &attributes,
                                        const std::string &what) {
    ConvolutionGeometry g;
    // The length of the stride list sets the number of spatial dimensions. The input is laid out
    // as batch, channels, then spatial extents, and the filter as output channels, input channels
    // per group, then spatial extents, hence the two extra axes.
    g.spatialDims = static_cast<int>(attributes.at("stride").size());
    size_t rank = static_cast<size_t>(g.spatialDims) + 2;
    if (input.size() != rank || filter.size() != rank)
        refuse(what + ": expected an input and a filter of rank " + std::to_string(rank) + ", got " + shapeToString(input) +
               " and " + shapeToString(filter) + ".");
    g.groups = attributes.at("groups").get<uint64_t>();
    g.batch = input[0];
    g.inChannels = input[1];
    g.outChannels = filter[0];
    if (g.inChannels % g.groups != 0 || g.outChannels % g.groups != 0)
        refuse(what + ": " + std::to_string(g.groups) + " groups do not divide " + std::to_string(g.inChannels) +
               " input channels and " + std::to_string(g.outChannels) + " output channels.");
    // With 8 input channels and 2 groups, the second filter extent must be 4. The division is
    // exact because of the check before it.
    if (filter[1] != g.inChannels / g.groups)
        refuse(what + ": the filter " + shapeToString(filter) + " expects " + std::to_string(filter[1] * g.groups) +
               " input channels, the input " + shapeToString(input) + " has " + std::to_string(g.inChannels) + ".");
    for (int d = 0; d < g.spatialDims; ++d) {
        int64_t in = static_cast<int64_t>(input[2 + d]);
        int64_t k = static_cast<int64_t>(filter[2 + d]);
        int64_t stride = attributes.at("stride")[d].get<int64_t>();
        int64_t dilation = attributes.at("dilation")[d].get<int64_t>();
        // Padding is a flat list of pairs, before and after for each dimension, so dimension 1
        // reads entries 2 and 3.
        int64_t before = attributes.at("padding")[2 * d].get<int64_t>();
        int64_t after = attributes.at("padding")[2 * d + 1].get<int64_t>();
        int64_t span = static_cast<int64_t>(WindowGeometry::span(static_cast<uint64_t>(k), static_cast<uint64_t>(dilation)));
        int64_t padded = in + before + after;
        // The comparison is made on signed values. It must come before outputSize, which receives
        // both numbers as unsigned and relies on the span fitting into the padded extent.
        if (padded < span)
            refuse(what + ": the filter " + shapeToString(filter) + " does not fit the padded input " + shapeToString(input) + ".");
        g.inSize.push_back(input[2 + d]);
        g.filterSize.push_back(filter[2 + d]);
        g.outSize.push_back(WindowGeometry::outputSize(static_cast<uint64_t>(padded), static_cast<uint64_t>(span), static_cast<uint64_t>(stride)));
        g.stride.push_back(stride);
        g.dilation.push_back(dilation);
        g.padBefore.push_back(before);
        g.padAfter.push_back(after);
    }
    return g;
}

// Weak constants adopt the other operand's type.
ValueType promoteValues(const std::vector<const ValueType *> &values) {
    ValueType result;
    // The result starts weak and turns strong at the first operand that is not. Weak operands are
    // skipped altogether, so their own types have no influence, and if all are weak the result is
    // FP32 and still weak.
    result.weak = true;
    bool first = true;
    for (const ValueType *v : values) {
        if (v->weak)
            continue;
        result.dtype = first ? v->dtype : promoteTypes(result.dtype, v->dtype);
        result.weak = false;
        first = false;
    }
    if (first)
        result.dtype = DataType::FP32;
    return result;
}

bool isIntegralConstant(const PhysicalNode &node) {
    // Only a literal constant node qualifies. A weak value computed from constants, such as a sum
    // of two of them, does not, and so turns an integer operand's result into fp32.
    if (node.op != ExprOp::CONSTANT)
        return false;
    double value = doubleFromJson(node.attributes.at("value"));
    // Infinity equals its own floor, so finiteness needs a separate test. The bound is 2^53, below
    // which a double represents each integer exactly.
    return std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9007199254740992.0;
}

void inferElementwiseType(TypeRuleContext &c) {
    const PhysicalNode &node = c.node;
    std::vector<const ValueType *> operands;
    // Reading the first operand here means the rule needs at least one input. Further shapes are
    // folded in from left to right.
    std::vector<uint64_t> shape = c.in(0).shape;
    for (size_t k = 0; k < node.inputs.size(); ++k) {
        operands.push_back(&c.in(k));
        if (k)
            shape = broadcastShapes(shape, c.in(k).shape, c.what);
    }
    ValueType &r = c.r();
    r.shape = shape;
    ValueType promoted = promoteValues(operands);
    r.weak = promoted.weak;
    r.dtype = promoted.dtype;
    // A weak integral constant keeps an integer operand integral; any other weak constant with
    // an integer operand makes the result fp32.
    if (!promoted.weak && !isFloatingType(r.dtype))
        for (size_t k = 0; k < node.inputs.size(); ++k)
            if (c.in(k).weak && !isIntegralConstant(c.graph.nodes[node.inputs[k].node]))
                r.dtype = DataType::FP32;
    // The operation's traits have the last word. INT32 plus the constant 2 stays INT32 if the
    // operation keeps integer types, INT32 plus 0.5 is already fp32 by now, and a comparison gives
    // BOOLEAN either way. Two booleans become fp32 unless the operation keeps booleans.
    const OperationTraits &traits = operationDeclaration(node.op).traits;
    if (traits.comparisonOrLogical) {
        r.dtype = DataType::BOOLEAN;
    } else if (!isFloatingType(r.dtype) && (!traits.keepsIntegerType || r.dtype == DataType::BOOLEAN)) {
        // Arithmetic on booleans and transcendentals of integers are done in fp32.
        if (!(r.dtype == DataType::BOOLEAN && traits.keepsBooleanType))
            r.dtype = DataType::FP32;
    }
}

RotaryGeometry rotaryGeometry(const json &attributes, const std::vector<uint64_t> &shape, const std::string &what) {
    const uint64_t sequenceAxis = attributes.at("sequence_axis").get<uint64_t>();
    const uint64_t headAxis = attributes.at("head_dim_axis").get<uint64_t>();
    if (shape.size() < 2 || sequenceAxis >= shape.size() || headAxis >= shape.size())
        refuse(what + ": sequence_axis " + std::to_string(sequenceAxis) + " and head_dim_axis " + std::to_string(headAxis) +
               " must be axes of the input " + shapeToString(shape) + ".");
    if (headAxis != shape.size() - 1)
        refuse(what + ": head_dim_axis must be the innermost axis (" + std::to_string(shape.size() - 1) + " for " +
               shapeToString(shape) + "), got " + std::to_string(headAxis) + ".");
    if (sequenceAxis == headAxis)
        refuse(what + ": sequence_axis and head_dim_axis must differ.");
    RotaryGeometry g;
    g.headDim = shape[headAxis];
    g.rotaryDim = attributes.at("rotary_dim").get<uint64_t>();
    // A stored rotary dimension of 0 stands for the whole head dimension and is replaced before
    // the checks, which therefore also refuse an odd head dimension.
    if (g.rotaryDim == 0)
        g.rotaryDim = g.headDim;
    if (g.rotaryDim > g.headDim || g.rotaryDim % 2 != 0 || g.rotaryDim < 2)
        refuse(what + ": the rotary dimension " + std::to_string(g.rotaryDim) + " must be even, at least 2 and at most the head "
               "dimension " + std::to_string(g.headDim) + ".");
    const std::string kind = attributes.at("scaling_kind").get<std::string>();
    if (kind == "dynamic_ntk" && g.rotaryDim <= 2)
        refuse(what + ": the dynamic_ntk scaling needs a rotary dimension above 2.");
    // There must be one factor for each pair of rotated elements: a rotary dimension of 64 needs
    // 32 in both lists.
    if (kind == "longrope")
        for (const char *key : {"long_rope_short_factors", "long_rope_long_factors"})
            if (attributes.at(key).size() != g.rotaryDim / 2)
                refuse(what + ": " + key + " holds " + std::to_string(attributes.at(key).size()) + " factors; the rotary dimension " +
                       std::to_string(g.rotaryDim) + " needs " + std::to_string(g.rotaryDim / 2) + ".");
    // Axes strictly between the sequence and head axes multiply the rows that share a position.
    // For shape [2, 8, 12, 64] with sequence axis 1, there are 12 rows per position and 8
    // positions, so row 14 is at position 1. With adjacent axes the loop does not run and the
    // count stays 1.
    g.sequenceLength = shape[sequenceAxis];
    for (uint64_t d = sequenceAxis + 1; d + 1 < shape.size(); ++d)
        g.rowsPerPosition *= shape[d];
    return g;
}

InferredGraph inferTypes(const PhysicalExpression &graph, const InferenceInputs &inputs) {
    InferredGraph out;
    // The outer list gets its full size up front, so references into it stay valid throughout the
    // loop. Operands must come earlier in the graph than their users, because the entry of a node
    // not yet visited is still empty.
    out.types.resize(graph.nodes.size());
    out.computesInDouble.assign(graph.nodes.size(), false);
    for (size_t i = 0; i < graph.nodes.size(); ++i) {
        const PhysicalNode &node = graph.nodes[i];
        const std::string what = opName(node.op);
        std::vector<ValueType> &results = out.types[i];
        results.assign(nodeNumOutputs(node), ValueType{});
        ValueType &r = results[0];
        TypeRuleContext context(node, graph, inputs, out, results);
        operationDeclaration(node.op).inferType(context);
        // An explicit type replaces only the first result's type. It also clears the weak flag, so
        // a constant with a set type takes part in promotion like any other operand.
        if (node.outputDType) {
            r.dtype = *node.outputDType;
            r.weak = false;
        }
        // One wide operand or result is enough to move the node to fp64. This is decided after the
        // override above, so a node whose output type is set to FP64 computes in double even with
        // FP32 operands.
        bool wide = node.computeDType == DataType::FP64;
        for (const NodeRef &operand : node.inputs)
            wide |= needsDoubleLane(out.of(operand).dtype);
        // An input of another type than its tensor's is converted from the tensor as it is read.
        if (node.op == ExprOp::INPUT)
            if (auto bound = inputs.tensors.find(node.attributes.at("name").get_ref<const std::string &>()); bound != inputs.tensors.end())
                wide |= needsDoubleLane(bound->second.second);
        for (const ValueType &result : results)
            wide |= needsDoubleLane(result.dtype);
        out.computesInDouble[i] = wide;
        for (ValueType &result : results) {
            // Called only for its overflow check; the count itself is dropped.
            result.numElements();  // refuses element counts past 2^64
            if (result.shape.size() > 16)
                refuse(what + ": values of rank above 16 are not supported (shape " + shapeToString(result.shape) + ").");
        }
    }
    return out;
}

}  // namespace KavoImplementation
