/*
 * Turns a Definition into plans in three lazy steps, each built on the one before: the forward
 * equation, the stamped forward plan, and a backward plan if errors flow. Tensors are matched to
 * the graph by name, connection i using entry i of the name lists. The results live in one
 * ExpressionLayerPlans object and are reused by every pass. A forward pass also leaves its runtime
 * scalars there for the backward pass, so forward must run first.
 */
#include "DeepLearning/Implementation/Layers/ExpressionLayer.h"

#include "DeepLearning/Implementation/Expression/CompiledPlan.h"
#include "DeepLearning/Implementation/Expression/FusedEquation.h"

namespace KavoImplementation {

// The compiled forward and backward equations of one layer and their stamped plans.
class ExpressionLayerPlans {
   public:
    // Set once and not rebuilt, so the input descriptors seen at that moment stay the ones the
    // layer is compiled for.
    std::optional<FusedEquation> forward;
    std::optional<StampedExecutionPlan> forwardPlan;
    // Stays empty when the layer has no error to receive or none to pass on; computeBackward then
    // does nothing.
    std::optional<StampedExecutionPlan> backwardPlan;
    // The values of the latest forward pass. Backward must see the same ones, or a random mask
    // drawn from a seed would differ between the two.
    std::map<std::string, float> lastScalars;
};

namespace {

// The one naming rule that links errors and gradients to their values: output "y" receives its
// error as "y_grad", input "x" delivers "x_grad". An input must not itself carry such a name,
// since inputs and errors share one map in compileImpl.
std::string gradientName(const std::string &name) { return name + "_grad"; }

std::map<std::string, float> scalarMap(const std::vector<std::string> &names, const std::vector<double> &values) {
    KAVO_CHECK(names.size() == values.size());
    std::map<std::string, float> scalars;
    // Narrowing to float keeps whole numbers exact only up to 2^24: 16777217 becomes 16777216,
    // which matters for values such as seeds.
    for (size_t i = 0; i < names.size(); ++i)
        scalars[names[i]] = static_cast<float>(values[i]);
    return scalars;
}

}  // namespace

// The base class is initialised before the members, so the name counts are read before the
// definition is moved into _definition.
ExpressionLayer::ExpressionLayer(Definition definition)
    : MultiConnectionLayer(static_cast<uint32_t>(definition.inputNames.size()),
                           static_cast<uint32_t>(definition.outputNames.size())),
      _definition(std::move(definition)),
      _plans(std::make_unique<ExpressionLayerPlans>()) {
    KAVO_CHECK(_definition.build != nullptr);
    KAVO_CHECK(_definition.differentiableInputs.size() == _definition.inputNames.size());
    KAVO_CHECK(!_definition.outputNames.empty());
    // The callback may be left out only when no scalar is named; computeForward calls it without a
    // further test.
    KAVO_CHECK(_definition.runtimeScalarNames.empty() || _definition.runtimeScalars != nullptr);
}

// Defined here because the unique_ptr needs the complete ExpressionLayerPlans to delete it, and
// the header only declares that class.
ExpressionLayer::~ExpressionLayer() = default;

FusedEquation::TensorMap ExpressionLayer::forwardInputs() const {
    FusedEquation::TensorMap inputs;
    for (size_t i = 0; i < _inputs.size(); ++i) {
        KAVO_CHECK_TEXT(_inputs[i].featureInput.has_value(), "featureInput.has_value()");
        inputs[_definition.inputNames[i]] = _inputs[i].featureInput.value();
    }
    return inputs;
}

// Needs every input connected, as the builder may shape its graph by their descriptors. It stops
// short of stamping, which lets describeFeatureOutputTensor learn a shape without creating the
// forward plan.
void ExpressionLayer::ensureForwardEquation() {
    if (_plans->forward.has_value())
        return;
    BuildContext context;
    for (size_t i = 0; i < _inputs.size(); ++i) {
        KAVO_CHECK_TEXT(_inputs[i].featureInput.has_value(), "featureInput.has_value()");
        context.inputs.push_back(Expression::input(_definition.inputNames[i]));
        context.inputDescriptors.push_back(_inputs[i].featureInput->getDescriptor());
    }
    // The leading dimension of input 0 stands for the batch: [32, 10] gives 32. A layer without
    // inputs gets 0.
    context.batchSize = context.inputDescriptors.empty() ? 0 : static_cast<uint32_t>(context.inputDescriptors[0].getDimensions()[0]);
    for (const std::string &name : _definition.runtimeScalarNames)
        context.runtimeScalars.push_back(Expression::runtimeScalar(name));

    std::vector<Expression> results = _definition.build(context);
    // The builder returns its results in the order of outputNames; they are paired by position
    // below, so a swapped pair would pass this check.
    KAVO_CHECK(results.size() == _definition.outputNames.size());
    std::vector<std::pair<std::string, Expression>> named;
    for (size_t j = 0; j < results.size(); ++j)
        named.emplace_back(_definition.outputNames[j], results[j]);
    Outputs outputs = Expression::outputs(named);
    TensorPlacement placement = getPlacement();
    int32_t deviceNum = placement.getMemDevice() == TensorPlacement::MemDevices::GPU ? placement.getDeviceNum() : 0;
    _plans->forward = FusedEquation::compile(outputs.physicalOutputs(), deviceNum);
}

void ExpressionLayer::ensureForwardCompiled() {
    if (_plans->forwardPlan.has_value())
        return;
    ensureForwardEquation();
    // Outputs given storage before the plan existed (see createFeatureOutputTensor) are the plan's.
    FusedEquation::TensorMap outputs;
    for (size_t j = 0; j < _outputs.size(); ++j)
        if (_outputs[j].featureOutput.has_value() && _outputs[j].featureOutput->isInitialized())
            outputs[_definition.outputNames[j]] = _outputs[j].featureOutput.value();
    _plans->forwardPlan = _plans->forward->stamp(forwardInputs(), _stream, {}, outputs, {});
}

// Takes type and shape from the plan compiled for the current inputs, by following the output's
// name to its buffer index.
Tensor ExpressionLayer::describeFeatureOutputTensor(uint32_t outputConnection) {
    ensureForwardEquation();
    std::shared_ptr<const CompiledPlan> plan = _plans->forward->compileForInputs(forwardInputs(), {}, {});
    const std::string &name = _definition.outputNames.at(outputConnection);
    for (const auto &[output, buffer] : plan->outputs)
        if (output == name)
            return Tensor::described(getPlacement(), TensorDescriptor(plan->buffers[buffer].dtype, plan->buffers[buffer].shape));
    KAVO_UNREACHABLE();
}

std::optional<Tensor> ExpressionLayer::createFeatureOutputTensor(uint32_t outputConnection) {
    // A layer reading a value that is never stored (inside a merged chain) runs no plan of its
    // own, which could not read that value: its output gets storage of its own.
    if (hasDescribedInput())
        return describeFeatureOutputTensor(outputConnection).clone();
    // The first output asked for stamps the plan for all of them, so by then every input must be
    // connected.
    ensureForwardCompiled();
    return _plans->forwardPlan->output(_definition.outputNames.at(outputConnection));
}

std::optional<Tensor> ExpressionLayer::createErrorOutputTensor(uint32_t inputConnection, bool backPropagateError) {
    // Without an error tensor the input is also left out of the gradients that compileImpl asks
    // for.
    if (!_definition.differentiableInputs.at(inputConnection))
        return std::nullopt;
    return MultiConnectionLayer::createErrorOutputTensor(inputConnection, backPropagateError);
}

void ExpressionLayer::compileImpl() {
    // A layer of a merged chain runs the chain's plan or none (inference only: no backward plan).
    if (inMergedChain())
        return;
    ensureForwardCompiled();
    std::vector<std::string> wrt;
    for (size_t i = 0; i < _inputs.size(); ++i)
        if (_inputs[i].errorOutput.has_value())
            wrt.push_back(_definition.inputNames[i]);
    bool anyErrorInput = false;
    for (const OutputConnection &output : _outputs)
        anyErrorInput = anyErrorInput || output.errorInput.has_value();
    // With no gradient wanted, or no error arriving at any output, there is nothing to
    // differentiate and the layer stays forward-only.
    if (wrt.empty() || !anyErrorInput)
        return;

    std::map<std::string, std::string> errorInputNames;
    FusedEquation::TensorMap tensors;
    // Gradients may depend on the forward values, so the backward plan is given the inputs beside
    // the errors. For y = f(x) the map holds "x" and "y_grad", and the plan writes "x_grad".
    for (size_t i = 0; i < _inputs.size(); ++i)
        tensors[_definition.inputNames[i]] = _inputs[i].featureInput.value();
    for (size_t j = 0; j < _outputs.size(); ++j) {
        const std::string &name = _definition.outputNames[j];
        errorInputNames[name] = gradientName(name);
        // An output that nothing differentiates contributes a zero error.
        Tensor error = _outputs[j].errorInput.has_value() ? _outputs[j].errorInput.value()
                                                          : _plans->forwardPlan->output(name).clone();
        tensors[gradientName(name)] = error;
    }
    FusedEquation backward = _plans->forward->compileBackward(wrt, errorInputNames, false);
    FusedEquation::TensorMap gradients;
    // The gradients are bound to the existing error tensors, under the same condition that filled
    // wrt, so both lists name the same inputs.
    for (size_t i = 0; i < _inputs.size(); ++i)
        if (_inputs[i].errorOutput.has_value())
            gradients[gradientName(_definition.inputNames[i])] = _inputs[i].errorOutput.value();
    _plans->backwardPlan = backward.stamp(tensors, _stream, {}, gradients, {});
}

// Each condition matches a limit of the merged path: it has no backward plan, computeForward runs
// the merged plan without scalar values, and mergedForward returns a single expression.
bool ExpressionLayer::canMergeForward() const {
    return isInferenceOnly() && _definition.runtimeScalarNames.empty() && _definition.outputNames.size() == 1;
}

// Calls the same builder as the layer's own equation, but on the expressions of the chain in place
// of named inputs. The context carries no runtime scalars, which canMergeForward has ruled out.
// The prefix and the tensor map stay unused, because a definition brings no tensors of its own.
Expression ExpressionLayer::mergedForward(const std::vector<Expression> &inputs, const std::string &, FusedEquation::TensorMap &) {
    KAVO_CHECK(inputs.size() == _inputs.size());
    BuildContext context;
    context.inputs = inputs;
    for (const InputConnection &input : _inputs)
        context.inputDescriptors.push_back(input.featureInput.value().getDescriptor());
    context.batchSize = context.inputDescriptors.empty() ? 0 : static_cast<uint32_t>(context.inputDescriptors[0].getDimensions()[0]);
    std::vector<Expression> results = _definition.build(context);
    KAVO_CHECK(results.size() == 1);
    return results[0];
}

void ExpressionLayer::computeForward(bool validationPass, uint32_t batchSize) {
    // This test and the next must come before any use of forwardPlan, which compileImpl does not
    // create for a layer in a merged chain.
    if (_computedByConsumer)
        return;
    if (_mergedPlan.has_value()) {
        _mergedPlan->run();
        return;
    }
    if (_definition.runtimeScalarNames.empty()) {
        _plans->forwardPlan->run();
        return;
    }
    // Stored before the run, so that computeBackward can repeat exactly these values instead of
    // asking the callback again, which might return new ones.
    _plans->lastScalars = scalarMap(_definition.runtimeScalarNames, _definition.runtimeScalars(validationPass, batchSize));
    _plans->forwardPlan->run(_plans->lastScalars);
}

void ExpressionLayer::computeBackward(uint32_t batchSize) {
    if (!_plans->backwardPlan.has_value())
        return;
    if (_definition.runtimeScalarNames.empty())
        _plans->backwardPlan->run();
    else
        _plans->backwardPlan->run(_plans->lastScalars);
}

}  // namespace KavoImplementation
