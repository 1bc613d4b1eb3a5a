// The table of expression operations: every ExprOp declared once, by its serialised name, with the
// traits differentiation, type inference and planning read from it.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "DeepLearning/Implementation/Expression/Operations/OperationDeclaration.h"

using namespace KavoImplementation;

namespace {

constexpr size_t kNumOps = static_cast<size_t>(ExprOp::NUM_OPS);

std::set<std::string> namesWhere(bool (*predicate)(const OperationDeclaration &)) {
    std::set<std::string> names;
    for (const OperationDeclaration *declaration : operationDeclarations())
        if (predicate(*declaration))
            names.insert(declaration->name);
    return names;
}

}  // namespace

TEST(OperationTable, EveryOperationIsDeclaredOnceByItsName) {
    ASSERT_EQ(operationDeclarations().size(), kNumOps);
    std::set<std::string> names;
    for (size_t index = 0; index < kNumOps; ++index) {
        const ExprOp op = static_cast<ExprOp>(index);
        const OperationDeclaration &declaration = operationDeclaration(op);
        EXPECT_EQ(declaration.op, op) << declaration.name;
        EXPECT_NE(declaration.inferType, nullptr) << declaration.name;
        EXPECT_TRUE(names.insert(declaration.name).second) << declaration.name << " is declared twice";
        ASSERT_TRUE(opFromName(declaration.name).has_value()) << declaration.name;
        EXPECT_EQ(*opFromName(declaration.name), op);
    }
    EXPECT_FALSE(opFromName("no_such_op").has_value());
    EXPECT_STREQ(opName(ExprOp::NUM_OPS), "<unknown>");
}

// The serialised names are part of the expression JSON format: a few by their code.
TEST(OperationTable, SerialisedNamesKeepTheirCodes) {
    EXPECT_STREQ(opName(ExprOp::INPUT), "input");
    EXPECT_STREQ(opName(ExprOp::ADD), "add");
    EXPECT_STREQ(opName(ExprOp::LOG), "log");
    EXPECT_STREQ(opName(ExprOp::REDUCE_SUM), "reduce_sum");
    EXPECT_STREQ(opName(ExprOp::TRIGAMMA), "trigamma");
    EXPECT_STREQ(opName(ExprOp::BATCH_NORM_BACKWARD), "batch_norm_backward");
    EXPECT_EQ(static_cast<int>(ExprOp::ADD), 5);
    EXPECT_EQ(static_cast<int>(ExprOp::TRIGAMMA), 119);
}

TEST(OperationTable, OperandTraitsNameOperandsTheOperationHas) {
    for (const OperationDeclaration *declaration : operationDeclarations()) {
        const OperationTraits &traits = declaration->traits;
        if (traits.comparisonOrLogical || traits.keepsIntegerType || traits.keepsBooleanType) {
            EXPECT_EQ(declaration->category, ExprOpCategory::ELEMENTWISE) << declaration->name;
        }
        if (declaration->arity == kVariadicArity)
            continue;
        // A set of every operand (from 0) fits any count; listed positions must be operands.
        for (const OperandSet *set : {&traits.shapeOnly, &traits.stopsGradient}) {
            if (set->from == 0)
                continue;
            for (uint32_t k = static_cast<uint32_t>(declaration->arity); k < 32; ++k) {
                EXPECT_FALSE(set->contains(k)) << declaration->name << " operand " << k;
            }
        }
    }
}

