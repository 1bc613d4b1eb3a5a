// Reverse-mode differentiation of fused equations. The gradient of every op is written with
// expression operations (and a few engine-internal ops), so backward equations are planned and
// fused like forward ones. Broadcasting is undone by SUM_TO_LIKE, which also gives each gradient
// the type of the input it belongs to.

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>

#include "DeepLearning/Implementation/Expression/ActivationExpressions.h"
#include "DeepLearning/Implementation/Expression/AttentionGeometry.h"
#include "DeepLearning/Implementation/CudaKernels/CudaKernelExpression.h"
#include "DeepLearning/Implementation/Expression/FusedEquation.h"
#include "DeepLearning/Implementation/Expression/FusedEquationState.h"
#include "Utilities/Common/Strings.h"

namespace KavoImplementation {

using nlohmann::json;

namespace {

[[noreturn]] void refuse(const std::string &message) { throw std::runtime_error("FusedEquation::compileBackward: " + message); }

Expression internal(ExprOp op, std::vector<Expression> inputs, json attributes = json::object()) {
    auto node = std::make_shared<ExprNode>();
    node->op = op;
    node->inputs = std::move(inputs);
    node->attributes = std::move(attributes);
    return Expression(std::move(node), 0);
}

Expression sumToLike(const Expression &g, const Expression &like) { return internal(ExprOp::SUM_TO_LIKE, {g, like}); }
Expression reshapeLike(const Expression &g, const Expression &like) { return internal(ExprOp::RESHAPE_LIKE, {g, like}); }
Expression broadcastLike(const Expression &g, const Expression &like) { return internal(ExprOp::BROADCAST_LIKE, {g, like}); }
Expression expandReducedLike(const Expression &g, const Expression &like, const json &attributes) {
    return internal(ExprOp::EXPAND_REDUCED_LIKE, {g, like},
                    json{{"axes", attributes.at("axes")}, {"squeeze", attributes.at("squeeze")}});
}
Expression zeroLike(const Expression &like) { return broadcastLike(Expression(0.0), like); }
Expression mask(const Expression &condition, const Expression &g) { return Expression::where(condition, g, Expression(0.0)); }

class Differentiator {
   public:
    // `saved`: forward values the backward graph reads as inputs of these names instead of computing
    // them again (and whatever only they needed).
    Differentiator(const PhysicalOutputs &forward, const std::set<std::string> &wrt, const std::map<NodeRef, std::string> &saved = {})
        : _graph(*forward.expression) {
        for (const auto &[ref, name] : saved)
            _saved.emplace(ref, Expression::input(name));
        // Rebuild handles on the forward nodes, so gradients can refer to forward values.
        _fwd.resize(_graph.nodes.size());
        for (size_t i = 0; i < _graph.nodes.size(); ++i) {
            const PhysicalNode &p = _graph.nodes[i];
            auto node = std::make_shared<ExprNode>();
            node->op = p.op;
            node->attributes = p.attributes;
            node->outputDType = p.outputDType;
            node->computeDType = p.computeDType;
            node->kernel = p.kernel;
            for (const NodeRef &in : p.inputs)
                node->inputs.push_back(value(in));
            _fwd[i] = Expression(std::move(node), 0);
        }
        // Nodes from which a differentiated input can be reached.
        _requires.assign(_graph.nodes.size(), false);
        for (size_t i = 0; i < _graph.nodes.size(); ++i) {
            const PhysicalNode &p = _graph.nodes[i];
            if (p.op == ExprOp::INPUT && wrt.count(p.attributes.at("name").get<std::string>()))
                _requires[i] = true;
            for (const NodeRef &in : p.inputs)
                if (_requires[in.node] && !stopsGradient(p.op, &in - p.inputs.data()))
                    _requires[i] = true;
        }
    }

    void seed(const NodeRef &ref, const Expression &gradient) { add(ref, gradient); }

    // The forward value `ref` names, as an expression sharing the nodes the gradients read.
    Expression forwardValue(const NodeRef &ref) const { return value(ref); }

    // Gradient of each input node (summed over the nodes that read the same input name).
    std::map<std::string, Expression> run(const std::set<std::string> &wrt) {
        for (size_t i = _graph.nodes.size(); i-- > 0;) {
            if (!_requires[i])
                continue;
            const uint32_t results = nodeNumOutputs(_graph.nodes[i]);
            std::vector<std::optional<Expression>> grads(results);
            bool any = false;
            for (uint32_t k = 0; k < results; ++k)
                if (auto it = _grads.find({static_cast<uint32_t>(i), k}); it != _grads.end()) {
                    grads[k] = it->second;
                    any = true;
                }
            if (any)
                backward(static_cast<uint32_t>(i), grads);
        }
        std::map<std::string, Expression> result;
        for (size_t i = 0; i < _graph.nodes.size(); ++i) {
            const PhysicalNode &p = _graph.nodes[i];
            if (p.op != ExprOp::INPUT)
                continue;
            const std::string &name = p.attributes.at("name").get_ref<const std::string &>();
            if (!wrt.count(name))
                continue;
            auto it = _grads.find({static_cast<uint32_t>(i), 0});
            Expression g = it != _grads.end() ? sumToLike(it->second, _fwd[i]) : zeroLike(_fwd[i]);
            auto [entry, inserted] = result.emplace(name, g);
            if (!inserted)
                entry->second = entry->second + g;
            _likeOf.emplace(name, _fwd[i]);
        }
        return result;
    }

