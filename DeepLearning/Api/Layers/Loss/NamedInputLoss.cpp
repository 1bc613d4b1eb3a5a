/*
 * Serves losses that keep their inputs in one ordered list of name and tensor pairs. The loss
 * inputs, the name lookups, the architecture description and the error texts are all derived from
 * that list, so its order and names decide what each of them yields. Asking for predictions or
 * labels throws, with a message that names the getters to use instead.
 */
#include "DeepLearning/Api/Layers/Loss/NamedInputLoss.h"

namespace Kavo {

namespace {

std::string joinedNames(const std::vector<std::pair<std::string, Tensor>> &inputs, const std::string &before, const std::string &after) {
    std::string text;
    for (size_t i = 0; i < inputs.size(); ++i) {
        // The separator goes in front of each name but the first: two names give "a and b", three
        // give "a, b, and c", and an empty list gives an empty text.
        if (i > 0)
            text += i + 1 == inputs.size() ? (inputs.size() > 2 ? ", and " : " and ") : ", ";
        text += before + inputs[i].first + after;
    }
    return text;
}

}  // namespace

Tensor NamedInputLoss::getPredictions() const {
    throw std::runtime_error(getLayerType() + " takes " + joinedNames(_namedInputs, "", "") +
                             " tensors instead of predictions and labels: use " + getterNames() + ".");
}

// Throws the same exception as getPredictions, so nothing is ever returned.
Tensor NamedInputLoss::getLabels() const { return getPredictions(); }

std::string NamedInputLoss::getterNames() const { return joinedNames(_namedInputs, "get_", "()"); }

std::vector<Tensor> NamedInputLoss::getLossInputTensors() const {
    std::vector<Tensor> inputs;
    for (const auto &[name, tensor] : _namedInputs)
        inputs.push_back(tensor);
    return inputs;
}

Tensor NamedInputLoss::getNamedInput(const std::string &name) const {
    for (const auto &[inputName, tensor] : _namedInputs)
        if (inputName == name)
            return tensor;
    // Reached only when no name matched. No return follows, so the macro must leave the function.
    KAVO_ERROR(getLayerType() + " has no input named " + name + ".");
}

std::optional<std::string> NamedInputLoss::getOwnInputTensorName(Tensor tensor) const {
    for (const auto &[name, input] : _namedInputs)
        if (input == tensor)
            return name;
    return std::nullopt;
}

nlohmann::json NamedInputLoss::architectureJson() const {
    nlohmann::json j = Loss::architectureJson();
    // Each input becomes a top-level key under its own name, so an input named like a key of the
    // base description would replace that key.
    for (const auto &[name, tensor] : _namedInputs)
        j[name] = tensor.architectureJson();
    return j;
}

}  // namespace Kavo
