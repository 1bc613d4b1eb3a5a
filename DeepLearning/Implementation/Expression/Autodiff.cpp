// Reverse-mode differentiation of fused equations: a walk from the outputs back to the inputs
// that applies each node's gradient rule (declared with its operation in Operations/). The
// gradient of every op is written with expression operations (and a few engine-internal ops), so
// backward equations are planned and fused like forward ones. Broadcasting is undone by SUM_TO_LIKE, which also gives each gradient
// the type of the input it belongs to.

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>

#include "DeepLearning/Implementation/Expression/FusedEquation.h"
#include "DeepLearning/Implementation/Expression/FusedEquationState.h"
#include "DeepLearning/Implementation/Expression/Operations/GradientRules.h"
#include "Utilities/Common/Strings.h"

namespace KavoImplementation {

using nlohmann::json;

namespace {

[[noreturn]] void refuse(const std::string &message) { refuseGradient(message); }

Expression internal(ExprOp op, std::vector<Expression> inputs, json attributes = json::object()) {
    return internalOp(op, std::move(inputs), std::move(attributes));
}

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
                if (_requires[in.node] && !opStopsGradient(p.op, static_cast<size_t>(&in - p.inputs.data())))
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

    // What a gradient rule sees of node i.
    class Context : public GradientContext {
       public:
        Context(Differentiator &d, uint32_t i, const std::vector<std::optional<Expression>> &grads)
            : GradientContext(i, d._graph.nodes[i], grads), _d(d) {}
        Expression operand(size_t k) const override { return _d.operand(node(), k); }
        Expression result(uint32_t k) const override { return _d.value({nodeIndex(), k}); }
        bool requiresGradient(size_t k) const override { return _d._requires[node().inputs[k].node]; }
        void toOperand(size_t k, const Expression &gradient) override { _d.toOperand(node(), k, gradient); }
        void add(size_t k, const Expression &gradient) override { _d.add(node().inputs[k], gradient); }

       private:
        Differentiator &_d;
    };

    // `grads` holds the upstream gradient of each result of node i that received one; the node's
    // declaration (Operations/) says how each operand's gradient follows from them.
    void backward(uint32_t i, const std::vector<std::optional<Expression>> &grads) {
        const PhysicalNode &p = _graph.nodes[i];
        const OperationDeclaration &declaration = operationDeclaration(p.op);
        if (!grads[0] && !declaration.traits.gradientOfEveryResult)
            return;  // only results without a gradient of their own (indices of scans) were reached
        if (declaration.gradient == nullptr)
            refuse(std::string(opName(p.op)) + " is not differentiable in this build.");
        Context context(*this, i, grads);
        declaration.gradient(context);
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
                refuse("'" + name + "' is not a tensor input of the forward equation. Inputs: {" + joinNames(inputSet) + "}.");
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
                refuse("'" + outputName + "' is not an output of the forward equation. Outputs: {" + joinNames(outputNames) +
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
                refuse("'" + name + "' is not an output of the forward equation. Outputs: {" + joinNames(outputNames) + "}.");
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
               joinNames(std::set<std::string>(names.begin(), names.end())) +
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

namespace KavoImplementation {

void refuseGradient(const std::string &message) { throw std::runtime_error("FusedEquation::compileBackward: " + message); }

Expression internalOp(ExprOp op, std::vector<Expression> inputs, json attributes) {
    auto node = std::make_shared<ExprNode>();
    node->op = op;
    node->inputs = std::move(inputs);
    node->attributes = std::move(attributes);
    return Expression(std::move(node), 0);
}

Expression expandReducedLike(const Expression &g, const Expression &like, const json &attributes) {
    return internalOp(ExprOp::EXPAND_REDUCED_LIKE, {g, like}, json{{"axes", attributes.at("axes")}, {"squeeze", attributes.at("squeeze")}});
}

}  // namespace KavoImplementation
