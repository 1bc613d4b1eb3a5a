#include "DeepLearning/Implementation/Expression/ShapeInference.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "DeepLearning/Implementation/Expression/AttentionGeometry.h"
#include "DeepLearning/Implementation/CudaKernels/CudaKernelExpression.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/CheckedArithmetic.h"

namespace KavoImplementation {

using nlohmann::json;

uint64_t ValueType::numElements() const {
    bool overflowed = false;
    uint64_t count = Kavo::productChecked(shape, overflowed);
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

DataType signedOfBits(int bits) {
    return bits <= 8 ? DataType::INT8 : bits <= 16 ? DataType::INT16 : bits <= 32 ? DataType::INT32 : DataType::INT64;
}

bool needsDoubleLane(DataType t) {
    return t == DataType::FP64 || t == DataType::INT32 || t == DataType::UINT32 || t == DataType::INT64 ||
           t == DataType::UINT64;
}

std::string typeName(DataType t) { return TensorDescriptor::getElementTypeName(t); }

[[noreturn]] void refuse(const std::string &message) { throw ShapeInferenceError(message); }

std::vector<uint64_t> uintList(const json &value) { return value.get<std::vector<uint64_t>>(); }

}  // namespace

DataType promoteTypes(DataType a, DataType b) {
    if (a == b)
        return a;
    if (a == DataType::TF32)
        a = DataType::FP32;
    if (b == DataType::TF32)
        b = DataType::FP32;
    int fa = floatRank(a), fb = floatRank(b);
    if (fa || fb) {
        if (fa != fb)
            return fa > fb ? a : b;
        if (a == b)
            return a;
        // Two different formats of one width: fp16 with bf16 gives fp32, the two fp8 formats fp16.
        return fa == 2 ? DataType::FP32 : DataType::FP16;
    }
    if (a == DataType::BOOLEAN)
        return b;
    if (b == DataType::BOOLEAN)
        return a;
    bool sa = TensorDescriptor::isSignedType(a), sb = TensorDescriptor::isSignedType(b);
    int ba = integerBits(a), bb = integerBits(b);
    if (sa == sb)
        return ba >= bb ? a : b;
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
        uint64_t da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
        uint64_t db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
        if (da != db && da != 1 && db != 1)
            refuse(what + ": shapes " + shapeToString(a) + " and " + shapeToString(b) + " do not broadcast.");
        result[i] = da == 1 ? db : da;
    }
    return result;
}

uint64_t normalizeAxis(int64_t axis, size_t rank, const std::string &what) {
    int64_t r = static_cast<int64_t>(rank);
    if (axis < -r || axis >= r)
        refuse(what + ": axis " + std::to_string(axis) + " is out of range for rank " + std::to_string(rank) + ".");
    return static_cast<uint64_t>(axis < 0 ? axis + r : axis);
}

