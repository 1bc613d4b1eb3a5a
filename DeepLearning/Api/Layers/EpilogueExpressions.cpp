/*
 * Checks that an epilogue, an expression attached to a class's result, reads and produces exactly
 * the names that class expects. One validator compares the expression graph with the primary input
 * plus the auxiliary names. It is called both when an input is added to an epilogue already set
 * and again at build time, when the settings are complete. The list of auxiliary inputs belongs to
 * the caller and keeps its order.
 */
#include "DeepLearning/Api/Layers/EpilogueExpressions.h"

#include <set>
#include <stdexcept>

#include "DeepLearning/Implementation/Expression/ExpressionNode.h"
#include "DeepLearning/Implementation/Expression/Outputs.h"
#include "Utilities/Common/Strings.h"

namespace Kavo {

using KavoImplementation::ExprOp;
using KavoImplementation::Expression;

void validateEpilogueExpression(const Expression &epilogue, const EpilogueNames &names,
                                const std::vector<std::string> &auxiliaryInputNames) {
    // The expression is wrapped as a named output and turned into a definition, so that the
    // general validation runs before the epilogue's own rules.
    KavoImplementation::Outputs outputs = Expression::outputs({{names.outputName, epilogue}});
    KavoImplementation::ExpressionDefinition definition = KavoImplementation::ExpressionDefinition::fromOutputs(outputs);
    definition.validate();

    const std::vector<std::string> &outputNames = definition.getExpectedOutputNames();
    if (outputNames.size() != 1 || outputNames[0] != names.outputName)
        throw std::invalid_argument(names.kind + " epilogue expression must have exactly one output named " +
                                    names.outputName + ".");
    const std::shared_ptr<KavoImplementation::PhysicalExpression> &graph = definition.getOutputs().expression;
    if (graph == nullptr)
        throw std::invalid_argument(names.kind + " epilogue expression must have a backing expression graph.");

    // Starting the set with the primary name lets the single insert test below catch both a
    // repeated auxiliary name and one equal to the primary.
    std::set<std::string> expected{names.primaryInputName};
    for (const std::string &name : auxiliaryInputNames) {
        if (name.empty())
            throw std::invalid_argument(names.kind + " epilogue auxiliary input name cannot be empty.");
        if (!expected.insert(name).second)
            throw std::invalid_argument(names.kind +
                                        " epilogue auxiliary input name is duplicated or collides with the primary input: " +
                                        name + ".");
    }

    // Being a set, this counts an input once even if several nodes read it.
    std::set<std::string> actual;
    bool hasPrimary = false;
    for (const KavoImplementation::PhysicalNode &node : graph->nodes) {
        // Runtime scalars are let through this filter along with tensor inputs so that they can be
        // refused by name below; other nodes are not inputs.
        if (node.op != ExprOp::INPUT && node.op != ExprOp::RUNTIME_SCALAR && node.op != ExprOp::TENSOR_RUNTIME_SCALAR)
            continue;
        const std::string name = node.attributes.value("name", std::string());
        if (node.op != ExprOp::INPUT)
            throw std::invalid_argument(names.kind + " epilogue expression input " + name + " must be a tensor input.");
        actual.insert(name);
        hasPrimary = hasPrimary || name == names.primaryInputName;
    }
    // The set comparison below would also catch this case, but the separate test gives a more
    // specific message.
    if (!hasPrimary)
        throw std::invalid_argument(names.kind + " epilogue expression must include tensor input named " +
                                    names.primaryInputName + ".");
    // Equality works both ways: an auxiliary input that the graph does not read fails, as does a
    // graph input that was not supplied. With primary p and auxiliary a, a graph reading only p is
    // refused.
    if (actual != expected) {
        auto braced = [](const std::set<std::string> &set) {
            std::string joined;
            for (const std::string &name : set)
                joined += (joined.empty() ? "" : ", ") + name;
            return "{" + joined + "}";
        };
        throw std::invalid_argument(names.kind + " epilogue expression input mismatch. Expected tensor inputs " +
                                    braced(expected) + "; got " + braced(actual) + ".");
    }
}

void validateEpilogueAuxInputName(const std::string &kind, const std::string &name) {
    if (name.empty())
        throw std::invalid_argument(kind + " epilogue auxiliary input name cannot be empty.");
}

void addEpilogueInput(EpilogueInputs &inputs, const std::string &name, const Tensor &tensor,
                      const std::optional<Expression> &epilogue, const EpilogueNames &names) {
    validateEpilogueAuxInputName(names.kind, name);
    // Names are compared by a linear scan, since the inputs are kept as an ordered list and not a
    // map.
    for (const auto &[existing, unused] : inputs)
        if (existing == name)
            throw std::invalid_argument(names.kind + " epilogue input name is duplicated: " + name + ".");
    KAVO_CHECK(tensor.isInitialized());
    inputs.emplace_back(name, tensor);
    // An epilogue already set must read exactly the inputs present after this call. One that reads
    // both a and b fails if only a has been added, so several inputs must be added before the
    // epilogue is set.
    if (epilogue.has_value())
        validateEpilogueExpression(epilogue.value(), names, epilogueInputNames(inputs));
}

void validateEpilogueAtBuild(const std::optional<Expression> &epilogue, const EpilogueInputs &inputs, const EpilogueNames &names,
                             std::optional<size_t> numFeatureInputs) {
    // Callers that pass no feature input count skip this rule. An epilogue without auxiliary
    // inputs is accepted with several feature inputs.
    if (numFeatureInputs.has_value() && !inputs.empty() && numFeatureInputs.value() > 1)
        throw std::invalid_argument(names.kind + " epilogue auxiliary inputs currently require exactly one feature input.");
    // This repeats the full check because an epilogue may have been set when its inputs were not
    // yet complete. Inputs without an epilogue are refused, as nothing would read them.
    if (epilogue.has_value())
        validateEpilogueExpression(epilogue.value(), names, epilogueInputNames(inputs));
    else if (!inputs.empty())
        throw std::invalid_argument(names.kind + " epilogue_inputs were provided without an epilogue expression.");
}

// Names come back in the order the inputs were added; an empty list gives an empty result.
std::vector<std::string> epilogueInputNames(const EpilogueInputs &inputs) {
    std::vector<std::string> names;
    names.reserve(inputs.size());
    for (const auto &[name, tensor] : inputs)
        names.push_back(name);
    return names;
}

}  // namespace Kavo
