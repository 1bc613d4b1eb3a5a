/*
 * Declares a custom CUDA kernel, checks it and turns it into expression nodes that a fused
 * equation can run. The builder collects inputs, outputs, scalars, a launch rule and backward
 * kernels; build() cross-checks them and calls finish(), which translates the source and computes
 * an identity key. Applying the kernel creates one graph node shared by its outputs. Output shapes
 * and the launch grid are resolved later from concrete tensor shapes through a LaunchContext, and
 * the module is compiled on first request. Saving writes the declaration as JSON, and loading
 * replays that JSON through the same builder.
 */
#include "DeepLearning/Implementation/CudaKernels/CudaKernelExpression.h"

#include <atomic>
#include <cctype>
#include <mutex>
#include <set>
#include <stdexcept>

#include "DeepLearning/Implementation/CudaKernels/CudaKernelRuntime.h"
#include "DeepLearning/Implementation/CudaKernels/CudaKernelTranslator.h"
#include "DeepLearning/Implementation/Expression/DynamicExpression.h"
#include "DeepLearning/Implementation/Expression/ExpressionNode.h"
#include "DeepLearning/Implementation/Expression/FusedEquation.h"
#include "DeepLearning/Implementation/Expression/Outputs.h"
#include "DeepLearning/Implementation/Expression/ShapeInference.h"
#include "Utilities/Common/CheckedArithmetic.h"
#include "Utilities/Common/Strings.h"

