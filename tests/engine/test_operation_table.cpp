// The table of expression operations: every ExprOp declared once, by its serialised name, with the
// traits differentiation, type inference and planning read from it.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "DeepLearning/Implementation/Expression/ExpressionNode.h"
#include "DeepLearning/Implementation/Expression/Operations/OperationDeclaration.h"
#include "ExpressionTestNodes.h"

using namespace KavoImplementation;
using KavoImplementation::TestNodes::internalNode;
using nlohmann::json;

namespace {

// Checks the operation table in two ways. The first way reads the declarations directly and
// compares names, codes, traits, gradients, attributes and lowerings with expected values. The
// second builds small expressions, flattens them into a PhysicalExpression, and asks the arity
// functions or validate() about their nodes. The helpers between the tests supply graphs that are
// valid as built, so a test can change one attribute and attribute the outcome to that change.
// NUM_OPS follows the last operation, so its value serves here as the number of operations.
constexpr size_t kNumOps = static_cast<size_t>(ExprOp::NUM_OPS);

// Collects the names of the declarations that satisfy the predicate. The parameter is a plain
// function pointer, so the lambdas passed in cannot capture anything. Returning a sorted set makes
// the comparisons independent of table order, and a failure shows the names that differ.
std::set<std::string> namesWhere(bool (*predicate)(const OperationDeclaration &)) {
    std::set<std::string> names;
    for (const OperationDeclaration *declaration : operationDeclarations())
        if (predicate(*declaration))
            names.insert(declaration->name);
    return names;
}

}  // namespace

TEST(OperationTable, EveryOperationIsDeclaredOnceByItsName) {
    // This is an ASSERT because the loop below looks up a declaration for each code under kNumOps,
    // which only makes sense if the table has that many entries.
    ASSERT_EQ(operationDeclarations().size(), kNumOps);
    std::set<std::string> names;
    for (size_t index = 0; index < kNumOps; ++index) {
        const ExprOp op = static_cast<ExprOp>(index);
        const OperationDeclaration &declaration = operationDeclaration(op);
        // The entry found for a code must carry that same code. A declaration registered in the
        // wrong place would otherwise lend its traits to another operation.
        EXPECT_EQ(declaration.op, op) << declaration.name;
        EXPECT_NE(declaration.inferType, nullptr) << declaration.name;
        // insert() returns false in second when the name is already in the set, which is how a
        // repeated name shows up.
        EXPECT_TRUE(names.insert(declaration.name).second) << declaration.name << " is declared twice";
        // The ASSERT stops the test before the next line dereferences the optional, which would be
        // undefined behaviour if it were empty. Together the two lines check the round trip from
        // code to name and back.
        ASSERT_TRUE(opFromName(declaration.name).has_value()) << declaration.name;
        EXPECT_EQ(*opFromName(declaration.name), op);
    }
    // Both directions have a defined answer for unknown input: an empty optional for a name that
    // is not in the table, and a placeholder string for the code just past the last operation.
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
    // Pinning one low and one high code catches an enumerator inserted or removed before them. One
    // new operation ahead of ADD, for example, would turn 5 into 6 and 119 into 120.
    EXPECT_EQ(static_cast<int>(ExprOp::ADD), 5);
    EXPECT_EQ(static_cast<int>(ExprOp::TRIGAMMA), 119);
}

// Checks the traits against the rest of the same declaration: the type-related flags need an
// elementwise operation, and operand positions must lie within the operand count.
TEST(OperationTable, OperandTraitsNameOperandsTheOperationHas) {
    for (const OperationDeclaration *declaration : operationDeclarations()) {
        const OperationTraits &traits = declaration->traits;
        if (traits.comparisonOrLogical || traits.keepsIntegerType || traits.keepsBooleanType) {
            EXPECT_EQ(declaration->category, ExprOpCategory::ELEMENTWISE) << declaration->name;
        }
        // When a function of the node decides the operand count, there is no fixed number to
        // compare positions with, so these operations are left out.
        if (declaration->arity.ofNode != nullptr)
            continue;
        // A set of every operand (from 0) fits any count; listed positions must be operands.
        for (const OperandSet *set : {&traits.shapeOnly, &traits.stopsGradient}) {
            if (set->from == 0)
                continue;
            // Tests the positions from the operand count up to 31. For an operation with two
            // operands, k runs from 2 to 31 and none of these may be in the set. The cast relies
            // on a fixed count that is not negative, which the test of variadic operations checks
            // for declarations without a count function.
            for (uint32_t k = static_cast<uint32_t>(declaration->arity.fixed); k < 32; ++k) {
                EXPECT_FALSE(set->contains(k)) << declaration->name << " operand " << k;
            }
        }
    }
}