TEST(OperationTable, TraitsHoldForTheOperationsThatHaveThem) {
    EXPECT_EQ(namesWhere([](const OperationDeclaration &d) { return d.traits.comparisonOrLogical; }),
              (std::set<std::string>{"equal", "not_equal", "less_than", "less_equal", "greater_than", "greater_equal",
                                     "logical_and", "logical_or", "logical_not"}));
    EXPECT_EQ(namesWhere([](const OperationDeclaration &d) { return d.traits.keepsIntegerType; }),
              (std::set<std::string>{"add", "sub", "mul", "pow", "min", "max", "neg", "abs", "sign", "ceil", "floor", "round",
                                     "trunc", "relu", "relu6", "where"}));
    EXPECT_EQ(namesWhere([](const OperationDeclaration &d) { return d.traits.keepsFlatOrder; }),
              (std::set<std::string>{"reshape", "squeeze", "unsqueeze", "reshape_like"}));

    // Conditions, indices, offsets and masks take no gradient; the attention bias (3) does.
    EXPECT_TRUE(opStopsGradient(ExprOp::WHERE, 0));
    EXPECT_FALSE(opStopsGradient(ExprOp::WHERE, 1));
    EXPECT_TRUE(opStopsGradient(ExprOp::TAKE_ALONG_AXIS, 1));
    EXPECT_FALSE(opStopsGradient(ExprOp::TAKE_ALONG_AXIS, 0));
    EXPECT_TRUE(opStopsGradient(ExprOp::EMBEDDING_LOOKUP, 0));
    EXPECT_FALSE(opStopsGradient(ExprOp::EMBEDDING_LOOKUP, 1));
    EXPECT_TRUE(opStopsGradient(ExprOp::SEGMENTED_SCAN_WITH_INDICES, 1));
    EXPECT_FALSE(opStopsGradient(ExprOp::ATTENTION, 3));
    EXPECT_TRUE(opStopsGradient(ExprOp::ATTENTION, 4));
    EXPECT_TRUE(opStopsGradient(ExprOp::ATTENTION, 9));
    EXPECT_TRUE(opStopsGradient(ExprOp::BATCH_NORM, 1));
    EXPECT_TRUE(opStopsGradient(ExprOp::ARGMAX, 0));
    EXPECT_FALSE(opStopsGradient(ExprOp::MUL, 1));

    // Operands that give a shape only are never read.
    EXPECT_TRUE(opShapeOnlyOperand(ExprOp::OUTPUT_ACCUMULATOR, 0));
    EXPECT_TRUE(opShapeOnlyOperand(ExprOp::ELEMENT_COUNT_RATIO, 0));
    EXPECT_TRUE(opShapeOnlyOperand(ExprOp::ELEMENT_COUNT_RATIO, 1));
    for (ExprOp op : {ExprOp::SUM_TO_LIKE, ExprOp::BROADCAST_LIKE, ExprOp::RESHAPE_LIKE, ExprOp::EXPAND_REDUCED_LIKE,
                      ExprOp::STRIDED_VIEW_BACKWARD}) {
        EXPECT_FALSE(opShapeOnlyOperand(op, 0)) << opName(op);
        EXPECT_TRUE(opShapeOnlyOperand(op, 1)) << opName(op);
    }
    for (ExprOp op : {ExprOp::SCATTER_ALONG_AXIS, ExprOp::SCAN_MINMAX_BACKWARD, ExprOp::CONV_BACKWARD_DATA,
                      ExprOp::CONV_BACKWARD_FILTER, ExprOp::EMBEDDING_BACKWARD}) {
        EXPECT_FALSE(opShapeOnlyOperand(op, 1)) << opName(op);
        EXPECT_TRUE(opShapeOnlyOperand(op, 2)) << opName(op);
    }
    EXPECT_FALSE(opShapeOnlyOperand(ExprOp::SCAN_PRODUCT_BACKWARD, 1));
}

// Only the gradients' own engine-internal ops (and trigamma, the derivative of digamma) have no
// gradient rule; differentiating through them is refused.
TEST(OperationTable, EveryOperationALayerBuildsIsDifferentiable) {
    EXPECT_EQ(namesWhere([](const OperationDeclaration &d) { return d.gradient == nullptr; }),
              (std::set<std::string>{"softmax_backward", "log_softmax_backward", "scatter_along_axis", "scan_minmax_backward",
                                     "conv_backward_data", "conv_backward_filter", "embedding_backward", "trigamma",
                                     "strided_view_backward", "scan_product_backward", "rms_norm_backward", "attention_backward",
                                     "batch_norm_backward"}));
}

// The attributes a node carries in the expression JSON are declared with its operation.
TEST(OperationTable, AttributesAreDeclaredWithTheirOperation) {
    auto keys = [](ExprOp op) {
        std::vector<std::string> names;
        for (const AttributeRule &rule : operationDeclaration(op).attributes)
            names.push_back(rule.key);
        return names;
    };
    EXPECT_TRUE(keys(ExprOp::ADD).empty());
    EXPECT_EQ(keys(ExprOp::INPUT), std::vector<std::string>{"name"});
    EXPECT_EQ(keys(ExprOp::REDUCE_SUM), (std::vector<std::string>{"axes", "squeeze"}));
    EXPECT_EQ(keys(ExprOp::EXPAND_REDUCED_LIKE), keys(ExprOp::ARGMAX));
    std::vector<std::string> backward = keys(ExprOp::ATTENTION);
    backward.insert(backward.end(), {"bias_gradient", "log_sum_exp"});
    EXPECT_EQ(keys(ExprOp::ATTENTION_BACKWARD), backward);
    for (const OperationDeclaration *declaration : operationDeclarations()) {
        std::set<std::string> unique;
        for (const AttributeRule &rule : declaration->attributes)
            EXPECT_TRUE(unique.insert(rule.key).second) << declaration->name << " declares " << rule.key << " twice";
    }
}