    const Expression &likeOf(const std::string &name) const { return _likeOf.at(name); }

   private:
    static bool stopsGradient(ExprOp op, ptrdiff_t k) {
        switch (op) {
            case ExprOp::WHERE: return k == 0;
            case ExprOp::TAKE_ALONG_AXIS:
            case ExprOp::EMBEDDING_LOOKUP: return k == (op == ExprOp::EMBEDDING_LOOKUP ? 0 : 1);
            case ExprOp::SEGMENTED_SCAN:
            case ExprOp::SEGMENTED_SCAN_WITH_INDICES: return k == 1;
            case ExprOp::ATTENTION: return k > 3;  // bias (3) is differentiable; lengths, offsets, pages, seeds are not
            case ExprOp::BATCH_NORM: return k == 1;  // the example mask
            case ExprOp::EQUAL:
            case ExprOp::NOT_EQUAL:
            case ExprOp::LESS_THAN:
            case ExprOp::LESS_EQUAL:
            case ExprOp::GREATER_THAN:
            case ExprOp::GREATER_EQUAL:
            case ExprOp::LOGICAL_AND:
            case ExprOp::LOGICAL_OR:
            case ExprOp::LOGICAL_NOT:
            case ExprOp::SIGN:
            case ExprOp::CEIL:
            case ExprOp::FLOOR:
            case ExprOp::ROUND:
            case ExprOp::TRUNC:
            case ExprOp::ARGMIN:
            case ExprOp::ARGMAX: return true;
            default: return false;
        }
    }

    void add(const NodeRef &ref, const Expression &g) {
        if (!_requires[ref.node])
            return;
        auto [it, inserted] = _grads.emplace(ref, g);
        if (!inserted)
            it->second = it->second + g;
    }

    // Contribution to operand k, reduced over its broadcast axes.
    void toOperand(const PhysicalNode &p, size_t k, const Expression &g) {
        const NodeRef &in = p.inputs[k];
        if (!_requires[in.node])
            return;
        add(in, sumToLike(g, operand(p, k)));
    }

    // A forward value: the saved input where there is one, otherwise the rebuilt node's result.
    Expression value(const NodeRef &ref) const {
        auto it = _saved.find(ref);
        return it != _saved.end() ? it->second : Expression(_fwd[ref.node].node(), ref.output);
    }
    Expression operand(const PhysicalNode &p, size_t k) const { return value(p.inputs[k]); }