TEST(OperationTable, TraitsHoldForTheOperationsThatHaveThem) {
    // Comparing whole sets works in both directions: the test fails if a listed operation loses
    // the trait, and also if an unlisted one gains it. A new operation with one of these traits
    // has to be added to the matching list.
    EXPECT_EQ(namesWhere([](const OperationDeclaration &d) { return d.traits.comparisonOrLogical; }),
              (std::set<std::string>{"equal", "not_equal", "less_than", "less_equal", "greater_than", "greater_equal",
                                     "logical_and", "logical_or", "logical_not"}));
    EXPECT_EQ(namesWhere([](const OperationDeclaration &d) { return d.traits.keepsIntegerType; }),
              (std::set<std::string>{"add", "sub", "mul", "pow", "min", "max", "neg", "abs", "sign", "ceil", "floor", "round",
                                     "trunc", "relu", "relu6", "where"}));
    // These four change the shape but leave the elements in the same flattened order. Operations
    // that can repeat or reorder elements, such as broadcast_to, do not belong here.
    EXPECT_EQ(namesWhere([](const OperationDeclaration &d) { return d.traits.keepsFlatOrder; }),
              (std::set<std::string>{"reshape", "squeeze", "unsqueeze", "reshape_like"}));

    // Conditions, indices, offsets and masks take no gradient; the attention bias (3) does.
    EXPECT_TRUE(opStopsGradient(ExprOp::WHERE, 0));
    EXPECT_FALSE(opStopsGradient(ExprOp::WHERE, 1));
    // The index operand is at position 1 here but at position 0 in embedding_lookup, so the two
    // pairs of checks guard against mixing up the operand orders.
    EXPECT_TRUE(opStopsGradient(ExprOp::TAKE_ALONG_AXIS, 1));
    EXPECT_FALSE(opStopsGradient(ExprOp::TAKE_ALONG_AXIS, 0));
    EXPECT_TRUE(opStopsGradient(ExprOp::EMBEDDING_LOOKUP, 0));
    EXPECT_FALSE(opStopsGradient(ExprOp::EMBEDDING_LOOKUP, 1));
    EXPECT_TRUE(opStopsGradient(ExprOp::SEGMENTED_SCAN_WITH_INDICES, 1));
    EXPECT_FALSE(opStopsGradient(ExprOp::ATTENTION, 3));
    EXPECT_TRUE(opStopsGradient(ExprOp::ATTENTION, 4));
    EXPECT_TRUE(opStopsGradient(ExprOp::ATTENTION, 9));
    EXPECT_TRUE(opStopsGradient(ExprOp::BATCH_NORM, 1));
    // The result is a position, which does not vary smoothly with the input, so even the data
    // operand passes no gradient back.
    EXPECT_TRUE(opStopsGradient(ExprOp::ARGMAX, 0));
    EXPECT_FALSE(opStopsGradient(ExprOp::MUL, 1));

    // Operands that give a shape only are never read.
    EXPECT_TRUE(opShapeOnlyOperand(ExprOp::OUTPUT_ACCUMULATOR, 0));
    // A ratio of element counts follows from the two shapes alone, so both operands have the
    // trait.
    EXPECT_TRUE(opShapeOnlyOperand(ExprOp::ELEMENT_COUNT_RATIO, 0));
    EXPECT_TRUE(opShapeOnlyOperand(ExprOp::ELEMENT_COUNT_RATIO, 1));
    // In these operations operand 0 carries the values and operand 1 only the shape to produce.
    // Checking both positions catches a trait attached to the wrong one.
    for (ExprOp op : {ExprOp::SUM_TO_LIKE, ExprOp::BROADCAST_LIKE, ExprOp::RESHAPE_LIKE, ExprOp::EXPAND_REDUCED_LIKE,
                      ExprOp::STRIDED_VIEW_BACKWARD}) {
        EXPECT_FALSE(opShapeOnlyOperand(op, 0)) << opName(op);
        EXPECT_TRUE(opShapeOnlyOperand(op, 1)) << opName(op);
    }
    // Here the shape comes from operand 2, while operand 1 is read for its values. Marking operand
    // 1 as well would declare that its contents are not needed.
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
    // The list is exact, so a new operation without a gradient rule fails here until it is either
    // given one or added deliberately.
    EXPECT_EQ(namesWhere([](const OperationDeclaration &d) { return d.gradient == nullptr; }),
              (std::set<std::string>{"softmax_backward", "log_softmax_backward", "scatter_along_axis", "scan_minmax_backward",
                                     "conv_backward_data", "conv_backward_filter", "embedding_backward", "trigamma",
                                     "strided_view_backward", "scan_product_backward", "rms_norm_backward", "attention_backward",
                                     "batch_norm_backward"}));
}

