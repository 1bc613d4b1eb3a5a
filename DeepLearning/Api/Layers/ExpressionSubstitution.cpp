/*
 * Rewrites and rebuilds expression graphs without altering the nodes they come from.
 * substituteInputs() walks from a root towards its inputs, swaps named input nodes for the given
 * expressions and copies just the nodes that lie above a swap; a memo that lives for one call
 * keeps shared subgraphs shared. expressionOfDefinitionOutput() turns a definition's flat node
 * list into linked nodes, front to back, and returns a handle to one named output.
 */
#include "DeepLearning/Api/Layers/ExpressionSubstitution.h"

#include <unordered_map>

#include "DeepLearning/Implementation/Expression/ExpressionNode.h"

namespace Kavo {


namespace {

using KavoImplementation::Expression;
using KavoImplementation::ExprNode;
using KavoImplementation::ExprOp;

class Substitution {
   public:
    explicit Substitution(const std::map<std::string, Expression> &replacements) : _replacements(replacements) {}

    Expression apply(const Expression &expression) {
        if (expression.isEmpty())
            return expression;
        const ExprNode *node = expression.node().get();
        if (node->op == ExprOp::INPUT) {
            auto replacement = _replacements.find(node->attributes.value("name", std::string()));
            // A replacement is returned as it stands and is not walked itself, so one that
            // contains an input of the same name is not substituted again.
            if (replacement != _replacements.end())
                return replacement->second;
            return expression;
        }
        // The memo is keyed by node, not by handle, so handles to different outputs of one node
        // end up on the same rebuilt node.
        auto done = _rebuilt.find(node);
        if (done == _rebuilt.end()) {
            bool changed = false;
            std::vector<Expression> inputs;
            inputs.reserve(node->inputs.size());
            for (const Expression &input : node->inputs) {
                inputs.push_back(apply(input));
                changed = changed || inputs.back().node() != input.node() || inputs.back().outputIndex() != input.outputIndex();
            }
            std::shared_ptr<const ExprNode> rebuilt = expression.node();
            if (changed) {
                auto copy = std::make_shared<ExprNode>(*node);
                copy->inputs = std::move(inputs);
                rebuilt = copy;
            }
            // The recursion above may have grown the map and invalidated the old iterator, so it
            // is taken afresh from emplace().
            done = _rebuilt.emplace(node, rebuilt).first;
        }
        return Expression(done->second, expression.outputIndex());
    }

   private:
    const std::map<std::string, Expression> &_replacements;
    // The raw pointer keys stay valid because the caller's root expression keeps the original
    // nodes alive during the walk.
    std::unordered_map<const ExprNode *, std::shared_ptr<const ExprNode>> _rebuilt;
};

}  // namespace

KavoImplementation::Expression substituteInputs(const KavoImplementation::Expression &root,
                                                const std::map<std::string, KavoImplementation::Expression> &replacements) {
    return Substitution(replacements).apply(root);
}

}  // namespace Kavo

namespace Kavo {

KavoImplementation::Expression expressionOfDefinitionOutput(const KavoImplementation::ExpressionDefinition &definition,
                                                            const std::string &outputName) {
    const KavoImplementation::PhysicalOutputs &outputs = definition.getOutputs();
    if (!outputs.expression)
        throw std::runtime_error("The expression definition has no expression graph.");
    const KavoImplementation::PhysicalExpression &graph = *outputs.expression;
    // Nodes are in topological order: rebuild each one's handle from those of its inputs.
    std::vector<std::shared_ptr<const ExprNode>> rebuilt(graph.nodes.size());
    for (size_t i = 0; i < graph.nodes.size(); ++i) {
        const KavoImplementation::PhysicalNode &physical = graph.nodes[i];
        auto node = std::make_shared<ExprNode>();
        node->op = physical.op;
        node->attributes = physical.attributes;
        node->outputDType = physical.outputDType;
        node->computeDType = physical.computeDType;
        node->kernel = physical.kernel;
        for (const KavoImplementation::NodeRef &input : physical.inputs) {
            // An input must refer to an earlier node, whose handle is already filled in: node 2
            // may read nodes 0 and 1, while a reference to 2 or 3 throws instead of linking a null
            // node.
            if (input.node >= i)
                throw std::runtime_error("The expression definition's graph is not in topological order.");
            node->inputs.emplace_back(rebuilt[input.node], input.output);
        }
        rebuilt[i] = node;
    }
    for (const auto &[name, ref] : outputs.outputs)
        if (name == outputName)
            return KavoImplementation::Expression(rebuilt.at(ref.node), ref.output);
    throw std::runtime_error("The expression definition has no output named " + outputName + ".");
}

}  // namespace Kavo
