/*
 * Turns an equation string and a list of operand tensors into a layer, in two stages. The builder
 * parses the equation against the operands' dimensions and fixes the output's shape; stamping
 * hands the parsed subscripts to an expression layer, whose build callback adds the batch axis and
 * contracts the operands from left to right. Both stages share the Subscripts value, so the
 * contraction does no checks of its own and relies on each letter occurring once per operand with
 * a single size. The registration at the end rebuilds the layer from JSON through the same
 * builder.
 */
#include "DeepLearning/Api/Layers/Utility/Einsum.h"

#include <cctype>
#include <set>
#include <stdexcept>

#include "DeepLearning/Api/Network/Network.h"

namespace Kavo {
namespace {

[[noreturn]] void refuse(const std::string &equation, const std::string &reason) {
    throw std::invalid_argument("Einsum instance: equation \"" + equation + "\" " + reason);
}

std::string describeDimensions(const std::vector<uint64_t> &dimensions) {
    std::string text = "[";
    for (size_t i = 0; i < dimensions.size(); ++i)
        text += (i ? ", " : "") + std::to_string(dimensions[i]);
    return text + "]";
}

bool isFloatingComputeType(DataType dataType) {
    return dataType == DataType::FP16 || dataType == DataType::FP32 || dataType == DataType::FP64 || dataType == DataType::BF16;
}

}  // namespace

// Strips whitespace, splits at the arrow and the commas, then binds each letter to the dimension
// at its position. For "ik,kj->ij" with operands [2, 3] and [3, 4] the sizes become i = 2, k = 3,
// j = 4.
Einsum::Subscripts Einsum::parseEquation(const std::string &equation, const std::vector<Tensor> &operands) {
    std::string compact;
    // The cast is needed because std::isspace is undefined for a negative char, which a non-ASCII
    // byte can be.
    for (char c : equation)
        if (!std::isspace(static_cast<unsigned char>(c)))
            compact += c;
    const size_t arrow = compact.find("->");
    if (arrow == std::string::npos)
        refuse(equation, "must be explicit: name the output after \"->\", as in \"ik,kj->ij\".");
    const std::string left = compact.substr(0, arrow);
    Subscripts subscripts;
    // Only the first arrow splits the equation; the characters of a second one stay in the output
    // and are refused by checkLetters.
    subscripts.output = compact.substr(arrow + 2);

    size_t begin = 0;
    // An empty piece still counts as an operand, so "i,->i" names two, the second without letters.
    while (true) {
        const size_t comma = left.find(',', begin);
        subscripts.operands.push_back(left.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin));
        if (comma == std::string::npos)
            break;
        begin = comma + 1;
    }
    if (subscripts.operands.size() != operands.size())
        refuse(equation, "names " + std::to_string(subscripts.operands.size()) + " operand(s), but " +
                             std::to_string(operands.size()) + " feature input(s) were given.");

    // The set starts empty on each call, so a letter may recur across operands but not within one:
    // a diagonal such as "ii->i" is refused.
    auto checkLetters = [&](const std::string &letters, const std::string &what) {
        std::set<char> seen;
        for (char c : letters) {
            if (!std::isalpha(static_cast<unsigned char>(c)))
                refuse(equation, "has the character '" + std::string(1, c) + "' in " + what +
                                     "; subscripts are ASCII letters (no ellipsis).");
            if (!seen.insert(c).second)
                refuse(equation, "repeats the subscript '" + std::string(1, c) + "' in " + what + ".");
        }
    };
    for (size_t i = 0; i < operands.size(); ++i) {
        const std::string what = "operand " + std::to_string(i);
        checkLetters(subscripts.operands[i], what);
        const std::vector<uint64_t> dimensions = operands[i].getDimensions();
        if (subscripts.operands[i].size() != dimensions.size())
            refuse(equation, "gives " + what + " " + std::to_string(subscripts.operands[i].size()) +
                                 " subscript(s), but feature_inputs[" + std::to_string(i) + "] has dimensions " +
                                 describeDimensions(dimensions) + ".");
        for (size_t d = 0; d < dimensions.size(); ++d) {
            const char letter = subscripts.operands[i][d];
            // emplace leaves an existing entry alone and returns it, so the first operand to use a
            // letter sets its size and later ones are compared with that.
            auto [it, inserted] = subscripts.sizes.emplace(letter, dimensions[d]);
            if (!inserted && it->second != dimensions[d])
                refuse(equation, "uses the subscript '" + std::string(1, letter) + "' with sizes " +
                                     std::to_string(it->second) + " and " + std::to_string(dimensions[d]) + ".");
        }
    }
    // Comes after the operand loop, because sizes must hold every operand letter before the
    // output's letters are looked up in it.
    checkLetters(subscripts.output, "the output");
    for (char c : subscripts.output)
        if (!subscripts.sizes.count(c))
            refuse(equation, "has the output subscript '" + std::string(1, c) + "', which no operand uses.");
    return subscripts;
}