// The attributes a node carries in the expression JSON are declared with its operation.
TEST(OperationTable, AttributesAreDeclaredWithTheirOperation) {
    // Returns the keys in declaration order. Since it is a vector, the comparisons below check the
    // order as well as the names.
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
    // The backward operation must declare the forward keys first, in the same order, followed by
    // its own two. Because it accepts all the forward keys, attentionBackward() can start from a
    // copy of the forward node's attributes.
    std::vector<std::string> backward = keys(ExprOp::ATTENTION);
    backward.insert(backward.end(), {"bias_gradient", "log_sum_exp"});
    EXPECT_EQ(keys(ExprOp::ATTENTION_BACKWARD), backward);
    for (const OperationDeclaration *declaration : operationDeclarations()) {
        // The set is created anew for each declaration, since different operations may share a key
        // but one operation may not list it twice.
        std::set<std::string> unique;
        for (const AttributeRule &rule : declaration->attributes)
            EXPECT_TRUE(unique.insert(rule.key).second) << declaration->name << " declares " << rule.key << " twice";
    }
}

// Only library operations are lowered by a family of the planner; the planner places leaves and
// views itself and joins elementwise operations into fused kernels.
TEST(OperationTable, EveryLibraryOperationNamesItsLowering) {
    for (const OperationDeclaration *declaration : operationDeclarations()) {
        // The check goes both ways: a library operation must name a lowering, and any other
        // category must hold the marker for having none.
        if (declaration->category == ExprOpCategory::LIBRARY)
            EXPECT_NE(declaration->lowering, nullptr) << declaration->name;
        else
            EXPECT_EQ(declaration->lowering, kNoLibraryLowering) << declaration->name;
    }
    // Operations handled by the same family share one lowering value, so equality tests the
    // grouping. The last check makes sure that two normalisations with similar names stay in
    // different families.
    EXPECT_EQ(operationDeclaration(ExprOp::MATMUL).lowering, operationDeclaration(ExprOp::GEMM).lowering);
    EXPECT_EQ(operationDeclaration(ExprOp::SUM_TO_LIKE).lowering, operationDeclaration(ExprOp::REDUCE_SUM).lowering);
    EXPECT_NE(operationDeclaration(ExprOp::BATCH_NORM).lowering, operationDeclaration(ExprOp::LAYER_NORM).lowering);
}

