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

Einsum::Subscripts Einsum::parseEquation(const std::string &equation, const std::vector<Tensor> &operands) {
    std::string compact;
    for (char c : equation)
        if (!std::isspace(static_cast<unsigned char>(c)))
            compact += c;
    const size_t arrow = compact.find("->");
    if (arrow == std::string::npos)
        refuse(equation, "must be explicit: name the output after \"->\", as in \"ik,kj->ij\".");
    const std::string left = compact.substr(0, arrow);
    Subscripts subscripts;
    subscripts.output = compact.substr(arrow + 2);

    size_t begin = 0;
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
            auto [it, inserted] = subscripts.sizes.emplace(letter, dimensions[d]);
            if (!inserted && it->second != dimensions[d])
                refuse(equation, "uses the subscript '" + std::string(1, letter) + "' with sizes " +
                                     std::to_string(it->second) + " and " + std::to_string(dimensions[d]) + ".");
        }
    }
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
        if (operands[i].getDataType() != operands[0].getDataType())
            throw std::invalid_argument("Einsum instance: every operand must have the data type of feature_inputs[0].");
    }
    Einsum layer;
    layer._equation = _equation.value();
    layer._subscripts = parseEquation(_equation.value(), operands);
    std::vector<uint64_t> outputDimensions;
    for (char c : layer._subscripts.output)
        outputDimensions.push_back(layer._subscripts.sizes.at(c));
    if (outputDimensions.empty())
        outputDimensions.push_back(1);
    Tensor output(operands[0].getDataType(), outputDimensions);
    layer._featureInputs = operands;
    layer._featureOutputs = {output};
    for (const Tensor &input : operands)
        layer._outputTensorFromInputTensor[input] = output;
    layer._inputTensorFromOutputTensor[output] = operands[0];
    layer._initialized = true;
    layer.addToNetwork(_network.value());
    return layer;
}

std::vector<Tensor> Einsum::getOutputsFromInput(Tensor inputTensor) { return {_featureOutputs[0]}; }

nlohmann::json Einsum::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["equation"] = _equation;
    nlohmann::json inputs = nlohmann::json::array();
    for (const Tensor &input : _featureInputs)
        inputs.push_back(input.architectureJson());
    j["feature_inputs"] = inputs;
    j["feature_output"] = _featureOutputs[0].architectureJson();
    return j;
}

}  // namespace Kavo

namespace Kavo {

std::shared_ptr<KavoImplementation::Layer> Einsum::stamp(StampContext &context) const {
    KAVO_ERROR("Einsum layers cannot be placed yet: their computation is not available in this build.");
}

}  // namespace Kavo
