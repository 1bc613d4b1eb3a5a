#pragma once

// A hand-written CUDA kernel as an expression. The kernel is declared once (source, entry point,
// inputs, outputs with symbolic shapes, by-value scalars, a launch rule, optional backward
// kernels), then applied to expressions like any other op, turned into a dynamic expression, or
// stamped directly.
//
// There is no GPU here: the kernel source is translated with Kavo's CUDA prelude into host C++,
// compiled by the host compiler and run on the CPU, one CUDA thread at a time per block (threads
// that meet at __syncthreads run as cooperative fibers). CudaKernelTranslator.h lists what the
// translator supports.
//
// The kernel entry receives, in this order: every input (tensor inputs as pointers to their
// declared element type, runtime-scalar inputs by value), every output (pointers; outputs start
// zeroed), then every by-value scalar, each in declaration order.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "DeepLearning/Implementation/Device/Stream.h"
#include "DeepLearning/Implementation/CudaKernels/CudaKernelSourceRecord.h"
#include "DeepLearning/Implementation/Expression/Expression.h"
#include "DeepLearning/Implementation/Expression/StampedExecutionPlan.h"
#include "DeepLearning/Implementation/Expression/TensorScalarBinding.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

namespace KavoImplementation {

class DynamicExpression;
class Outputs;
struct CudaKernelModule;

struct CudaKernelLaunchConfig {
    uint32_t gridX = 1, gridY = 1, gridZ = 1;
    uint32_t blockX = 1, blockY = 1, blockZ = 1;
    uint32_t dynamicSharedBytes = 0;

    // ceil(elements / blockSize) blocks of blockSize threads (0 elements: one block). Throws
    // std::invalid_argument for a zero block size or a grid that does not fit 32 bits.
    static CudaKernelLaunchConfig grid1d(uint64_t elements, uint32_t blockSize, uint32_t dynamicSharedBytes);
};

// What every input declaration of a kernel is.
enum class CudaKernelInputKind : uint8_t { TENSOR = 0, TENSOR_RUNTIME_SCALAR = 1, HOST_RUNTIME_SCALAR = 2 };

// The loaded form keeps the serialized record it came from, so that its signature can be checked
// again when compilation is allowed later.
struct CudaKernelProvenance {
    nlohmann::json record;  // as serialized (protection fields included)
    CudaKernelSourceRecord info;
};

class CudaKernelExpression {
   public:
    // A symbolic size: a constant, one extent of a named tensor, or a tensor's element count.
    struct DimExpr {
        enum class Kind : uint8_t { CONSTANT = 0, DIM = 1, NUMEL = 2 };
        Kind kind = Kind::CONSTANT;
        std::string tensorName;
        uint32_t axis = 0;
        uint64_t value = 0;

        static DimExpr constant(uint64_t value);
        static DimExpr dim(const std::string &tensorName, uint32_t axis);
        static DimExpr numel(const std::string &tensorName);
        // "4", "dim(x, 1)", "numel(x)"
        std::string describe() const;
        nlohmann::json toJson() const;
        static DimExpr fromJson(const nlohmann::json &json);
    };

    // What a launch rule may ask, for the kernel's tensors (inputs and outputs) at stamp time.
    class LaunchContext {
       public:
        struct TensorFacts {
            std::vector<uint64_t> shape;
            DataType dtype = DataType::FP32;
        };
        LaunchContext(std::string kernelName, std::map<std::string, TensorFacts> tensors, int32_t deviceNum)
            : _kernelName(std::move(kernelName)), _tensors(std::move(tensors)), _deviceNum(deviceNum) {}
        // std::invalid_argument for an unknown name or an axis past the tensor's rank.
        uint64_t dim(const std::string &tensorName, uint32_t axis) const;
        uint64_t numel(const std::string &tensorName) const;
        DataType dtype(const std::string &tensorName) const;
        const std::vector<uint64_t> &shape(const std::string &tensorName) const { return facts(tensorName).shape; }
        int32_t deviceNum() const { return _deviceNum; }
        uint64_t resolve(const DimExpr &expression) const;

