#pragma once

// A compiled expression: compile once, then stamp onto tensors and a stream (see Expression.h for
// the whole road). Compiling validates the graph; shapes are resolved, and the plan of stages
// built, for each distinct set of input shapes and types (cached).

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "DeepLearning/Implementation/Device/Stream.h"
#include "DeepLearning/Implementation/Expression/CompiledPlan.h"
#include "DeepLearning/Implementation/Expression/Outputs.h"
#include "DeepLearning/Implementation/Expression/StampedExecutionPlan.h"
#include "DeepLearning/Implementation/Expression/TensorScalarBinding.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

namespace KavoImplementation {

struct FusedEquationState;

// A compiled plan with, per stage, the launch metadata of fused-kernel stages (debug views).
struct PreparedRunPlan {
    std::shared_ptr<const CompiledPlan> plan;
    std::vector<std::pair<std::optional<FusedKernelLaunch>, int>> launches;  // one per stage
};

struct ParameterFan {
    uint64_t fanIn = 0;
    uint64_t fanOut = 0;
};

class FusedEquation {
   public:
    using TensorMap = std::map<std::string, Tensor>;
    using ScalarBindings = std::map<std::string, TensorScalarBinding>;
    using ShapeMap = std::map<std::string, std::vector<uint64_t>>;

    FusedEquation() = default;

    // The single result of an expression, named "output".
    static FusedEquation compile(const std::shared_ptr<PhysicalExpression> &expression, int32_t deviceNum);
    static FusedEquation compile(const PhysicalOutputs &outputs, int32_t deviceNum);

    const PhysicalOutputs &getPhysicalOutputs() const { return _outputs; }
    int32_t getDeviceNum() const { return _deviceNum; }
    std::vector<std::string> getOutputNames() const;
    // Tensor inputs the equation accepts (a backward equation also accepts its forward's inputs).
    std::vector<std::string> getInputNames() const;
    std::vector<std::string> getRuntimeScalarNames() const;

    std::shared_ptr<const CompiledPlan> compileForInputs(const TensorMap &inputs,
                                                         const std::map<std::string, float> &scalarInputs,
                                                         const ScalarBindings &tensorScalarInputs,
                                                         const ShapeMap &requestedOutputShapes = {}) const;
    std::shared_ptr<PreparedRunPlan> prepareConvenienceRunPlanForInputs(const TensorMap &inputs,
                                                                        const std::map<std::string, float> &scalarInputs,
                                                                        const ScalarBindings &tensorScalarInputs) const;

    // Outputs not preallocated are allocated on the stream's device.
    StampedExecutionPlan stamp(const TensorMap &inputs,
                               const Stream &stream,
                               const ScalarBindings &tensorScalarInputs,
                               const TensorMap &preallocatedOutputs,
                               const ShapeMap &requestedOutputShapes) const;
    StampedExecutionPlan stampSingleOutput(const TensorMap &inputs,
                                           const Stream &stream,
                                           const ScalarBindings &tensorScalarInputs,
                                           const std::optional<Tensor> &preallocatedOutput,
                                           const std::vector<uint64_t> &requestedOutputShape) const;

    // Stamp and run once (the plan is discarded; queued work keeps what it uses alive).
    void run(const Tensor &input, const Tensor &output, const Stream &stream) const;
    void run(const TensorMap &inputs, const std::map<std::string, float> &scalarInputs, const Tensor &output,
             const Stream &stream) const;
    void run(const TensorMap &inputs, const Tensor &output, const Stream &stream) const;
    void run(const Tensor &input, const TensorMap &outputs, const Stream &stream) const;
    void run(const TensorMap &inputs, const std::map<std::string, float> &scalarInputs, const TensorMap &outputs,
             const Stream &stream) const;
    void run(const TensorMap &inputs, const TensorMap &outputs, const Stream &stream) const;

    std::vector<uint64_t> getOutputShape(const Tensor &input) const;
    std::vector<uint64_t> getOutputShape(const TensorMap &inputs) const;
    std::map<std::string, std::vector<uint64_t>> getOutputShapes(const Tensor &input) const;
    std::map<std::string, std::vector<uint64_t>> getOutputShapes(const TensorMap &inputs) const;

    // Reverse-mode gradients: one output "<name>_grad" per name of wrtNames (every tensor input
    // when empty). The upstream gradient of the single output enters as errorInputName
    // (default "<output>_grad"); with accumulate, gradients are added to the output tensors.
    // keptReluOperandInputName: when the output is relu(z) or max(z, constant), an input that will
    // hold z as the forward pass computed it, read instead of recomputing z.
    FusedEquation compileBackward(const std::vector<std::string> &wrtNames,
                                  const std::optional<std::string> &errorInputName,
                                  bool accumulateGradOutputs,
                                  const std::optional<std::string> &keptReluOperandInputName = std::nullopt) const;
    FusedEquation compileBackward(const std::vector<std::string> &wrtNames,
                                  const std::map<std::string, std::string> &featureOutputNameToErrorInputName,
                                  bool accumulateGradOutputs) const;
    // As above, reading the forward outputs named in `savedOutputNameToInputName` (values a forward
    // run left behind) from inputs of the mapped names instead of computing them again.
    FusedEquation compileBackward(const std::vector<std::string> &wrtNames,
                                  const std::map<std::string, std::string> &featureOutputNameToErrorInputName,
                                  bool accumulateGradOutputs,
                                  const std::map<std::string, std::string> &savedOutputNameToInputName) const;

    // One equation computing the forward outputs `keptOutputs` and the gradients (outputs
    // "<name>_grad") of output `differentiatedOutput`, whose upstream gradient enters as
    // errorInputName in any shape that broadcasts to the output's: a pass that needs both reads
    // the inputs once.
    FusedEquation compileWithGradients(const std::vector<std::string> &wrtNames,
                                       const std::string &differentiatedOutput,
                                       const std::string &errorInputName,
                                       const std::vector<std::string> &keptOutputs) const;

    // Initializer fans of parameter inputs used as matmul, convolution or embedding weights.
    std::unordered_map<std::string, ParameterFan> getParameterFanOverrides(const TensorMap &inputs,
                                                                           const std::set<std::string> &parameterNames,
                                                                           const ScalarBindings &tensorScalarInputs,
                                                                           const ShapeMap &requestedOutputShapes) const;

   private:
    // The part of a map that a branch of a conditional equation reads.
    static TensorMap inputsFor(const FusedEquation &part, const TensorMap &inputs);
    static ScalarBindings scalarsFor(const FusedEquation &part, const ScalarBindings &bindings);

    friend class FusedEquationBackward;
    PhysicalOutputs _outputs;
    int32_t _deviceNum = 0;
    std::shared_ptr<FusedEquationState> _state;
};

}  // namespace KavoImplementation
