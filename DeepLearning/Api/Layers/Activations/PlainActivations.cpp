// The expressions of the activations without parameters. Each builds exactly the graph its
// class documents; the library fuses and differentiates that graph.

#include "DeepLearning/Api/Layers/Activations/Exponential.h"
#include "DeepLearning/Api/Layers/Activations/Gelu.h"
#include "DeepLearning/Api/Layers/Activations/HardSigmoid.h"
#include "DeepLearning/Api/Layers/Activations/HardSwish.h"
#include "DeepLearning/Api/Layers/Activations/Mish.h"
#include "DeepLearning/Api/Layers/Activations/Relu.h"
#include "DeepLearning/Api/Layers/Activations/Relu6.h"
#include "DeepLearning/Api/Layers/Activations/Selu.h"
#include "DeepLearning/Api/Layers/Activations/Sigmoid.h"
#include "DeepLearning/Api/Layers/Activations/SoftPlus.h"
#include "DeepLearning/Api/Layers/Activations/SoftSign.h"
#include "DeepLearning/Api/Layers/Activations/Swish.h"
#include "DeepLearning/Api/Layers/Activations/Tanh.h"
#include "DeepLearning/Implementation/Expression/ActivationExpressions.h"

namespace Kavo {

using KavoImplementation::Expression;

// The result has no upper bound: in FP32 an input above about 88.7 already overflows to infinity.
Expression Exponential::toExpression(const Expression &input) const { return input.exp(); }

Expression Gelu::toExpression(const Expression &input) const { return KavoImplementation::geluExpression(input); }

Expression HardSigmoid::toExpression(const Expression &input) const { return ((input * 0.2) + 0.5).min(1.0).max(0.0); }

Expression HardSwish::toExpression(const Expression &input) const { return input.hardSwish(); }

Expression Mish::toExpression(const Expression &input) const { return input.mish(); }

// Negative inputs become 0 and the rest pass through: -2 gives 0 and 3 gives 3.
Expression Relu::toExpression(const Expression &input) const { return input.max(0.0); }

Expression Relu6::toExpression(const Expression &input) const { return input.relu6(); }

Expression Selu::toExpression(const Expression &input) const { return KavoImplementation::seluExpression(input); }

Expression Sigmoid::toExpression(const Expression &input) const { return KavoImplementation::sigmoidExpression(input); }

// Writing log(1 + exp(x)) directly here would overflow inside exp at x = 1000, although the true
// result is about 1000.
Expression SoftPlus::toExpression(const Expression &input) const { return KavoImplementation::softPlusExpression(input); }

// The denominator is at least 1, so x = 0 divides 0 by 1 and no input divides by zero. For
// example, x = -3 gives -3 / 4 = -0.75.
Expression SoftSign::toExpression(const Expression &input) const { return input / (input.abs() + 1.0); }

Expression Swish::toExpression(const Expression &input) const { return input.swish(); }

Expression Tanh::toExpression(const Expression &input) const { return input.tanh(); }

}  // namespace Kavo

#include "DeepLearning/Api/Layers/Activations/Elu.h"

namespace Kavo {

KavoImplementation::Expression Elu::toExpression(const KavoImplementation::Expression &input) const {
    // This graph depends on the object as well as the input, because alpha is read when the graph
    // is built.
    return KavoImplementation::eluExpression(input, static_cast<double>(alpha));
}

}  // namespace Kavo
