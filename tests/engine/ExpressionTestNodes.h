#pragma once

#include <memory>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "DeepLearning/Implementation/Expression/ExpressionNode.h"

namespace KavoImplementation::TestNodes {

// A node as the gradient builder makes it, for operations that have no builder of their own.
inline Expression internalNode(ExprOp op, std::vector<Expression> inputs, nlohmann::json attributes) {
    auto node = std::make_shared<ExprNode>();
    node->op = op;
    node->inputs = std::move(inputs);
    node->attributes = std::move(attributes);
    return Expression(std::move(node), 0);
}

}  // namespace KavoImplementation::TestNodes
