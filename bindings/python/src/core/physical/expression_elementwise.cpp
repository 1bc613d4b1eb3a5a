// kavo.physical.Expression: operators, comparisons, logic, selection, clamping, unary math and
// activation functions.

#include "core/physical/ExpressionBinders.h"
#include "DeepLearning/Implementation/Expression/ActivationExpressions.h"

namespace Kavo::PythonBindings {

using KavoImplementation::Expression;

// Gives the Python Expression class its operators, comparisons, logic, selection, clamping and
// elementwise math. Each binding forwards to a C++ Expression operator, member or activation
// helper and returns the resulting Expression, so Python code composes a graph instead of
// computing numbers. Repetitive groups are driven by data: a local lambda registers each
// comparison under both a dunder and a readable name, and a table of member pointers feeds a loop
// for the unary functions. Functions that need extra scalars or free helpers are bound one by one
// after that.
void bindExpressionElementwise(nb::class_<Expression> &cls) {
    using E = const Expression &;
    // Operators are plain methods (not binding-library operators): a failed dispatch raises
    // TypeError instead of returning NotImplemented.
    cls.def("__add__", [](E self, E other) { return self + other; }, nb::arg("other"));
    // Python calls the reflected form when the left operand cannot handle the operation, with self
    // being the right operand. Operands must be swapped back: 2 - x arrives as x.__rsub__(2) and
    // has to build 2 - x, not x - 2. Addition follows the same pattern to keep operand order in
    // the graph.
    cls.def("__radd__", [](E self, E other) { return other + self; }, nb::arg("other"));
    cls.def("__sub__", [](E self, E other) { return self - other; }, nb::arg("other"));
    cls.def("__rsub__", [](E self, E other) { return other - self; }, nb::arg("other"));
    cls.def("__mul__", [](E self, E other) { return self * other; }, nb::arg("other"));
    cls.def("__rmul__", [](E self, E other) { return other * self; }, nb::arg("other"));
    cls.def("__truediv__", [](E self, E other) { return self / other; }, nb::arg("other"));
    cls.def("__rtruediv__", [](E self, E other) { return other / self; }, nb::arg("other"));
    cls.def("__pow__", [](E self, E other) { return self.pow(other); });
    // Here self is the exponent: 2 ** x arrives with self = x and other = 2, so the base is other.
    cls.def("__rpow__", [](E self, E other) { return other.pow(self); }, nb::arg("other"));
    cls.def("__neg__", [](E self) { return -self; });

    // Registers one member under two Python names, so a == b and a.equal(b) build the same node.
    // The parameter type fixes the accepted signature and picks the matching overload if a member
    // has several. The member pointer is captured by value because the bound functions outlive
    // this helper's parameters.
    auto binary = [&](const char *dunder, const char *named, Expression (Expression::*member)(const Expression &) const) {
        cls.def(dunder, [member](E self, E other) { return (self.*member)(other); }, nb::arg("other"));
        cls.def(named, [member](E self, E other) { return (self.*member)(other); }, nb::arg("other"));
    };
    // Equality yields an Expression, not a Python bool, so it describes an elementwise comparison
    // rather than testing whether two graph objects are the same.
    binary("__eq__", "equal", &Expression::equal);
    binary("__ne__", "not_equal", &Expression::notEqual);
    // Ordering comparisons need no reflected versions, because Python swaps them itself: 2 < x
    // becomes x.__gt__(2).
    binary("__lt__", "less_than", &Expression::lessThan);
    binary("__le__", "less_equal", &Expression::lessEqual);
    binary("__gt__", "greater_than", &Expression::greaterThan);
    binary("__ge__", "greater_equal", &Expression::greaterEqual);
    // The & and | operators are bound to logical operations, not bitwise ones, since Python's
    // "and" and "or" cannot be overloaded. In Python & binds tighter than comparisons, so callers
    // must write (a < b) & (c < d) with the parentheses.
    binary("__and__", "logical_and", &Expression::logicalAnd);
    // Unlike comparisons, & and | have no mirrored operator for Python to fall back on, so the
    // reflected forms are registered separately.
    cls.def("__rand__", [](E self, E other) { return other.logicalAnd(self); }, nb::arg("other"));
    binary("__or__", "logical_or", &Expression::logicalOr);
    cls.def("__ror__", [](E self, E other) { return other.logicalOr(self); }, nb::arg("other"));
    cls.def("__invert__", [](E self) { return self.logicalNot(); });
    cls.def("logical_not", [](E self) { return self.logicalNot(); });

    // The receiver is the condition here, whereas the static where takes the condition as its
    // first argument.
    cls.def("select", [](E self, E t, E f) { return self.select(t, f); }, nb::arg("true_value"), nb::arg("false_value"));
    cls.def_static("where", &Expression::where, nb::arg("condition"), nb::arg("true_value"), nb::arg("false_value"),
                   "Elementwise conditional selection.\n\n"
                   "The condition must be boolean; condition, true_value and false_value broadcast by the normal Kavo "
                   "broadcast semantics.\n");

    // Static in Python though the C++ side is a member: Expression.min(a, b) forwards to a.min(b).
    cls.def_static("min", [](E a, E b) { return a.min(b); }, nb::arg("a"), nb::arg("b"));
    cls.def_static("max", [](E a, E b) { return a.max(b); }, nb::arg("a"), nb::arg("b"));
    // nanobind tries overloads in registration order, so keeping the scalar version first lets
    // plain numbers reach the double overload instead of being turned into Expression bounds. With
    // max applied before min, the upper bound wins if the bounds cross: x = 3, lower 5, upper 2
    // gives max 5, then min 2.
    cls.def_static("clamp", [](E x, double lower, double upper) { return x.clamp(lower, upper); }, nb::arg("x"),
                   nb::arg("lower_bound"), nb::arg("upper_bound"),
                   "Clamp x to the inclusive scalar range [lower_bound, upper_bound].\n\n"
                   "Lowers to max(x, lower_bound) followed by min(..., upper_bound), so it stays a normal fusable "
                   "graph.\n");
    // Reached when at least one bound is not convertible to double, such as a tensor expression.
    cls.def_static("clamp", [](E x, E lower, E upper) { return x.clamp(lower, upper); }, nb::arg("x"),
                   nb::arg("lower_bound"), nb::arg("upper_bound"),
                   "Clamp x to [lower_bound, upper_bound] with expression bounds.\n\n"
                   "The bounds may be scalar or broadcast-compatible expressions; lowers to max followed by min.\n");

    // One table row per function that takes no argument besides x. A function with extra
    // parameters does not fit the member type and needs its own binding, as log does.
    struct Unary {
        const char *name;
        Expression (Expression::*member)() const;
        // Null means the function is registered without a docstring.
        const char *doc;
    };
    const Unary unaries[] = {
        {"abs", &Expression::abs, "Return the absolute value of the input expression x"},
        {"ceil", &Expression::ceil, nullptr},
        {"floor", &Expression::floor, nullptr},
        {"round", &Expression::round, nullptr},
        {"trunc", &Expression::trunc, nullptr},
        {"sin", &Expression::sin, nullptr},
        {"cos", &Expression::cos, nullptr},
        {"tan", &Expression::tan, nullptr},
        {"csc", &Expression::csc, nullptr},
        {"sec", &Expression::sec, nullptr},
        {"cot", &Expression::cot, nullptr},
        {"asin", &Expression::asin, nullptr},
        {"acos", &Expression::acos, nullptr},
        {"atan", &Expression::atan, nullptr},
        {"acsc", &Expression::acsc, nullptr},
        {"asec", &Expression::asec, nullptr},
        {"acot", &Expression::acot, nullptr},
        {"sinh", &Expression::sinh, nullptr},
        {"cosh", &Expression::cosh, nullptr},
        {"csch", &Expression::csch, nullptr},
        {"sech", &Expression::sech, nullptr},
        {"coth", &Expression::coth, nullptr},
        {"asinh", &Expression::asinh, nullptr},
        {"acosh", &Expression::acosh, nullptr},
        {"atanh", &Expression::atanh, nullptr},
        {"acsch", &Expression::acsch, nullptr},
        {"asech", &Expression::asech, nullptr},
        {"acoth", &Expression::acoth, nullptr},
        {"erf", &Expression::erf, nullptr},
        {"erfc", &Expression::erfc, nullptr},
        {"erfcx", &Expression::erfcx, nullptr},
        {"erfinv", &Expression::erfinv, nullptr},
        {"erfcinv", &Expression::erfcinv, nullptr},
        {"tgamma", &Expression::tgamma, nullptr},
        {"lgamma", &Expression::lgamma, nullptr},
        {"digamma", &Expression::digamma, nullptr},
        {"exp", &Expression::exp, nullptr},
        {"expm1", &Expression::expm1, nullptr},
        {"exp2", &Expression::exp2, nullptr},
        {"exp10", &Expression::exp10, nullptr},
        {"ln", &Expression::ln, "Return the elementwise natural logarithm of the input expression x."},
        {"log1p", &Expression::log1p, nullptr},
        {"log2", &Expression::log2, nullptr},
        {"log10", &Expression::log10, nullptr},
        {"sqrt", &Expression::sqrt, "Return the elementwise square root of the input expression x."},
        {"tanh", &Expression::tanh,
         "Return the elementwise hyperbolic tangent of x.\n\nLowers to Kavo's TANH expression op, emitted with CUDA's "
         "built-in tanh.\n"},
        {"normcdf", &Expression::normcdf,
         "Return the standard normal CDF of x.\n\nLowers to Kavo's NORMCDF expression op, emitted with CUDA's built-in "
         "normcdf.\n"},
    };
    // Adding a row to the table is enough to expose a new function; it becomes a static method
    // called as Expression.sin(x).
    for (const Unary &unary : unaries) {
        // The init-capture copies the member pointer, since the table is a local array that is
        // gone once registration returns, while the bound function lives on.
        auto body = [member = unary.member](E x) { return (x.*member)(); };
        if (unary.doc)
            cls.def_static(unary.name, body, nb::arg("x"), unary.doc);
        else
            cls.def_static(unary.name, body, nb::arg("x"));
    }
    // The default base is e, so log(x) is the natural logarithm. With base 2, an element of 8
    // corresponds to 3.
    cls.def_static("log", [](E x, double base) { return x.log(base); }, nb::arg("x"), nb::arg("base") = 2.718281828459045);

    cls.def_static("relu", [](E x) { return x.relu(); }, nb::arg("x"));
    // Sigmoid, softplus, elu, selu and gelu are free functions from the activation header, while
    // the neighbouring activations are Expression members.
    cls.def_static("sigmoid", [](E x) { return KavoImplementation::sigmoidExpression(x); }, nb::arg("x"));
    cls.def_static("softplus", [](E x) { return KavoImplementation::softPlusExpression(x); }, nb::arg("x"));
    cls.def_static("elu", [](E x, double alpha) { return KavoImplementation::eluExpression(x, alpha); }, nb::arg("x"),
                   nb::arg("alpha") = 1.0);
    cls.def_static("selu", [](E x) { return KavoImplementation::seluExpression(x); }, nb::arg("x"));
    cls.def_static("gelu", [](E x) { return KavoImplementation::geluExpression(x); }, nb::arg("x"));
    cls.def_static("mish", [](E x) { return x.mish(); }, nb::arg("x"));
    cls.def_static("relu6", [](E x) { return x.relu6(); }, nb::arg("x"));
    cls.def_static("hard_tanh", [](E x, double lo, double hi) { return x.hardTanh(lo, hi); }, nb::arg("x"),
                   nb::arg("min_value") = -1.0, nb::arg("max_value") = 1.0);
    cls.def_static("hard_swish", [](E x) { return x.hardSwish(); }, nb::arg("x"));
    // Both scalars are doubles, so their order matters and the compiler cannot check it: the
    // threshold goes first, the value second.
    cls.def_static("threshold", [](E x, double t, double v) { return x.threshold(t, v); }, nb::arg("x"),
                   nb::arg("threshold") = 0.0, nb::arg("value") = 0.0);
    cls.def_static("swish", [](E x) { return x.swish(); }, nb::arg("x"));
}

}  // namespace Kavo::PythonBindings
