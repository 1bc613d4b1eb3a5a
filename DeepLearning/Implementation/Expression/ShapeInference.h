#pragma once

// Shapes and data types of every node of a flattened graph for concrete inputs.
//
// Shapes follow numpy broadcasting (trailing axes aligned; extents equal or 1). Every value has at
// least one axis: scalars (constants, runtime scalars) have shape [1], and squeezing never removes
// the last axis.
//
// Data types:
// - an input has its tensor's type, or its output_dtype; a runtime scalar is fp32 and a
//   tensor-backed scalar has its binding's source type, unless output_dtype says otherwise;
// - constants are "weak": they take the type of the other operand when that is floating (or an
//   integer type when the constant is integral), else fp32;
// - arithmetic promotes: any float beats integers; among floats fp64 > fp32 > fp16, bf16 > fp8
//   (fp16 with bf16 gives fp32); among integers the wider wins, and mixing signed with unsigned
//   gives the next wider signed type; bool is the lowest;
// - division and the transcendental functions of integers give fp32; comparisons and logic give
//   bool; cast gives its type; a node's output_dtype, when set, replaces the inferred type and the
//   value is rounded to it.
// Elementwise arithmetic runs in fp32, or in fp64 when a node computes in fp64 or touches fp64 or
// 32/64-bit integer values (those stay exact up to 2^53; an input of another type than its tensor
// touches the tensor's). 16-bit and 8-bit floats are storage only: they are widened on load and
// rounded on store.

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "DeepLearning/Implementation/Expression/ExpressionNode.h"

namespace KavoImplementation {

// What shape inference throws for shapes that do not fit together, naming the operation: a caller
// that knows where the shapes came from (a network's inputs) may explain it.
class ShapeInferenceError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
};

struct ValueType {
    std::vector<uint64_t> shape;
    DataType dtype = DataType::FP32;
    bool weak = false;  // made of constants only
    uint64_t numElements() const;
};

struct InferenceInputs {
    std::map<std::string, std::pair<std::vector<uint64_t>, DataType>> tensors;
    std::map<std::string, DataType> tensorScalars;  // name -> source dtype
};

struct InferredGraph {
    std::vector<std::vector<ValueType>> types;  // [node][result]
    std::vector<bool> computesInDouble;         // per node
    const ValueType &of(const NodeRef &ref) const { return types[ref.node][ref.output]; }
};

// Throws std::runtime_error naming the op and the shapes or types at fault.
InferredGraph inferTypes(const PhysicalExpression &graph, const InferenceInputs &inputs);

bool isFloatingType(DataType dataType);
bool isIntegerType(DataType dataType);  // bool excluded
DataType promoteTypes(DataType a, DataType b);
std::string shapeToString(const std::vector<uint64_t> &shape);
// numpy broadcasting of two shapes; throws std::runtime_error naming `what`.
std::vector<uint64_t> broadcastShapes(const std::vector<uint64_t> &a, const std::vector<uint64_t> &b, const std::string &what);
// Axis in [-rank, rank) to [0, rank); throws naming `what`.
uint64_t normalizeAxis(int64_t axis, size_t rank, const std::string &what);
// Shape of a reduction over `axes` (empty: all) kept as singletons, then squeezed.
std::vector<uint64_t> reducedShape(const std::vector<uint64_t> &shape,
                                   const std::vector<uint64_t> &axes,
                                   const std::vector<uint64_t> &squeezeAxes,
                                   const std::string &what);
// Which axes a reduction over `axes` (empty: all) covers, one flag per axis.
std::vector<bool> reducedAxisMask(size_t rank, const std::vector<uint64_t> &axes, const std::string &what);

// Rows of a rotary embedding: the innermost axis is the head axis; row r (of headDim elements) is
// at sequence position (r / rowsPerPosition) % sequenceLength. Throws naming `what`.
struct RotaryGeometry {
    uint64_t headDim = 0, rotaryDim = 0, sequenceLength = 1, rowsPerPosition = 1;
};
RotaryGeometry rotaryGeometry(const nlohmann::json &attributes, const std::vector<uint64_t> &shape, const std::string &what);

struct ConvolutionGeometry {
    int spatialDims = 2;
    uint64_t batch = 0, inChannels = 0, outChannels = 0, groups = 1;
    std::vector<uint64_t> inSize, filterSize, outSize;
    std::vector<int64_t> stride, dilation, padBefore, padAfter;
};
// From the input and filter shapes and the node's attributes; throws naming `what`.
ConvolutionGeometry convolutionGeometry(const std::vector<uint64_t> &input,
                                        const std::vector<uint64_t> &filter,
                                        const nlohmann::json &attributes,
                                        const std::string &what);

}  // namespace KavoImplementation
