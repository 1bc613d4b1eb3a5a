// A user's CUDA kernel (CudaKernels/): its inputs -> its outputs, as the kernel declares them.

#include <map>
#include <stdexcept>

#include "DeepLearning/Implementation/CudaKernels/CudaKernelExpression.h"
#include "DeepLearning/Implementation/Expression/Operations/GradientRules.h"
#include "DeepLearning/Implementation/Expression/Operations/Lowerings.h"
#include "DeepLearning/Implementation/Expression/Operations/TypeRules.h"

namespace KavoImplementation {
namespace {

constexpr ExprOpCategory B = ExprOpCategory::LIBRARY;

void inferCudaKernel(TypeRuleContext &c) {
    const CudaKernelExpression &kernel = *c.node.kernel;
    std::map<std::string, CudaKernelExpression::LaunchContext::TensorFacts> tensors;
    for (size_t k = 0; k < c.node.inputs.size(); ++k) {
        const CudaKernelExpression::InputDeclaration &declared = kernel.inputs()[k];
        if (declared.kind == CudaKernelInputKind::TENSOR)
            tensors[declared.name] = {c.in(k).shape, declared.dtype};
        else if (c.in(k).numElements() != 1)
            refuseType("CudaKernelExpression '" + kernel.name() + "': the runtime-scalar input '" + declared.name +
                       "' must have one element, got shape " + shapeToString(c.in(k).shape) + ".");
    }
    std::vector<CudaKernelExpression::LaunchContext::TensorFacts> facts;
    try {
        facts = kernel.outputFacts(kernel.launchContext(tensors, 0));
    } catch (const std::invalid_argument &error) {
        refuseType(error.what());  // sizes come from the bound tensors: a stamping error
    }
    for (size_t k = 0; k < facts.size(); ++k)
        c.results[k] = ValueType{facts[k].shape, facts[k].dtype, false};
}

// Each output with an upstream gradient runs the backward kernel attached to it: the upstream
// gradient enters under the declared name, the forward inputs under theirs, and each mapped
// backward output is the gradient of one forward input.
void cudaKernelGradient(GradientContext &c) {
    const CudaKernelExpression &kernel = *c.node().kernel;
    for (size_t k = 0; k < kernel.outputs().size(); ++k) {
        if (!c.upstream(k))
            continue;
        const std::string &output = kernel.outputs()[k].name;
        const CudaKernelExpression::BackwardKernel *entry = nullptr;
        for (const CudaKernelExpression::BackwardKernel &candidate : kernel.backwardKernels())
            if (candidate.forwardOutputName == output)
                entry = &candidate;
        if (entry == nullptr)
            refuseGradient("CudaKernelExpression '" + kernel.name() + "' has no backward kernel for its output '" + output + "'.");
        const CudaKernelExpression &backward = *entry->kernel;
        std::map<std::string, Expression> inputs;
        for (const CudaKernelExpression::InputDeclaration &declared : backward.inputs())
            inputs.emplace(declared.name,
                           declared.name == entry->upstreamGradientInputName ? *c.upstream(k) : c.operand(*kernel.inputIndex(declared.name)));
        std::vector<Expression> results = backward.applyExpressions(inputs);
        for (const auto &[gradient, forwardInput] : entry->inputGradients)
            c.toOperand(*kernel.inputIndex(forwardInput), results[*backward.outputIndex(gradient)]);
    }
}

// The kernel's declared inputs and outputs; a node without its kernel does not say.
int cudaKernelArity(const PhysicalNode &node) {
    return node.kernel ? static_cast<int>(node.kernel->inputs().size()) : kVariadicArity;
}
uint32_t cudaKernelResults(const PhysicalNode &node) {
    return node.kernel ? static_cast<uint32_t>(node.kernel->outputs().size()) : 1;
}

constexpr OperationDeclaration kOperations[] = {
    // Any output may carry the only upstream gradient, not just the first.
    {ExprOp::CUDA_KERNEL, "cuda_kernel", B, cudaKernelArity, cudaKernelResults, traits().withGradientOfEveryResult(), inferCudaKernel,
     cudaKernelGradient, {}, Planning::lowerCudaKernel},
};

}  // namespace

std::span<const OperationDeclaration> cudaKernelOperations() { return kOperations; }

}  // namespace KavoImplementation