namespace {

// Makes a node with only an operation and attributes, without operands or a graph. That is enough
// for the count functions, which are tested here on what the attributes say rather than on what is
// connected. The attributes are taken by value, so a caller can go on changing its own json.
PhysicalNode nodeOf(ExprOp op, json attributes) {
    PhysicalNode node;
    node.op = op;
    node.attributes = std::move(attributes);
    return node;
}

Expression in(const std::string &name) { return Expression::input(name); }

// The attributes of the (first) node of `op` in the graph of `root`.
json attributesOf(const Expression &root, ExprOp op) {
    // Adding the root flattens the expression into a list of nodes, which gives access to the
    // attributes that the builder wrote. The result is returned by value because the graph is
    // destroyed when the function ends.
    PhysicalExpression graph;
    graph.addRoots({root});
    for (const PhysicalNode &node : graph.nodes)
        if (node.op == op)
            return node.attributes;
    // An ASSERT cannot be used in a function that returns a value. The failure is recorded
    // instead, and the caller continues with an empty object.
    ADD_FAILURE() << "no " << opName(op);
    return json::object();
}

// Uses the default options, giving the plain form with three operands and two results that the
// count tests start from.
Expression attention() {
    AttentionOptions options;
    return Expression::scaledDotProductAttention(in("q"), in("k"), in("v"), options);
}

// Builds the node directly from the five operands of the plain form. bias_gradient is set to false
// because the forward node has no bias.
Expression attentionBackward() {
    json attributes = attributesOf(attention(), ExprOp::ATTENTION);
    attributes["bias_gradient"] = false;
    return internalNode(ExprOp::ATTENTION_BACKWARD, {in("g"), in("q"), in("k"), in("v"), in("o")}, attributes);
}

// A valid convolution over two spatial axes. Its stride and dilation hold two values each and its
// padding four, and the cases below break these lengths or values.
Expression conv2d() {
    return Expression::conv2d(in("x"), in("w"), ConvolutionSpatial2d{}, std::nullopt, std::nullopt, 1);
}

// Reuses the attributes of a valid conv2d node, so both gradient operations start with lists of
// the right length for two axes.
Expression convolutionGradient(ExprOp op) {
    return internalNode(op, {in("g"), in("w"), in("x")}, attributesOf(conv2d(), ExprOp::CONV2D));
}

Expression rotary() {
    RotaryPositionEmbeddingOptions options;
    return in("x").rotaryPositionEmbedding(options);
}

}  // namespace

// Operand and result counts that the node's attributes decide.
TEST(OperationTable, NodesOfVariadicOperationsTakeTheCountsTheirAttributesSay) {
    for (const OperationDeclaration *declaration : operationDeclarations()) {
        // Each count must come from somewhere: a function of the node or a fixed number. Zero
        // operands are allowed, as for a leaf, but a fixed result count must be at least one.
        EXPECT_TRUE(declaration->arity.ofNode != nullptr || declaration->arity.fixed >= 0) << declaration->name;
        EXPECT_TRUE(declaration->numOutputs.ofNode != nullptr || declaration->numOutputs.fixed >= 1) << declaration->name;
    }
    // The segmented form takes one operand more. The third check shows that a missing key counts
    // as false.
    EXPECT_EQ(nodeArity(nodeOf(ExprOp::SCAN_PRODUCT_BACKWARD, {{"segmented", true}})), 3);
    EXPECT_EQ(nodeArity(nodeOf(ExprOp::SCAN_PRODUCT_BACKWARD, {{"segmented", false}})), 2);
    EXPECT_EQ(nodeArity(nodeOf(ExprOp::SCAN_PRODUCT_BACKWARD, json::object())), 2);

    json forward = attributesOf(attention(), ExprOp::ATTENTION);
    EXPECT_EQ(nodeArity(nodeOf(ExprOp::ATTENTION, forward)), 3);
    EXPECT_EQ(nodeNumOutputs(nodeOf(ExprOp::ATTENTION, forward)), 2u);
    // The bias adds one operand and the padding mask two: 3 + 1 + 2 = 6.
    forward["has_bias"] = true;
    forward["padding_mask"] = true;
    EXPECT_EQ(nodeArity(nodeOf(ExprOp::ATTENTION, forward)), 6);

    json backward = attributesOf(attentionBackward(), ExprOp::ATTENTION_BACKWARD);
    EXPECT_EQ(nodeArity(nodeOf(ExprOp::ATTENTION_BACKWARD, backward)), 5);
    EXPECT_EQ(nodeNumOutputs(nodeOf(ExprOp::ATTENTION_BACKWARD, backward)), 3u);
    // Together the three flags add two operands and one result, taking the node from 5 and 3 to 7
    // and 4.
    backward["has_bias"] = true;
    backward["bias_gradient"] = true;
    backward["log_sum_exp"] = true;
    EXPECT_EQ(nodeArity(nodeOf(ExprOp::ATTENTION_BACKWARD, backward)), 7);
    EXPECT_EQ(nodeNumOutputs(nodeOf(ExprOp::ATTENTION_BACKWARD, backward)), 4u);

    // A cuda_kernel node counts its kernel's inputs and outputs; without one it cannot say.
    EXPECT_EQ(nodeArity(nodeOf(ExprOp::CUDA_KERNEL, json::object())), kVariadicArity);
    EXPECT_EQ(nodeNumOutputs(nodeOf(ExprOp::CUDA_KERNEL, json::object())), 1u);
    // Operations with fixed counts give them without any attributes.
    EXPECT_EQ(nodeArity(nodeOf(ExprOp::ADD, json::object())), 2);
    EXPECT_EQ(nodeNumOutputs(nodeOf(ExprOp::SCAN_WITH_INDICES, json::object())), 2u);
}

