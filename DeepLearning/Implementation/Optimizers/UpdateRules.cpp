/*
 * Does the element arithmetic of the optimizers. Most functions return a lambda that updates one
 * tile, for a caller to run over a parameter; the projection and the two layer-wise updates run
 * their own passes through updateDense. Each lambda holds its coefficients and state base pointers
 * by value, so the state memory must outlive it. The weights and gradients are indexed from the
 * tile's start, while state pointers are bases that must first be advanced by the tile's offset.
 */
#include "DeepLearning/Implementation/Optimizers/UpdateRules.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace KavoImplementation::OptimizerKernels {

TileBody momentTiles(const MomentUpdate &update, float *m, float *v, float *vMax) {
    return [=](float *w, const float *g, uint64_t offset, uint64_t count, double *) {
        // Testing vMax before adding the offset passes null on as null in every tile, not just in
        // the one at offset 0.
        applyMomentUpdate(update, w, g, m + offset, v + offset, vMax ? vMax + offset : nullptr, count);
    };
}

TileBody sgdTiles(float lr) {
    return [lr](float *w, const float *g, uint64_t, uint64_t count, double *) {
        for (uint64_t i = 0; i < count; ++i)
            w[i] -= lr * g[i];
    };
}

TileBody sgdMomentumTiles(float lr, float mu, float *velocity) {
    return [lr, mu, velocity](float *w, const float *g, uint64_t offset, uint64_t count, double *) {
        float *u = velocity + offset;
        for (uint64_t i = 0; i < count; ++i) {
            // The velocity already holds the learning rate and the minus sign, so it is added to
            // the weight. With mu 0.9, lr 0.1, u 1 and g 2 it becomes 0.9 - 0.2 = 0.7, and w grows
            // by 0.7.
            u[i] = mu * u[i] - lr * g[i];
            w[i] += u[i];
        }
    };
}

// Expects a velocity signed as sgdMomentumTiles leaves it, hence the plus. Parameter and velocity
// are only read, so projecting does not advance the optimizer.
void projectMomentum(Tensor &projected, const Tensor &parameter, float mu, const float *velocity) {
    // The projected tensor is written from the parameter, read as the pass's input.
    updateDense(projected, &parameter, ParameterAccess::READ_WRITE, 0,
                [mu, velocity](float *p, const float *w, uint64_t offset, uint64_t count, double *) {
                    const float *u = velocity + offset;
                    for (uint64_t i = 0; i < count; ++i)
                        p[i] = w[i] + mu * u[i];
                });
}

TileBody rmspropTiles(float lr, float decay, float eps, float *squareAverage) {
    return [=](float *w, const float *g, uint64_t offset, uint64_t count, double *) {
        float *average = squareAverage + offset;
        for (uint64_t i = 0; i < count; ++i) {
            // The average takes in this gradient before it divides it. From an average of 0 with
            // decay 0.9 and g 2 it becomes 0.4, and the step is lr * 2 / 0.632, about 3.16 lr.
            average[i] = decay * average[i] + (1.0f - decay) * g[i] * g[i];
            w[i] -= lr * g[i] / (std::sqrt(average[i]) + eps);
        }
    };
}

TileBody adadeltaTiles(float lr, float decay, float eps, float *gradientSquareAverage, float *updateSquareAverage) {
    return [=](float *w, const float *g, uint64_t offset, uint64_t count, double *) {
        float *gradientAverage = gradientSquareAverage + offset;
        float *updateAverage = updateSquareAverage + offset;
        for (uint64_t i = 0; i < count; ++i) {
            gradientAverage[i] = decay * gradientAverage[i] + (1.0f - decay) * g[i] * g[i];
            // The numerator uses the average of earlier steps, since this step is not known yet.
            // Its eps starts the process: with updateAverage at 0 and no eps the step would be 0,
            // and so would every later one.
            const float step = std::sqrt(updateAverage[i] + eps) / std::sqrt(gradientAverage[i] + eps) * g[i];
            // Averages the step before lr scales it, so the learning rate does not feed back into
            // later steps.
            updateAverage[i] = decay * updateAverage[i] + (1.0f - decay) * step * step;
            w[i] -= lr * step;
        }
    };
}

TileBody adagradTiles(float lr, float eps, float *accumulator) {
    return [=](float *w, const float *g, uint64_t offset, uint64_t count, double *) {
        float *sum = accumulator + offset;
        for (uint64_t i = 0; i < count; ++i) {
            // The sum does not decay, so steps shrink as gradients pile up: gradients 3 and then 4
            // give sums 9 and 25, and steps of about lr and 0.8 lr.
            sum[i] += g[i] * g[i];
            w[i] -= lr * g[i] / (std::sqrt(sum[i]) + eps);
        }
    };
}

TileBody adamaxTiles(float stepSize, float b1, float b2, float eps, float *mBase, float *uBase) {
    return [=](float *w, const float *g, uint64_t offset, uint64_t count, double *) {
        float *m = mBase + offset;
        float *u = uBase + offset;
        for (uint64_t i = 0; i < count; ++i) {
            m[i] = b1 * m[i] + (1.0f - b1) * g[i];
            // A running maximum that fades by b2 until a larger gradient replaces it: with b2
            // 0.999, u 2 and g 1 it becomes 1.998. The loop has no bias correction, so stepSize
            // must already contain it.
            u[i] = std::max(b2 * u[i], std::fabs(g[i]));
            w[i] -= stepSize * m[i] / (u[i] + eps);
        }
    };
}