namespace KavoImplementation {

using nlohmann::json;

// Results that finish() computes from the declaration. A kernel reaches them through a shared
// pointer, so plain copies use the same translation and the same compiled module. The last two
// fields are mutable because compiledModule() fills them from a const method.
struct CudaKernelExpression::Derived {
    CudaKernelTranslation translation;
    // Hash of the translated source, not of the source the user gave; finish() hashes the latter
    // separately for the identity.
    std::string compiledSourceHash;
    // SHA-256 over the declaration, name, entry point, source hash and backward identities, plus a
    // launch number when a launch callable is held.
    std::string identity;
    // Held while the module field below is read or filled.
    mutable std::mutex moduleMutex;
    // Null until compiledModule() first succeeds, then kept for later calls.
    mutable std::shared_ptr<const CudaKernelModule> module;
};

namespace {

// Reports mistakes in a declaration or in the arguments of apply(), as std::invalid_argument;
// refuseAtRun() covers what shows up once a valid kernel is resolved, launched or compiled.
[[noreturn]] void refuse(const std::string &kernel, const std::string &what) {
    throw std::invalid_argument("CudaKernelExpression '" + kernel + "': " + what);
}
// Same message prefix as refuse() but a std::runtime_error, so callers can tell a wrong
// declaration from a kernel that cannot run in the present situation.
[[noreturn]] void refuseAtRun(const std::string &kernel, const std::string &what) {
    throw std::runtime_error("CudaKernelExpression '" + kernel + "': " + what);
}

// Accepts a letter or underscore followed by letters, digits or underscores, so "my_kernel2"
// passes while "2d" and "ns::kernel" do not.
bool isIdentifier(const std::string &text) {
    // The empty test comes first because text[0] is examined next. The cast to unsigned char is
    // needed since the character functions are undefined for negative char values.
    if (text.empty() || !(std::isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_'))
        return false;
    for (char c : text)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_'))
            return false;
    return true;
}

// The types accepted for by-value scalars and for both kinds of runtime-scalar input. The error
// texts in addInput() and scalar() spell out this list, so they have to change with it.
bool isByValueType(DataType dtype) {
    switch (dtype) {
        case DataType::INT32:
        case DataType::UINT32:
        case DataType::INT64:
        case DataType::UINT64:
        case DataType::FP32:
        case DataType::FP64: return true;
        default: return false;
    }
}

// Names a type for error messages, including values that are not valid enumerators. Codes outside
// 10 to 25 are printed as a number, for instance "<invalid data type 26>", and do not reach
// dataTypeName().
std::string typeName(DataType dtype) {
    int32_t code = static_cast<int32_t>(dtype);
    if (code < 10 || code > 25)
        return "<invalid data type " + std::to_string(code) + ">";
    return dataTypeName(dtype);
}

// Next number to hand out to a launch callable in finish(). Counting starts at 1, and the numbers
// have meaning within the running process alone.
std::atomic<uint64_t> gNextLaunchRuleIdentity{1};

}  // namespace

// These strings are also the "kind" values written by declarationJson() and matched by
// fromSaved(). Changing one makes saved kernels unreadable and alters identity keys, besides
// changing error messages.
const char *cudaKernelInputKindName(CudaKernelInputKind kind) {
    switch (kind) {
        case CudaKernelInputKind::TENSOR: return "tensor";
        case CudaKernelInputKind::TENSOR_RUNTIME_SCALAR: return "tensor_runtime_scalar";
        case CudaKernelInputKind::HOST_RUNTIME_SCALAR: return "host_runtime_scalar";
    }
    // Reached when the value is not one of the enumerators, for example after a cast from an
    // integer.
    return "<unknown>";
}

// ------------------------------------------------------------------------- sizes and launches

CudaKernelExpression::DimExpr CudaKernelExpression::DimExpr::constant(uint64_t value) { return {Kind::CONSTANT, "", 0, value}; }
// Records a reference to one extent of a named tensor. Neither part is checked here: build()
// checks the name and LaunchContext::dim() checks the axis once the real shape is known.
CudaKernelExpression::DimExpr CudaKernelExpression::DimExpr::dim(const std::string &tensorName, uint32_t axis) {
    return {Kind::DIM, tensorName, axis, 0};
}
CudaKernelExpression::DimExpr CudaKernelExpression::DimExpr::numel(const std::string &tensorName) {
    return {Kind::NUMEL, tensorName, 0, 0};
}

std::string CudaKernelExpression::DimExpr::describe() const {
    switch (kind) {
        case Kind::CONSTANT: return std::to_string(value);
        case Kind::DIM: return "dim(" + tensorName + ", " + std::to_string(axis) + ")";
        case Kind::NUMEL: return "numel(" + tensorName + ")";
    }
    return "<invalid>";
}

// The member counts matter: fromJson() expects exactly two members for a constant or numel and
// three for a dim, so a key added here must be added there as well.
json CudaKernelExpression::DimExpr::toJson() const {
    switch (kind) {
        case Kind::CONSTANT: return json{{"kind", "constant"}, {"value", value}};
        case Kind::DIM: return json{{"kind", "dim"}, {"tensor", tensorName}, {"axis", axis}};
        case Kind::NUMEL: return json{{"kind", "numel"}, {"tensor", tensorName}};
    }
    return json();
}

// Strict inverse of toJson(). A branch is taken when the kind, the member count and the value
// types fit together; whatever matches no branch ends at the final bad(), which throws.
CudaKernelExpression::DimExpr CudaKernelExpression::DimExpr::fromJson(const json &value) {
    auto bad = [] { throw std::runtime_error("expression JSON: a CUDA kernel size expression is malformed."); };
    if (!value.is_object() || !value.contains("kind") || !value.at("kind").is_string())
        bad();
    const std::string kind = value.at("kind").get<std::string>();
    // Called after the member count has been checked, so a dim with three members but no "tensor"
    // is still caught here instead of in the JSON library.
    auto tensor = [&]() -> std::string {
        if (!value.contains("tensor") || !value.at("tensor").is_string())
            bad();
        return value.at("tensor").get<std::string>();
    };
    // The unsigned test turns away negative numbers and floating-point ones, so neither -1 nor 4.0
    // is taken as a size.
    if (kind == "constant" && value.size() == 2 && value.contains("value") && value.at("value").is_number_unsigned())
        return constant(value.at("value").get<uint64_t>());
    // The axis is compared as a 64-bit number before it is narrowed; otherwise 4294967296 would
    // silently become axis 0.
    if (kind == "dim" && value.size() == 3 && value.contains("axis") && value.at("axis").is_number_unsigned() &&
        value.at("axis").get<uint64_t>() <= UINT32_MAX)
        return dim(tensor(), value.at("axis").get<uint32_t>());
    if (kind == "numel" && value.size() == 2)
        return numel(tensor());
    bad();
}

// Computes a one-dimensional grid with enough blocks to cover the elements. With 1000 elements and
// blocks of 256, the quotient 3 plus 1 for the remainder of 232 gives gridX = 4; 1024 elements
// also give 4.
CudaKernelLaunchConfig CudaKernelLaunchConfig::grid1d(uint64_t elements, uint32_t blockSize, uint32_t dynamicSharedBytes) {
    if (blockSize == 0)
        throw std::invalid_argument("block_size must be nonzero.");
    // Zero elements still yield one block, so the grid is not empty. Adding the remainder test to
    // the quotient, rather than rounding up with elements + blockSize - 1, avoids wrapping around
    // for counts near 2^64.
    uint64_t blocks = elements == 0 ? 1 : elements / blockSize + (elements % blockSize != 0);
    // Checked before the cast below, which would otherwise drop the high bits and launch too few
    // blocks.
    if (blocks > UINT32_MAX)
        throw std::invalid_argument("grid_x does not fit in uint32_t.");
    // The fields not assigned here keep the defaults of the struct.
    CudaKernelLaunchConfig config;
    config.gridX = static_cast<uint32_t>(blocks);
    config.blockX = blockSize;
    config.dynamicSharedBytes = dynamicSharedBytes;
    return config;
}

// Common lookup behind dim(), numel() and dtype(). An unknown name raises an error listing the
// known tensors, which helps the author of a launch rule spot a misspelling.
const CudaKernelExpression::LaunchContext::TensorFacts &CudaKernelExpression::LaunchContext::facts(const std::string &name) const {
    auto it = _tensors.find(name);
    if (it == _tensors.end()) {
        std::set<std::string> names;
        for (const auto &[tensor, facts] : _tensors)
            names.insert(tensor);
        throw std::invalid_argument("CudaKernelExpression '" + _kernelName + "': the launch context has no tensor '" + name +
                                    "'. Tensors: {" + joinNames(names) + "}.");
    }
    return it->second;
}

// The axis counts from 0, so shape {8, 3} accepts axes 0 and 1 and refuses 2.
uint64_t CudaKernelExpression::LaunchContext::dim(const std::string &name, uint32_t axis) const {
    const TensorFacts &tensor = facts(name);
    if (axis >= tensor.shape.size())
        throw std::invalid_argument("CudaKernelExpression '" + _kernelName + "': axis " + std::to_string(axis) +
                                    " is out of range for tensor '" + name + "' of shape " + shapeToString(tensor.shape) + ".");
    return tensor.shape[axis];
}

// Multiplies the extents with an overflow flag, because a wrapped product would look like a
// plausible small count and size the grid or an output wrongly.
uint64_t CudaKernelExpression::LaunchContext::numel(const std::string &name) const {
    bool overflowed = false;
    uint64_t count = productChecked(facts(name).shape, overflowed);
    if (overflowed)
        throw std::invalid_argument("CudaKernelExpression '" + _kernelName + "': tensor '" + name + "' has more than 2^64 elements.");
    return count;
}

DataType CudaKernelExpression::LaunchContext::dtype(const std::string &name) const { return facts(name).dtype; }

// Turns a symbolic size into a number for this context. Constants need no tensor, while the other
// kinds go through dim() and numel() and so share their errors for unknown names, bad axes and
// overflow.
uint64_t CudaKernelExpression::LaunchContext::resolve(const DimExpr &expression) const {
    switch (expression.kind) {
        case DimExpr::Kind::CONSTANT: return expression.value;
        case DimExpr::Kind::DIM: return dim(expression.tensorName, expression.axis);
        case DimExpr::Kind::NUMEL: return numel(expression.tensorName);
    }
    return 0;
}

// ------------------------------------------------------------------------- builder

CudaKernelExpression::Builder::Builder(std::string name) : _name(std::move(name)) {
    // Tests the member and not the parameter, which has just been moved from. The name must exist
    // first because the builder's other errors quote it.
    if (_name.empty())
        throw std::invalid_argument("CudaKernelExpression::Builder requires a non-empty kernel name.");
}

// Inputs, outputs and scalars share one set of names, so an output "x" conflicts with an input
// "x". Callers run this before adding their entry; afterwards the new entry would collide with
// itself.
void CudaKernelExpression::Builder::addName(const std::string &name, const char *what) {
    if (name.empty())
        refuse(_name, std::string("a ") + what + " name cannot be empty.");
    for (const auto &input : _inputs)
        if (input.name == name)
            refuse(_name, "the name '" + name + "' is already declared as an input.");
    for (const auto &output : _outputs)
        if (output.name == name)
            refuse(_name, "the name '" + name + "' is already declared as an output.");
    for (const auto &scalar : _scalars)
        if (scalar.name == name)
            refuse(_name, "the name '" + name + "' is already declared as a scalar.");
}

// An empty _source means "not set yet", which is why an empty argument is refused: it would leave
// build() unable to tell that source() had been called.
CudaKernelExpression::Builder &CudaKernelExpression::Builder::source(const std::string &cudaSource) {
    if (!_source.empty())
        refuse(_name, "the source may only be set once.");
    if (cudaSource.empty())
        refuse(_name, "the CUDA source cannot be empty.");
    _source = cudaSource;
    return *this;
}

// As with the source, an empty _entrypoint stands for "not set". The identifier test below
// excludes the empty string along with qualified names such as "ns::kernel".
CudaKernelExpression::Builder &CudaKernelExpression::Builder::entry(const std::string &entrypoint) {
    if (!_entrypoint.empty())
        refuse(_name, "the entry point may only be set once.");
    if (!isIdentifier(entrypoint))
        refuse(_name, "the entry point must be the name of a __global__ function (an identifier), got '" + entrypoint + "'.");
    _entrypoint = entrypoint;
    return *this;
}

namespace {

// Shared tail of the three input methods. It receives the builder's input list by reference
// because it is a free function, and relies on the caller having run addName().
CudaKernelExpression::Builder &addInput(CudaKernelExpression::Builder &builder,
                                        std::vector<CudaKernelExpression::InputDeclaration> &inputs,
                                        const std::string &kernel,
                                        const std::string &name,
                                        DataType dtype,
                                        CudaKernelInputKind kind) {
    // The accepted types depend on the kind: tensors need a storage type, while both
    // runtime-scalar kinds need one of the by-value types.
    if (kind == CudaKernelInputKind::TENSOR ? !isStorageDataType(dtype) : !isByValueType(dtype))
        refuse(kernel, "input '" + name + "' cannot have the dtype " + typeName(dtype) +
                           (kind == CudaKernelInputKind::TENSOR ? " (a storage type is needed)."
                                                                : " (runtime scalars are int32, uint32, int64, uint64, fp32 or fp64)."));
    inputs.push_back({name, dtype, kind});
    return builder;
}

}  // namespace

CudaKernelExpression::Builder &CudaKernelExpression::Builder::input(const std::string &name, DataType dtype) {
    addName(name, "input");
    return addInput(*this, _inputs, _name, name, dtype, CudaKernelInputKind::TENSOR);
}

CudaKernelExpression::Builder &CudaKernelExpression::Builder::tensorRuntimeScalarInput(const std::string &name, DataType dtype) {
    addName(name, "input");
    return addInput(*this, _inputs, _name, name, dtype, CudaKernelInputKind::TENSOR_RUNTIME_SCALAR);
}

CudaKernelExpression::Builder &CudaKernelExpression::Builder::hostRuntimeScalarInput(const std::string &name, DataType dtype) {
    addName(name, "input");
    return addInput(*this, _inputs, _name, name, dtype, CudaKernelInputKind::HOST_RUNTIME_SCALAR);
}

// Declares an output with an explicit shape of 1 to 16 dimensions. Tensor names inside the shape
// are left for build() to check, so an output may be declared before the inputs it refers to.
CudaKernelExpression::Builder &CudaKernelExpression::Builder::output(const std::string &name, DataType dtype,
                                                                     const std::vector<DimExpr> &shape) {
    addName(name, "output");
    if (!isStorageDataType(dtype))
        refuse(_name, "output '" + name + "' cannot have the dtype " + typeName(dtype) + " (a storage type is needed).");
    if (shape.empty())
        refuse(_name, "output '" + name + "' needs a shape of at least one dimension.");
    if (shape.size() > 16)
        refuse(_name, "output '" + name + "' has more than 16 dimensions.");
    // The empty last field marks the shape as explicit; build(), outputFacts() and
    // declarationJson() test it to choose between the two output forms.
    _outputs.push_back({name, dtype, shape, ""});
    return *this;
}

// Declares an output whose shape is copied from a tensor input when the kernel is resolved.
// Whether that input exists, and is a tensor, is checked in build().
CudaKernelExpression::Builder &CudaKernelExpression::Builder::outputLike(const std::string &name, DataType dtype,
                                                                         const std::string &inputName) {
    addName(name, "output");
    if (!isStorageDataType(dtype))
        refuse(_name, "output '" + name + "' cannot have the dtype " + typeName(dtype) + " (a storage type is needed).");
    // An empty name would read as "explicit shape" later on, and the output would then have no
    // dimensions at all.
    if (inputName.empty())
        refuse(_name, "output '" + name + "' must name the input whose shape it copies.");
    _outputs.push_back({name, dtype, {}, inputName});
    return *this;
}

// Declares a by-value scalar, given as a number or as a size expression. If it is a size
// expression that names a tensor, build() checks that name.
CudaKernelExpression::Builder &CudaKernelExpression::Builder::scalar(const std::string &name, DataType dtype, const ScalarValue &value) {
    addName(name, "scalar");
    if (!isByValueType(dtype))
        refuse(_name, "scalar '" + name + "' cannot have the dtype " + typeName(dtype) +
                          " (by-value scalars are int32, uint32, int64, uint64, fp32 or fp64).");
    _scalars.push_back({name, dtype, value});
    return *this;
}

// Sets a callable that computes the launch configuration from the context. It excludes
// launchGrid1D() and the reverse, so a built kernel has a single source for its grid.
CudaKernelExpression::Builder &CudaKernelExpression::Builder::launch(LaunchRule rule) {
    if (_launch || _launch1d)
        refuse(_name, "the launch rule may only be set once.");
    if (!rule)
        refuse(_name, "the launch rule cannot be empty.");
    // Held through a shared pointer so that kernels built from this builder refer to the same
    // callable object; finish() uses the pointer to recognise it.
    _launch = std::make_shared<const LaunchRule>(std::move(rule));
    return *this;
}

// Declarative alternative to launch(): the rule is plain data, so it can be saved with the kernel.
// The grid itself is computed by launchConfig(), where grid1d() also refuses a block size of zero.
CudaKernelExpression::Builder &CudaKernelExpression::Builder::launchGrid1D(const DimExpr &elements, uint32_t blockSize,
                                                                           uint32_t dynamicSharedBytes) {
    if (_launch || _launch1d)
        refuse(_name, "the launch rule may only be set once.");
    _launch1d = Launch1D{elements, blockSize, dynamicSharedBytes};
    return *this;
}

// Attaches a kernel that computes gradients for one forward output, at most one per output.
// inputGradients maps an output of the backward kernel to the forward input whose gradient it
// holds. The names are verified in build(), so this may be called before the forward inputs and
// outputs are declared.
CudaKernelExpression::Builder &CudaKernelExpression::Builder::backward(const std::string &forwardOutputName,
                                                                       const CudaKernelExpression &backwardKernel,
                                                                       const std::string &upstreamGradientInputName,
                                                                       const std::map<std::string, std::string> &inputGradients) {
    for (const BackwardKernel &existing : _backward)
        if (existing.forwardOutputName == forwardOutputName)
            refuse(_name, "output '" + forwardOutputName + "' already has a backward kernel.");
    // The backward kernel is copied into its own shared object, so the caller's kernel need not
    // outlive the builder.
    _backward.push_back({forwardOutputName, std::make_shared<const CudaKernelExpression>(backwardKernel), upstreamGradientInputName,
                         inputGradients});
    return *this;
}

// Performs the checks that need the complete declaration, then assembles the kernel. Because they
// wait until here, the builder methods can be called in any order. The builder is not modified, so
// build() may be called again, for instance after adding more declarations.
CudaKernelExpression CudaKernelExpression::Builder::build() const {
    if (_source.empty())
        refuse(_name, "build() needs the CUDA source (source(...)).");
    if (_entrypoint.empty())
        refuse(_name, "build() needs the entry point (entry(...)).");
    if (_outputs.empty())
        refuse(_name, "build() needs at least one output.");
    if (!_launch && !_launch1d)
        refuse(_name, "build() needs a launch rule (launch(...) or launch_grid_1d(...)).");
    // Distinguishes a name that is a runtime-scalar input from one that is no input, since sizes
    // and copied shapes can come from tensor inputs alone. The user argument says which part of
    // the declaration made the reference.
    auto tensorInput = [&](const std::string &name, const std::string &user) {
        for (const InputDeclaration &input : _inputs)
            if (input.name == name) {
                if (input.kind != CudaKernelInputKind::TENSOR)
                    refuse(_name, user + " refers to '" + name + "', which is a runtime-scalar input, not a tensor.");
                return;
            }
        refuse(_name, user + " refers to '" + name + "', which is not a tensor input of the kernel.");
    };
    // Constants name no tensor and pass without a lookup.
    auto checkDim = [&](const DimExpr &dim, const std::string &user) {
        if (dim.kind != DimExpr::Kind::CONSTANT)
            tensorInput(dim.tensorName, user);
    };
    // For an outputLike() output the shape list is empty, so just the copied input is checked; for
    // an explicit one just the dimensions are.
    for (const OutputDeclaration &output : _outputs) {
        if (!output.likeInput.empty())
            tensorInput(output.likeInput, "output '" + output.name + "'");
        for (const DimExpr &dim : output.shape)
            checkDim(dim, "the shape of output '" + output.name + "'");
    }
    // get_if gives null when the scalar holds a plain number, which has nothing to check.
    for (const ScalarDeclaration &scalar : _scalars)
        if (const DimExpr *dim = std::get_if<DimExpr>(&scalar.value))
            checkDim(*dim, "scalar '" + scalar.name + "'");
    if (_launch1d)
        checkDim(_launch1d->elements, "the launch rule");
    // A backward kernel must belong to a declared output, take the upstream gradient as a tensor,
    // and otherwise use inputs that the forward kernel also has.
    for (const BackwardKernel &backward : _backward) {
        const CudaKernelExpression &kernel = *backward.kernel;
        const std::string what = "the backward kernel '" + kernel.name() + "' of output '" + backward.forwardOutputName + "'";
        bool known = false;
        for (const OutputDeclaration &output : _outputs)
            known |= output.name == backward.forwardOutputName;
        if (!known)
            refuse(_name, "a backward kernel is attached to '" + backward.forwardOutputName + "', which is not an output of the kernel.");
        bool upstream = false;
        // Inputs are matched by name. For a forward kernel with inputs x and w and an upstream
        // gradient g, a backward kernel may take g, x and w, but not the forward output y, unless
        // y is itself the upstream name.
        for (const InputDeclaration &input : kernel.inputs()) {
            if (input.name == backward.upstreamGradientInputName) {
                if (input.kind != CudaKernelInputKind::TENSOR)
                    refuse(_name, what + " must receive the upstream gradient '" + input.name + "' as a tensor input.");
                upstream = true;
                // The upstream gradient is not compared with the forward inputs, so the upstream
                // role wins should both share a name.
                continue;
            }
            const InputDeclaration *forward = nullptr;
            for (const InputDeclaration &candidate : _inputs)
                if (candidate.name == input.name)
                    forward = &candidate;
            if (forward == nullptr)
                refuse(_name, what + " has the input '" + input.name +
                                  "', which is neither the upstream gradient nor an input of the forward kernel.");
            // The same values are meant to serve both kernels, so type and kind must agree
            // exactly; an fp32 tensor input cannot become an fp64 one or a runtime scalar.
            if (forward->dtype != input.dtype || forward->kind != input.kind)
                refuse(_name, what + " declares input '" + input.name + "' as " + typeName(input.dtype) + " " +
                                  cudaKernelInputKindName(input.kind) + ", the forward kernel as " + typeName(forward->dtype) + " " +
                                  cudaKernelInputKindName(forward->kind) + ".");
        }
        if (!upstream)
            refuse(_name, what + " has no input named '" + backward.upstreamGradientInputName + "' for the upstream gradient.");
        // The key names an output of the backward kernel and the value a tensor input of the
        // forward kernel. Forward inputs absent from the map are accepted.
        for (const auto &[gradientOutput, forwardInput] : backward.inputGradients) {
            if (!kernel.outputIndex(gradientOutput))
                refuse(_name, what + " has no output '" + gradientOutput + "'.");
            bool isTensorInput = false;
            for (const InputDeclaration &input : _inputs)
                isTensorInput |= input.name == forwardInput && input.kind == CudaKernelInputKind::TENSOR;
            if (!isTensorInput)
                refuse(_name, what + " maps '" + gradientOutput + "' to '" + forwardInput + "', which is not a tensor input of the kernel.");
        }
    }
    CudaKernelExpression kernel;
    kernel._name = _name;
    kernel._source = _source;
    kernel._entrypoint = _entrypoint;
    kernel._inputs = _inputs;
    kernel._outputs = _outputs;
    kernel._scalars = _scalars;
    kernel._launch = _launch;
    kernel._launch1d = _launch1d;
    kernel._backward = _backward;
    // Must come after the fields above are set, since the translation, the parameter count and the
    // identity are computed from them.
    kernel.finish();
    return kernel;
}

// ------------------------------------------------------------------------- the kernel

void CudaKernelExpression::finish() {
    // Filled locally and stored in _derived at the very end, so an exception from the translation
    // leaves the kernel's previous state untouched.
    auto derived = std::make_shared<Derived>();
    // The last argument is the number of declared parameters: two inputs, one output and one
    // scalar make 4.
    derived->translation = translateCudaKernel(_name, _source, _entrypoint, _inputs.size() + _outputs.size() + _scalars.size());
    derived->compiledSourceHash = sha256Hex(derived->translation.compiledSource);
    // Backward kernels get index 0 here, because their position in a saved list says nothing about
    // what they compute. Their own identity keys are added below, so a change in a backward kernel
    // still changes this key.
    json identity = declarationJson([](const std::shared_ptr<const CudaKernelExpression> &backward) -> uint32_t {
        (void)backward;
        return 0;
    });
    // declarationJson() leaves out the name, entry point and source, so they are added here;
    // without them two kernels with equal signatures would share a key.
    identity["name"] = _name;
    identity["entrypoint"] = _entrypoint;
    identity["source_sha256"] = sha256Hex(_source);
    json backward = json::array();
    for (const BackwardKernel &entry : _backward)
        backward.push_back(entry.kernel->identityKey());
    identity["backward_identities"] = backward;
    std::string key = identity.dump();
    if (_launch) {
        // Kernels with launch callables are told apart by the callable they hold.
        static std::mutex mutex;
        // Maps the address of a callable to its number and is shared by all kernels, hence the
        // lock. Two build() calls on one builder hold the same pointer and therefore get the same
        // number.
        static std::map<const LaunchRule *, uint64_t> identities;
        std::lock_guard<std::mutex> lock(mutex);
        // The 0 is a placeholder that a newly inserted entry replaces at once; an existing entry
        // keeps the number it has.
        auto [it, inserted] = identities.emplace(_launch.get(), 0);
        if (inserted)
            it->second = gNextLaunchRuleIdentity++;
        // The number depends on the order in which callables arrive here, so the identity of a
        // kernel with a callable should not be compared between processes. Kernels using
        // launchGrid1D() skip this step.
        key += "#launch:" + std::to_string(it->second);
    }
    derived->identity = sha256Hex(key);
    _derived = std::move(derived);
}

// Names follow the order of declaration, the same order in which applyExpressions() fills the
// inputs of the node.
std::vector<std::string> CudaKernelExpression::inputNames() const {
    std::vector<std::string> names;
    for (const InputDeclaration &input : _inputs)
        names.push_back(input.name);
    return names;
}

// Leaves out runtime scalars, so positions in this list can differ from those given by
// inputIndex().
std::vector<std::string> CudaKernelExpression::tensorInputNames() const {
    std::vector<std::string> names;
    for (const InputDeclaration &input : _inputs)
        if (input.kind == CudaKernelInputKind::TENSOR)
            names.push_back(input.name);
    return names;
}

std::vector<std::string> CudaKernelExpression::outputNames() const {
    std::vector<std::string> names;
    for (const OutputDeclaration &output : _outputs)
        names.push_back(output.name);
    return names;
}

// addName() keeps names unique, so the first match is the sole one. An unknown name gives an empty
// optional rather than an error.
std::optional<size_t> CudaKernelExpression::inputIndex(const std::string &name) const {
    for (size_t i = 0; i < _inputs.size(); ++i)
        if (_inputs[i].name == name)
            return i;
    return std::nullopt;
}

std::optional<size_t> CudaKernelExpression::outputIndex(const std::string &name) const {
    for (size_t i = 0; i < _outputs.size(); ++i)
        if (_outputs[i].name == name)
            return i;
    return std::nullopt;
}

// Returns a reference into the derived data, which lives as long as some kernel still holds that
// object.
const std::string &CudaKernelExpression::compiledSource() const { return _derived->translation.compiledSource; }
std::string CudaKernelExpression::compiledSourceHash() const { return _derived->compiledSourceHash; }
bool CudaKernelExpression::usesBarriers() const { return _derived->translation.usesBarriers; }
const std::string &CudaKernelExpression::identityKey() const { return _derived->identity; }

// Reads stored text and hashes without touching compiledModule(), so a kernel can be inspected
// even when compiling it is not allowed.
CudaKernelExpression::SourceInspection CudaKernelExpression::sourceInfo() const {
    return {_name, _entrypoint, _source, compiledSource(), compiledSourceHash(), _loadedSourceCompilationAllowed};
}

// Takes plain values instead of a kernel, so callers that hold just the texts and the hash can
// produce the same JSON.
json cudaKernelSourceInspectionToJson(const std::string &name,
                                      const std::string &entrypoint,
                                      const std::string &source,
                                      const std::string &compiledSource,
                                      const std::string &compiledSourceHash,
                                      bool loadedSourceCompilationAllowed) {
    return json{{"name", name},
                {"entrypoint", entrypoint},
                {"source", source},
                {"compiled_source", compiledSource},
                {"compiled_source_hash", compiledSourceHash},
                {"loaded_source_compilation_allowed", loadedSourceCompilationAllowed}};
}

// Pairs results with output names by position, which works because applyExpressions() returns one
// expression per output in declaration order.
Outputs CudaKernelExpression::apply(const std::map<std::string, Expression> &inputs) const {
    std::vector<Expression> results = applyExpressions(inputs);
    std::vector<std::pair<std::string, Expression>> named;
    for (size_t k = 0; k < _outputs.size(); ++k)
        named.emplace_back(_outputs[k].name, results[k]);
    return Outputs::fromNamedExpressions(named);
}

// Builds one graph node for the kernel and returns one expression per output, each pointing at
// that node. The given names must match the declared inputs exactly: extra, empty and missing ones
// are refused.
std::vector<Expression> CudaKernelExpression::applyExpressions(const std::map<std::string, Expression> &inputs) const {
    std::set<std::string> declared;
    for (const InputDeclaration &input : _inputs)
        declared.insert(input.name);
    for (const auto &[name, expression] : inputs) {
        if (!declared.count(name))
            refuse(_name, "apply() got '" + name + "', which is not one of its inputs {" + joinNames(declared) + "}.");
        if (expression.isEmpty())
            refuse(_name, "apply() got an empty expression for input '" + name + "'.");
    }
    auto node = std::make_shared<ExprNode>();
    node->op = ExprOp::CUDA_KERNEL;
    // The node keeps its own copy of the kernel, so the expression stays valid after this object
    // is gone. The copy shares the derived data, including a module compiled earlier.
    node->kernel = std::make_shared<const CudaKernelExpression>(*this);
    // Walks the declarations and not the argument map, whose order is alphabetical. Inputs
    // declared as x, then a, must land in the node as x, a.
    for (const InputDeclaration &input : _inputs) {
        auto it = inputs.find(input.name);
        if (it == inputs.end())
            refuse(_name, "apply() is missing input '" + input.name + "'.");
        node->inputs.push_back(it->second);
    }
    std::shared_ptr<const ExprNode> shared = node;
    std::vector<Expression> results;
    // The index selects the output: a kernel with two outputs yields (node, 0) and (node, 1), both
    // on the same node.
    for (size_t k = 0; k < _outputs.size(); ++k)
        results.emplace_back(shared, static_cast<uint32_t>(k));
    return results;
}

namespace {

// The kernel applied to leaves named like its inputs (runtime-scalar kinds as the given leaf op).
Outputs kernelOnLeaves(const CudaKernelExpression &kernel, bool scalarsFromTensors) {
    std::map<std::string, Expression> leaves;
    for (const CudaKernelExpression::InputDeclaration &input : kernel.inputs()) {
        switch (input.kind) {
            case CudaKernelInputKind::TENSOR: leaves.emplace(input.name, Expression::input(input.name)); break;
            case CudaKernelInputKind::TENSOR_RUNTIME_SCALAR: leaves.emplace(input.name, Expression::tensorRuntimeScalar(input.name)); break;
            // A host scalar can be fed in two ways: from a tensor, as asDynamicExpression()
            // requests because it receives nothing but tensors, or as a runtime scalar, as stamp()
            // requests.
            case CudaKernelInputKind::HOST_RUNTIME_SCALAR:
                leaves.emplace(input.name, scalarsFromTensors ? Expression::tensorRuntimeScalar(input.name)
                                                              : Expression::runtimeScalar(input.name));
                break;
        }
    }
    return kernel.apply(leaves);
}

// A negative GPU number on the stream falls back to device 0.
int32_t deviceOf(const Stream &stream) { return stream.getGpuNum() < 0 ? 0 : stream.getGpuNum(); }

}  // namespace

// Wraps the kernel as a callable expression with named tensors for inputs and outputs. The
// definition is made once here, while the equation is compiled inside the callback, where the
// stream and hence the device are known.
DynamicExpression CudaKernelExpression::asDynamicExpression() const {
    // Kernel and definition are captured through shared pointers, so the callback stays usable
    // after this object is destroyed.
    auto kernel = std::make_shared<const CudaKernelExpression>(*this);
    auto definition = std::make_shared<ExpressionDefinition>(ExpressionDefinition::fromOutputs(kernelOnLeaves(*this, true)));
    DynamicExpression dynamic(inputNames(), outputNames(), [kernel, definition](const NamedTensors &inputs, const NamedTensors &outputs, Stream &stream) {
        DynamicExpressionBuild build;
        build.equation = std::make_shared<FusedEquation>(FusedEquation::compile(definition->getOutputs(), deviceOf(stream)));
        // Sorts the given tensors by declared kind, since tensor inputs and scalars read from
        // tensors are bound separately. The binding takes its type from the tensor passed in, not
        // from the declaration.
        for (const InputDeclaration &input : kernel->inputs()) {
            auto it = inputs.find(input.name);
            if (it == inputs.end())
                continue;  // preparation reports the missing name
            if (input.kind == CudaKernelInputKind::TENSOR)
                build.stampInputs.emplace(input.name, it->second);
            else
                build.tensorScalarInputs.emplace(input.name, TensorScalarBinding{it->second, 0, it->second.getDataType()});
        }
        build.preallocatedOutputs = outputs;
        build.serializedDefinition = definition;
        return build;
    });
    dynamic.setSerializedDefinition(definition);
    return dynamic;
}

// Compiles an equation for the stream's device and binds the tensors to it directly. Unlike
// asDynamicExpression(), host scalars stay runtime scalars here, while tensor scalars come through
// tensorScalarInputs.
StampedExecutionPlan CudaKernelExpression::stamp(const std::map<std::string, Tensor> &inputs,
                                                 const std::map<std::string, Tensor> &preallocatedOutputs,
                                                 const Stream &stream,
                                                 const std::map<std::string, TensorScalarBinding> &tensorScalarInputs) const {
    FusedEquation equation = FusedEquation::compile(kernelOnLeaves(*this, false).physicalOutputs(), deviceOf(stream));
    return equation.stamp(inputs, stream, tensorScalarInputs, preallocatedOutputs, {});
}

CudaKernelExpression::LaunchContext CudaKernelExpression::launchContext(
    const std::map<std::string, LaunchContext::TensorFacts> &inputs, int32_t deviceNum) const {
    return LaunchContext(_name, inputs, deviceNum);
}

// Computes type and shape of the outputs in declaration order. An output declared with {dim(x, 0),
// 4} and an x of shape {10, 3} becomes {10, 4}.
std::vector<CudaKernelExpression::LaunchContext::TensorFacts> CudaKernelExpression::outputFacts(const LaunchContext &context) const {
    std::vector<LaunchContext::TensorFacts> facts;
    for (const OutputDeclaration &output : _outputs) {
        LaunchContext::TensorFacts fact;
        fact.dtype = output.dtype;
        if (!output.likeInput.empty()) {
            fact.shape = context.shape(output.likeInput);
        } else {
            for (const DimExpr &dim : output.shape)
                fact.shape.push_back(context.resolve(dim));
        }
        // Checked here because extents usually depend on the input shapes and are unknown in
        // build(). One zero extent makes the output empty, so shape {0, 4} is refused.
        for (uint64_t extent : fact.shape)
            if (extent == 0)
                refuseAtRun(_name, "output '" + output.name + "' would have the empty shape " + shapeToString(fact.shape) + ".");
        facts.push_back(std::move(fact));
    }
    return facts;
}

// Resolves the launch rule against concrete shapes. At most one of the two rule forms is set;
// neither is set when the kernel was loaded from a declaration that had used a callable.
CudaKernelLaunchConfig CudaKernelExpression::launchConfig(const LaunchContext &context) const {
    CudaKernelLaunchConfig config;
    if (_launch1d) {
        config = CudaKernelLaunchConfig::grid1d(context.resolve(_launch1d->elements), _launch1d->blockSize, _launch1d->dynamicSharedBytes);
    } else if (_launch) {
        config = (*_launch)(context);
    } else {
        refuseAtRun(_name, "its launch rule was a Python callable, which is not saved with the expression; kernels that are "
                           "saved and loaded need launch_grid_1d(...).");
    }
    // Applied to both rule forms, so a configuration from a user callable passes the same
    // validation as a computed grid.
    validateCudaKernelLaunchConfig(_name, config);
    return config;
}

// Compiles the translated source on the first call and returns the stored module afterwards. The
// permission is tested before the stored module is looked at, so a kernel without it gets an error
// in either case.
std::shared_ptr<const CudaKernelModule> CudaKernelExpression::compiledModule() const {
    if (!_loadedSourceCompilationAllowed)
        refuseAtRun(_name, "its CUDA source was loaded from serialized JSON and may not be compiled: pass "
                           "allow_unsafe_loaded_cuda_kernel_source=True with the trusted keys when loading, or call "
                           "allow_unsafe_loaded_cuda_kernel_source_compilation on the expression definition.");
    // Held during compilation: a second thread waits and then receives the finished module instead
    // of compiling again. If compilation throws, the module stays null and a later call tries
    // again.
    std::lock_guard<std::mutex> lock(_derived->moduleMutex);
    if (!_derived->module)
        _derived->module = compileCudaKernelModule(_name, compiledSource());
    return _derived->module;
}

// ------------------------------------------------------------------------- saving and loading

namespace {

// The case numbers follow the order of alternatives in ScalarValue. Reordering that variant
// without changing this switch makes std::get throw, as the index would no longer match the
// requested type.
json scalarValueJson(const CudaKernelExpression::ScalarValue &value) {
    switch (value.index()) {
        case 0: return json{{"type", "int32"}, {"value", std::get<int32_t>(value)}};
        case 1: return json{{"type", "uint32"}, {"value", std::get<uint32_t>(value)}};
        case 2: return json{{"type", "int64"}, {"value", std::get<int64_t>(value)}};
        case 3: return json{{"type", "uint64"}, {"value", std::get<uint64_t>(value)}};
        // Widening a float to double is exact, so both floating-point types can share the double
        // encoding.
        case 4: return json{{"type", "fp32"}, {"value", doubleToJson(std::get<float>(value))}};
        case 5: return json{{"type", "fp64"}, {"value", doubleToJson(std::get<double>(value))}};
        default: return json{{"type", "dim"}, {"value", std::get<CudaKernelExpression::DimExpr>(value).toJson()}};
    }
}

// Reads the type tag first and returns the matching alternative, so the variant comes back with
// the type it was saved with. An unknown tag, or an integer that fails its test, ends in the final
// bad().
CudaKernelExpression::ScalarValue scalarValueFromJson(const json &value) {
    auto bad = [] { throw std::runtime_error("expression JSON: a CUDA kernel scalar value is malformed."); };
    if (!value.is_object() || value.size() != 2 || !value.contains("type") || !value.contains("value") || !value.at("type").is_string())
        bad();
    const std::string type = value.at("type").get<std::string>();
    const json &number = value.at("value");
    if (type == "int32" && number.is_number_integer() && number.get<int64_t>() >= INT32_MIN && number.get<int64_t>() <= INT32_MAX)
        return number.get<int32_t>();
    // Compared as 64 bits before narrowing: 4294967295 is accepted and 4294967296 refused.
    if (type == "uint32" && number.is_number_unsigned() && number.get<uint64_t>() <= UINT32_MAX)
        return number.get<uint32_t>();
    // The JSON library stores large positive integers as unsigned, and reading one above INT64_MAX
    // as signed would wrap. So 9223372036854775808 is refused rather than read as a negative
    // number.
    if (type == "int64" && number.is_number_integer() && !(number.is_number_unsigned() && number.get<uint64_t>() > INT64_MAX))
        return number.get<int64_t>();
    if (type == "uint64" && number.is_number_unsigned())
        return number.get<uint64_t>();
    if (type == "fp32")
        return static_cast<float>(doubleFromJson(number));
    if (type == "fp64")
        return doubleFromJson(number);
    if (type == "dim")
        return CudaKernelExpression::DimExpr::fromJson(number);
    bad();
}

// A value that is not a string takes the same path as an unknown name, and the error prints the
// offending JSON.
DataType dtypeFromJson(const json &value) {
    std::optional<DataType> dtype = value.is_string() ? dataTypeFromName(value.get<std::string>()) : std::nullopt;
    if (!dtype)
        throw std::runtime_error("expression JSON: a CUDA kernel declaration names an unknown data type " + value.dump() + ".");
    return *dtype;
}

// Turns a missing key, or a value that is not an object, into a readable error. The result refers
// into the given object, which must outlive it.
const json &field(const json &object, const char *key) {
    if (!object.is_object() || !object.contains(key))
        throw std::runtime_error(std::string("expression JSON: a CUDA kernel declaration is missing \"") + key + "\".");
    return object.at(key);
}

std::string stringOf(const json &object, const char *key) {
    const json &value = field(object, key);
    if (!value.is_string())
        throw std::runtime_error(std::string("expression JSON: \"") + key + "\" of a CUDA kernel declaration must be a string.");
    return value.get<std::string>();
}

}  // namespace

// Describes the signature, launch rule and backward links for two purposes: saving, and the
// identity computed in finish(). A changed key or value here affects both. The caller supplies
// indexOf to turn a backward kernel into a number, as the position in the saved list is known to
// the caller alone.
json CudaKernelExpression::declarationJson(const std::function<uint32_t(const std::shared_ptr<const CudaKernelExpression> &)> &indexOf) const {
    json inputs = json::array(), outputs = json::array(), scalars = json::array(), backward = json::array();
    for (const InputDeclaration &input : _inputs)
        inputs.push_back(json{{"name", input.name}, {"dtype", dataTypeName(input.dtype)}, {"kind", cudaKernelInputKindName(input.kind)}});
    for (const OutputDeclaration &output : _outputs) {
        json entry{{"name", output.name}, {"dtype", dataTypeName(output.dtype)}};
        // An output carries either "like" or "shape", and fromSaved() picks the form by the
        // presence of "like".
        if (!output.likeInput.empty()) {
            entry["like"] = output.likeInput;
        } else {
            json shape = json::array();
            for (const DimExpr &dim : output.shape)
                shape.push_back(dim.toJson());
            entry["shape"] = shape;
        }
        outputs.push_back(entry);
    }
    for (const ScalarDeclaration &scalar : _scalars)
        scalars.push_back(json{{"name", scalar.name}, {"dtype", dataTypeName(scalar.dtype)}, {"value", scalarValueJson(scalar.value)}});
    // A callable cannot be written as JSON, so just the marker "callback" is stored; fromSaved()
    // recognises it and returns a kernel that has no launch rule.
    json launch;
    if (_launch1d)
        launch = json{{"kind", "grid_1d"},
                      {"elements", _launch1d->elements.toJson()},
                      {"block_size", _launch1d->blockSize},
                      {"dynamic_shared_bytes", _launch1d->dynamicSharedBytes}};
    else
        launch = json{{"kind", "callback"}};
    for (const BackwardKernel &entry : _backward)
        backward.push_back(json{{"forward_output", entry.forwardOutputName},
                                {"upstream_input", entry.upstreamGradientInputName},
                                {"input_gradients", entry.inputGradients},
                                {"kernel", indexOf(entry.kernel)}});
    // These five members are what fromSaved() counts, so adding one requires changing the check
    // there.
    return json{{"inputs", inputs}, {"outputs", outputs}, {"scalars", scalars}, {"launch", launch}, {"backward", backward}};
}

// Recreates a kernel from its declaration and separately stored name, entry point and source.
// Malformed JSON raises std::runtime_error, while a well-formed but inconsistent declaration
// raises std::invalid_argument from the builder.
CudaKernelExpression CudaKernelExpression::fromSaved(const json &declaration,
                                                     const std::string &name,
                                                     const std::string &entrypoint,
                                                     const std::string &source,
                                                     const std::vector<std::shared_ptr<const CudaKernelExpression>> &savedKernels,
                                                     uint32_t ownIndex,
                                                     bool compilationAllowed,
                                                     std::shared_ptr<const CudaKernelProvenance> provenance) {
    if (!declaration.is_object() || declaration.size() != 5)
        throw std::runtime_error("expression JSON: the declaration of CUDA kernel '" + name + "' is malformed.");
    // Rebuilt through the builder, so a loaded kernel passes the same checks as a built one.
    Builder builder(name);
    builder.source(source).entry(entrypoint);
    // Entries are replayed in stored order, which restores the positions that the kernel's inputs
    // and outputs had when saved.
    for (const json &input : field(declaration, "inputs")) {
        const std::string kind = stringOf(input, "kind");
        if (kind == "tensor")
            builder.input(stringOf(input, "name"), dtypeFromJson(field(input, "dtype")));
        else if (kind == "tensor_runtime_scalar")
            builder.tensorRuntimeScalarInput(stringOf(input, "name"), dtypeFromJson(field(input, "dtype")));
        else if (kind == "host_runtime_scalar")
            builder.hostRuntimeScalarInput(stringOf(input, "name"), dtypeFromJson(field(input, "dtype")));
        else
            throw std::runtime_error("expression JSON: CUDA kernel '" + name + "' has an input of unknown kind '" + kind + "'.");
    }
    for (const json &output : field(declaration, "outputs")) {
        if (output.contains("like")) {
            builder.outputLike(stringOf(output, "name"), dtypeFromJson(field(output, "dtype")), stringOf(output, "like"));
        } else {
            std::vector<DimExpr> shape;
            for (const json &dim : field(output, "shape"))
                shape.push_back(DimExpr::fromJson(dim));
            builder.output(stringOf(output, "name"), dtypeFromJson(field(output, "dtype")), shape);
        }
    }
    for (const json &scalar : field(declaration, "scalars"))
        builder.scalar(stringOf(scalar, "name"), dtypeFromJson(field(scalar, "dtype")), scalarValueFromJson(field(scalar, "value")));
    const json &launch = field(declaration, "launch");
    const std::string launchKind = stringOf(launch, "kind");
    bool callback = launchKind == "callback";
    if (launchKind == "grid_1d") {
        // Both numbers are stored as 32-bit values, so larger ones are refused before the
        // conversion that would cut them short.
        const json &block = field(launch, "block_size"), &shared = field(launch, "dynamic_shared_bytes");
        if (!block.is_number_unsigned() || !shared.is_number_unsigned() || block.get<uint64_t>() > UINT32_MAX ||
            shared.get<uint64_t>() > UINT32_MAX)
            throw std::runtime_error("expression JSON: the launch rule of CUDA kernel '" + name + "' is malformed.");
        builder.launchGrid1D(DimExpr::fromJson(field(launch, "elements")), block.get<uint32_t>(), shared.get<uint32_t>());
    } else if (!callback) {
        throw std::runtime_error("expression JSON: CUDA kernel '" + name + "' has a launch rule of unknown kind '" + launchKind + "'.");
    } else {
        // A Python callable is not saved: a placeholder lets the declaration pass build(); the
        // loaded kernel refuses to launch (launchConfig says why).
        builder.launch([](const LaunchContext &) { return CudaKernelLaunchConfig{}; });
    }
    // A backward kernel must come later in the list than its forward kernel, which rules out
    // cycles. For kernel 1 in a list of 3, index 2 is the one acceptable value. The later entry
    // must already be filled in, so the caller has to load the list from back to front.
    for (const json &entry : field(declaration, "backward")) {
        const json &index = field(entry, "kernel");
        if (!index.is_number_unsigned() || index.get<uint64_t>() <= ownIndex || index.get<uint64_t>() >= savedKernels.size() ||
            !savedKernels[index.get<uint64_t>()])
            throw std::runtime_error("expression JSON: a backward kernel of CUDA kernel '" + name + "' refers to kernel " + index.dump() +
                                     ", which does not follow it in the kernel list.");
        std::map<std::string, std::string> gradients;
        const json &mapping = field(entry, "input_gradients");
        if (!mapping.is_object())
            throw std::runtime_error("expression JSON: the input gradients of CUDA kernel '" + name + "' are malformed.");
        // Checks the values one by one, because a JSON object may map a name to something other
        // than a string.
        for (auto it = mapping.begin(); it != mapping.end(); ++it) {
            if (!it->is_string())
                throw std::runtime_error("expression JSON: the input gradients of CUDA kernel '" + name + "' are malformed.");
            gradients.emplace(it.key(), it->get<std::string>());
        }
        builder.backward(stringOf(entry, "forward_output"), *savedKernels[index.get<uint64_t>()], stringOf(entry, "upstream_input"),
                         gradients);
    }
    // Runs the cross-checks and the translation for the loaded declaration; it does not call
    // compiledModule(), so the compilation permission set below is still in time.
    CudaKernelExpression kernel = builder.build();
    // Drops the placeholder so that launchConfig() reports the missing rule instead of launching
    // with a default configuration. The identity was computed while the placeholder was present
    // and keeps its number.
    if (callback)
        kernel._launch.reset();
    // Set on the finished kernel because the builder has no notion of loaded source. It covers
    // this kernel; the backward kernels keep the setting they were loaded with.
    kernel._loadedSourceCompilationAllowed = compilationAllowed;
    kernel._provenance = std::move(provenance);
    return kernel;
}

// Returns a copy that may be compiled and leaves this kernel as it is, so other holders of the
// original do not gain the permission.
std::shared_ptr<const CudaKernelExpression> CudaKernelExpression::withCompilationAllowed() const {
    auto copy = std::make_shared<CudaKernelExpression>(*this);
    copy->_loadedSourceCompilationAllowed = true;
    // Backward kernels carry their own flag and are shared, so they are replaced by permitted
    // copies, recursively down the chain, rather than changed in place.
    for (BackwardKernel &backward : copy->_backward)
        backward.kernel = backward.kernel->withCompilationAllowed();
    // The compiled module is shared state of the translation; a new one starts unset.
    auto derived = std::make_shared<Derived>();
    // Copied field by field, since the mutex makes Derived itself non-copyable. The translation
    // need not be redone, and the identity stays equal because the permission is not part of it.
    derived->translation = _derived->translation;
    derived->compiledSourceHash = _derived->compiledSourceHash;
    derived->identity = _derived->identity;
    copy->_derived = std::move(derived);
    return copy;
}

}  // namespace KavoImplementation