       private:
        const TensorFacts &facts(const std::string &tensorName) const;
        std::string _kernelName;
        std::map<std::string, TensorFacts> _tensors;
        int32_t _deviceNum;
    };

    using LaunchRule = std::function<CudaKernelLaunchConfig(const LaunchContext &)>;
    using ScalarValue = std::variant<int32_t, uint32_t, int64_t, uint64_t, float, double, DimExpr>;

    struct InputDeclaration {
        std::string name;
        DataType dtype = DataType::FP32;
        CudaKernelInputKind kind = CudaKernelInputKind::TENSOR;
    };
    struct OutputDeclaration {
        std::string name;
        DataType dtype = DataType::FP32;
        std::vector<DimExpr> shape;
        std::string likeInput;  // set by outputLike: the input whose shape is copied
    };
    struct ScalarDeclaration {
        std::string name;
        DataType dtype = DataType::FP32;
        ScalarValue value;
    };
    struct Launch1D {
        DimExpr elements;
        uint32_t blockSize = 256;
        uint32_t dynamicSharedBytes = 0;
    };
    struct BackwardKernel {
        std::string forwardOutputName;
        std::shared_ptr<const CudaKernelExpression> kernel;
        std::string upstreamGradientInputName;
        std::map<std::string, std::string> inputGradients;  // backward output -> forward input
    };

    class Builder {
       public:
        explicit Builder(std::string name);
        Builder &source(const std::string &cudaSource);
        Builder &entry(const std::string &entrypoint);
        Builder &input(const std::string &name, DataType dtype);
        Builder &tensorRuntimeScalarInput(const std::string &name, DataType dtype);
        Builder &hostRuntimeScalarInput(const std::string &name, DataType dtype);
        Builder &output(const std::string &name, DataType dtype, const std::vector<DimExpr> &shape);
        Builder &outputLike(const std::string &name, DataType dtype, const std::string &inputName);
        Builder &scalar(const std::string &name, DataType dtype, const ScalarValue &value);
        Builder &launch(LaunchRule rule);
        Builder &launchGrid1D(const DimExpr &elements, uint32_t blockSize, uint32_t dynamicSharedBytes);
        Builder &backward(const std::string &forwardOutputName,
                          const CudaKernelExpression &backwardKernel,
                          const std::string &upstreamGradientInputName,
                          const std::map<std::string, std::string> &inputGradients);
        // Checks the declarations together and translates the source (refusing what the
        // translator does not support); the builder stays usable.
        CudaKernelExpression build() const;
        const std::shared_ptr<const LaunchRule> &launchRule() const { return _launch; }

       private:
        friend class CudaKernelExpression;
        void addName(const std::string &name, const char *what);
        std::string _name;
        std::string _source;
        std::string _entrypoint;
        std::vector<InputDeclaration> _inputs;
        std::vector<OutputDeclaration> _outputs;
        std::vector<ScalarDeclaration> _scalars;
        std::shared_ptr<const LaunchRule> _launch;
        std::optional<Launch1D> _launch1d;
        std::vector<BackwardKernel> _backward;
    };

    static Builder builder(const std::string &name) { return Builder(name); }

    const std::string &name() const { return _name; }
    const std::string &source() const { return _source; }
    const std::string &entrypoint() const { return _entrypoint; }
    const std::vector<InputDeclaration> &inputs() const { return _inputs; }
    const std::vector<OutputDeclaration> &outputs() const { return _outputs; }
    const std::vector<ScalarDeclaration> &scalars() const { return _scalars; }
    const std::shared_ptr<const LaunchRule> &launchRule() const { return _launch; }
    const std::vector<BackwardKernel> &backwardKernels() const { return _backward; }
    bool loadedSourceCompilationAllowed() const { return _loadedSourceCompilationAllowed; }

    std::vector<std::string> inputNames() const;
    std::vector<std::string> tensorInputNames() const;
    std::vector<std::string> outputNames() const;
    std::optional<size_t> inputIndex(const std::string &name) const;
    std::optional<size_t> outputIndex(const std::string &name) const;