TileBody asgdTiles(const AsgdStep &step, float *averaged) {
    const float shrink = step.shrink, eta = step.eta, decay = step.decay, averageWeight = step.averageWeight;
    const bool averaging = step.averaging;
    return [=](float *w, const float *g, uint64_t offset, uint64_t count, double *) {
        float *ax = averaged + offset;
        for (uint64_t i = 0; i < count; ++i) {
            // Both reads of w[i] see the old weight. With shrink 0.99, eta 0.1, decay 0.01, w 1
            // and g 0.5 the result is 0.99 - 0.1 * 0.51 = 0.939.
            w[i] = shrink * w[i] - eta * (g[i] + decay * w[i]);
            // Averages the weight just written. A weight of 1 copies it into ax, and 1/n on the
            // n-th call gives the plain mean.
            if (averaging)
                ax[i] += (w[i] - ax[i]) * averageWeight;
        }
    };
}

// Needs two passes because the step size depends on norms over the whole tensor, which must be
// complete before the first weight changes.
void larsUpdate(Tensor &parameter, const Tensor &gradient, float *velocityBase, const LarsStep &step) {
    std::vector<double> squares =
        updateDense(parameter, &gradient, ParameterAccess::READ, 2, [](float *w, const float *g, uint64_t, uint64_t count, double *sums) {
            double weightSquares = 0.0, gradientSquares = 0.0;
            for (uint64_t i = 0; i < count; ++i) {
                // The cast makes the product a double; a weight of 1e20 squared would overflow a
                // float.
                weightSquares += static_cast<double>(w[i]) * w[i];
                gradientSquares += static_cast<double>(g[i]) * g[i];
            }
            sums[0] = weightSquares;
            sums[1] = gradientSquares;
        });

    const double weightNorm = std::sqrt(squares[0]);
    const double gradientNorm = std::sqrt(squares[1]);
    double trustRatio = 1.0;
    // Vectors such as biases keep ratio 1, and so do zero weights, which a ratio of 0 would hold
    // at zero. With norms 10 and 2, coefficient 0.001 and no decay or epsilon, the ratio is 0.005.
    if (parameter.getDimensions().size() > 1 && weightNorm > 0.0 && gradientNorm > 0.0)
        trustRatio = static_cast<double>(step.trustCoefficient) * weightNorm /
                     (gradientNorm + static_cast<double>(step.weightDecay) * weightNorm + static_cast<double>(step.epsilon));
    const float stepSize = static_cast<float>(static_cast<double>(step.learningRate) * trustRatio);
    const float mu = step.momentum, decay = step.weightDecay;
    const bool nesterov = step.nesterov;

    updateDense(parameter, &gradient, ParameterAccess::READ_WRITE, 0, [=](float *w, const float *g, uint64_t offset, uint64_t count, double *) {
        float *v = velocityBase + offset;
        for (uint64_t i = 0; i < count; ++i) {
            const float d = stepSize * (g[i] + decay * w[i]);
            v[i] = mu * v[i] + d;
            // Here the velocity is positive and subtracted, unlike in sgdMomentumTiles. With mu
            // 0.9, old v 1 and d 0.5, v becomes 1.4; the plain step is 1.4 and the Nesterov step
            // 0.9 * 1.4 + 0.5 = 1.76.
            w[i] -= nesterov ? mu * v[i] + d : v[i];
        }
    });
}

void lambUpdate(Tensor &parameter, const Tensor &gradient, float *mBase, float *vBase, const LambStep &step) {
    const float b1 = step.b1, b2 = step.b2, eps = step.eps, decay = step.weightDecay;
    const float correction1 = step.correction1, correction2 = step.correction2;
    // Shared by both passes, so that the direction applied is the one whose norm was measured.
    auto direction = [=](float m, float v, float w) { return (m / correction1) / (std::sqrt(v / correction2) + eps) + decay * w; };

    std::vector<double> squares = updateDense(
        parameter, &gradient, ParameterAccess::READ, 2, [=](float *w, const float *g, uint64_t offset, uint64_t count, double *sums) {
            float *m = mBase + offset;
            float *v = vBase + offset;
            double weightSquares = 0.0, directionSquares = 0.0;
            for (uint64_t i = 0; i < count; ++i) {
                // READ covers the parameter only: this pass already advances both moments, so it
                // must run exactly once per update.
                m[i] = b1 * m[i] + (1.0f - b1) * g[i];
                v[i] = b2 * v[i] + (1.0f - b2) * (g[i] * g[i]);
                const float u = direction(m[i], v[i], w[i]);
                weightSquares += static_cast<double>(w[i]) * w[i];
                directionSquares += static_cast<double>(u) * u;
            }
            sums[0] = weightSquares;
            sums[1] = directionSquares;
        });

    const double weightNorm = std::sqrt(squares[0]);
    const double directionNorm = std::sqrt(squares[1]);
    double trustRatio = 1.0;
    if (parameter.getDimensions().size() > 1 && weightNorm > 0.0)
        trustRatio = weightNorm / (directionNorm + static_cast<double>(step.trustRatioEpsilon));
    const float stepSize = static_cast<float>(static_cast<double>(step.learningRate) * trustRatio);

    // Takes no gradient, because the stored moments already contain it. The direction is
    // recomputed from them and the still unchanged weight, which saves a buffer of the parameter's
    // size.
    updateDense(parameter, nullptr, ParameterAccess::READ_WRITE, 0, [=](float *w, const float *, uint64_t offset, uint64_t count, double *) {
        const float *m = mBase + offset;
        const float *v = vBase + offset;
        for (uint64_t i = 0; i < count; ++i)
            w[i] -= stepSize * direction(m[i], v[i], w[i]);
    });
}

}  // namespace KavoImplementation::OptimizerKernels
