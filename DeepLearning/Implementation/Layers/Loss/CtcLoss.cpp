/*
 * Computes a sequence loss and its logit gradient on the CPU, as a function enqueued on the
 * stream. compileImpl fixes the types and shapes that the raw pointer arithmetic relies on;
 * computeForward then validates the data of the valid examples before it runs exampleLoss for them
 * in parallel. exampleLoss works in double precision log space: a forward table gives the loss,
 * and a backward table is added only when a gradient is wanted. The gradient is written during the
 * forward pass, so computeBackward has nothing to do.
 */
#include "DeepLearning/Implementation/Layers/Loss/CtcLoss.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "DeepLearning/Implementation/Layers/BatchExampleError.h"
#include "Utilities/Common/ThreadPool.h"

namespace KavoImplementation {

namespace {

constexpr double NEG_INF = -std::numeric_limits<double>::infinity();

// Returns log(exp(a) + exp(b)) by factoring out the larger term, so very small probabilities do
// not underflow. The early returns are needed because two negative infinities would subtract to
// NaN.
double logAdd(double a, double b) {
    if (a == NEG_INF)
        return b;
    if (b == NEG_INF)
        return a;
    const double top = std::max(a, b);
    return top + std::log1p(std::exp(-std::abs(a - b)));
}

uint64_t readOffset(const Tensor &offsets, uint64_t row) {
    if (offsets.getDataType() == DataType::UINT64)
        return offsets.getMemPtr<uint64_t>()[row];
    return offsets.getMemPtr<uint32_t>()[row];
}

}  // namespace

CtcLoss::CtcLoss(float lossWeight, OutOfBoundsGradients outOfBounds)
    : MultiConnectionLayer(4, 1), _lossWeight(lossWeight), _outOfBounds(outOfBounds) {}

std::optional<Tensor> CtcLoss::createFeatureOutputTensor(uint32_t outputConnection) {
    const std::optional<Tensor> &logits = _inputs[0].featureInput;
    KAVO_CHECK_TEXT(logits.has_value(), "featureInput.has_value()");
    return Tensor(logits->getPlacement(), TensorDescriptor(DataType::FP32, {logits->getDimensions()[0], 1}));
}

// Only the logits receive an error.
std::optional<Tensor> CtcLoss::createErrorOutputTensor(uint32_t inputConnection, bool backPropagateError) {
    if (inputConnection != 0)
        return std::nullopt;
    return MultiConnectionLayer::createErrorOutputTensor(inputConnection, backPropagateError);
}

void CtcLoss::compileImpl() {
    for (const InputConnection &input : _inputs)
        KAVO_CHECK_TEXT(input.featureInput.has_value(), "featureInput.has_value()");
    const Tensor &logits = _inputs[0].featureInput.value();
    const uint64_t batch = logits.getDimensions()[0];
    KAVO_CHECK(logits.getDataType() == DataType::FP32 && logits.getDimensions().size() == 3);
    const Tensor &offsets = _inputs[2].featureInput.value();
    // Row b spans offsets b to b + 1, so a batch of 4 needs 5 offsets.
    if (offsets.getDimensions().size() != 1 || offsets.getDimensions()[0] != batch + 1)
        throw std::runtime_error("CtcLoss: the labels' row partition has " + std::to_string(offsets.getDimensions()[0] - 1) +
                                 " rows but the network is placed with batch size " + std::to_string(batch) + ".");
    const Tensor &inputLengths = _inputs[3].featureInput.value();
    KAVO_CHECK(inputLengths.getTotalNumElements() == batch && isCudnnCtcLengthDataType(inputLengths.getDataType()));
    KAVO_CHECK(_inputs[1].featureInput->getDataType() == DataType::INT32);
    if (!_outputs[0].featureOutput.has_value())
        _outputs[0].featureOutput = createFeatureOutputTensor(0);
}

std::optional<double> CtcLoss::exampleLoss(const float *logits, uint64_t timeSteps, uint64_t numClasses, uint64_t inputLength,
                                           const std::vector<int32_t> &labels, double *gradient) {
    const uint64_t numLabels = labels.size();
    // Cleared before any return, so an impossible alignment, an empty input and the steps past
    // inputLength all leave zeros, whatever the reused buffer held.
    if (gradient != nullptr)
        std::fill(gradient, gradient + timeSteps * numClasses, 0.0);
    // Equal neighbours need a blank between them or they would merge into one label: labels 3, 3,
    // 5 need 4 steps.
    uint64_t required = numLabels;
    for (uint64_t i = 1; i < numLabels; ++i)
        required += labels[i] == labels[i - 1] ? 1 : 0;
    if (required > inputLength)
        return std::nullopt;
    // Only an empty label sequence gets here with no steps; its one empty path has probability 1.
    // Returning now also keeps inputLength - 1 below from wrapping around.
    if (inputLength == 0)
        return 0.0;

    // Log-probabilities of the classes at each used time step.
    std::vector<double> logY(inputLength * numClasses);
    for (uint64_t t = 0; t < inputLength; ++t) {
        const float *z = logits + t * numClasses;
        // Subtracting the largest logit makes every exponent at most 0, so the sum cannot
        // overflow; it is added back in the normaliser.
        double top = z[0];
        for (uint64_t k = 1; k < numClasses; ++k)
            top = std::max(top, static_cast<double>(z[k]));
        double total = 0.0;
        for (uint64_t k = 0; k < numClasses; ++k)
            total += std::exp(z[k] - top);
        const double normaliser = top + std::log(total);
        for (uint64_t k = 0; k < numClasses; ++k)
            logY[t * numClasses + k] = z[k] - normaliser;
    }

    // The label sequence with blanks around and between the labels.
    const uint64_t states = 2 * numLabels + 1;
    // The zero fill supplies the blanks, and labels land on the odd states: 3, 5 becomes 0, 3, 0,
    // 5, 0.
    std::vector<int32_t> extended(states, 0);
    for (uint64_t i = 0; i < numLabels; ++i)
        extended[2 * i + 1] = labels[i];
    auto emission = [&](uint64_t t, uint64_t s) { return logY[t * numClasses + extended[s]]; };
    // A path may jump from one label to the next without the blank between them only if the two
    // differ. For 3, 3 the states are 0, 3, 0, 3, 0, and state 3 may not be entered from state 1.
    // Blank states are never entered by a jump.
    auto canSkip = [&](uint64_t s) { return s >= 2 && extended[s] != 0 && extended[s] != extended[s - 2]; };

    // alpha: paths through state s at step t, emissions up to t included.
    std::vector<double> alpha(inputLength * states, NEG_INF);
    // A path starts in the leading blank or the first label; the other states stay at log 0 for
    // the first step.
    alpha[0] = emission(0, 0);
    if (states > 1)
        alpha[1] = emission(0, 1);
    for (uint64_t t = 1; t < inputLength; ++t)
        for (uint64_t s = 0; s < states; ++s) {
            // A state is reached by staying, by advancing one state, or by the permitted jump over
            // a blank.
            double sum = alpha[(t - 1) * states + s];
            if (s >= 1)
                sum = logAdd(sum, alpha[(t - 1) * states + s - 1]);
            if (canSkip(s))
                sum = logAdd(sum, alpha[(t - 1) * states + s - 2]);
            alpha[t * states + s] = sum == NEG_INF ? NEG_INF : sum + emission(t, s);
        }
    const uint64_t last = (inputLength - 1) * states;
    // A complete path ends in the trailing blank or the last label. Without labels there is a
    // single blank state, hence the guard.
    double logP = alpha[last + states - 1];
    if (states > 1)
        logP = logAdd(logP, alpha[last + states - 2]);
    if (gradient == nullptr)
        return -logP;

    // beta: the rest of the paths from state s at step t, emissions after t.
    std::vector<double> beta(inputLength * states, NEG_INF);
    beta[last + states - 1] = 0.0;
    if (states > 1)
        beta[last + states - 2] = 0.0;
    // The index is unsigned, so the test precedes the decrement; the loop visits inputLength - 2
    // down to 0, and nothing when there is one step.
    for (uint64_t t = inputLength - 1; t-- > 0;)
        for (uint64_t s = 0; s < states; ++s) {
            // Emissions are taken at t + 1, leaving the one at t to alpha, so that alpha + beta
            // counts each emission once.
            double sum = beta[(t + 1) * states + s] + emission(t + 1, s);
            if (s + 1 < states)
                sum = logAdd(sum, beta[(t + 1) * states + s + 1] + emission(t + 1, s + 1));
            // The jump is judged at the state it lands in, which keeps these transitions identical
            // to those of the forward table.
            if (s + 2 < states && canSkip(s + 2))
                sum = logAdd(sum, beta[(t + 1) * states + s + 2] + emission(t + 1, s + 2));
            beta[t * states + s] = sum;
        }

    // d(-log P)/dz_k = softmax_k - (paths through class k at t) / P.
    std::vector<double> occupancy(numClasses);
    for (uint64_t t = 0; t < inputLength; ++t) {
        std::fill(occupancy.begin(), occupancy.end(), NEG_INF);
        // States that share a class are pooled, since all blanks, and repeated labels, read the
        // same logit.
        for (uint64_t s = 0; s < states; ++s)
            occupancy[extended[s]] = logAdd(occupancy[extended[s]], alpha[t * states + s] + beta[t * states + s]);
        // With one step, two classes, zero logits and label 1, the softmax is 0.5 each and every
        // valid path uses class 1, so the gradient is 0.5 and -0.5.
        for (uint64_t k = 0; k < numClasses; ++k)
            gradient[t * numClasses + k] = std::exp(logY[t * numClasses + k]) - std::exp(occupancy[k] - logP);
    }
    return -logP;
}

void CtcLoss::computeForward(bool validationPass, uint32_t batchSize) {
    // Without an error tensor to fill, the backward table is skipped and only the loss is
    // computed.
    const bool training = !validationPass && !isInferenceOnly() && _inputs[0].errorOutput.has_value();
    const Tensor logits = _inputs[0].featureInput.value(), values = _inputs[1].featureInput.value();
    const Tensor offsets = _inputs[2].featureInput.value(), inputLengths = _inputs[3].featureInput.value();
    const Tensor raw = _outputs[0].featureOutput.value();
    const std::optional<Tensor> error = training ? _inputs[0].errorOutput : std::nullopt;
    // The weight and the mean over valid examples apply to the gradient alone; the raw loss stays
    // unscaled. Weight 1 with 4 valid examples gives 0.25.
    const float scale = _lossWeight / static_cast<float>(batchSize);
    const OutOfBoundsGradients outOfBounds = _outOfBounds;

    _stream.enqueue([=]() {
        const uint64_t batch = logits.getDimensions()[0], timeSteps = logits.getDimensions()[1], numClasses = logits.getDimensions()[2];
        const uint64_t capacity = values.getDimensions()[0];
        const int32_t *ids = values.getMemPtr<int32_t>();
        const int32_t *lengths = inputLengths.getMemPtr<int32_t>();
        // Everything read from data is checked before any of it is used.
        uint64_t previous = readOffset(offsets, 0);
        for (uint64_t b = 0; b < batchSize; ++b) {
            const uint64_t end = readOffset(offsets, b + 1);
            // Comparing with the previous end as well as the capacity ensures that the label loop
            // and the later copy stay inside the packed values.
            if (end < previous || end > capacity)
                throw BatchExampleError("CtcLoss: label offsets " + std::to_string(previous) + " to " + std::to_string(end) + " of ", b,
                                        " do not lie within the " + std::to_string(capacity) + " packed labels.");
            for (uint64_t i = previous; i < end; ++i)
                if (ids[i] < 1 || static_cast<uint64_t>(ids[i]) >= numClasses)
                    throw BatchExampleError("CtcLoss: label " + std::to_string(ids[i]) + " at position " + std::to_string(i - previous) + " of ",
                                            b, " is not a class id from 1 to " + std::to_string(numClasses - 1) + " (0 is the blank).");
            if (lengths[b] < 0 || static_cast<uint64_t>(lengths[b]) > timeSteps)
                throw BatchExampleError("CtcLoss: input length " + std::to_string(lengths[b]) + " of ", b,
                                        " is not from 0 to the " + std::to_string(timeSteps) + " time steps of the logits.");
            previous = end;
        }

        float *losses = raw.getMemPtr<float>();
        float *gradients = error.has_value() ? error->getMemPtr<float>() : nullptr;
        const uint64_t exampleElements = timeSteps * numClasses;
        // Runs over the physical batch rather than batchSize, so padding rows are overwritten
        // instead of keeping results from an earlier pass. Each example writes only its own loss
        // and gradient rows, so the workers need no lock.
        parallelFor(0, batch, 1, [&](uint64_t begin, uint64_t stop) {
            // One scratch buffer serves all examples of a range, which works because exampleLoss
            // clears it on entry.
            std::vector<double> gradient(gradients != nullptr ? exampleElements : 0);
            for (uint64_t b = begin; b < stop; ++b) {
                float *exampleGradient = gradients != nullptr ? gradients + b * exampleElements : nullptr;
                if (b >= batchSize) {  // padding: no loss, no error
                    losses[b] = 0.0f;
                    if (exampleGradient != nullptr)
                        std::fill(exampleGradient, exampleGradient + exampleElements, 0.0f);
                    continue;
                }
                const uint64_t first = readOffset(offsets, b), end = readOffset(offsets, b + 1);
                const std::vector<int32_t> labels(ids + first, ids + end);
                const std::optional<double> loss = exampleLoss(logits.getMemPtr<float>() + b * exampleElements, timeSteps, numClasses,
                                                               static_cast<uint64_t>(lengths[b]), labels,
                                                               exampleGradient != nullptr ? gradient.data() : nullptr);
                if (!loss.has_value()) {
                    losses[b] = outOfBounds == OutOfBoundsGradients::ZERO ? std::numeric_limits<float>::infinity() : 0.0f;
                    if (exampleGradient != nullptr)
                        std::fill(exampleGradient, exampleGradient + exampleElements, 0.0f);
                    continue;
                }
                losses[b] = static_cast<float>(loss.value());
                // Scaling happens in double precision before narrowing to float, and covers every
                // time step so that unused ones receive their zeros.
                if (exampleGradient != nullptr)
                    for (uint64_t i = 0; i < exampleElements; ++i)
                        exampleGradient[i] = static_cast<float>(scale * gradient[i]);
            }
        });
    });
    // Called after the gradient work has been enqueued, and only if the logits come from a layer
    // that can take the error.
    if (error.has_value() && _inputs[0].previousLayer != nullptr)
        sendBackward(_inputs[0].previousLayer, _inputs[0].previousConnectionType, _inputs[0].errorOutput, batchSize);
}

}  // namespace KavoImplementation