namespace {

// One row of the refusal table: how to build a valid graph, which node to alter, how to alter it
// and what the loader must answer. build is called again for each row, so a change made for one
// case cannot reach another.
struct AttributeCase {
    const char *name;
    std::function<Expression()> build;
    // Selects the node to change, the first with this operation, and also gives the name expected
    // in the message.
    ExprOp op;
    std::function<void(json &)> change;  // makes the node's attributes refused
    // Holds only the reason. The test adds the prefix with the node's index and name, then
    // compares the whole message.
    std::string refusal;
};

const std::vector<AttributeCase> &attributeCases() {
    const std::string spatial = "stride, dilation and padding do not match the number of spatial dimensions";
    const std::string dropout = "the dropout probability must be in [0, 1) and match the dropout inputs";
    // Built on the first call and kept for the rest of the program, so returning a reference is
    // valid. The rows copy the two shared texts above, which are local to the call.
    static const std::vector<AttributeCase> cases = {
        {"conv2d stride rank", conv2d, ExprOp::CONV2D, [](json &a) { a["stride"] = {1}; }, spatial},
        {"conv2d padding rank", conv2d, ExprOp::CONV2D, [](json &a) { a["padding"] = {0, 0}; }, spatial},
        {"conv2d stride", conv2d, ExprOp::CONV2D, [](json &a) { a["stride"] = {1, 0}; }, "strides must be >= 1"},
        {"conv2d dilation", conv2d, ExprOp::CONV2D, [](json &a) { a["dilation"] = {0, 1}; }, "dilations must be >= 1"},
        {"conv2d padding", conv2d, ExprOp::CONV2D, [](json &a) { a["padding"] = {0, 0, -1, 0}; }, "paddings must be >= 0"},
        {"conv2d groups", conv2d, ExprOp::CONV2D, [](json &a) { a["groups"] = 0; }, "groups must be >= 1"},
        {"conv3d of two axes", [] { return Expression::conv3d(in("x"), in("w"), 1, 1, 1, 0, 0, 0, std::nullopt, std::nullopt, 1); },
         ExprOp::CONV3D,
         [](json &a) {
             // All three lists are changed to fit two axes, with lengths 2, 2 and 4. They agree
             // with each other, so the refusal has to come from conv3d needing three axes.
             a["stride"] = {1, 1};
             a["dilation"] = {1, 1};
             a["padding"] = {0, 0, 0, 0};
         },
         spatial},
        // A gradient node's strides give its rank.
        {"conv_backward_data of one axis", [] { return convolutionGradient(ExprOp::CONV_BACKWARD_DATA); }, ExprOp::CONV_BACKWARD_DATA,
         [](json &a) {
             // The lengths 1, 1 and 2 are consistent for a single axis, so what is refused is the
             // rank of one itself and not a mismatch between the lists.
             a["stride"] = {1};
             a["dilation"] = {1};
             a["padding"] = {0, 0};
         },
         spatial},
        {"conv_backward_data of three axes", [] { return convolutionGradient(ExprOp::CONV_BACKWARD_DATA); }, ExprOp::CONV_BACKWARD_DATA,
         [](json &a) { a["stride"] = {1, 1, 1}; }, spatial},
        {"conv_backward_filter stride", [] { return convolutionGradient(ExprOp::CONV_BACKWARD_FILTER); }, ExprOp::CONV_BACKWARD_FILTER,
         [](json &a) { a["stride"] = {0, 1}; }, "strides must be >= 1"},
        {"strided_view", [] { return in("x").stridedView({2, 2}, {2, 1}, 0); }, ExprOp::STRIDED_VIEW,
         [](json &a) { a["strides"] = {2, 1, 1}; }, "shape and strides must be non-empty and of equal length"},
        {"strided_view empty", [] { return in("x").stridedView({2, 2}, {2, 1}, 0); }, ExprOp::STRIDED_VIEW,
         [](json &a) { a["shape"] = json::array(), a["strides"] = json::array(); }, "shape and strides must be non-empty and of equal length"},
        {"reshape", [] { return in("x").reshape({4}); }, ExprOp::RESHAPE, [](json &a) { a["shape"] = json::array(); },
         "the shape must have at least one dimension"},
        {"broadcast_to", [] { return in("x").broadcastTo({2, 4}); }, ExprOp::BROADCAST_TO, [](json &a) { a["shape"] = json::array(); },
         "the shape must have at least one dimension"},
        {"cast", [] { return in("x").cast(DataType::FP16); }, ExprOp::CAST, [](json &a) { a["dtype"] = "tf32"; },
         "cannot cast to a compute-only type"},
        {"layer_norm rank", [] { return Expression::layerNorm(in("x"), std::nullopt, std::nullopt, 1, 1e-5); }, ExprOp::LAYER_NORM,
         [](json &a) { a["normalized_rank"] = 0; }, "normalized_rank must be >= 1"},
        {"layer_norm epsilon", [] { return Expression::layerNorm(in("x"), std::nullopt, std::nullopt, 1, 1e-5); }, ExprOp::LAYER_NORM,
         [](json &a) { a["epsilon"] = -1e-5; }, "epsilon must be >= 0"},
        {"rms_norm epsilon nan", [] { return Expression::rmsNorm(in("x"), std::nullopt, 1, 1e-5); }, ExprOp::RMS_NORM,
         [](json &a) { a["epsilon"] = "nan"; }, "epsilon must be >= 0"},
        {"rms_norm_backward rank",
         [] { return internalNode(ExprOp::RMS_NORM_BACKWARD, {in("g"), in("n"), in("s")}, {{"normalized_rank", 1}, {"center", false}}); },
         ExprOp::RMS_NORM_BACKWARD, [](json &a) { a["normalized_rank"] = 0; }, "normalized_rank must be >= 1"},
        {"batch_norm epsilon", [] { return Expression::batchNormalization(in("x"), in("m"), 1e-5); }, ExprOp::BATCH_NORM,
         [](json &a) { a["epsilon"] = -1.0; }, "epsilon must be >= 0"},
        {"attention dropout", attention, ExprOp::ATTENTION, [](json &a) { a["dropout_probability"] = 1.0; }, dropout},
        {"attention dropout without inputs", attention, ExprOp::ATTENTION, [](json &a) { a["dropout_probability"] = 0.5; }, dropout},
        {"attention diagonal", attention, ExprOp::ATTENTION, [](json &a) { a["diagonal_left_bound"] = -1; },
         "diagonal bounds must be >= 0"},
        {"attention paged", attention, ExprOp::ATTENTION, [](json &a) { a["paged_kv_max_sequence_length"] = 8; },
         "paged attention needs sequence lengths and a positive paged_kv_max_sequence_length"},
        {"attention alibi", attention, ExprOp::ATTENTION, [](json &a) { a["use_alibi"] = true; },
         "ALiBi needs a causal or sliding-window mask with diagonal_right_bound 0"},
        {"attention_backward diagonal", attentionBackward, ExprOp::ATTENTION_BACKWARD, [](json &a) { a["diagonal_right_bound"] = -2; },
         "diagonal bounds must be >= 0"},
        {"rotary_embedding rotary_dim", rotary, ExprOp::ROTARY_EMBEDDING, [](json &a) { a["rotary_dim"] = 3; },
         "rotary_dim must be even and base and scaling_factor positive"},
        {"rotary_embedding base", rotary, ExprOp::ROTARY_EMBEDDING, [](json &a) { a["base"] = 0.0; },
         "rotary_dim must be even and base and scaling_factor positive"},
        {"rotary_embedding yarn", rotary, ExprOp::ROTARY_EMBEDDING, [](json &a) { a["scaling_kind"] = "yarn"; },
         "the scaling needs original_max_position_embeddings > 0"},
        {"rotary_embedding llama3",
         rotary, ExprOp::ROTARY_EMBEDDING,
         [](json &a) {
             a["scaling_kind"] = "llama3";
             // A positive value gets past the check that the yarn case above triggers, so that the
             // check on the two factors is reached.
             a["original_max_position_embeddings"] = 8;
             // 4.0 is positive, so the lower bound holds. The refusal comes from the other half of
             // the condition, the high factor left by the default options not being greater than
             // 4.0.
             a["llama3_low_freq_factor"] = 4.0;
         },
         "the llama3 scaling needs 0 < low_freq_factor < high_freq_factor"},
        {"rotary_embedding longrope", rotary, ExprOp::ROTARY_EMBEDDING, [](json &a) { a["long_rope_long_factors"] = {1.0, -1.0}; },
         "longrope factors must be positive"},
    };
    return cases;
}

}  // namespace