Einsum Einsum::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_equation.has_value());
    KAVO_CHECK(_featureInputs.has_value());
    const std::vector<Tensor> &operands = _featureInputs.value();
    if (operands.empty())
        throw std::invalid_argument("Einsum instance: feature_inputs must be non-empty.");
    for (size_t i = 0; i < operands.size(); ++i) {
        if (!isFloatingComputeType(operands[i].getDataType()))
            throw std::invalid_argument("Einsum instance: operands must be fp16, fp32, fp64 or bf16, but feature_inputs[" +
                                        std::to_string(i) + "] is " +
                                        KavoImplementation::TensorDescriptor::getElementTypeName(operands[i].getDataType()) +
                                        ".");
        // The output takes its type from operand 0, and stamp gives that one type to the whole
        // contraction, so mixed types have to stop here.
        if (operands[i].getDataType() != operands[0].getDataType())
            throw std::invalid_argument("Einsum instance: every operand must have the data type of feature_inputs[0].");
    }
    Einsum layer;
    layer._equation = _equation.value();
    layer._subscripts = parseEquation(_equation.value(), operands);
    std::vector<uint64_t> outputDimensions;
    for (char c : layer._subscripts.output)
        outputDimensions.push_back(layer._subscripts.sizes.at(c));
    // Has to agree with stamp, which appends the same axis of size 1 after the batch when the
    // output has no letters.
    if (outputDimensions.empty())
        outputDimensions.push_back(1);
    Tensor output(operands[0].getDataType(), outputDimensions);
    layer._featureInputs = operands;
    layer._featureOutputs = {output};
    // Every operand leads to the one output, while the reverse map has room for one input per
    // output, so operand 0 stands for them all. A tensor given twice just writes the same entry
    // again.
    for (const Tensor &input : operands)
        layer._outputTensorFromInputTensor[input] = output;
    layer._inputTensorFromOutputTensor[output] = operands[0];
    layer._initialized = true;
    layer.addToNetwork(_network.value());
    return layer;
}

// The argument plays no part: the single output depends on all operands, whichever one is asked
// about.
std::vector<Tensor> Einsum::getOutputsFromInput(Tensor inputTensor) { return {_featureOutputs[0]}; }

nlohmann::json Einsum::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    // The equation is saved as it was given and parsed again on loading. The order of
    // feature_inputs must be kept, since it ties tensors to subscripts.
    j["equation"] = _equation;
    nlohmann::json inputs = nlohmann::json::array();
    for (const Tensor &input : _featureInputs)
        inputs.push_back(input.architectureJson());
    j["feature_inputs"] = inputs;
    j["feature_output"] = _featureOutputs[0].architectureJson();
    return j;
}

}  // namespace Kavo

#include <algorithm>

#include "DeepLearning/Implementation/Layers/ExpressionLayer.h"

namespace Kavo {
namespace {

using KavoImplementation::Expression;

// One operand during the contraction: its expression, shaped [batch, dims...], and the letters of
// its feature axes.
struct Term {
    // letters[i] names the axis of size dims[i]. The batch is in neither, so that axis is number i
    // + 1 of the value.
    Expression value;
    std::string letters;
    std::vector<uint64_t> dims;
};

// An empty range gives 1, which moveLast needs when the letter is on the first feature axis.
uint64_t product(const std::vector<uint64_t> &dims, size_t begin, size_t end) {
    uint64_t p = 1;
    for (size_t i = begin; i < end; ++i)
        p *= dims[i];
    return p;
}

class Contraction {
   public:
    Contraction(uint64_t batch, DataType dataType) : _batch(batch), _dataType(dataType) {}

