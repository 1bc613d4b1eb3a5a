// The dynamic-expression record as C++ callers (custom layers, losses, metrics) construct and copy it.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "DeepLearning/Implementation/Expression/DynamicExpression.h"

using namespace KavoImplementation;

namespace {

// Serves as a non-empty builder. The constructor tests need one that is present, not one that
// produces a working equation.
DynamicExpressionBuild unusedBuild(const NamedTensors &, const NamedTensors &, Stream &) { return {}; }

// Returns the message, or an empty string if construction succeeds. Only std::invalid_argument is
// caught, so a failure of another type escapes and fails the test.
std::string constructionError(std::vector<std::string> inputs, std::vector<std::string> outputs, DynamicExpressionBuilder builder) {
    try {
        DynamicExpression expression(std::move(inputs), std::move(outputs), std::move(builder));
    } catch (const std::invalid_argument &error) {
        return error.what();
    }
    return "";
}

}  // namespace

TEST(DynamicExpression, ConstructorChecksBuilderThenInputNamesThenOutputNames) {
    // Several arguments are wrong at once in these cases, so the message shows which check comes
    // first. In the next case the empty name at index 1 is reported, not the repeated a at index 2
    // or the missing outputs.
    EXPECT_EQ(constructionError({"a", "", "a"}, {""}, nullptr), "DynamicExpression requires a non-empty builder.");
    EXPECT_EQ(constructionError({"a", "", "a"}, {}, unusedBuild), "DynamicExpression expected input name cannot be empty.");
    EXPECT_EQ(constructionError({"a", "b", "a"}, {}, unusedBuild), "DynamicExpression duplicate expected input name: a");
    EXPECT_EQ(constructionError({"a"}, {"y", "y"}, unusedBuild), "DynamicExpression duplicate expected output name: y");
    EXPECT_EQ(constructionError({"a"}, {"a"}, unusedBuild), "");  // an output may be named like an input
    EXPECT_EQ(constructionError({}, {}, unusedBuild), "");
    // The constructor that takes only a builder refuses an empty one as well.
    EXPECT_THROW(DynamicExpression(DynamicExpressionBuilder{}), std::invalid_argument);
}

TEST(DynamicExpression, CopiesShareTheDefinitionAndMovesLeaveTheSourceEmpty) {
    Outputs outputs = Expression::outputs({{"y", Expression::input("x") * 2.0}});
    DynamicExpression source = DynamicExpression::fromExpressionDefinition(ExpressionDefinition::fromOutputs(outputs));
    ASSERT_NE(source.serializedDefinition(), nullptr);
    EXPECT_EQ(source.expectedInputNames(), std::vector<std::string>{"x"});
    EXPECT_EQ(source.expectedOutputNames(), std::vector<std::string>{"y"});

    DynamicExpression copy = source;
    // Equal pointers mean that the copy refers to the same definition object and has not
    // duplicated it.
    EXPECT_EQ(copy.serializedDefinition(), source.serializedDefinition());
    // The copy was made before this move, so it still holds the pointer to compare with once
    // source has been emptied.
    DynamicExpression moved = std::move(source);
    EXPECT_EQ(moved.serializedDefinition(), copy.serializedDefinition());
    EXPECT_EQ(source.serializedDefinition(), nullptr);  // NOLINT: the moved-from state is specified
    EXPECT_TRUE(source.expectedInputNames().empty());   // NOLINT
    EXPECT_FALSE(static_cast<bool>(source.builder()));  // NOLINT

    std::shared_ptr<DynamicExpression> shared = makeSharedDynamicExpression(std::move(moved));
    EXPECT_EQ(shared->serializedDefinition(), copy.serializedDefinition());
}