// The loader takes each graph as built and refuses it, naming the node, once one attribute holds a
// value of the declared kind that the operation cannot take.
TEST(OperationTable, AttributeChecksRefuseValuesTheOperationCannotTake) {
    // Gathers the operations that were exercised, for the completeness check after the loop.
    std::set<std::string> checked;
    for (const AttributeCase &c : attributeCases()) {
        SCOPED_TRACE(c.name);
        PhysicalExpression graph;
        graph.addRoots({c.build()});
        // The untouched graph must pass first. Otherwise a later exception could come from a badly
        // built example rather than from the changed attribute.
        EXPECT_NO_THROW(graph.validate());
        // The node count stands for "not found". The loop also tests for it, so it stops at the
        // first match and later nodes with the same operation do not replace it.
        size_t index = graph.nodes.size();
        for (size_t i = 0; i < graph.nodes.size() && index == graph.nodes.size(); ++i)
            if (graph.nodes[i].op == c.op)
                index = i;
        // Guards the indexing below. If the operation is missing from the graph, the test ends
        // here.
        ASSERT_LT(index, graph.nodes.size());
        // Edits the node in place, after building. The graph therefore reaches validate() with a
        // value that did not pass through the expression builder.
        c.change(graph.nodes[index].attributes);
        try {
            graph.validate();
            // Reached only when validate() returns normally, meaning the bad value was taken.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error &error) {
            // Compares the full text, so the reason, the index and the name must all be right.
            // With index 2, the "conv2d groups" case expects "expression JSON: node 2 (conv2d):
            // groups must be >= 1".
            EXPECT_EQ(std::string(error.what()),
                      "expression JSON: node " + std::to_string(index) + " (" + opName(c.op) + "): " + c.refusal);
        }
        // Several cases for one operation leave a single entry. The comparison below then works
        // both ways: a declaration with a check but no case fails, and so does a case whose
        // operation has no check.
        checked.insert(opName(c.op));
    }
    // Every operation with a check has a case above.
    EXPECT_EQ(namesWhere([](const OperationDeclaration &d) { return d.checkAttributes != nullptr; }), checked);
}

// A node whose attributes name more operands than it has is refused by its arity rule.
TEST(OperationTable, TheLoaderCountsTheOperandsTheAttributesName) {
    PhysicalExpression graph;
    graph.addRoots({attention()});
    // The root comes last in the list, after its operands, so back() is the attention node. The
    // flag raises the expected count from 3 to 4 while the node still has only q, k and v
    // connected.
    graph.nodes.back().attributes["has_bias"] = true;
    try {
        graph.validate();
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error &error) {
        // The index in the message is that of the last node. In a list of three inputs followed by
        // the attention node, for example, it would be 4 - 1 = 3.
        EXPECT_EQ(std::string(error.what()),
                  "expression JSON: node " + std::to_string(graph.nodes.size() - 1) + " (attention): expected 4 inputs, got 3");
    }
}