    // The axis of `letter` moved last, the others keeping their order: the value seen as
    // [A, d, C] has its last two axes swapped.
    void moveLast(Term &term, char letter) const {
        // The position is used as an index without a check, so the letter must belong to the term.
        const size_t k = term.letters.find(letter);
        if (k + 1 == term.letters.size())
            return;
        // With batch 8, letters "ikj" and dims [2, 3, 4], moving k gives a = 16, d = 3, c = 4: the
        // value is viewed as [16, 3, 4], transposed to [16, 4, 3] and viewed again as [8, 2, 4,
        // 3], with letters "ijk".
        const uint64_t a = _batch * product(term.dims, 0, k), d = term.dims[k], c = product(term.dims, k + 1, term.dims.size());
        std::vector<uint64_t> shape{_batch};
        std::vector<uint64_t> dims;
        for (size_t i = 0; i < term.dims.size(); ++i)
            if (i != k)
                dims.push_back(term.dims[i]);
        dims.push_back(d);
        shape.insert(shape.end(), dims.begin(), dims.end());
        term.value = term.value.reshape({a, d, c}).transpose().reshape(shape);
        term.letters.erase(k, 1);
        term.letters.push_back(letter);
        term.dims = dims;
    }

    // The order must hold exactly the term's letters. Moving each to the end in turn leaves them
    // in that order: from "kij" to "ijk" the steps are "kji", "kij", "ijk".
    void permute(Term &term, const std::string &order) const {
        if (term.letters == order)
            return;
        for (char letter : order)
            moveLast(term, letter);
    }

    // Sums the axes whose letters are not in `keep`.
    void sumOutExcept(Term &term, const std::string &keep) const {
        // Goes from the last axis to the first, so erasing one does not shift those still to be
        // visited.
        for (size_t k = term.letters.size(); k-- > 0;) {
            if (keep.find(term.letters[k]) != std::string::npos)
                continue;
            term.value = term.value.reduce_sum({k + 1}, {k + 1}, computeType());
            term.letters.erase(k, 1);
            term.dims.erase(term.dims.begin() + long(k));
        }
    }

    // left x right over their shared letters, keeping the letters in `keep`: one batched matmul
    // [batch, P, M, K] @ [batch, P, K, N].
    Term contract(Term left, Term right, const std::string &keep) const {
        // A letter that only one side has and nobody needs later is summed before the matmul,
        // which keeps it smaller. Letters of the other side must survive this step, as they have
        // to be multiplied before they are summed.
        sumOutExcept(left, keep + right.letters);
        sumOutExcept(right, keep + left.letters);
        std::string shared, freeLeft, freeRight, summed;
        // For "bik,bkj->bij", b is shared, i is freeLeft, k is summed and j becomes freeRight.
        for (char c : left.letters) {
            const bool inRight = right.letters.find(c) != std::string::npos;
            const bool kept = keep.find(c) != std::string::npos;
            (inRight ? (kept ? shared : summed) : freeLeft) += c;
        }
        for (char c : right.letters)
            if (left.letters.find(c) == std::string::npos)
                freeRight += c;
        // Both sides take the shared and the summed letters in the same order, that of left.
        // Otherwise the flattened P and K axes would pair up the wrong elements.
        permute(left, shared + freeLeft + summed);
        permute(right, shared + summed + freeRight);
        // A group without letters has size 1, so an outer product (K = 1) or a dot product (M = N
        // = 1) needs no case of its own.
        const uint64_t p = size(left, shared), m = size(left, freeLeft), k = size(left, summed), n = size(right, freeRight);
        Expression product = Expression::matmul(left.value.reshape({_batch, p, m, k}), right.value.reshape({_batch, p, k, n}),
                                                false, false, computeType(), _dataType, std::nullopt);
        Term result;
        result.letters = shared + freeLeft + freeRight;
        for (char c : result.letters)
            result.dims.push_back(dimOf(left, right, c));
        std::vector<uint64_t> shape{_batch};
        shape.insert(shape.end(), result.dims.begin(), result.dims.end());
        if (shape.size() == 1)
            shape.push_back(1);
        result.value = product.reshape(shape);
        // A term without letters has the batch as its only axis, in line with one axis per letter
        // after it.
        if (result.letters.empty())
            result.value = result.value.reshape({_batch});
        return result;
    }