    // The host C++ the source translates to (Kavo's prelude not included) and its SHA-256.
    const std::string &compiledSource() const;
    std::string compiledSourceHash() const;
    bool usesBarriers() const;

    struct SourceInspection {
        std::string name, entrypoint, source, compiledSource, compiledSourceHash;
        bool loadedSourceCompilationAllowed = false;
    };
    SourceInspection sourceInfo() const;

    // The kernel applied to one expression per declared input (by name).
    Outputs apply(const std::map<std::string, Expression> &inputs) const;
    // The same, as one expression per output (results of one node), in declaration order.
    std::vector<Expression> applyExpressions(const std::map<std::string, Expression> &inputs) const;
    // A dynamic expression that compiles the kernel for each stream it is prepared on; inputs are
    // tensors named like the declared inputs (runtime-scalar inputs read the first element).
    DynamicExpression asDynamicExpression() const;
    // Compiles, binds and stamps the kernel directly onto tensors and a stream.
    StampedExecutionPlan stamp(const std::map<std::string, Tensor> &inputs,
                               const std::map<std::string, Tensor> &preallocatedOutputs,
                               const Stream &stream,
                               const std::map<std::string, TensorScalarBinding> &tensorScalarInputs) const;

    // Output shapes and dtypes for the kernel's input shapes (declared dtypes), and the launch
    // configuration (the launch rule runs here). Bounds are checked; errors name the kernel.
    LaunchContext launchContext(const std::map<std::string, LaunchContext::TensorFacts> &inputs, int32_t deviceNum) const;
    std::vector<LaunchContext::TensorFacts> outputFacts(const LaunchContext &inputsOnly) const;
    CudaKernelLaunchConfig launchConfig(const LaunchContext &context) const;

    // The compiled kernel, from the process cache; refuses loaded source whose compilation was not
    // allowed after its signature was checked.
    std::shared_ptr<const CudaKernelModule> compiledModule() const;

    // The declaration as saved with an expression (the source is stored apart), with backward
    // kernels referred to by their index in the saved kernel list.
    nlohmann::json declarationJson(const std::function<uint32_t(const std::shared_ptr<const CudaKernelExpression> &)> &indexOf) const;
    // A key under which equal kernels (declaration, source and launch rule) compare equal.
    const std::string &identityKey() const;

    // Loading: a kernel rebuilt from its saved declaration and decrypted source.
    static CudaKernelExpression fromSaved(const nlohmann::json &declaration,
                                          const std::string &name,
                                          const std::string &entrypoint,
                                          const std::string &source,
                                          const std::vector<std::shared_ptr<const CudaKernelExpression>> &savedKernels,
                                          uint32_t ownIndex,
                                          bool compilationAllowed,
                                          std::shared_ptr<const CudaKernelProvenance> provenance);
    const std::shared_ptr<const CudaKernelProvenance> &provenance() const { return _provenance; }
    // A copy whose loaded source may be compiled (its backward kernels too).
    std::shared_ptr<const CudaKernelExpression> withCompilationAllowed() const;

   private:
    CudaKernelExpression() = default;
    void finish();

    std::string _name;
    std::string _source;
    std::string _entrypoint;
    std::vector<InputDeclaration> _inputs;
    std::vector<OutputDeclaration> _outputs;
    std::vector<ScalarDeclaration> _scalars;
    std::shared_ptr<const LaunchRule> _launch;
    std::optional<Launch1D> _launch1d;
    std::vector<BackwardKernel> _backward;
    bool _loadedSourceCompilationAllowed = true;

    struct Derived;
    std::shared_ptr<const Derived> _derived;  // translation and identity, made by finish()
    std::shared_ptr<const CudaKernelProvenance> _provenance;
};

// The JSON form of one kernel's source inspection.
nlohmann::json cudaKernelSourceInspectionToJson(const std::string &name,
                                                const std::string &entrypoint,
                                                const std::string &source,
                                                const std::string &compiledSource,
                                                const std::string &compiledSourceHash,
                                                bool loadedSourceCompilationAllowed);

const char *cudaKernelInputKindName(CudaKernelInputKind kind);

}  // namespace KavoImplementation