std::vector<bool> reducedAxisMask(size_t rank, const std::vector<uint64_t> &axes, const std::string &what) {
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

namespace {

std::vector<uint64_t> squeezeShape(const std::vector<uint64_t> &shape, const std::vector<uint64_t> &axes, const std::string &what) {
    if (axes.empty())
        return shape;
    std::vector<uint64_t> result;
    if (axes.size() == 1 && axes[0] == UINT64_MAX) {
        for (uint64_t extent : shape)
            if (extent != 1)
                result.push_back(extent);
    } else {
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
    if (result.empty())
        result.push_back(1);
    return result;
}

}  // namespace

std::vector<uint64_t> reducedShape(const std::vector<uint64_t> &shape,
                                   const std::vector<uint64_t> &axes,
                                   const std::vector<uint64_t> &squeezeAxes,
                                   const std::string &what) {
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
    if (filter[1] != g.inChannels / g.groups)
        refuse(what + ": the filter " + shapeToString(filter) + " expects " + std::to_string(filter[1] * g.groups) +
               " input channels, the input " + shapeToString(input) + " has " + std::to_string(g.inChannels) + ".");
    for (int d = 0; d < g.spatialDims; ++d) {
        int64_t in = static_cast<int64_t>(input[2 + d]);
        int64_t k = static_cast<int64_t>(filter[2 + d]);
        int64_t stride = attributes.at("stride")[d].get<int64_t>();
        int64_t dilation = attributes.at("dilation")[d].get<int64_t>();
        int64_t before = attributes.at("padding")[2 * d].get<int64_t>();
        int64_t after = attributes.at("padding")[2 * d + 1].get<int64_t>();
        int64_t span = dilation * (k - 1) + 1;
        int64_t padded = in + before + after;
        if (padded < span)
            refuse(what + ": the filter " + shapeToString(filter) + " does not fit the padded input " + shapeToString(input) + ".");
        g.inSize.push_back(input[2 + d]);
        g.filterSize.push_back(filter[2 + d]);
        g.outSize.push_back(static_cast<uint64_t>((padded - span) / stride + 1));
        g.stride.push_back(stride);
        g.dilation.push_back(dilation);
        g.padBefore.push_back(before);
        g.padAfter.push_back(after);
    }
    return g;
}

namespace {

// Weak constants adopt the other operand's type.
ValueType promoteValues(const std::vector<const ValueType *> &values, const PhysicalExpression &, double) {
    ValueType result;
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
    if (node.op != ExprOp::CONSTANT)
        return false;
    double value = doubleFromJson(node.attributes.at("value"));
    return std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9007199254740992.0;
}

bool keepsIntegerType(ExprOp op) {
    switch (op) {
        case ExprOp::ADD:
        case ExprOp::SUB:
        case ExprOp::MUL:
        case ExprOp::POW:
        case ExprOp::MIN:
        case ExprOp::MAX:
        case ExprOp::NEG:
        case ExprOp::ABS:
        case ExprOp::SIGN:
        case ExprOp::CEIL:
        case ExprOp::FLOOR:
        case ExprOp::ROUND:
        case ExprOp::TRUNC:
        case ExprOp::RELU:
        case ExprOp::RELU6:
        case ExprOp::WHERE: return true;
        default: return false;
    }
}

}  // namespace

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
    if (g.rotaryDim == 0)
        g.rotaryDim = g.headDim;
    if (g.rotaryDim > g.headDim || g.rotaryDim % 2 != 0 || g.rotaryDim < 2)
        refuse(what + ": the rotary dimension " + std::to_string(g.rotaryDim) + " must be even, at least 2 and at most the head "
               "dimension " + std::to_string(g.headDim) + ".");
    const std::string kind = attributes.at("scaling_kind").get<std::string>();
    if (kind == "dynamic_ntk" && g.rotaryDim <= 2)
        refuse(what + ": the dynamic_ntk scaling needs a rotary dimension above 2.");
    if (kind == "longrope")
        for (const char *key : {"long_rope_short_factors", "long_rope_long_factors"})
            if (attributes.at(key).size() != g.rotaryDim / 2)
                refuse(what + ": " + key + " holds " + std::to_string(attributes.at(key).size()) + " factors; the rotary dimension " +
                       std::to_string(g.rotaryDim) + " needs " + std::to_string(g.rotaryDim / 2) + ".");
    g.sequenceLength = shape[sequenceAxis];
    for (uint64_t d = sequenceAxis + 1; d + 1 < shape.size(); ++d)
        g.rowsPerPosition *= shape[d];
    return g;
}

InferredGraph inferTypes(const PhysicalExpression &graph, const InferenceInputs &inputs) {
    InferredGraph out;
    out.types.resize(graph.nodes.size());
    out.computesInDouble.assign(graph.nodes.size(), false);
    for (size_t i = 0; i < graph.nodes.size(); ++i) {
        const PhysicalNode &node = graph.nodes[i];
        const std::string what = opName(node.op);
        auto in = [&](size_t k) -> const ValueType & { return out.of(node.inputs[k]); };
        std::vector<ValueType> &results = out.types[i];
        results.assign(nodeNumOutputs(node), ValueType{});
        ValueType &r = results[0];
        bool explicitType = false;  // types set by the op itself are not replaced below
        switch (node.op) {
            case ExprOp::INPUT: {
                const std::string &name = node.attributes.at("name").get_ref<const std::string &>();
                auto it = inputs.tensors.find(name);
                if (it == inputs.tensors.end())
                    refuse("FusedEquation: no tensor is bound to the input '" + name + "'.");
                r.shape = it->second.first;
                r.dtype = it->second.second;
                break;
            }
            case ExprOp::RUNTIME_SCALAR: r.shape = {1}; r.dtype = DataType::FP32; break;
            case ExprOp::TENSOR_RUNTIME_SCALAR: {
                const std::string &name = node.attributes.at("name").get_ref<const std::string &>();
                auto it = inputs.tensorScalars.find(name);
                if (it == inputs.tensorScalars.end())
                    refuse("FusedEquation: no TensorScalarBinding is bound to the tensor runtime scalar '" + name + "'.");
                r.shape = {1};
                r.dtype = it->second;
                break;
            }
            case ExprOp::CONSTANT:
            case ExprOp::ELEMENT_COUNT_RATIO: r.shape = {1}; r.dtype = DataType::FP32; r.weak = true; break;
            case ExprOp::OUTPUT_ACCUMULATOR: r = in(0); r.weak = false; break;
            case ExprOp::CAST:
                r.shape = in(0).shape;
                r.dtype = *dataTypeFromName(node.attributes.at("dtype").get<std::string>());
                explicitType = true;
                break;
            case ExprOp::WHERE: {
                if (in(0).dtype != DataType::BOOLEAN && !in(0).weak)
                    refuse("where: the condition must be BOOLEAN, got " + typeName(in(0).dtype) + ".");
                r.shape = broadcastShapes(broadcastShapes(in(0).shape, in(1).shape, what), in(2).shape, what);
                ValueType promoted = promoteValues({&in(1), &in(2)}, graph, 0);
                r.dtype = promoted.dtype;
                r.weak = promoted.weak && in(0).weak;
                break;
            }
            case ExprOp::RESHAPE: {
                std::vector<uint64_t> target = uintList(node.attributes.at("shape"));
                const std::vector<uint64_t> &source = in(0).shape;
                uint64_t known = 1;
                int inferAt = -1;
                for (size_t d = 0; d < target.size(); ++d) {
                    if (target[d] == 0) {
                        if (d >= source.size())
                            refuse("reshape: COPY_DIM at axis " + std::to_string(d) + " has no source axis in " +
                                   shapeToString(source) + ".");
                        target[d] = source[d];
                    }
                    if (target[d] == UINT64_MAX)
                        inferAt = static_cast<int>(d);
                    else
                        known *= target[d];
                }
                uint64_t count = in(0).numElements();
                if (inferAt >= 0) {
                    if (known == 0 || count % known != 0)
                        refuse("reshape: cannot infer a dimension reshaping " + shapeToString(source) + " to the given shape.");
                    target[inferAt] = count / known;
                    known = count;
                }
                if (known != count)
                    refuse("reshape: cannot reshape " + shapeToString(source) + " (" + std::to_string(count) + " elements) to " +
                           shapeToString(target) + " (" + std::to_string(known) + " elements).");
                r.shape = target;
                r.dtype = in(0).dtype;
                r.weak = in(0).weak;
                break;
            }
            case ExprOp::BROADCAST_TO: {
                std::vector<uint64_t> target = uintList(node.attributes.at("shape"));
                if (target.size() < in(0).shape.size() || broadcastShapes(in(0).shape, target, what) != target)
                    refuse("broadcast_to: cannot broadcast " + shapeToString(in(0).shape) + " to " + shapeToString(target) + ".");
                r = in(0);
                r.shape = target;
                break;
            }
            case ExprOp::STRIDED_VIEW:
                r = in(0);
                r.shape = uintList(node.attributes.at("shape"));
                break;
            case ExprOp::SQUEEZE:
            case ExprOp::UNSQUEEZE: {
                if (node.attributes.contains("require_rank") &&
                    in(0).shape.size() != node.attributes.at("require_rank").get<uint64_t>())
                    refuse("outer_product requires rank-1 operands, got an operand of shape " + shapeToString(in(0).shape) + ".");
                r = in(0);
                std::vector<uint64_t> axes = uintList(node.attributes.at("axes"));
                if (node.op == ExprOp::SQUEEZE) {
                    r.shape = squeezeShape(in(0).shape, axes, what);
                } else {
                    size_t rank = in(0).shape.size() + axes.size();
                    std::vector<bool> inserted(rank, false);
                    for (uint64_t axis : axes) {
                        if (axis >= rank)
                            refuse("unsqueeze: axis " + std::to_string(axis) + " is out of range for an output of rank " +
                                   std::to_string(rank) + ".");
                        if (inserted[axis])
                            refuse("unsqueeze: axis " + std::to_string(axis) + " is listed twice.");
                        inserted[axis] = true;
                    }
                    r.shape.clear();
                    size_t next = 0;
                    for (size_t d = 0; d < rank; ++d)
                        r.shape.push_back(inserted[d] ? 1 : in(0).shape[next++]);
                }
                break;
            }
            case ExprOp::TRANSPOSE:
                if (in(0).shape.size() < 2)
                    refuse("transpose requires rank >= 2, got shape " + shapeToString(in(0).shape) + ".");
                r = in(0);
                std::swap(r.shape[r.shape.size() - 1], r.shape[r.shape.size() - 2]);
                break;
            case ExprOp::TAKE_ALONG_AXIS: {
                const ValueType &x = in(0), &idx = in(1);
                if (idx.dtype != DataType::UINT32 && idx.dtype != DataType::UINT64)
                    refuse("take_along_axis: indices must be UINT32 or UINT64, got " + typeName(idx.dtype) + ".");
                if (x.shape.size() != idx.shape.size())
                    refuse("take_along_axis: input " + shapeToString(x.shape) + " and indices " + shapeToString(idx.shape) +
                           " must have the same rank.");
                uint64_t axis = normalizeAxis(node.attributes.at("axis").get<int64_t>(), x.shape.size(), what);
                for (size_t d = 0; d < x.shape.size(); ++d)
                    if (d != axis && x.shape[d] != idx.shape[d])
                        refuse("take_along_axis: input " + shapeToString(x.shape) + " and indices " + shapeToString(idx.shape) +
                               " differ on axis " + std::to_string(d) + ".");
                r.shape = idx.shape;
                r.dtype = x.dtype;
                break;
            }
            case ExprOp::MATMUL:
            case ExprOp::GEMM: {
                const ValueType &a = in(0), &b = in(1);
                if (a.shape.size() < 2 || b.shape.size() < 2)
                    refuse(what + " requires operands of rank >= 2, got " + shapeToString(a.shape) + " and " +
                           shapeToString(b.shape) + ".");
                bool ta = node.attributes.at("transpose_a").get<bool>(), tb = node.attributes.at("transpose_b").get<bool>();
                size_t ra = a.shape.size(), rb = b.shape.size();
                uint64_t m = ta ? a.shape[ra - 1] : a.shape[ra - 2];
                uint64_t ka = ta ? a.shape[ra - 2] : a.shape[ra - 1];
                uint64_t kb = tb ? b.shape[rb - 1] : b.shape[rb - 2];
                uint64_t n = tb ? b.shape[rb - 2] : b.shape[rb - 1];
                if (ka != kb)
                    refuse(what + ": inner dimensions differ: " + shapeToString(a.shape) + (ta ? "^T" : "") + " @ " +
                           shapeToString(b.shape) + (tb ? "^T" : "") + ".");
                std::vector<uint64_t> batchA(a.shape.begin(), a.shape.end() - 2), batchB(b.shape.begin(), b.shape.end() - 2);
                r.shape = broadcastShapes(batchA, batchB, what + " batch dimensions");
                r.shape.push_back(m);
                r.shape.push_back(n);
                for (const ValueType *operand : {&a, &b})
                    if (!isFloatingType(operand->dtype) && !operand->weak)
                        refuse(what + " requires floating-point operands, got " + typeName(operand->dtype) + ".");
                r.dtype = promoteValues({&a, &b}, graph, 0).dtype;
                if (node.op == ExprOp::GEMM) {
                    std::vector<uint64_t> c = in(2).shape;
                    if (node.attributes.at("transpose_c").get<bool>()) {
                        if (c.size() < 2)
                            refuse("gemm: transpose_c requires c of rank >= 2, got " + shapeToString(c) + ".");
                        std::swap(c[c.size() - 1], c[c.size() - 2]);
                    }
                    if (broadcastShapes(c, r.shape, what) != r.shape)
                        refuse("gemm: c of shape " + shapeToString(in(2).shape) + " does not broadcast to the product's " +
                               shapeToString(r.shape) + ".");
                    for (size_t k : {3, 4})
                        if (in(k).numElements() != 1)
                            refuse(std::string("gemm: ") + (k == 3 ? "alpha" : "beta") + " must have one element, got shape " +
                                   shapeToString(in(k).shape) + ".");
                }
                break;
            }
            case ExprOp::SCAN:
            case ExprOp::SCAN_WITH_INDICES:
            case ExprOp::SEGMENTED_SCAN:
            case ExprOp::SEGMENTED_SCAN_WITH_INDICES: {
                const ValueType &x = in(0);
                std::string op = node.attributes.at("op").get<std::string>();
                bool segmented = node.op == ExprOp::SEGMENTED_SCAN || node.op == ExprOp::SEGMENTED_SCAN_WITH_INDICES;
                if (!segmented) {
                    uint64_t axis = normalizeAxis(node.attributes.at("axis").get<int64_t>(), x.shape.size(), what);
                    if (axis != x.shape.size() - 1)
                        refuse(what + ": only the last axis can be scanned (axis " + std::to_string(axis) + " of shape " +
                               shapeToString(x.shape) + ").");
                } else {
                    const ValueType &offsets = in(1);
                    if (offsets.dtype != DataType::UINT32 && offsets.dtype != DataType::UINT64)
                        refuse(what + ": offsets must be UINT32 or UINT64, got " + typeName(offsets.dtype) + ".");
                    if (offsets.shape.size() != 1)
                        refuse(what + ": offsets must have rank 1, got shape " + shapeToString(offsets.shape) + ".");
                }
                if (x.dtype == DataType::BOOLEAN)
                    refuse(what + ": cannot scan a BOOLEAN input; cast it to kavo.DataType.uint32 first (or use prefix_count).");
                if (op == "product" && !isFloatingType(x.dtype))
                    refuse(what + ": product scans need a floating-point input, got " + typeName(x.dtype) + ".");
                if (x.numElements() > UINT32_MAX && (op == "arg_min" || op == "arg_max" || results.size() == 2))
                    refuse(what + ": UINT32 indices cannot address " + std::to_string(x.numElements()) + " elements.");
                r.shape = x.shape;
                r.dtype = (op == "arg_min" || op == "arg_max") ? DataType::UINT32 : x.dtype;
                if (results.size() == 2)
                    results[1] = ValueType{x.shape, DataType::UINT32, false};
                explicitType = op == "arg_min" || op == "arg_max";
                break;
            }
            case ExprOp::REDUCE_SUM:
            case ExprOp::REDUCE_PROD:
            case ExprOp::REDUCE_MIN:
            case ExprOp::REDUCE_MAX:
            case ExprOp::REDUCE_MEAN:
            case ExprOp::REDUCE_NORM1:
            case ExprOp::REDUCE_NORM2:
            case ExprOp::ARGMIN:
            case ExprOp::ARGMAX: {
                r.shape = reducedShape(in(0).shape, uintList(node.attributes.at("axes")), uintList(node.attributes.at("squeeze")), what);
                bool index = node.op == ExprOp::ARGMIN || node.op == ExprOp::ARGMAX;
                r.dtype = index ? DataType::UINT32 : (in(0).dtype == DataType::FP64 ? DataType::FP64 : DataType::FP32);
                explicitType = index;
                if (index) {
                    uint64_t reduced = in(0).numElements() / std::max<uint64_t>(1, r.numElements());
                    if (reduced > UINT32_MAX)
                        refuse(what + ": UINT32 indices cannot address the reduced elements.");
                }
                break;
            }
            case ExprOp::SOFTMAX:
            case ExprOp::LOG_SOFTMAX:
                r.shape = in(0).shape;
                r.dtype = isFloatingType(in(0).dtype) ? in(0).dtype : DataType::FP32;
                break;
            case ExprOp::CONV2D:
            case ExprOp::CONV3D: {
                ConvolutionGeometry g = convolutionGeometry(in(0).shape, in(1).shape, node.attributes, what);
                r.shape = {g.batch, g.outChannels};
                r.shape.insert(r.shape.end(), g.outSize.begin(), g.outSize.end());
                r.dtype = promoteValues({&in(0), &in(1)}, graph, 0).dtype;
                if (!isFloatingType(r.dtype))
                    refuse(what + " requires floating-point operands.");
                break;
            }
            case ExprOp::EMBEDDING_LOOKUP: {
                const ValueType &idx = in(0), &w = in(1);
                if (idx.dtype != DataType::UINT8 && idx.dtype != DataType::UINT16 && idx.dtype != DataType::UINT32 &&
                    idx.dtype != DataType::UINT64)
                    refuse("embedding_lookup: indices must be uint8, uint16, uint32 or uint64, got " + typeName(idx.dtype) + ".");
                if (w.shape.size() != 2)
                    refuse("embedding_lookup: weights must have shape [vocabulary_size, embedding_dim], got " +
                           shapeToString(w.shape) + ".");
                r.shape = idx.shape;
                r.shape.push_back(w.shape[1]);
                r.dtype = w.dtype;
                break;
            }
            case ExprOp::SUM_TO_LIKE: {
                const ValueType &g = in(0), &like = in(1);
                if (broadcastShapes(like.shape, g.shape, what) != g.shape)
                    refuse("sum_to_like: " + shapeToString(g.shape) + " is not a broadcast of " + shapeToString(like.shape) + ".");
                r.shape = like.shape;
                r.dtype = isFloatingType(like.dtype) ? like.dtype : g.dtype;
                break;
            }
            case ExprOp::BROADCAST_LIKE:
                if (broadcastShapes(in(0).shape, in(1).shape, what) != in(1).shape)
                    refuse("broadcast_like: cannot broadcast " + shapeToString(in(0).shape) + " to " + shapeToString(in(1).shape) + ".");
                r = in(0);
                r.shape = in(1).shape;
                break;
            case ExprOp::RESHAPE_LIKE:
                if (in(0).numElements() != in(1).numElements())
                    refuse("reshape_like: " + shapeToString(in(0).shape) + " and " + shapeToString(in(1).shape) +
                           " have different element counts.");
                r = in(0);
                r.shape = in(1).shape;
                break;
            case ExprOp::EXPAND_REDUCED_LIKE: {
                std::vector<uint64_t> expected = reducedShape(in(1).shape, uintList(node.attributes.at("axes")),
                                                              uintList(node.attributes.at("squeeze")), what);
                if (expected != in(0).shape)
                    refuse("expand_reduced_like: expected a reduction result of shape " + shapeToString(expected) + ", got " +
                           shapeToString(in(0).shape) + ".");
                r = in(0);
                r.shape = in(1).shape;
                break;
            }
            case ExprOp::SOFTMAX_BACKWARD:
            case ExprOp::LOG_SOFTMAX_BACKWARD:
                if (in(0).shape != in(1).shape)
                    refuse(what + ": gradient " + shapeToString(in(0).shape) + " and output " + shapeToString(in(1).shape) +
                           " differ.");
                r = in(1);
                break;
            case ExprOp::SCATTER_ALONG_AXIS:
            case ExprOp::SCAN_MINMAX_BACKWARD:
                r = in(2);
                r.weak = false;
                if (!isFloatingType(r.dtype))
                    r.dtype = in(0).dtype;
                break;
            case ExprOp::CONV_BACKWARD_DATA:
            case ExprOp::CONV_BACKWARD_FILTER:
            case ExprOp::EMBEDDING_BACKWARD:
                r = in(2);
                r.weak = false;
                break;
            case ExprOp::CUDA_KERNEL: {
                const CudaKernelExpression &kernel = *node.kernel;
                std::map<std::string, CudaKernelExpression::LaunchContext::TensorFacts> tensors;
                for (size_t k = 0; k < node.inputs.size(); ++k) {
                    const CudaKernelExpression::InputDeclaration &declared = kernel.inputs()[k];
                    if (declared.kind == CudaKernelInputKind::TENSOR)
                        tensors[declared.name] = {in(k).shape, declared.dtype};
                    else if (in(k).numElements() != 1)
                        refuse("CudaKernelExpression '" + kernel.name() + "': the runtime-scalar input '" + declared.name +
                               "' must have one element, got shape " + shapeToString(in(k).shape) + ".");
                }
                std::vector<CudaKernelExpression::LaunchContext::TensorFacts> facts;
                try {
                    facts = kernel.outputFacts(kernel.launchContext(tensors, 0));
                } catch (const std::invalid_argument &error) {
                    refuse(error.what());  // sizes come from the bound tensors: a stamping error
                }
                for (size_t k = 0; k < facts.size(); ++k)
                    results[k] = ValueType{facts[k].shape, facts[k].dtype, false};
                explicitType = true;
                break;
            }
            case ExprOp::ROTARY_EMBEDDING: {
                const ValueType &x = in(0);
                rotaryGeometry(node.attributes, x.shape, what);
                r.shape = x.shape;
                r.dtype = isFloatingType(x.dtype) ? x.dtype : DataType::FP32;
                break;
            }
            case ExprOp::ATTENTION:
            case ExprOp::ATTENTION_BACKWARD: {
                const bool backward = node.op == ExprOp::ATTENTION_BACKWARD;
                const size_t qIndex = backward ? 1 : 0, first = backward ? 5 : 3;
                std::vector<std::vector<uint64_t>> shapes{in(qIndex).shape, in(qIndex + 1).shape, in(qIndex + 2).shape};
                for (size_t k = first; k < node.inputs.size(); ++k)
                    shapes.push_back(in(k).shape);
                AttentionGeometry g = attentionGeometry(node.attributes, shapes, what);
                for (size_t k = qIndex; k < qIndex + 3; ++k)
                    if (!isFloatingType(in(k).dtype) || in(k).dtype == DataType::FP8_E4M3 || in(k).dtype == DataType::FP8_E5M2)
                        refuse(what + ": q, k and v must be fp16, bf16, fp32 or fp64 (FP8 attention is not served by this "
                                      "expression), got " + typeName(in(k).dtype) + ".");
                AttentionOperands ops = attentionOperands(node.attributes, static_cast<int>(first));
                for (int index : {ops.qSeqLen, ops.kvSeqLen, ops.pageTableK, ops.pageTableV, ops.seed, ops.offset})
                    if (index >= 0 && !isIntegerType(in(index).dtype))
                        refuse(what + ": sequence lengths, page tables and dropout seeds must be integer tensors, got " +
                               typeName(in(index).dtype) + ".");
                for (int index : {ops.qOffsets, ops.kvOffsets})
                    if (index >= 0 && in(index).dtype != DataType::UINT32 && in(index).dtype != DataType::UINT64)
                        refuse(what + ": ragged row partitions must be uint32 or uint64, got " + typeName(in(index).dtype) + ".");
                if (ops.bias >= 0 && !isFloatingType(in(ops.bias).dtype))
                    refuse(what + ": the bias must be a floating-point tensor, got " + typeName(in(ops.bias).dtype) + ".");
                if (!backward) {
                    r.shape = g.outputShape;
                    r.dtype = in(0).dtype;
                    // The second result, each query row's log-sum-exp of its scores, in the compute type.
                    bool wide = node.computeDType == DataType::FP64;
                    for (size_t k = 0; k < 3; ++k)
                        wide = wide || in(k).dtype == DataType::FP64;
                    results[1] = ValueType{{g.batch, g.qHeads, g.qLength}, wide ? DataType::FP64 : DataType::FP32, false};
                } else {
                    if (in(0).shape != g.outputShape || in(4).shape != g.outputShape)
                        refuse(what + ": the upstream gradient " + shapeToString(in(0).shape) + " and the forward output " +
                               shapeToString(in(4).shape) + " must have the output's shape " + shapeToString(g.outputShape) + ".");
                    for (size_t k = 0; k < 3; ++k)
                        results[k] = ValueType{in(qIndex + k).shape, in(qIndex + k).dtype, false};
                    if (results.size() == 4)
                        results[3] = ValueType{in(ops.bias).shape, in(ops.bias).dtype, false};
                    explicitType = true;
                }
                break;
            }
            case ExprOp::STRIDED_VIEW_BACKWARD:
            case ExprOp::SCAN_PRODUCT_BACKWARD:
                r = in(1);
                r.weak = false;
                if (!isFloatingType(r.dtype))
                    r.dtype = isFloatingType(in(0).dtype) ? in(0).dtype : DataType::FP32;
                break;
            case ExprOp::LAYER_NORM:
            case ExprOp::RMS_NORM: {
                const ValueType &x = in(0);
                const uint64_t normalized = node.attributes.at("normalized_rank").get<uint64_t>();
                if (normalized > x.shape.size())
                    refuse(what + ": cannot normalize over " + std::to_string(normalized) + " trailing axes of a value of shape " +
                           shapeToString(x.shape) + ".");
                r.shape = x.shape;
                r.dtype = isFloatingType(x.dtype) ? x.dtype : DataType::FP32;
                ValueType &inverse = results[1];
                inverse.shape = x.shape;
                for (size_t d = x.shape.size() - normalized; d < x.shape.size(); ++d)
                    inverse.shape[d] = 1;
                inverse.dtype = x.dtype == DataType::FP64 ? DataType::FP64 : DataType::FP32;
                explicitType = true;
                break;
            }
            case ExprOp::BATCH_NORM: {
                const ValueType &x = in(0), &mask = in(1);
                std::vector<uint64_t> maskShape(x.shape.size(), 1), channel(x.shape.size(), 1);
                if (x.shape.size() < 2)
                    refuse(what + ": x must have a batch and a channel axis, but its shape is " + shapeToString(x.shape) + ".");
                maskShape[0] = x.shape[0];
                channel[1] = x.shape[1];
                if (mask.shape != maskShape)
                    refuse(what + ": the example mask must have shape " + shapeToString(maskShape) + ", but it has shape " +
                           shapeToString(mask.shape) + ".");
                r.shape = x.shape;
                r.dtype = isFloatingType(x.dtype) ? x.dtype : DataType::FP32;
                for (uint32_t k = 1; k < 4; ++k)
                    results[k] = ValueType{channel, x.dtype == DataType::FP64 ? DataType::FP64 : DataType::FP32, false};
                explicitType = true;
                break;
            }
            case ExprOp::BATCH_NORM_BACKWARD: {
                const ValueType &g = in(0), &n = in(1);
                if (g.shape != n.shape || n.shape.size() < 2 || in(2).numElements() != n.shape[1] || in(3).numElements() != n.shape[0])
                    refuse(what + ": the gradient " + shapeToString(g.shape) + ", normalized value " + shapeToString(n.shape) +
                           ", inverse scale " + shapeToString(in(2).shape) + " and example mask " + shapeToString(in(3).shape) +
                           " do not match.");
                r = n;
                r.weak = false;
                break;
            }
            case ExprOp::RMS_NORM_BACKWARD: {
                const ValueType &g = in(0), &n = in(1), &inverse = in(2);
                if (g.shape != n.shape)
                    refuse(what + ": gradient " + shapeToString(g.shape) + " and normalized value " + shapeToString(n.shape) +
                           " differ.");
                const uint64_t normalized = node.attributes.at("normalized_rank").get<uint64_t>();
                if (normalized > n.shape.size() || inverse.numElements() * 1 != n.numElements() / [&] {
                        uint64_t row = 1;
                        for (size_t d = n.shape.size() - std::min<size_t>(normalized, n.shape.size()); d < n.shape.size(); ++d)
                            row *= n.shape[d];
                        return std::max<uint64_t>(row, 1);
                    }())
                    refuse(what + ": the inverse scale " + shapeToString(inverse.shape) + " does not match the normalized value " +
                           shapeToString(n.shape) + ".");
                r = n;
                r.weak = false;
                break;
            }
            default: {
                // Elementwise ops.
                std::vector<const ValueType *> operands;
                std::vector<uint64_t> shape = in(0).shape;
                for (size_t k = 0; k < node.inputs.size(); ++k) {
                    operands.push_back(&in(k));
                    if (k)
                        shape = broadcastShapes(shape, in(k).shape, what);
                }
                r.shape = shape;
                ValueType promoted = promoteValues(operands, graph, 0);
                r.weak = promoted.weak;
                r.dtype = promoted.dtype;
                // A weak integral constant keeps an integer operand integral; any other weak
                // constant with an integer operand makes the result fp32.
                if (!promoted.weak && !isFloatingType(r.dtype))
                    for (size_t k = 0; k < node.inputs.size(); ++k)
                        if (in(k).weak && !isIntegralConstant(graph.nodes[node.inputs[k].node]))
                            r.dtype = DataType::FP32;
                if (isComparisonOrLogicalOp(node.op)) {
                    r.dtype = DataType::BOOLEAN;
                    explicitType = true;
                } else if (!isFloatingType(r.dtype) && (!keepsIntegerType(node.op) || r.dtype == DataType::BOOLEAN)) {
                    // Arithmetic on booleans and transcendentals of integers are done in fp32.
                    if (!(r.dtype == DataType::BOOLEAN && (node.op == ExprOp::MIN || node.op == ExprOp::MAX)))
                        r.dtype = DataType::FP32;
                }
                break;
            }
        }
        (void)explicitType;
        if (node.outputDType) {
            r.dtype = *node.outputDType;
            r.weak = false;
        }
        bool wide = node.computeDType == DataType::FP64;
        for (const NodeRef &operand : node.inputs)
            wide |= needsDoubleLane(out.of(operand).dtype);
        for (const ValueType &result : results)
            wide |= needsDoubleLane(result.dtype);
        out.computesInDouble[i] = wide;
        for (ValueType &result : results) {
            result.numElements();  // refuses element counts past 2^64
            if (result.shape.size() > 16)
                refuse(what + ": values of rank above 16 are not supported (shape " + shapeToString(result.shape) + ").");
        }
    }
    return out;
}

}  // namespace KavoImplementation
