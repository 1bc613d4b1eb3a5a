#include "DeepLearning/Implementation/Layers/Learning/FullyConnectedLayer.h"

#include <stdexcept>

#include "DeepLearning/Implementation/Expression/ShapeInference.h"
#include "Utilities/Common/ThreadPool.h"
#include "Utilities/Random/Philox.h"

namespace KavoImplementation {

FullyConnectedLayer::FullyConnectedLayer(Settings settings,
                                         const std::vector<std::shared_ptr<Kavo::ParameterSpecification>> &parameters,
                                         TrainableLayerSettings trainableSettings)
    : TrainableLayer(settings.numConnections + (settings.hasResidual ? 1 : 0) + static_cast<uint32_t>(settings.epilogueInputNames.size()),
                     settings.numConnections, parameters, std::move(trainableSettings)),
      _settings(std::move(settings)) {
    KAVO_CHECK(_settings.numConnections >= 1);
    KAVO_CHECK(!_settings.hasResidual || _settings.numConnections == 1);
}

std::optional<Tensor> FullyConnectedLayer::createFeatureOutputTensor(uint32_t outputConnection) {
    const std::optional<Tensor> &input = _inputs.at(outputConnection).featureInput;
    KAVO_CHECK_TEXT(input.has_value(), "featureInput.has_value()");
    std::vector<uint64_t> dimensions = {input->getDimensions()[0]};
    dimensions.insert(dimensions.end(), _settings.outputDimensions.begin(), _settings.outputDimensions.end());
    return Tensor(input->getPlacement(), TensorDescriptor(_settings.outputDataType, dimensions));
}

// Errors reach the feature inputs, the residual and the epilogue's inputs alike.
std::optional<Tensor> FullyConnectedLayer::createErrorOutputTensor(uint32_t inputConnection, bool backPropagateError) {
    return MultiConnectionLayer::createErrorOutputTensor(inputConnection, backPropagateError);
}

std::optional<Tensor> FullyConnectedLayer::asMatrix(const std::optional<Tensor> &tensor, uint64_t columns) const {
    if (!tensor.has_value())
        return std::nullopt;
    const uint64_t elements = tensor->getTotalNumElements();
    KAVO_CHECK(columns > 0 && elements % columns == 0);
    return tensor->aliasAs(TensorDescriptor(tensor->getDataType(), {elements / columns, columns}));
}

void FullyConnectedLayer::compileTrainable() {
    const uint64_t inputFeatures = _settings.numInputFeatures;
    for (uint32_t i = 0; i < _settings.numConnections; ++i) {
        KAVO_CHECK_TEXT(_inputs[i].featureInput.has_value(), "featureInput.has_value()");
        Connection connection;
        connection.input = asMatrix(_inputs[i].featureInput, inputFeatures).value();
        // An output nobody reads still gets somewhere to go.
        if (!_outputs[i].featureOutput.has_value())
            _outputs[i].featureOutput = createFeatureOutputTensor(i);
        connection.output = _outputs[i].featureOutput.value();
        _connections.push_back(std::move(connection));
    }
    if (_settings.hasResidual) {
        KAVO_CHECK_TEXT(_inputs[residualConnection()].featureInput.has_value(), "residual.has_value()");
        _residual = _inputs[residualConnection()].featureInput;
    }
    for (size_t i = 0; i < _settings.epilogueInputNames.size(); ++i)
        KAVO_CHECK_TEXT(_inputs[epilogueConnection(i)].featureInput.has_value(), "epilogueInput.has_value()");
}

FusedEquation &FullyConnectedLayer::forwardEquation(bool dropout) {
    auto it = _forwardEquations.find(dropout);
    if (it != _forwardEquations.end())
        return it->second;
    const Tensor &weights = getParameter("weights")->getStorage();
    const DataType inputType = _connections[0].input.getDataType();
    std::optional<DataType> compute;
    if (_settings.computeDataType == DataType::TF32)
        compute = DataType::TF32;
    Expression value = Expression::matmul(Expression::input("x"), Expression::input("weights"), false, false, compute, std::nullopt,
                                          std::nullopt);
    DataType inferred = promoteTypes(inputType, weights.getDataType());
    if (_settings.hasBias) {
        value = value + Expression::input("biases");
        inferred = promoteTypes(inferred, getParameter("biases")->getStorage().getDataType());
    }
    // From here on the value has the output's own shape (before the activation, which may
    // shrink the last dimension).
    std::vector<uint64_t> shape = _connections[0].output.getDimensions();
    shape.back() = _settings.numOutputFeatures;
    if (shape.size() != 2)
        value = value.reshape(shape);
    if (_settings.activation)
        value = _settings.activation(value, shape);
    if (_settings.epilogue)
        value = _settings.epilogue(value);
    if (dropout)
        value = value * Expression::input("dropout_mask") * (1.0 / (1.0 - static_cast<double>(_settings.dropoutProbability)));
    if (_residual.has_value())
        value = value + Expression::input("residual");
    // The activation and the epilogue may change the type as well: the result is cast whenever
    // anything beyond the projection and the bias was applied, or the types differ.
    if (_settings.epilogue || _residual.has_value() || inferred != _settings.outputDataType)
        value = value.cast(_settings.outputDataType);
    Outputs outputs = Expression::outputs({{"y", value}});
    const TensorPlacement placement = getPlacement();
    return _forwardEquations.emplace(dropout, FusedEquation::compile(outputs.physicalOutputs(), placement.getDeviceNum())).first->second;
}

FusedEquation::TensorMap FullyConnectedLayer::planInputs(size_t connection, const ForwardVariant &variant) const {
    FusedEquation::TensorMap inputs;
    inputs["x"] = _connections[connection].input;
    for (const std::shared_ptr<PhysicalParameter> &parameter : getParameters())
        inputs[parameter->getName()] = variant.training ? parameter->getTrainingView() : parameter->getStorage();
    if (_residual.has_value())
        inputs["residual"] = _residual.value();
    for (size_t i = 0; i < _settings.epilogueInputNames.size(); ++i)
        inputs[_settings.epilogueInputNames[i]] = _inputs[epilogueConnection(i)].featureInput.value();
    if (variant.dropout)
        inputs["dropout_mask"] = _dropoutMask.value();
    return inputs;
}

// Keep-masks of one training pass: element j of the pass is kept when its uniform draw is at least
// the dropout probability. Every pass draws new masks from the layer's seed.
void FullyConnectedLayer::fillDropoutMask(uint32_t connection) {
    const Tensor &output = _connections[connection].output;
    if (!_dropoutMask.has_value())
        _dropoutMask = Tensor(output.getPlacement(), TensorDescriptor(DataType::UINT8, output.getDimensions()));
    const Tensor mask = _dropoutMask.value();
    const uint64_t key = Kavo::Philox::mix(_settings.dropoutSeed ^ Kavo::Philox::mix(connection + 1));
    const uint64_t pass = _dropoutPass++;
    const float probability = _settings.dropoutProbability;
    _stream.enqueue([mask, key, pass, probability]() {
        uint8_t *keep = mask.getMemPtr<uint8_t>();
        const uint64_t count = mask.getTotalNumElements();
        Kavo::parallelFor(0, (count + 3) / 4, 1 << 12, [&](uint64_t begin, uint64_t end) {
            for (uint64_t block = begin; block < end; ++block) {
                const Kavo::Philox::Block words = Kavo::Philox::generate(key, block, pass);
                for (uint64_t j = 0; j < 4 && block * 4 + j < count; ++j)
                    keep[block * 4 + j] = Kavo::Philox::toUnitFloat(words[j]) >= probability ? 1 : 0;
            }
        });
    });
}

void FullyConnectedLayer::computeForward(bool validationPass, uint32_t batchSize) {
    ForwardVariant variant;
    variant.training = !validationPass && !isInferenceOnly();
    variant.dropout = variant.training && _settings.dropoutProbability > 0.0f && _settings.dropoutState &&
                      _settings.dropoutState->enabled.load();
    if (variant.dropout && _connections.size() > 1)
        throw std::runtime_error("FullyConnected: output dropout with several feature inputs is not supported.");
    for (size_t i = 0; i < _connections.size(); ++i) {
        Connection &connection = _connections[i];
        if (variant.dropout)
            fillDropoutMask(static_cast<uint32_t>(i));
        auto plan = connection.forwardPlans.find(variant);
        if (plan == connection.forwardPlans.end()) {
            StampedExecutionPlan stamped = forwardEquation(variant.dropout).stamp(planInputs(i, variant), _stream, {},
                                                                                  {{"y", connection.output}}, {});
            plan = connection.forwardPlans.emplace(variant, std::move(stamped)).first;
        }
        plan->second.run();
    }
    _lastForward = variant;
}

std::optional<uint32_t> FullyConnectedLayer::epilogueInputConnection(const std::string &name) const {
    for (size_t i = 0; i < _settings.epilogueInputNames.size(); ++i)
        if (_settings.epilogueInputNames[i] == name)
            return epilogueConnection(i);
    return std::nullopt;
}

void FullyConnectedLayer::backPropagate(uint32_t batchSize, bool computeGradients) {
    std::vector<std::string> parameterGradients;
    for (const std::shared_ptr<PhysicalParameter> &parameter : getParameters())
        if (computeGradients && needsGradient(*parameter))
            parameterGradients.push_back(parameter->getName());
    bool parametersWritten = false;
    for (size_t i = 0; i < _connections.size(); ++i) {
        const std::optional<Tensor> &errorInput = _outputs[i].errorInput;
        if (!errorInput.has_value())
            continue;
        std::vector<std::string> inputGradients;
        if (_inputs[i].errorOutput.has_value())
            inputGradients.push_back("x");
        if (_residual.has_value() && _inputs[residualConnection()].errorOutput.has_value())
            inputGradients.push_back("residual");
        for (size_t j = 0; j < _settings.epilogueInputNames.size(); ++j)
            if (_inputs[epilogueConnection(j)].errorOutput.has_value())
                inputGradients.push_back(_settings.epilogueInputNames[j]);
        // The first connection writes the parameter gradients, later ones add to them.
        std::vector<std::pair<std::vector<std::string>, bool>> passes;
        if (!parametersWritten) {
            std::vector<std::string> all = inputGradients;
            all.insert(all.end(), parameterGradients.begin(), parameterGradients.end());
            passes.emplace_back(all, false);
        } else {
            passes.emplace_back(inputGradients, false);
            passes.emplace_back(parameterGradients, true);
        }
        for (const auto &[wrt, accumulate] : passes) {
            if (wrt.empty())
                continue;
            std::vector<std::string> key = wrt;
            key.push_back(accumulate ? "+" : "=");
            key.push_back(_lastForward.dropout ? "dropout" : "");
            key.push_back(_lastForward.training ? "training" : "");
            Connection &connection = _connections[i];
            auto plan = connection.backwardPlans.find(key);
            if (plan == connection.backwardPlans.end()) {
                auto equationKey = std::make_tuple(_lastForward.dropout, wrt, accumulate);
                auto equation = _backwardEquations.find(equationKey);
                if (equation == _backwardEquations.end())
                    equation = _backwardEquations
                                   .emplace(equationKey, forwardEquation(_lastForward.dropout)
                                                             .compileBackward(wrt, std::string("y_grad"), accumulate))
                                   .first;
                FusedEquation::TensorMap inputs = planInputs(i, _lastForward);
                inputs["y_grad"] = errorInput.value();
                FusedEquation::TensorMap outputs;
                for (const std::string &name : wrt) {
                    if (name == "x") {
                        outputs["x_grad"] = asMatrix(_inputs[i].errorOutput, _settings.numInputFeatures).value();
                    } else if (name == "residual") {
                        outputs["residual_grad"] = _inputs[residualConnection()].errorOutput.value();
                    } else if (std::optional<uint32_t> input = epilogueInputConnection(name)) {
                        outputs[name + "_grad"] = _inputs[input.value()].errorOutput.value();
                    } else {
                        outputs[name + "_grad"] = getParameter(name)->getGradient().value();
                    }
                }
                plan = connection.backwardPlans.emplace(key, equation->second.stamp(inputs, _stream, {}, outputs, {})).first;
            }
            plan->second.run();
        }
        parametersWritten = parametersWritten || !parameterGradients.empty();
    }
}

}  // namespace KavoImplementation
