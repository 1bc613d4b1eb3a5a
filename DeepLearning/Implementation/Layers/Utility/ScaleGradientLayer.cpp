/*
 * Compiles the scaling of the error once and runs that plan on each backward pass.
 */
#include "DeepLearning/Implementation/Layers/Utility/ScaleGradientLayer.h"

#include "DeepLearning/Implementation/Expression/Expression.h"

namespace KavoImplementation {

void ScaleGradientLayer::compileImpl() {
    // Without both error tensors there is nothing to scale; _backward stays empty and backProp
    // does nothing.
    if (!_errorInput.has_value() || !_errorOutput.has_value())
        return;
    Outputs outputs = Expression::outputs({{"error_output", Expression::input("error_input") * Expression(double(_scale))}});
    const TensorPlacement placement = getPlacement();
    const int32_t deviceNum = placement.getMemDevice() == TensorPlacement::MemDevices::GPU ? placement.getDeviceNum() : 0;
    FusedEquation equation = FusedEquation::compile(outputs.physicalOutputs(), deviceNum);
    // The plan is bound to these two tensors and to _stream, which is why backProp ignores its own
    // error and stream arguments.
    _backward = equation.stamp({{"error_input", _errorInput.value()}}, _stream, {}, {{"error_output", _errorOutput.value()}}, {});
}

void ScaleGradientLayer::backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor> errorOut, Stream) {
    if (errorOut.has_value() && _backward.has_value())
        _backward->run();
}

}  // namespace KavoImplementation