    // `grads` holds the upstream gradient of each result of node i that received one.
    void backward(uint32_t i, const std::vector<std::optional<Expression>> &grads) {
        const PhysicalNode &p = _graph.nodes[i];
        const Expression out = value({i, 0});  // a saved result is read, not recomputed
        const std::string what = opName(p.op);
        if (p.op == ExprOp::LAYER_NORM || p.op == ExprOp::RMS_NORM) {
            if (grads[1])
                refuse("the inverse scale computed by " + what + " is not differentiable; differentiate its normalized result.");
        }
        if (p.op == ExprOp::BATCH_NORM && (grads[1] || grads[2] || grads[3]))
            refuse("the statistics computed by " + what + " are not differentiable; differentiate its normalized result.");
        if (p.op == ExprOp::ATTENTION && grads[1])
            refuse("the log-sum-exp computed by attention is not differentiable; differentiate its output.");
        if (!grads[0])
            return;  // only results without a gradient of their own (indices of scans) were reached
        const Expression g = *grads[0];
        auto a = [&]() { return operand(p, 0); };
        auto b = [&]() { return operand(p, 1); };
        const double twoOverSqrtPi = 1.1283791670955126, sqrtPiOverTwo = 0.88622692545275801;
        switch (p.op) {
            case ExprOp::INPUT:
            case ExprOp::CONSTANT:
            case ExprOp::RUNTIME_SCALAR:
            case ExprOp::TENSOR_RUNTIME_SCALAR:
            case ExprOp::OUTPUT_ACCUMULATOR:
            case ExprOp::ELEMENT_COUNT_RATIO: return;
            case ExprOp::ADD: toOperand(p, 0, g); toOperand(p, 1, g); return;
            case ExprOp::SUB: toOperand(p, 0, g); toOperand(p, 1, -g); return;
            case ExprOp::MUL: toOperand(p, 0, g * b()); toOperand(p, 1, g * a()); return;
            case ExprOp::DIV: toOperand(p, 0, g / b()); toOperand(p, 1, -g * out / b()); return;
            case ExprOp::POW:
                toOperand(p, 0, g * b() * a().pow(b() - Expression(1.0)));
                toOperand(p, 1, g * a().ln() * out);
                return;
            case ExprOp::MIN:
                toOperand(p, 0, mask(a().lessEqual(b()), g));
                toOperand(p, 1, mask(a().greaterThan(b()), g));
                return;
            case ExprOp::MAX:
                toOperand(p, 0, mask(a().greaterEqual(b()), g));
                toOperand(p, 1, mask(a().lessThan(b()), g));
                return;
            case ExprOp::NEG: toOperand(p, 0, -g); return;
            case ExprOp::ABS: toOperand(p, 0, g * a().sign()); return;
            case ExprOp::SIN: toOperand(p, 0, g * a().cos()); return;
            case ExprOp::COS: toOperand(p, 0, -g * a().sin()); return;
            case ExprOp::TAN: toOperand(p, 0, g * (Expression(1.0) + out * out)); return;
            case ExprOp::CSC: toOperand(p, 0, -g * out * a().cot()); return;
            case ExprOp::SEC: toOperand(p, 0, g * out * a().tan()); return;
            case ExprOp::COT: toOperand(p, 0, -g * (Expression(1.0) + out * out)); return;
            case ExprOp::ASIN: toOperand(p, 0, g / (Expression(1.0) - a() * a()).sqrt()); return;
            case ExprOp::ACOS: toOperand(p, 0, -g / (Expression(1.0) - a() * a()).sqrt()); return;
            case ExprOp::ATAN: toOperand(p, 0, g / (Expression(1.0) + a() * a())); return;
            case ExprOp::ACSC: toOperand(p, 0, -g / (a().abs() * (a() * a() - Expression(1.0)).sqrt())); return;
            case ExprOp::ASEC: toOperand(p, 0, g / (a().abs() * (a() * a() - Expression(1.0)).sqrt())); return;
            case ExprOp::ACOT: toOperand(p, 0, -g / (Expression(1.0) + a() * a())); return;
            case ExprOp::SINH: toOperand(p, 0, g * a().cosh()); return;
            case ExprOp::COSH: toOperand(p, 0, g * a().sinh()); return;
            case ExprOp::TANH: toOperand(p, 0, g * (Expression(1.0) - out * out)); return;
            case ExprOp::CSCH: toOperand(p, 0, -g * out * a().coth()); return;
            case ExprOp::SECH: toOperand(p, 0, -g * out * a().tanh()); return;
            case ExprOp::COTH: toOperand(p, 0, g * (Expression(1.0) - out * out)); return;
            case ExprOp::ASINH: toOperand(p, 0, g / (a() * a() + Expression(1.0)).sqrt()); return;
            case ExprOp::ACOSH: toOperand(p, 0, g / (a() * a() - Expression(1.0)).sqrt()); return;
            case ExprOp::ATANH: toOperand(p, 0, g / (Expression(1.0) - a() * a())); return;
            case ExprOp::ACSCH: toOperand(p, 0, -g / (a().abs() * (Expression(1.0) + a() * a()).sqrt())); return;
            case ExprOp::ASECH: toOperand(p, 0, -g / (a() * (Expression(1.0) - a() * a()).sqrt())); return;
            case ExprOp::ACOTH: toOperand(p, 0, g / (Expression(1.0) - a() * a())); return;
            case ExprOp::ERF: toOperand(p, 0, g * Expression(twoOverSqrtPi) * (-(a() * a())).exp()); return;
            case ExprOp::ERFC: toOperand(p, 0, -g * Expression(twoOverSqrtPi) * (-(a() * a())).exp()); return;
            case ExprOp::ERFCX: toOperand(p, 0, g * (Expression(2.0) * a() * out - Expression(twoOverSqrtPi))); return;
            case ExprOp::ERFINV: toOperand(p, 0, g * Expression(sqrtPiOverTwo) * (out * out).exp()); return;
            case ExprOp::ERFCINV: toOperand(p, 0, -g * Expression(sqrtPiOverTwo) * (out * out).exp()); return;
            case ExprOp::TGAMMA: toOperand(p, 0, g * out * a().digamma()); return;
            case ExprOp::LGAMMA: toOperand(p, 0, g * a().digamma()); return;
            case ExprOp::DIGAMMA: toOperand(p, 0, g * internal(ExprOp::TRIGAMMA, {a()})); return;
            case ExprOp::EXP: toOperand(p, 0, g * out); return;
            case ExprOp::EXPM1: toOperand(p, 0, g * (out + Expression(1.0))); return;
            case ExprOp::EXP2: toOperand(p, 0, g * out * Expression(std::log(2.0))); return;
            case ExprOp::EXP10: toOperand(p, 0, g * out * Expression(std::log(10.0))); return;
            case ExprOp::LN: toOperand(p, 0, g / a()); return;
            case ExprOp::LOG:
                toOperand(p, 0, g / (a() * Expression(std::log(doubleFromJson(p.attributes.at("base"))))));
                return;
            case ExprOp::LOG1P: toOperand(p, 0, g / (Expression(1.0) + a())); return;
            case ExprOp::LOG2: toOperand(p, 0, g / (a() * Expression(std::log(2.0)))); return;
            case ExprOp::LOG10: toOperand(p, 0, g / (a() * Expression(std::log(10.0)))); return;
            case ExprOp::SQRT: toOperand(p, 0, g * Expression(0.5) / out); return;
            case ExprOp::NORMCDF:
                toOperand(p, 0, g * Expression(0.3989422804014327) * (-(a() * a()) * Expression(0.5)).exp());
                return;
            case ExprOp::RELU: toOperand(p, 0, mask(a().greaterThan(Expression(0.0)), g)); return;
            case ExprOp::RELU6:
                toOperand(p, 0, mask(a().greaterThan(Expression(0.0)).logicalAnd(a().lessThan(Expression(6.0))), g));
                return;
            case ExprOp::HARD_TANH: {
                Expression lo(doubleFromJson(p.attributes.at("min_value"))), hi(doubleFromJson(p.attributes.at("max_value")));
                toOperand(p, 0, mask(a().greaterThan(lo).logicalAnd(a().lessThan(hi)), g));
                return;
            }
            case ExprOp::THRESHOLD:
                toOperand(p, 0, mask(a().greaterThan(Expression(doubleFromJson(p.attributes.at("threshold")))), g));
                return;
            case ExprOp::HARD_SWISH: {
                Expression middle = g * (Expression(2.0) * a() + Expression(3.0)) * Expression(1.0 / 6.0);
                toOperand(p, 0,
                          Expression::where(a().lessThan(Expression(-3.0)), Expression(0.0),
                                            Expression::where(a().greaterThan(Expression(3.0)), g, middle)));
                return;
            }
            case ExprOp::SWISH: {
                Expression s = sigmoidExpression(a());
                toOperand(p, 0, g * (out + s * (Expression(1.0) - out)));
                return;
            }
            case ExprOp::MISH: {
                Expression t = softPlusExpression(a()).tanh();
                toOperand(p, 0, g * (t + a() * (Expression(1.0) - t * t) * sigmoidExpression(a())));
                return;
            }
            case ExprOp::CAST: toOperand(p, 0, g); return;
            case ExprOp::WHERE: {
                Expression c = operand(p, 0);
                toOperand(p, 1, mask(c, g));
                toOperand(p, 2, Expression::where(c, Expression(0.0), g));
                return;
            }
            case ExprOp::RESHAPE:
            case ExprOp::SQUEEZE:
            case ExprOp::UNSQUEEZE:
            case ExprOp::RESHAPE_LIKE: add(p.inputs[0], reshapeLike(g, a())); return;
            case ExprOp::BROADCAST_TO:
            case ExprOp::BROADCAST_LIKE: add(p.inputs[0], sumToLike(g, a())); return;
            case ExprOp::SUM_TO_LIKE: add(p.inputs[0], broadcastLike(g, a())); return;
            case ExprOp::TRANSPOSE: add(p.inputs[0], g.transpose()); return;
            case ExprOp::STRIDED_VIEW:
                add(p.inputs[0], internal(ExprOp::STRIDED_VIEW_BACKWARD, {g, a()},
                                          json{{"strides", p.attributes.at("strides")},
                                               {"element_offset", p.attributes.at("element_offset")}}));
                return;
            case ExprOp::LAYER_NORM:
            case ExprOp::RMS_NORM:
                add(p.inputs[0], internal(ExprOp::RMS_NORM_BACKWARD, {g, out, Expression(out.node(), 1)},
                                          json{{"normalized_rank", p.attributes.at("normalized_rank")},
                                               {"center", p.op == ExprOp::LAYER_NORM}}));
                return;
            case ExprOp::BATCH_NORM:
                add(p.inputs[0], internal(ExprOp::BATCH_NORM_BACKWARD, {g, out, Expression(out.node(), 1), b()}));
                return;
            case ExprOp::EXPAND_REDUCED_LIKE:
                add(p.inputs[0], g.reduce_sum(p.attributes.at("axes").get<std::vector<uint64_t>>(),
                                              p.attributes.at("squeeze").get<std::vector<uint64_t>>(), DataType::FP32));
                return;
            case ExprOp::TAKE_ALONG_AXIS:
                add(p.inputs[0], internal(ExprOp::SCATTER_ALONG_AXIS, {g, b(), a()}, json{{"axis", p.attributes.at("axis")}}));
                return;
            case ExprOp::MATMUL:
            case ExprOp::GEMM: {
                bool ta = p.attributes.at("transpose_a").get<bool>(), tb = p.attributes.at("transpose_b").get<bool>();
                std::optional<DataType> compute = p.computeDType;
                auto mm = [&](const Expression &x, const Expression &y, bool tx, bool ty) {
                    return Expression::matmul(x, y, tx, ty, compute, std::nullopt, std::nullopt);
                };
                Expression A = a(), B = b();
                Expression scaled = g;
                if (p.op == ExprOp::GEMM)
                    scaled = g * operand(p, 3);
                Expression gA = !ta ? (!tb ? mm(scaled, B, false, true) : mm(scaled, B, false, false))
                                    : (!tb ? mm(B, scaled, false, true) : mm(B, scaled, true, true));
                Expression gB = !tb ? (!ta ? mm(A, scaled, true, false) : mm(A, scaled, false, false))
                                    : (!ta ? mm(scaled, A, true, false) : mm(scaled, A, true, true));
                toOperand(p, 0, gA);
                toOperand(p, 1, gB);
                if (p.op == ExprOp::GEMM) {
                    bool tc = p.attributes.at("transpose_c").get<bool>();
                    Expression gC = g * operand(p, 4);
                    toOperand(p, 2, tc ? gC.transpose() : gC);
                    if (_requires[p.inputs[3].node])
                        toOperand(p, 3, (g * mm(A, B, ta, tb)).reduce_sum({}, {SQUEEZE_ALL_AXES}, DataType::FP32));
                    if (_requires[p.inputs[4].node]) {
                        Expression c = tc ? operand(p, 2).transpose() : operand(p, 2);
                        toOperand(p, 4, (g * c).reduce_sum({}, {SQUEEZE_ALL_AXES}, DataType::FP32));
                    }
                }
                return;
            }
            case ExprOp::SCAN:
            case ExprOp::SCAN_WITH_INDICES:
            case ExprOp::SEGMENTED_SCAN:
            case ExprOp::SEGMENTED_SCAN_WITH_INDICES: {
                std::string op = p.attributes.at("op").get<std::string>();
                bool inclusive = p.attributes.at("inclusive").get<bool>();
                bool segmented = p.op == ExprOp::SEGMENTED_SCAN || p.op == ExprOp::SEGMENTED_SCAN_WITH_INDICES;
                bool reverse = p.attributes.value("reverse", false);
                if (op == "sum") {
                    Expression back = segmented ? g.segmentedScan(b(), ScanOp::SUM, inclusive, !reverse)
                                                : internal(ExprOp::SCAN, {g},
                                                           json{{"op", "sum"}, {"axis", -1}, {"inclusive", inclusive},
                                                                {"reverse", !reverse}});
                    toOperand(p, 0, back);
                    return;
                }
                if (op == "min" || op == "max") {
                    Expression winners;
                    if (p.op == ExprOp::SCAN_WITH_INDICES || p.op == ExprOp::SEGMENTED_SCAN_WITH_INDICES)
                        winners = Expression(out.node(), 1);
                    else if (segmented)
                        winners = a().segmentedScanWithIndices(b(), op == "min" ? ScanOp::MIN : ScanOp::MAX, inclusive).second;
                    else
                        winners = a().scanWithIndices(op == "min" ? ScanOp::MIN : ScanOp::MAX, -1, inclusive).second;
                    toOperand(p, 0, internal(ExprOp::SCAN_MINMAX_BACKWARD, {g, winners, a()}));
                    return;
                }
                if (op == "product") {
                    json attributes{{"inclusive", inclusive}, {"reverse", reverse}, {"segmented", segmented}};
                    std::vector<Expression> operands{g, a()};
                    if (segmented)
                        operands.push_back(b());
                    toOperand(p, 0, internal(ExprOp::SCAN_PRODUCT_BACKWARD, operands, attributes));
                    return;
                }
                return;  // index scans carry no gradient
            }
            case ExprOp::REDUCE_SUM: add(p.inputs[0], expandReducedLike(g, a(), p.attributes)); return;
            case ExprOp::REDUCE_MEAN:
                add(p.inputs[0], expandReducedLike(g, a(), p.attributes) * internal(ExprOp::ELEMENT_COUNT_RATIO, {out, a()}));
                return;
            case ExprOp::REDUCE_PROD: add(p.inputs[0], expandReducedLike(g * out, a(), p.attributes) / a()); return;
            case ExprOp::REDUCE_NORM1: add(p.inputs[0], expandReducedLike(g, a(), p.attributes) * a().sign()); return;
            case ExprOp::REDUCE_NORM2: add(p.inputs[0], expandReducedLike(g / out, a(), p.attributes) * a()); return;
            case ExprOp::REDUCE_MIN:
            case ExprOp::REDUCE_MAX: {
                // Shared equally by the elements that reach the extreme.
                Expression hits = a().equal(expandReducedLike(out, a(), p.attributes)).cast(DataType::FP32);
                Expression count = hits.reduce_sum(p.attributes.at("axes").get<std::vector<uint64_t>>(),
                                                   p.attributes.at("squeeze").get<std::vector<uint64_t>>(), DataType::FP32);
                add(p.inputs[0], expandReducedLike(g / count, a(), p.attributes) * hits);
                return;
            }
            case ExprOp::SOFTMAX:
                add(p.inputs[0], internal(ExprOp::SOFTMAX_BACKWARD, {g, out}, json{{"mode", p.attributes.at("mode")}}));
                return;
            case ExprOp::LOG_SOFTMAX:
                add(p.inputs[0], internal(ExprOp::LOG_SOFTMAX_BACKWARD, {g, out}, json{{"mode", p.attributes.at("mode")}}));
                return;
            case ExprOp::CONV2D:
            case ExprOp::CONV3D:
                if (_requires[p.inputs[0].node])
                    add(p.inputs[0], internal(ExprOp::CONV_BACKWARD_DATA, {g, b(), a()}, p.attributes));
                if (_requires[p.inputs[1].node])
                    add(p.inputs[1], internal(ExprOp::CONV_BACKWARD_FILTER, {g, a(), b()}, p.attributes));
                return;
            case ExprOp::EMBEDDING_LOOKUP:
                add(p.inputs[1], internal(ExprOp::EMBEDDING_BACKWARD, {g, a(), b()}, p.attributes));
                return;
            case ExprOp::CUDA_KERNEL: cudaKernelBackward(p, grads); return;
            case ExprOp::ROTARY_EMBEDDING: {
                // The transpose of a rotation is the rotation by the opposite angles.
                json attributes = p.attributes;
                attributes["inverse"] = !attributes.at("inverse").get<bool>();
                auto rotated = std::make_shared<ExprNode>();
                rotated->op = ExprOp::ROTARY_EMBEDDING;
                rotated->inputs = {g};
                rotated->attributes = std::move(attributes);
                rotated->computeDType = p.computeDType;
                add(p.inputs[0], Expression(std::move(rotated), 0));
                return;
            }
            case ExprOp::ATTENTION: attentionBackward(i, p, g); return;
            case ExprOp::ARGMIN:
            case ExprOp::ARGMAX:
            case ExprOp::EQUAL:
            case ExprOp::NOT_EQUAL:
            case ExprOp::LESS_THAN:
            case ExprOp::LESS_EQUAL:
            case ExprOp::GREATER_THAN:
            case ExprOp::GREATER_EQUAL:
            case ExprOp::LOGICAL_AND:
            case ExprOp::LOGICAL_OR:
            case ExprOp::LOGICAL_NOT:
            case ExprOp::SIGN:
            case ExprOp::CEIL:
            case ExprOp::FLOOR:
            case ExprOp::ROUND:
            case ExprOp::TRUNC: return;
            default: refuse(what + " is not differentiable in this build.");
        }
    }

