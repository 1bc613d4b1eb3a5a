#pragma once

#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Implementation/Layers/MultiConnectionLayer.h"

namespace KavoImplementation {

// The element type of the CTC input lengths.
inline bool isCudnnCtcLengthDataType(DataType dataType) { return dataType == DataType::INT32; }

// Connectionist temporal classification ("Connectionist Temporal Classification: Labelling
// Unsegmented Sequence Data with Recurrent Neural Networks", Graves et al., 2006): the negative log
// probability of an example's label sequence summed over every alignment of its first
// input_length time steps, by the forward-backward recursions in log space. Class 0 is the blank.
//
// Inputs: logits [batch, T, C] fp32 (softmax taken over C), packed label ids [total] int32, their
// row offsets [batch + 1] (uint32 or uint64) and input lengths [batch, 1] int32. Output: the raw
// loss [batch, 1] fp32. In a training pass the layer starts the backward pass with the logits'
// gradient lossWeight / validExamples * (softmax(z) - occupancy / P).
//
// Every index read from data is checked first: offsets (non-decreasing, within the packed values),
// input lengths (0 to T) and label ids (1 to C - 1); a violation fails the pass with a message that
// names the example. An example whose labels cannot be aligned in its input length (L labels with
// R adjacent repeats need L + R steps) sends no gradient; its raw loss is +infinity in ZERO mode and
// 0 in SKIP mode, where the example is left out.
class CtcLoss : public MultiConnectionLayer {
   public:
    enum class OutOfBoundsGradients : int32_t { ZERO = 0, SKIP = 1 };

    CtcLoss(float lossWeight, OutOfBoundsGradients outOfBounds);

    std::string getLayerType() const override { return "CtcLoss"; }
    bool startsBackwardPass() const override { return true; }

    // One example: its loss and, when gradient is given, the gradient of the loss with respect to
    // the logits [T, C] (rows from inputLength on are zero). Nullopt when the labels cannot be
    // aligned in inputLength steps. Label ids must lie in [1, C).
    static std::optional<double> exampleLoss(const float *logits, uint64_t timeSteps, uint64_t numClasses, uint64_t inputLength,
                                             const std::vector<int32_t> &labels, double *gradient);

   protected:
    std::optional<Tensor> createFeatureOutputTensor(uint32_t outputConnection) override;
    std::optional<Tensor> createErrorOutputTensor(uint32_t inputConnection, bool backPropagateError) override;
    void compileImpl() override;
    void computeForward(bool validationPass, uint32_t batchSize) override;
    void computeBackward(uint32_t batchSize) override {}

   private:
    float _lossWeight;
    OutOfBoundsGradients _outOfBounds;
};

}  // namespace KavoImplementation
