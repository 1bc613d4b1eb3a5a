#include "DeepLearning/Implementation/Layers/Learning/FullyConnectedLayer.h"

#include <stdexcept>

#include "DeepLearning/Implementation/Expression/ShapeInference.h"
#include "Utilities/Common/ThreadPool.h"
#include "Utilities/Random/Philox.h"

namespace KavoImplementation {

FullyConnectedLayer::FullyConnectedLayer(Settings settings,
                                         const ParameterDeclarations &parameters,
                                         TrainableLayerSettings trainableSettings)
    : TrainableLayer(settings.numConnections * (settings.ragged ? 2 : 1) + (settings.hasResidual ? 1 : 0) +
                         static_cast<uint32_t>(settings.epilogueInputNames.size()),
                     settings.numConnections, parameters, std::move(trainableSettings)),
      _settings(std::move(settings)) {
    KAVO_CHECK(_settings.numConnections >= 1);
    KAVO_CHECK(!_settings.hasResidual || _settings.numConnections == 1);
}

std::optional<Tensor> FullyConnectedLayer::createFeatureOutputTensor(uint32_t outputConnection) {
    const std::optional<Tensor> &input = _inputs.at(outputConnection).featureInput;
    KAVO_CHECK_TEXT(input.has_value(), "featureInput.has_value()");
    std::vector<uint64_t> dimensions = {input->getDimensions()[0]};
    if (_settings.ragged)  // packed values [capacity, features]: no batch dimension of their own
        dimensions.push_back(_settings.outputDimensions.back());
    else
        dimensions.insert(dimensions.end(), _settings.outputDimensions.begin(), _settings.outputDimensions.end());
    return Tensor(input->getPlacement(), TensorDescriptor(_settings.outputDataType, dimensions));
}

// Offsets are structure, not values: no error flows to them.
std::optional<Tensor> FullyConnectedLayer::createErrorOutputTensor(uint32_t inputConnection, bool backPropagateError) {
    if (_settings.ragged && inputConnection >= offsetsConnection(0))
        return std::nullopt;
    return TrainableLayer::createErrorOutputTensor(inputConnection, backPropagateError);
}

FusedEquation::ScalarBindings FullyConnectedLayer::activeRows(size_t connection) const {
    if (!_settings.ragged)
        return {};
    const Tensor &offsets = _inputs[offsetsConnection(connection)].featureInput.value();
    TensorScalarBinding binding;
    binding.buffer = offsets;
    binding.sourceDType = offsets.getDataType();
    binding.byteOffset = (offsets.getTotalNumElements() - 1) * static_cast<uint64_t>(TensorDescriptor::getElementSizeInBytes(offsets.getDataType()));
    return {{"__active_rows", binding}};
}

// Offsets come from data: a partition that claims more rows than the packed values hold is refused
// before the layer runs (the computation never reads past the capacity, but the result would be
// silently cut).
void FullyConnectedLayer::enqueueOffsetsCheck(size_t connection) {
    const Tensor offsets = _inputs[offsetsConnection(connection)].featureInput.value();
    const uint64_t capacity = _connections[connection].input.getDimensions()[0];
    _stream.enqueue([offsets, capacity]() {
        const uint64_t last = offsets.getTotalNumElements() - 1;
        const uint64_t rows = offsets.getDataType() == DataType::UINT64 ? offsets.getMemPtr<uint64_t>()[last]
                                                                         : offsets.getMemPtr<uint32_t>()[last];
        if (rows > capacity)
            throw std::invalid_argument("FullyConnected: the ragged row offsets end at " + std::to_string(rows) +
                                        ", beyond the capacity of " + std::to_string(capacity) + " packed values.");
    });
}

std::optional<Tensor> FullyConnectedLayer::asMatrix(const std::optional<Tensor> &tensor, uint64_t columns) const {
    if (!tensor.has_value())
        return std::nullopt;
    const uint64_t elements = tensor->getTotalNumElements();
    KAVO_CHECK(columns > 0 && elements % columns == 0);
    return tensor->aliasAs(TensorDescriptor(tensor->getDataType(), {elements / columns, columns}));
}

void FullyConnectedLayer::compileTrainable() {
    for (uint32_t i = 0; i < _settings.numConnections; ++i) {
        KAVO_CHECK_TEXT(_inputs[i].featureInput.has_value(), "featureInput.has_value()");
        Connection connection;
        connection.input = asMatrix(_inputs[i].featureInput, _settings.numInputFeatures).value();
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
    if (_settings.ragged) {
        for (size_t i = 0; i < _connections.size(); ++i)
            KAVO_CHECK_TEXT(_inputs[offsetsConnection(i)].featureInput.has_value(), "offsets.has_value()");
        const Tensor &values = _connections[0].input;
        _rowIndices = Tensor(values.getPlacement(), TensorDescriptor(DataType::UINT32, {values.getDimensions()[0], 1}));
        const Tensor rows = _rowIndices.value();
        _stream.enqueue([rows]() {
            uint32_t *index = rows.getMemPtr<uint32_t>();
            for (uint64_t i = 0; i < rows.getTotalNumElements(); ++i)
                index[i] = static_cast<uint32_t>(i);
        });
    }
}

std::vector<uint64_t> FullyConnectedLayer::projectionShape() const {
    std::vector<uint64_t> shape = _connections[0].output.getDimensions();
    shape.back() = _settings.numOutputFeatures;
    return shape;
}

const FusedEquation &FullyConnectedLayer::cachedEquation(const std::string &key, const std::function<FusedEquation()> &make) {
    auto it = _equations.find(key);
    if (it == _equations.end())
        it = _equations.emplace(key, make()).first;
    return it->second;
}

bool FullyConnectedLayer::postIsIdentity(bool dropout) const {
    DataType projected = promoteTypes(_connections[0].input.getDataType(), getParameter("weights")->getStorage().getDataType());
    if (_settings.hasBias)
        projected = promoteTypes(projected, getParameter("biases")->getStorage().getDataType());
    return !_settings.ragged && !_settings.activation && !_settings.epilogue && !dropout && !_residual.has_value() &&
           projected == _settings.outputDataType;
}

// residual + dropout(epilogue(activation(z))), cast to the output's type.
Expression FullyConnectedLayer::post(const Expression &z, bool dropout) const {
    if (postIsIdentity(dropout))
        return z;
    Expression value = z;
    if (_settings.activation)
        value = _settings.activation(value, projectionShape());
    if (_settings.epilogue)
        value = _settings.epilogue(value);
    if (dropout)
        value = value * Expression::input("dropout_mask") * (1.0 / (1.0 - static_cast<double>(_settings.dropoutProbability)));
    if (_residual.has_value())
        value = value + Expression::input("residual");
    // Rows past the active prefix are zero, and so is every gradient that flows through them.
    if (_settings.ragged)
        value = Expression::where(Expression::input("__row").lessThan(Expression::tensorRuntimeScalar("__active_rows")), value, 0.0);
    return value.cast(_settings.outputDataType);
}

const FusedEquation &FullyConnectedLayer::forwardEquation(const ForwardVariant &variant) {
    const bool keepZ = variant.training && !postIsIdentity(variant.dropout);
    const std::string key = std::string("forward") + (variant.dropout ? "+dropout" : "") + (keepZ ? "+z" : "");
    return cachedEquation(key, [&]() {
        std::optional<DataType> compute;
        if (_settings.computeDataType == DataType::TF32)
            compute = DataType::TF32;
        Expression z = Expression::matmul(Expression::input("x"), Expression::input("weights"), false, false, compute, std::nullopt,
                                          std::nullopt);
        if (_settings.hasBias)
            z = z + Expression::input("biases");
        const std::vector<uint64_t> shape = projectionShape();
        if (shape.size() != 2)
            z = z.reshape(shape);
        std::vector<std::pair<std::string, Expression>> outputs = {{"y", post(z, variant.dropout)}};
        if (keepZ)
            outputs.emplace_back("z", z);
        return FusedEquation::compile(Expression::outputs(outputs).physicalOutputs(), getPlacement().getDeviceNum());
    });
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
    if (_settings.ragged)
        inputs["__row"] = _rowIndices.value();
    return inputs;
}

// Keep-masks of one training pass: element j of the pass is kept when its uniform draw is at least
// the dropout probability. Every pass draws new masks from the layer's seed.
void FullyConnectedLayer::fillDropoutMask(uint32_t connection) {
    const Tensor &output = _connections[connection].output;
    if (!_dropoutMask.has_value())
        _dropoutMask = Tensor(output.getPlacement(), TensorDescriptor(DataType::UINT8, output.getDimensions()));
    const Tensor mask = _dropoutMask.value();
    const uint64_t key = Philox::mix(_settings.dropoutSeed ^ Philox::mix(connection + 1));
    const uint64_t pass = _dropoutPass++;
    const float probability = _settings.dropoutProbability;
    _stream.enqueue([mask, key, pass, probability]() {
        uint8_t *keep = mask.getMemPtr<uint8_t>();
        const uint64_t count = mask.getTotalNumElements();
        parallelFor(0, (count + 3) / 4, 1 << 12, [&](uint64_t begin, uint64_t end) {
            for (uint64_t block = begin; block < end; ++block) {
                const Philox::Block words = Philox::generate(key, block, pass);
                for (uint64_t j = 0; j < 4 && block * 4 + j < count; ++j)
                    keep[block * 4 + j] = Philox::toUnitFloat(words[j]) >= probability ? 1 : 0;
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
        if (_settings.ragged)
            enqueueOffsetsCheck(i);
        auto plan = connection.forwardPlans.find(variant);
        if (plan == connection.forwardPlans.end()) {
            StampedExecutionPlan stamped =
                forwardEquation(variant).stamp(planInputs(i, variant), _stream, activeRows(i), {{"y", connection.output}}, {});
            plan = connection.forwardPlans.emplace(variant, std::move(stamped)).first;
        }
        const std::map<std::string, Tensor> &outputs = plan->second.getOutputs();
        auto z = outputs.find("z");
        connection.z = z == outputs.end() ? std::nullopt : std::optional<Tensor>(z->second);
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
    const bool dropout = _lastForward.dropout;
    const bool needWeights = computeGradients && needsGradient(*getParameter("weights"));
    const bool needBiases = computeGradients && _settings.hasBias && needsGradient(*getParameter("biases"));
    bool parametersWritten = false;
    for (size_t i = 0; i < _connections.size(); ++i) {
        Connection &connection = _connections[i];
        const std::optional<Tensor> &errorInput = _outputs[i].errorInput;
        if (!errorInput.has_value())
            continue;
        const bool needX = _inputs[i].errorOutput.has_value();
        const bool accumulate = parametersWritten;
        const std::string suffix = std::string(dropout ? "+dropout" : "") + (_lastForward.training ? "+training" : "");

        // dz (and the gradients of the residual and the epilogue's inputs) from post's backward.
        Tensor dz = errorInput.value();
        if (!postIsIdentity(dropout)) {
            KAVO_CHECK_TEXT(connection.z.has_value(), "z.has_value()");
            std::vector<std::string> wrt;
            if (needX || needWeights || needBiases)
                wrt.push_back("z");
            if (_residual.has_value() && _inputs[residualConnection()].errorOutput.has_value())
                wrt.push_back("residual");
            for (size_t j = 0; j < _settings.epilogueInputNames.size(); ++j)
                if (_inputs[epilogueConnection(j)].errorOutput.has_value())
                    wrt.push_back(_settings.epilogueInputNames[j]);
            if (wrt.empty())
                continue;
            std::string key = "post" + suffix;
            for (const std::string &name : wrt)
                key += ":" + name;
            auto plan = connection.backwardPlans.find(key);
            if (plan == connection.backwardPlans.end()) {
                const FusedEquation &equation = cachedEquation(key, [&]() {
                    const FusedEquation forward = FusedEquation::compile(
                        Expression::outputs({{"y", post(Expression::input("z"), dropout)}}).physicalOutputs(), getPlacement().getDeviceNum());
                    return forward.compileBackward(wrt, std::string("y_grad"), false);
                });
                FusedEquation::TensorMap inputs = planInputs(i, _lastForward);
                inputs.erase("x");
                inputs.erase("weights");
                inputs.erase("biases");
                inputs["z"] = connection.z.value();
                inputs["y_grad"] = errorInput.value();
                FusedEquation::TensorMap outputs;
                for (const std::string &name : wrt) {
                    if (name == "residual")
                        outputs["residual_grad"] = _inputs[residualConnection()].errorOutput.value();
                    else if (std::optional<uint32_t> input = epilogueInputConnection(name))
                        outputs[name + "_grad"] = _inputs[input.value()].errorOutput.value();
                }
                plan = connection.backwardPlans.emplace(key, equation.stamp(inputs, _stream, activeRows(i), outputs, {})).first;
            }
            plan->second.run();
            if (wrt[0] != "z")
                continue;
            dz = plan->second.getOutputs().at("z_grad");
        }

        // The products: dx = dz W^T, dW = x^T dz, db = rows' sum of dz (added to the earlier
        // connections' when this is not the first).
        const bool writeWeights = needWeights, writeBiases = needBiases;
        if (!needX && !writeWeights && !writeBiases)
            continue;
        std::string key = std::string("products") + (needX ? ":x" : "") + (writeWeights ? ":weights" : "") +
                          (writeBiases ? ":biases" : "") + (accumulate ? "+" : "") + suffix;
        auto plan = connection.backwardPlans.find(key);
        if (plan == connection.backwardPlans.end()) {
            const Tensor dzMatrix = asMatrix(dz, _settings.numOutputFeatures).value();
            const Tensor &weights = _lastForward.training ? getParameter("weights")->getTrainingView() : getParameter("weights")->getStorage();
            const FusedEquation &equation = cachedEquation(key, [&]() {
                std::optional<DataType> compute;
                if (_settings.computeDataType == DataType::TF32)
                    compute = DataType::TF32;
                const Expression g = Expression::input("dz");
                std::vector<std::pair<std::string, Expression>> outputs;
                if (needX)
                    outputs.emplace_back("x_grad", Expression::matmul(g, Expression::input("weights"), false, true, compute,
                                                                      connection.input.getDataType(), std::nullopt));
                if (writeWeights) {
                    // Unused ragged capacity may hold anything (NaN included); zero it so that
                    // its zero gradient rows cannot turn into NaN weight gradients.
                    Expression x = Expression::input("x");
                    if (_settings.ragged)
                        x = Expression::where(Expression::input("__row").lessThan(Expression::tensorRuntimeScalar("__active_rows")), x, 0.0)
                                .cast(connection.input.getDataType());
                    Expression dW = Expression::matmul(x, g, true, false, compute,
                                                       getParameter("weights")->getGradient()->getDataType(), std::nullopt);
                    if (accumulate)
                        dW = (Expression::input("weights_grad_in") + dW).cast(getParameter("weights")->getGradient()->getDataType());
                    outputs.emplace_back("weights_grad", dW);
                }
                if (writeBiases) {
                    const DataType biasType = getParameter("biases")->getGradient()->getDataType();
                    Expression db = g.reduce_sum({0}, {0}, DataType::FP32);
                    if (accumulate)
                        db = Expression::input("biases_grad_in") + db;
                    outputs.emplace_back("biases_grad", db.cast(biasType));
                }
                return FusedEquation::compile(Expression::outputs(outputs).physicalOutputs(), getPlacement().getDeviceNum());
            });
            FusedEquation::TensorMap inputs{{"dz", dzMatrix}};
            FusedEquation::TensorMap outputs;
            if (needX) {
                inputs["weights"] = weights;
                outputs["x_grad"] = asMatrix(_inputs[i].errorOutput, _settings.numInputFeatures).value();
            }
            if (writeWeights) {
                inputs["x"] = connection.input;
                if (_settings.ragged)
                    inputs["__row"] = _rowIndices.value();
                outputs["weights_grad"] = getParameter("weights")->getGradient().value();
                if (accumulate)
                    inputs["weights_grad_in"] = outputs["weights_grad"];
            }
            if (writeBiases) {
                outputs["biases_grad"] = getParameter("biases")->getGradient().value();
                if (accumulate)
                    inputs["biases_grad_in"] = outputs["biases_grad"];
            }
            const FusedEquation::ScalarBindings scalars = writeWeights ? activeRows(i) : FusedEquation::ScalarBindings{};
            plan = connection.backwardPlans.emplace(key, equation.stamp(inputs, _stream, scalars, outputs, {})).first;
        }
        plan->second.run();
        parametersWritten = parametersWritten || writeWeights || writeBiases;
    }
}

}  // namespace KavoImplementation