    // Each output with an upstream gradient runs the backward kernel attached to it: the upstream
    // gradient enters under the declared name, the forward inputs under theirs, and each mapped
    // backward output is the gradient of one forward input.
    void cudaKernelBackward(const PhysicalNode &p, const std::vector<std::optional<Expression>> &grads) {
        const CudaKernelExpression &kernel = *p.kernel;
        for (size_t k = 0; k < grads.size(); ++k) {
            if (!grads[k])
                continue;
            const std::string &output = kernel.outputs()[k].name;
            const CudaKernelExpression::BackwardKernel *entry = nullptr;
            for (const CudaKernelExpression::BackwardKernel &candidate : kernel.backwardKernels())
                if (candidate.forwardOutputName == output)
                    entry = &candidate;
            if (entry == nullptr)
                refuse("CudaKernelExpression '" + kernel.name() + "' has no backward kernel for its output '" + output + "'.");
            const CudaKernelExpression &backward = *entry->kernel;
            std::map<std::string, Expression> inputs;
            for (const CudaKernelExpression::InputDeclaration &declared : backward.inputs())
                inputs.emplace(declared.name, declared.name == entry->upstreamGradientInputName
                                                  ? *grads[k]
                                                  : operand(p, *kernel.inputIndex(declared.name)));
            std::vector<Expression> results = backward.applyExpressions(inputs);
            for (const auto &[gradient, forwardInput] : entry->inputGradients)
                toOperand(p, *kernel.inputIndex(forwardInput), results[*backward.outputIndex(gradient)]);
        }
    }

