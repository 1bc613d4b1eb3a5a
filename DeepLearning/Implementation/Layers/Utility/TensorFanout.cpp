/*
 * Backward half of the fan-out: sums the consumers' errors into the input's error.
 */
#include "DeepLearning/Implementation/Layers/Utility/TensorFanout.h"

#include "DeepLearning/Implementation/Kernels/Elementwise/Elementwise.h"

namespace KavoImplementation {

void TensorFanout::computeBackward(uint32_t batchSize) {
    if (!_inputs[0].errorOutput.has_value())
        return;
    std::vector<Tensor> errors;
    // Consumers that send no error back are left out of the sum.
    for (const OutputConnection &output : _outputs)
        if (output.errorInput.has_value())
            errors.push_back(output.errorInput.value());
    enqueueSum(errors, _inputs[0].errorOutput.value(), _stream);
}

}  // namespace KavoImplementation
