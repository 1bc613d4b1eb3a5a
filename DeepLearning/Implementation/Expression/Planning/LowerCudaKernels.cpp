// Lowering of custom CUDA kernels: operands converted to the declared types, launch rules
// evaluated for the bound shapes.

#include "DeepLearning/Implementation/Expression/Planning/Lowering.h"

#include <map>
#include <stdexcept>
#include <string>

#include "DeepLearning/Implementation/CudaKernels/CudaKernelExpression.h"
#include "DeepLearning/Implementation/Expression/Operations/Lowerings.h"
#include "DeepLearning/Implementation/Expression/Planning/PlanningSupport.h"
#include "DeepLearning/Implementation/Kernels/KernelSupport.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

namespace KavoImplementation::Planning {

// Turns one custom kernel node into a library stage whose argument list follows a fixed order:
// node inputs, then output buffers, then declared constants. Tensor operands are converted through
// denseAs before their buffer is read, while other operands are passed as runtime scalars. The
// shapes and types gathered on the way feed the launch rules, first with inputs alone for the
// constants, then with outputs added for the launch configuration. The stage is registered under a
// new index and the outputs are marked as produced by it.
void Lowering::lowerCudaKernel(uint32_t i) {
    using Facts = CudaKernelExpression::LaunchContext::TensorFacts;
    const PhysicalNode &node = _nodes[i];
    const CudaKernelExpression &kernel = *node.kernel;
    CudaKernelStageParameters p;
    p.kernel = node.kernel;
    std::map<std::string, Facts> inputFacts;
    // Declarations and node inputs are paired by position, so both lists must keep the same order
    // and length.
    for (size_t k = 0; k < node.inputs.size(); ++k) {
        const CudaKernelExpression::InputDeclaration &declared = kernel.inputs()[k];
        if (declared.kind == CudaKernelInputKind::TENSOR) {
            DenseOperand operand = _state.denseAs(node.inputs[k], declared.dtype);
            const PlanBuffer &inputBuffer = _state.plan->buffers[operand.buffer];
            p.arguments.push_back(CudaKernelStageArgument::ofBuffer(
                operand.buffer, declared.dtype,
                inputBuffer.numElements() * static_cast<uint64_t>(TensorDescriptor::getElementSizeInBytes(inputBuffer.dtype))));
            // Facts are keyed by declared name. Runtime scalars add no entry, so launch rules
            // cannot depend on them.
            inputFacts[declared.name] = {operand.shape, declared.dtype};
        } else {
            p.arguments.push_back(CudaKernelStageArgument::ofRuntimeScalar(_state.scalarOperand(node.inputs[k]), declared.dtype));
        }
    }
    // A copy keeps inputFacts free of outputs, because the constants below are evaluated against
    // inputs alone.
    std::map<std::string, Facts> allFacts = inputFacts;
    for (uint32_t k = 0; k < kernel.outputs().size(); ++k) {
        const NodeRef ref{i, k};
        uint32_t buffer = _state.bufferFor(ref);
        const PlanBuffer &bufferInfo = _state.plan->buffers[buffer];
        // The size follows the buffer's own dtype: 1000 FP32 elements give 4000 bytes.
        const uint64_t bytes = bufferInfo.numElements() * static_cast<uint64_t>(TensorDescriptor::getElementSizeInBytes(bufferInfo.dtype));
        p.arguments.push_back(CudaKernelStageArgument::ofBuffer(buffer, kernel.outputs()[k].dtype, bytes));
        p.outputs.push_back(buffer);
        p.outputBytes.push_back(bytes);
        allFacts[kernel.outputs()[k].name] = {type(ref).shape, kernel.outputs()[k].dtype};
    }
    try {
        const CudaKernelExpression::LaunchContext inputsOnly = kernel.launchContext(inputFacts, _deviceNum);
        for (const CudaKernelExpression::ScalarDeclaration &scalar : kernel.scalars())
            p.arguments.push_back(CudaKernelStageArgument::ofConstant(scalar.value, scalar.dtype, inputsOnly));
        p.config = kernel.launchConfig(kernel.launchContext(allFacts, _deviceNum));
    } catch (const std::invalid_argument &error) {
        refuse(error.what());  // sizes come from the bound tensors: a stamping error
    }
    p.module = kernel.compiledModule();
    p.usesBarriers = kernel.usesBarriers();
    // Copied before p is moved into the stage, since the marking loop at the end still needs the
    // buffer ids.
    std::vector<uint32_t> outputs = p.outputs;
    std::shared_ptr<PlanStage> stage = makeCudaKernelStage(std::move(p));
    stage->flops = 0;
    int index = _state.newStageIndex();
    _state.libraryStages[index] = stage;
    for (uint32_t k = 0; k < outputs.size(); ++k)
        _state.markResult({i, k}, outputs[k], index);
}

// The lowerings the operation table names (Operations/Lowerings.h).
void lowerCudaKernel(Lowering &lowering, uint32_t i) { lowering.lowerCudaKernel(i); }

}  // namespace KavoImplementation::Planning