    void attentionBackward(uint32_t i, const PhysicalNode &p, const Expression &g) {
        if (p.attributes.at("paged").get<bool>())
            refuse("paged KV attention is forward and inference only; it cannot be differentiated.");
        const bool hasBias = p.attributes.at("has_bias").get<bool>();
        if (hasBias && p.attributes.at("ragged").get<bool>())
            refuse("ragged attention with an additive bias runs forward only; its backward pass is not available.");
        const bool biasGradient = hasBias && _requires[p.inputs[3].node];
        json attributes = p.attributes;
        attributes["bias_gradient"] = biasGradient;
        attributes["log_sum_exp"] = true;
        auto node = std::make_shared<ExprNode>();
        node->op = ExprOp::ATTENTION_BACKWARD;
        node->inputs = {g, operand(p, 0), operand(p, 1), operand(p, 2), value({i, 0})};
        for (size_t k = 3; k < p.inputs.size(); ++k)
            node->inputs.push_back(operand(p, k));
        node->inputs.push_back(value({i, 1}));  // the forward pass's log-sum-exp, so no block is scored twice
        node->attributes = std::move(attributes);
        node->computeDType = p.computeDType;
        std::shared_ptr<const ExprNode> gradients = std::move(node);
        for (size_t k = 0; k < 3; ++k)
            toOperand(p, k, Expression(gradients, static_cast<uint32_t>(k)));
        if (biasGradient)
            toOperand(p, 3, Expression(gradients, 3));
    }

