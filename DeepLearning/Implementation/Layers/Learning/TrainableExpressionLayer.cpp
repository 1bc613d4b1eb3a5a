/*
 * Turns a layer defined by an expression builder into compiled forward and backward plans. Each
 * connection maps some layer inputs to one output; its equations are built on first use and
 * cached, then stamped with the connection's tensors into plans that later passes rerun. Backward
 * differentiates the same expression and follows the latest forward's choice of parameter views
 * through _lastTraining. In an inference-only chain the layer can instead contribute its
 * expression to a merged equation, after which its forward only fills auxiliaries and, where it
 * holds the merged plan, runs it.
 */
#include "DeepLearning/Implementation/Layers/Learning/TrainableExpressionLayer.h"

#include <cstring>

namespace KavoImplementation {

namespace {

const char *const OUTPUT = "y";
const char *const OUTPUT_GRADIENT = "y_grad";
const char *const RELU_OPERAND = "__relu_operand";

// z of an output relu(z), or of max(z, 0) as a relu activation writes it.
std::optional<Expression> reluOperandOf(const Expression &output) {
    const ExprNode &node = *output.node();
    if (node.op == ExprOp::RELU && node.inputs.size() == 1)
        return node.inputs[0];
    if (node.op == ExprOp::MAX && node.inputs.size() == 2 && node.inputs[1].node()->op == ExprOp::CONSTANT)
        return node.inputs[0];
    // No operand is kept for other outputs; the backward equation is then compiled without one.
    return std::nullopt;
}

// For a parameter named "mean" this gives "__update_mean", so the new value does not clash with
// the equation input "mean" that holds the current one.
std::string updateName(const std::string &parameter) { return "__update_" + parameter; }
// Must match the names under which compileBackward exposes its results: the gradient for "weights"
// is looked up as "weights_grad".
std::string gradientName(const std::string &name) { return name + "_grad"; }

// Queued rather than done at once, so that the fill keeps its place among the work already on the
// stream. The captured handle is a copy and does not depend on the caller's.
void enqueueZeroFill(Stream &stream, const Tensor &tensor) {
    stream.enqueue([tensor]() { std::memset(tensor.getMemPtr<char>(), 0, tensor.getArraySizeInBytes()); });
}

}  // namespace

// The base class reads the counts from definition before the member initializer moves it away;
// bases are always initialized first, so this order holds.
TrainableExpressionLayer::TrainableExpressionLayer(Definition definition,
                                                   const ParameterDeclarations &parameters,
                                                   TrainableLayerSettings trainableSettings)
    : TrainableLayer(definition.numInputs, definition.numOutputs, parameters, std::move(trainableSettings)),
      _definition(std::move(definition)) {
    KAVO_CHECK(_definition.build != nullptr);
    KAVO_CHECK(_definition.outputDescriptor != nullptr);
    KAVO_CHECK(!_definition.connections.empty());
    // One flag per layer input, as createErrorOutputTensor indexes this vector by input
    // connection.
    KAVO_CHECK(_definition.differentiableInputs.size() == _definition.numInputs);
    for (const Connection &connection : _definition.connections) {
        KAVO_CHECK(connection.output < _definition.numOutputs);
        for (uint32_t input : connection.inputs)
            KAVO_CHECK(input < _definition.numInputs);
    }
}

// The result follows the connection's own input order, not the layer's numbering. For a connection
// with inputs {2, 0}, entry 0 describes layer input 2 and entry 1 describes layer input 0.
// inputName(k) uses the same k, so builders can match descriptors to expressions by position.
std::vector<TensorDescriptor> TrainableExpressionLayer::connectionInputDescriptors(const Connection &connection) const {
    std::vector<TensorDescriptor> descriptors;
    for (uint32_t input : connection.inputs) {
        KAVO_CHECK_TEXT(_inputs.at(input).featureInput.has_value(), "featureInput.has_value()");
        descriptors.push_back(_inputs[input].featureInput->getDescriptor());
    }
    return descriptors;
}

Tensor TrainableExpressionLayer::describeFeatureOutputTensor(uint32_t outputConnection) {
    // When several connections write the same output, the first one in the definition decides its
    // descriptor and placement.
    for (const Connection &connection : _definition.connections) {
        if (connection.output != outputConnection)
            continue;
        const TensorDescriptor descriptor = _definition.outputDescriptor(connectionInputDescriptors(connection));
        return Tensor::described(_inputs.at(connection.inputs.front()).featureInput->getPlacement(), descriptor);
    }
    KAVO_UNREACHABLE();
}

std::optional<Tensor> TrainableExpressionLayer::createFeatureOutputTensor(uint32_t outputConnection) {
    return describeFeatureOutputTensor(outputConnection).clone();
}

std::optional<Tensor> TrainableExpressionLayer::createErrorOutputTensor(uint32_t inputConnection, bool backPropagateError) {
    // backPropagate takes a missing error tensor to mean that no gradient is wanted for this
    // input, so returning nothing here also leaves it out of the differentiation.
    if (!_definition.differentiableInputs.at(inputConnection))
        return std::nullopt;
    return MultiConnectionLayer::createErrorOutputTensor(inputConnection, backPropagateError);
}

// Gathers tensors only; equations and plans are made by the first pass that needs them. States are
// appended in the order of the definition's connections, and the other methods rely on that to use
// one index for both lists.
void TrainableExpressionLayer::compileTrainable() {
    for (const Connection &connection : _definition.connections) {
        ConnectionState state;
        for (uint32_t input : connection.inputs) {
            KAVO_CHECK_TEXT(_inputs.at(input).featureInput.has_value(), "featureInput.has_value()");
            state.inputs.push_back(_inputs[input].featureInput.value());
        }
        // An output nobody reads still gets somewhere to go.
        if (!_outputs.at(connection.output).featureOutput.has_value())
            _outputs[connection.output].featureOutput = createFeatureOutputTensor(connection.output);
        const std::vector<TensorDescriptor> descriptors = connectionInputDescriptors(connection);
        // An auxiliary's shape may depend on the connection's inputs, so each connection gets its
        // own set. The contents are written later, by the fills queued in computeForward.
        for (const Auxiliary &auxiliary : _definition.auxiliaries)
            state.auxiliaries.emplace(auxiliary.name, Tensor(state.inputs.front().getPlacement(), auxiliary.descriptor(descriptors)));
        _connections.push_back(std::move(state));
    }
}

// The kept operand is stored in the output's type: only fp32 and fp64 layers, whose inputs, operand
// and output all have one type, keep it exactly.
bool TrainableExpressionLayer::mayKeepReluOperand(size_t connection) const {
    const std::optional<Tensor> &output = _outputs[_definition.connections[connection].output].featureOutput;
    if (!output.has_value())
        return false;
    const DataType dtype = output->getDataType();
    if (dtype != DataType::FP32 && dtype != DataType::FP64)
        return false;
    for (const Tensor &input : _connections[connection].inputs)
        if (input.getDataType() != dtype)
            return false;
    // Parameters count as well as inputs: an FP32 layer with a single FP16 parameter does not keep
    // its operand.
    for (const std::shared_ptr<PhysicalParameter> &parameter : getParameters())
        if (parameter->getStorage().getDataType() != dtype)
            return false;
    return true;
}

TrainableExpressionLayer::Equations &TrainableExpressionLayer::equations(size_t connection, bool training) {
    // A training pass gets a form of its own only if the definition says that training differs.
    // Otherwise, when no operand may be kept, training and inference have the same key and share
    // one compiled equation. With trainingDiffers false and keep true, the key is (connection,
    // false, true), apart from the inference entry (connection, false, false).
    const bool trainingForm = training && _definition.trainingDiffers;
    const bool keep = training && mayKeepReluOperand(connection);
    auto it = _equations.find({connection, trainingForm, keep});
    if (it != _equations.end())
        return it->second;

    BuildContext context;
    context.training = trainingForm;
    context.inputDescriptors = connectionInputDescriptors(_definition.connections[connection]);
    // Inputs, parameters and auxiliaries share one namespace in the equation, so their names must
    // be distinct. planInputs binds tensors under these same names.
    for (size_t k = 0; k < context.inputDescriptors.size(); ++k)
        context.inputs.push_back(Expression::input(inputName(k)));
    for (const std::shared_ptr<PhysicalParameter> &parameter : getParameters()) {
        context.parameters.emplace(parameter->getName(), Expression::input(parameter->getName()));
        context.parameterDescriptors.emplace(parameter->getName(), parameter->getStorage().getDescriptor());
    }
    for (const Auxiliary &auxiliary : _definition.auxiliaries)
        context.auxiliaries.emplace(auxiliary.name, Expression::input(auxiliary.name));
    Forward forward = _definition.build(context);
    KAVO_CHECK(!forward.output.isEmpty());
    // Only the training form may change parameters; a builder that returns updates in any other
    // form is rejected.
    KAVO_CHECK(trainingForm || forward.parameterUpdates.empty());

    const TensorPlacement placement = getPlacement();
    const int32_t deviceNum = placement.getMemDevice() == TensorPlacement::MemDevices::GPU ? placement.getDeviceNum() : 0;
    std::vector<std::pair<std::string, Expression>> named{{OUTPUT, forward.output}};
    Equations equations;
    for (const auto &[name, value] : forward.parameterUpdates) {
        // A parameter updated by the forward itself must not be trainable, so that it is not also
        // changed through a gradient.
        KAVO_CHECK(!getParameter(name)->isTrainable());
        named.emplace_back(updateName(name), value);
        equations.updatedParameters.push_back(name);
    }
    if (std::optional<Expression> operand = keep ? reluOperandOf(forward.output) : std::nullopt) {
        named.emplace_back(RELU_OPERAND, operand.value());
        equations.keepsReluOperand = true;
    }
    equations.forward = FusedEquation::compile(Expression::outputs(named).physicalOutputs(), deviceNum);
    // Backward differentiates the output alone, while this forward also yields updates or the kept
    // operand. A second equation with just the output is therefore compiled for it. When the
    // output is the sole result, forward itself serves and outputOnly stays empty.
    if (named.size() > 1)
        equations.outputOnly = FusedEquation::compile(Expression::outputs({{OUTPUT, forward.output}}).physicalOutputs(), deviceNum);
    return _equations.emplace(std::make_tuple(connection, trainingForm, keep), std::move(equations)).first->second;
}

// Serves forward and backward equations alike. Names it does not know, such as the output gradient
// and the kept operand, are skipped, and the caller has to bind them.
FusedEquation::TensorMap TrainableExpressionLayer::planInputs(size_t connection, bool training, const FusedEquation &equation) const {
    FusedEquation::TensorMap all;
    const ConnectionState &state = _connections[connection];
    for (size_t k = 0; k < state.inputs.size(); ++k)
        all[inputName(k)] = state.inputs[k];
    // Training reads parameters through their training views and inference reads the storage, so
    // plans stamped for one mode cannot stand in for the other.
    for (const std::shared_ptr<PhysicalParameter> &parameter : getParameters())
        all[parameter->getName()] = training ? parameter->getTrainingView() : parameter->getStorage();
    for (const auto &[name, tensor] : state.auxiliaries)
        all[name] = tensor;
    // Only what the equation reads (a connection may carry inputs that only auxiliaries use).
    FusedEquation::TensorMap inputs;
    for (const std::string &name : equation.getInputNames()) {
        auto it = all.find(name);
        if (it != all.end())
            inputs.emplace(name, it->second);
    }
    return inputs;
}

bool TrainableExpressionLayer::canMergeForward() const {
    if (!isInferenceOnly() || _definition.numOutputs != 1 || _definition.connections.size() != 1)
        return false;
    const std::vector<uint32_t> &inputs = _definition.connections[0].inputs;
    // mergedForward hands the caller's expressions to the builder unchanged, so the connection
    // must take the layer's inputs in order and completely. With two inputs, {0, 1} qualifies,
    // while {1, 0} and {0} do not.
    for (uint32_t k = 0; k < inputs.size(); ++k)
        if (inputs[k] != k)
            return false;
    return inputs.size() == _definition.numInputs;
}

Expression TrainableExpressionLayer::mergedForward(const std::vector<Expression> &inputs, const std::string &prefix,
                                                   FusedEquation::TensorMap &tensors) {
    KAVO_CHECK(canMergeForward() && inputs.size() == _definition.numInputs && _connections.size() == 1);
    // Remembered because mergedTensorsRead needs it to recognize this layer's auxiliaries in the
    // merged equation.
    _mergedPrefix = prefix;
    BuildContext context;
    context.training = false;
    context.inputs = inputs;
    context.inputDescriptors = connectionInputDescriptors(_definition.connections[0]);
    for (const std::shared_ptr<PhysicalParameter> &parameter : getParameters()) {
        // The builder still looks parameters up by their plain names; only the equation input
        // carries the prefix. With prefix "a_", "weights" is read as "a_weights", which keeps
        // layers in one chain apart as long as their prefixes differ.
        const std::string name = prefix + parameter->getName();
        context.parameters.emplace(parameter->getName(), Expression::input(name));
        context.parameterDescriptors.emplace(parameter->getName(), parameter->getStorage().getDescriptor());
        tensors[name] = parameter->getStorage();
    }
    for (const auto &[name, tensor] : _connections[0].auxiliaries) {
        context.auxiliaries.emplace(name, Expression::input(prefix + name));
        tensors[prefix + name] = tensor;
    }
    Forward forward = _definition.build(context);
    KAVO_CHECK(!forward.output.isEmpty() && forward.parameterUpdates.empty());
    return forward.output;
}

// Call after mergedForward, which sets the prefix. Auxiliaries that the merged equation does not
// read are left out of the set, and computeForward then skips filling them.
void TrainableExpressionLayer::mergedTensorsRead(const std::set<std::string> &names) {
    for (const Auxiliary &auxiliary : _definition.auxiliaries)
        if (names.count(_mergedPrefix + auxiliary.name))
            _mergedAuxiliaries.insert(auxiliary.name);
}

// A null set means fill all auxiliaries, while an empty set means fill none. The fill function,
// the input handles and the batch size are copied into the queued work, which may run after this
// method returns.
void TrainableExpressionLayer::enqueueAuxiliaryFills(ConnectionState &state, uint32_t batchSize, const std::set<std::string> *only) {
    for (const Auxiliary &auxiliary : _definition.auxiliaries) {
        if (only != nullptr && !only->count(auxiliary.name))
            continue;
        const Tensor tensor = state.auxiliaries.at(auxiliary.name);
        std::vector<Tensor> inputs = state.inputs;
        auto fill = auxiliary.fill;
        _stream.enqueue([fill, inputs, tensor, batchSize]() { fill(inputs, tensor, batchSize); });
    }
}

void TrainableExpressionLayer::computeForward(bool validationPass, uint32_t batchSize) {
    if (_computedByConsumer || _mergedPlan.has_value()) {
        // The chain's plan reads the auxiliaries filled here, and the last layer runs it.
        enqueueAuxiliaryFills(_connections[0], batchSize, &_mergedAuxiliaries);
        if (_mergedPlan.has_value())
            _mergedPlan->run();
        // Merging is for inference-only layers, so a merged pass never counts as training.
        _lastTraining = false;
        return;
    }
    const bool training = !validationPass && !isInferenceOnly();
    for (size_t c = 0; c < _connections.size(); ++c) {
        ConnectionState &state = _connections[c];
        // Queued before the plan runs, because the plan may read the auxiliaries, and repeated on
        // every pass since the fills depend on the current inputs and batch size.
        enqueueAuxiliaryFills(state, batchSize, nullptr);
        // One plan per connection and mode. Stamping fixes the tensors, so later passes reuse them
        // and only their contents change.
        auto plan = state.forwardPlans.find(training);
        if (plan == state.forwardPlans.end()) {
            Equations &eq = equations(c, training);
            const Tensor &output = _outputs[_definition.connections[c].output].featureOutput.value();
            FusedEquation::TensorMap outputs{{OUTPUT, output}};
            // Updated values go to the parameter's storage, which a later inference pass reads.
            for (const std::string &name : eq.updatedParameters)
                outputs[updateName(name)] = getParameter(name)->getStorage();
            // The buffer belongs to the connection and outlives the pass, since the backward plan
            // reads the operand from it.
            if (eq.keepsReluOperand) {
                if (!state.reluOperand.has_value())
                    state.reluOperand = Tensor(output.getPlacement(), output.getDescriptor());
                outputs[RELU_OPERAND] = state.reluOperand.value();
            }
            plan = state.forwardPlans.emplace(training, eq.forward.stamp(planInputs(c, training, eq.forward), _stream, {}, outputs, {})).first;
        }
        plan->second.run();
    }
    _lastTraining = training;
}

void TrainableExpressionLayer::backPropagate(uint32_t batchSize, bool computeGradients) {
    std::vector<std::string> parameterGradients;
    for (const std::shared_ptr<PhysicalParameter> &parameter : getParameters())
        if (computeGradients && needsGradient(*parameter))
            parameterGradients.push_back(parameter->getName());
    bool parametersWritten = false;
    for (size_t c = 0; c < _connections.size(); ++c) {
        const Connection &connection = _definition.connections[c];
        const std::optional<Tensor> &errorInput = _outputs[connection.output].errorInput;
        // A skipped connection leaves parametersWritten unchanged, so the next one that has an
        // error still overwrites the parameter gradients instead of adding to stale values.
        if (!errorInput.has_value())
            continue;
        std::vector<std::string> inputGradients;
        for (size_t k = 0; k < connection.inputs.size(); ++k)
            if (_inputs[connection.inputs[k]].errorOutput.has_value())
                inputGradients.push_back(inputName(k));
        // The first connection writes the parameter gradients, later ones add to them.
        std::vector<std::pair<std::vector<std::string>, bool>> passes;
        // Take two connections that share W, with both inputs wanting errors. The first runs one
        // pass over its input and W, overwriting both. The second runs two: its input error is
        // overwritten, then its share of W is added. They are split because accumulation applies
        // to a whole backward equation.
        if (!parametersWritten) {
            std::vector<std::string> all = inputGradients;
            all.insert(all.end(), parameterGradients.begin(), parameterGradients.end());
            passes.emplace_back(all, false);
        } else {
            passes.emplace_back(inputGradients, false);
            passes.emplace_back(parameterGradients, true);
        }
        for (const auto &[wrt, accumulate] : passes) {
            // Happens, for example, when a later connection runs and no parameter is learning.
            if (wrt.empty())
                continue;
            ConnectionState &state = _connections[c];
            // The mode is part of the key because it decides which parameter tensors are bound;
            // the list and the flag decide which gradients are computed and how they are stored.
            const auto key = std::make_tuple(_lastTraining, wrt, accumulate);
            auto plan = state.backwardPlans.find(key);
            if (plan == state.backwardPlans.end()) {
                Equations &eq = equations(c, _lastTraining);
                auto backward = eq.backward.find({wrt, accumulate});
                if (backward == eq.backward.end()) {
                    const FusedEquation &differentiated = eq.outputOnly.has_value() ? eq.outputOnly.value() : eq.forward;
                    const std::optional<std::string> kept =
                        eq.keepsReluOperand ? std::optional<std::string>(RELU_OPERAND) : std::nullopt;
                    backward = eq.backward
                                   .emplace(std::make_pair(wrt, accumulate),
                                            differentiated.compileBackward(wrt, std::string(OUTPUT_GRADIENT), accumulate, kept))
                                   .first;
                }
                FusedEquation::TensorMap inputs = planInputs(c, _lastTraining, backward->second);
                inputs[OUTPUT_GRADIENT] = errorInput.value();
                if (eq.keepsReluOperand) {
                    const Tensor &output = _outputs[connection.output].featureOutput.value();
                    if (!state.reluOperand.has_value())
                        state.reluOperand = Tensor(output.getPlacement(), output.getDescriptor());
                    inputs[RELU_OPERAND] = state.reluOperand.value();
                }
                FusedEquation::TensorMap outputs;
                for (size_t k = 0; k < connection.inputs.size(); ++k)
                    if (_inputs[connection.inputs[k]].errorOutput.has_value())
                        outputs[gradientName(inputName(k))] = _inputs[connection.inputs[k]].errorOutput.value();
                for (const std::string &name : parameterGradients)
                    outputs[gradientName(name)] = getParameter(name)->getGradient().value();
                // Bind just the gradients of this pass. In a pass over inputs alone, the parameter
                // gradients gathered above must stay out, since this equation does not produce
                // them.
                FusedEquation::TensorMap wanted;
                for (const std::string &name : wrt)
                    wanted[gradientName(name)] = outputs.at(gradientName(name));
                plan = state.backwardPlans.emplace(key, backward->second.stamp(inputs, _stream, {}, wanted, {})).first;
            }
            plan->second.run();
        }
        // Stays false when no parameter learns, in which case the loop below has nothing to clear.
        parametersWritten = parametersWritten || !parameterGradients.empty();
    }
    // No error arrived: the update sees zero gradients rather than an old pass's.
    if (!parametersWritten)
        for (const std::string &name : parameterGradients)
            enqueueZeroFill(_stream, getParameter(name)->getGradient().value());
}

}  // namespace KavoImplementation