    // FP16 and BF16 operands are given FP32 to compute in; FP64 keeps its own type, since FP32
    // would lose digits.
    DataType computeType() const { return _dataType == DataType::FP64 ? DataType::FP64 : DataType::FP32; }

   private:
    static uint64_t size(const Term &term, const std::string &letters) {
        uint64_t s = 1;
        for (char c : letters)
            s *= term.dims[term.letters.find(c)];
        return s;
    }
    static uint64_t dimOf(const Term &left, const Term &right, char c) {
        size_t k = left.letters.find(c);
        return k != std::string::npos ? left.dims[k] : right.dims[right.letters.find(c)];
    }

    uint64_t _batch;
    DataType _dataType;
};

}  // namespace

// Operands are contracted left to right, one batched matmul per pair; letters needed by nobody
// later are summed as soon as possible, and the result is permuted into the output's order.
std::shared_ptr<KavoImplementation::Layer> Einsum::stamp(StampContext &context) const {
    using KavoImplementation::ExpressionLayer;
    ExpressionLayer::Definition definition;
    definition.layerType = "Einsum";
    for (size_t i = 0; i < _featureInputs.size(); ++i) {
        definition.inputNames.push_back("operand_" + std::to_string(i));
        definition.differentiableInputs.push_back(true);
    }
    definition.outputNames = {"feature_output"};
    // Copied to locals so that the callback captures values and holds no reference to this layer,
    // which may be gone when it runs.
    const Subscripts subscripts = _subscripts;
    const DataType dataType = _featureOutputs[0].getDataType();
    definition.build = [subscripts, dataType](const ExpressionLayer::BuildContext &build) {
        const uint64_t batch = build.inputDescriptors[0].getDimensions()[0];
        Contraction contraction(batch, dataType);
        auto term = [&](size_t i) {
            const std::vector<uint64_t> &dimensions = build.inputDescriptors[i].getDimensions();
            // Skips the leading batch dimension, so dims lines up with the operand's letters.
            return Term{build.inputs[i], subscripts.operands[i], std::vector<uint64_t>(dimensions.begin() + 1, dimensions.end())};
        };
        // Letters still needed once the operands before `first` are used up. Past the last operand
        // these are just the output's. Repeats do no harm, as the string only serves membership
        // tests.
        auto lettersFrom = [&](size_t first) {
            std::string letters = subscripts.output;
            for (size_t i = first; i < subscripts.operands.size(); ++i)
                letters += subscripts.operands[i];
            return letters;
        };
        Term result = term(0);
        contraction.sumOutExcept(result, lettersFrom(1));
        // In "ij,jk,kl->il" the first matmul keeps "ilkl", so j is summed and "ik" remains; the
        // second keeps "il" and sums k.
        for (size_t i = 1; i < subscripts.operands.size(); ++i)
            result = contraction.contract(result, term(i), lettersFrom(i + 1));
        contraction.sumOutExcept(result, subscripts.output);
        // contract orders letters as shared, left, right, so "ik,kj->ji" arrives as "ij" and still
        // has to be swapped.
        contraction.permute(result, subscripts.output);
        std::vector<uint64_t> shape{batch};
        shape.insert(shape.end(), result.dims.begin(), result.dims.end());
        if (shape.size() == 1)
            shape.push_back(1);
        return std::vector<Expression>{result.value.reshape(shape).withOutputDType(dataType)};
    };
    return std::make_shared<ExpressionLayer>(std::move(definition));
}

}  // namespace Kavo

#include "DeepLearning/Api/Network/ArchitectureLoader.h"

namespace Kavo {
namespace {

// The initializer does the registering. Going through the builder puts a loaded equation through
// the same checks as one given in code.
const bool einsumLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "einsum", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        std::vector<Tensor> operands;
        for (const nlohmann::json &input : requiredField(layer, "feature_inputs"))
            operands.push_back(loader.tensor(input));
        Einsum::Builder builder;
        builder.network(loader.network());
        builder.equation(requiredField(layer, "equation").get<std::string>());
        builder.featureInputs(std::move(operands));
        loader.bind(requiredField(layer, "feature_output"), builder.build().getFeatureOutputs()[0]);
    });

}  // namespace
}  // namespace Kavo