    const PhysicalExpression &_graph;
    std::vector<Expression> _fwd;
    std::map<NodeRef, Expression> _saved;
    std::vector<bool> _requires;
    std::map<NodeRef, Expression> _grads;
    std::map<std::string, Expression> _likeOf;
};

}  // namespace

// What a backward equation reads instead of recomputing, and what it computes besides the gradients.
struct BackwardOptions {
    // Forward outputs the backward reads from inputs of the mapped names (a forward run kept
    // them) instead of computing them again.
    std::map<std::string, std::string> savedOutputs;
    // The operand of an output's relu, kept by the forward run under the mapped input name.
    std::map<std::string, std::string> keptReluOperands;
    // Forward outputs that are results of the same equation (computed once with the gradients).
    std::vector<std::string> keptOutputs;
    // An error input may have any shape that broadcasts to its output's (one value per row, say).
    bool broadcastErrors = false;
};

class FusedEquationBackward {
   public:
    static FusedEquation build(const FusedEquation &forward,
                               const std::vector<std::string> &wrtNames,
                               const std::map<std::string, std::string> &errorInputs,
                               bool accumulate,
                               const BackwardOptions &options = {}) {
        const auto &[savedOutputs, keptReluOperands, kept, broadcastErrors] = options;
        const PhysicalOutputs &outputs = forward._outputs;
        if (outputs.conditional)
            refuse("conditional outputs cannot be differentiated.");
        if (errorInputs.empty())
            throw std::runtime_error("Cannot compute backward expression with no error inputs.");
        std::vector<std::string> inputs = outputs.inputNames();
        std::set<std::string> inputSet(inputs.begin(), inputs.end());
        std::set<std::string> wrt(wrtNames.begin(), wrtNames.end());
        if (wrt.empty())
            wrt = inputSet;
        for (const std::string &name : wrt)
            if (!inputSet.count(name))
                refuse("'" + name + "' is not a tensor input of the forward equation. Inputs: {" + Kavo::joinNames(inputSet) + "}.");
        std::set<std::string> outputNames;
        for (const auto &[name, ref] : outputs.outputs)
            outputNames.insert(name);
        std::map<NodeRef, std::string> saved;
        for (const auto &[outputName, inputName] : savedOutputs) {
            auto it = std::find_if(outputs.outputs.begin(), outputs.outputs.end(),
                                   [&](const auto &entry) { return entry.first == outputName; });
            if (it == outputs.outputs.end())
                refuse("the saved value '" + outputName + "' is not an output of the forward equation.");
            saved.emplace(it->second, inputName);
        }
        // The operand of an output's relu (or max with a constant), kept by the forward pass: the
        // mask reads it rather than recomputing it (a convolution or a product).
        for (const auto &[outputName, keptName] : keptReluOperands)
            for (const auto &[name, ref] : outputs.outputs) {
                const PhysicalNode &node = outputs.expression->nodes[ref.node];
                const bool relu = node.op == ExprOp::RELU ||
                                  (node.op == ExprOp::MAX && outputs.expression->nodes[node.inputs[1].node].op == ExprOp::CONSTANT);
                if (name == outputName && ref.output == 0 && relu && node.inputs[0].output == 0)
                    saved.emplace(node.inputs[0], keptName);
            }
        Differentiator differentiator(outputs, wrt, saved);
        for (const auto &[outputName, errorName] : errorInputs) {
            if (!outputNames.count(outputName))
                refuse("'" + outputName + "' is not an output of the forward equation. Outputs: {" + Kavo::joinNames(outputNames) +
                       "}.");
            if (errorName.empty())
                refuse("the error input name of output '" + outputName + "' is empty.");
            for (const auto &[name, ref] : outputs.outputs)
                if (name == outputName) {
                    const Expression error = Expression::input(errorName);
                    differentiator.seed(ref, broadcastErrors ? broadcastLike(error, differentiator.forwardValue(ref)) : error);
                }
        }
        std::map<std::string, Expression> gradients = differentiator.run(wrt);
        std::vector<std::pair<std::string, Expression>> named;
        for (const std::string &name : kept) {
            if (!outputNames.count(name))
                refuse("'" + name + "' is not an output of the forward equation. Outputs: {" + Kavo::joinNames(outputNames) + "}.");
            for (const auto &[outputName, ref] : outputs.outputs)
                if (outputName == name)
                    named.emplace_back(name, differentiator.forwardValue(ref));
        }
        std::vector<std::string> names = wrtNames.empty() ? std::vector<std::string>(wrt.begin(), wrt.end()) : wrtNames;
        std::set<std::string> seen;
        for (const std::string &name : names) {
            if (!seen.insert(name).second)
                continue;
            Expression g = gradients.at(name);
            std::string gradName = name + "_grad";
            if (accumulate)
                g = internal(ExprOp::OUTPUT_ACCUMULATOR, {differentiator.likeOf(name)}, json{{"name", gradName}}) + g;
            named.emplace_back(gradName, g);
        }
        Outputs gradientOutputs = Expression::outputs(named);
        FusedEquation backward = FusedEquation::compile(gradientOutputs.physicalOutputs(), forward._deviceNum);
        // The backward equation also accepts the forward inputs and every declared error input.
        auto &state = *backward._state;
        std::set<std::string> accepted(state.inputNames.begin(), state.inputNames.end());
        for (const std::string &name : inputs)
            accepted.insert(name);
        for (const auto &[outputName, errorName] : errorInputs)
            accepted.insert(errorName);
        for (const auto &[outputName, savedName] : savedOutputs)
            accepted.insert(savedName);
        for (const auto &[outputName, keptName] : keptReluOperands)
            accepted.insert(keptName);
        state.inputNames.assign(accepted.begin(), accepted.end());
        return backward;
    }
};

FusedEquation FusedEquation::compileBackward(const std::vector<std::string> &wrtNames,
                                             const std::optional<std::string> &errorInputName,
                                             bool accumulateGradOutputs,
                                             const std::optional<std::string> &keptReluOperandInputName) const {
    std::vector<std::string> names = getOutputNames();
    if (names.size() != 1)
        refuse("an error input name alone needs a single-output equation; this one has outputs {" +
               Kavo::joinNames(std::set<std::string>(names.begin(), names.end())) +
               "}: map each output to its error input instead.");
    BackwardOptions options;
    if (keptReluOperandInputName.has_value())
        options.keptReluOperands.emplace(names[0], keptReluOperandInputName.value());
    return FusedEquationBackward::build(*this, wrtNames, {{names[0], errorInputName.value_or(names[0] + "_grad")}},
                                        accumulateGradOutputs, options);
}

FusedEquation FusedEquation::compileBackward(const std::vector<std::string> &wrtNames,
                                             const std::map<std::string, std::string> &featureOutputNameToErrorInputName,
                                             bool accumulateGradOutputs) const {
    return FusedEquationBackward::build(*this, wrtNames, featureOutputNameToErrorInputName, accumulateGradOutputs);
}

FusedEquation FusedEquation::compileBackward(const std::vector<std::string> &wrtNames,
                                             const std::map<std::string, std::string> &featureOutputNameToErrorInputName,
                                             bool accumulateGradOutputs,
                                             const std::map<std::string, std::string> &savedOutputNameToInputName) const {
    BackwardOptions options;
    options.savedOutputs = savedOutputNameToInputName;
    return FusedEquationBackward::build(*this, wrtNames, featureOutputNameToErrorInputName, accumulateGradOutputs, options);
}

FusedEquation FusedEquation::compileWithGradients(const std::vector<std::string> &wrtNames,
                                                  const std::string &differentiatedOutput,
                                                  const std::string &errorInputName,
                                                  const std::vector<std::string> &keptOutputs) const {
    BackwardOptions options;
    options.keptOutputs = keptOutputs;
    options.broadcastErrors = true;
    return FusedEquationBackward::build(*this, wrtNames, {{differentiatedOutput, errorInputName}}, false, options);
}

std::unordered_map<std::string, ParameterFan> FusedEquation::getParameterFanOverrides(
    const TensorMap &inputs, const std::set<std::string> &parameterNames, const ScalarBindings &tensorScalarInputs,
    const ShapeMap &requestedOutputShapes) const {
    std::unordered_map<std::string, ParameterFan> fans;
    if (_outputs.conditional || !_outputs.expression)
        return fans;
    // Validates the inputs the same way stamping does, and resolves every shape.
    compileForInputs(inputs, {}, tensorScalarInputs, requestedOutputShapes);
    const PhysicalExpression &graph = *_outputs.expression;
    auto parameterOf = [&](const NodeRef &ref) -> std::optional<std::string> {
        const PhysicalNode &node = graph.nodes[ref.node];
        if (node.op != ExprOp::INPUT)
            return std::nullopt;
        std::string name = node.attributes.at("name").get<std::string>();
        if (!parameterNames.count(name) || !inputs.count(name))
            return std::nullopt;
        return name;
    };
    for (const PhysicalNode &node : graph.nodes) {
        if (node.op == ExprOp::MATMUL || node.op == ExprOp::GEMM) {
            for (size_t k = 0; k < 2; ++k) {
                std::optional<std::string> name = parameterOf(node.inputs[k]);
                if (!name)
                    continue;
                const std::vector<uint64_t> &shape = inputs.at(*name).getDimensions();
                if (shape.size() < 2)
                    continue;
                bool transposed = node.attributes.at(k == 0 ? "transpose_a" : "transpose_b").get<bool>();
                uint64_t rows = shape[shape.size() - 2], cols = shape.back();
                // As the right operand: [in, out]; as the left one: [out, in] (before transposition).
                uint64_t fanIn = k == 1 ? (transposed ? cols : rows) : (transposed ? rows : cols);
                uint64_t fanOut = k == 1 ? (transposed ? rows : cols) : (transposed ? cols : rows);
                fans[*name] = ParameterFan{fanIn, fanOut};
            }
        } else if (node.op == ExprOp::CONV2D || node.op == ExprOp::CONV3D) {
            std::optional<std::string> name = parameterOf(node.inputs[1]);
            if (!name)
                continue;
            const std::vector<uint64_t> &shape = inputs.at(*name).getDimensions();
            uint64_t taps = 1;
            for (size_t d = 2; d < shape.size(); ++d)
                taps *= shape[d];
            fans[*name] = ParameterFan{shape[1] * taps, shape[0] * taps};
        } else if (node.op == ExprOp::EMBEDDING_LOOKUP) {
            std::optional<std::string> name = parameterOf(node.inputs[1]);
            if (!name)
                continue;
            const std::vector<uint64_t> &shape = inputs.at(*name).getDimensions();
            fans[*name] = ParameterFan{shape[0], shape[1]};
        }
    }
    return fans;
}

}  // namespace KavoImplementation
