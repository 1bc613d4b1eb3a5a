/*
 * Runs an attention layer by building its expression graph, compiling it per dropout variant and
 * pass kind, and caching the stamped plans that do the work. compileTrainable must come first: it
 * creates the output and the tensors the layer owns, which the graph's input descriptors are taken
 * from. computeForward then queues the offset checks and dropout updates ahead of the plan it
 * runs, and records which variant ran. backPropagate reads that record to differentiate the same
 * graph, so it belongs to the latest forward pass. The two share their state through Plans, whose
 * keys hold no shapes or tensors; both must stay the same once a plan exists.
 */
#include "DeepLearning/Implementation/Layers/Learning/AttentionLayer.h"

#include <set>
#include <stdexcept>

#include "DeepLearning/Implementation/Layers/ParameterDeclaration.h"
#include "Utilities/Common/ThreadPool.h"
#include "Utilities/Random/Philox.h"

namespace KavoImplementation {

namespace {

// Names the gradient of a graph input, so "q" gives "q_grad". backPropagate binds the destination
// tensors under these names when it stamps a backward plan.
std::string gradientName(const std::string &name) { return name + "_grad"; }
// The backward graph's input name for the gradient arriving at "feature_output"; it is bound to
// the output's errorInput.
constexpr const char *UPSTREAM = "__attention_upstream";

// A host tensor's values written on the stream, in order with the work around them.
template <typename T>
void enqueueFill(Stream &stream, const Tensor &tensor, std::vector<T> values) {
    // The task owns its values and tensor handle, since it may run after the caller's locals are
    // gone. T must match the tensor's data type, and there must be no more values than elements.
    stream.enqueue([tensor, values = std::move(values)]() {
        T *memory = tensor.getMemPtr<T>();
        for (size_t i = 0; i < values.size(); ++i)
            memory[i] = values[i];
    });
}

}  // namespace

// The mutable state between passes: compiled equations, the plans stamped from them, the tensors
// those plans read, and the counters that move dropout along.
struct AttentionLayer::Plans {
    // Per variant and whether the pass trains (a training equation leaves the saved values).
    std::map<std::pair<AttentionGraphVariant, bool>, FusedEquation> equations;
    // Filled on first use of a variant; a training and a non-training pass of the same variant get
    // separate plans because their outputs differ.
    std::map<std::pair<AttentionGraphVariant, bool>, StampedExecutionPlan> forward;
    // Keyed by a string of the last pass's flags and the names differentiated for; see
    // backPropagate.
    std::map<std::string, StampedExecutionPlan> backward;
    // Tensors the layer owns and hands to the graph.
    FusedEquation::TensorMap owned;
    // Written at the end of computeForward, so backward differentiates the graph that actually
    // ran, with or without dropout.
    AttentionGraphVariant lastVariant;
    bool lastTrained = false;
    uint64_t trainingPasses = 0;
    // How many dropout draws one pass takes: one per batch entry, query head, query token and key
    // token. Consecutive training passes start this far apart.
    uint64_t dropoutStride = 0;
};

// The base class is initialised before _settings, so the input count is read before the settings
// are moved from.
AttentionLayer::AttentionLayer(Settings settings,
                               const ParameterDeclarations &parameters,
                               TrainableLayerSettings trainableSettings)
    : TrainableLayer(static_cast<uint32_t>(settings.inputNames.size()), 1, parameters, std::move(trainableSettings)),
      _settings(std::move(settings)),
      _plans(std::make_unique<Plans>()) {
    // The two lists run in parallel, one entry per input connection; createErrorOutputTensor
    // indexes the flags by connection.
    KAVO_CHECK(_settings.differentiable.size() == _settings.inputNames.size());
}

AttentionLayer::~AttentionLayer() = default;

// One trainable parameter is enough to answer false, since its gradient needs the upstream error
// even when no input wants one. Otherwise the base class decides.
bool AttentionLayer::lacksErrorOutput() const {
    for (const std::shared_ptr<PhysicalParameter> &parameter : getParameters())
        if (parameter->isTrainable())
            return false;
    return MultiConnectionLayer::lacksErrorOutput();
}

// A ragged output uses the configured descriptor as it is. A dense one is configured without its
// batch, which is taken from the query: a query of [8, 16, 32] and an output of [16, 64] give [8,
// 16, 64].
std::optional<Tensor> AttentionLayer::createFeatureOutputTensor(uint32_t) {
    const std::optional<Tensor> &query = _inputs.at(0).featureInput;
    KAVO_CHECK_TEXT(query.has_value(), "featureInput.has_value()");
    if (_settings.outputRagged)
        return Tensor(query->getPlacement(), _settings.output);
    std::vector<uint64_t> dimensions = {query->getDimensions().at(0)};
    dimensions.insert(dimensions.end(), _settings.output.getDimensions().begin(), _settings.output.getDimensions().end());
    return Tensor(query->getPlacement(), TensorDescriptor(_settings.output.getDataType(), dimensions));
}

// An input marked as not differentiable gets no error tensor, and backPropagate then leaves it out
// of the gradients it asks for.
std::optional<Tensor> AttentionLayer::createErrorOutputTensor(uint32_t inputConnection, bool backPropagateError) {
    if (!_settings.differentiable.at(inputConnection))
        return std::nullopt;
    return MultiConnectionLayer::createErrorOutputTensor(inputConnection, backPropagateError);
}

// Collects the shapes and types the graph is built from. Owned tensors are included, so they have
// to exist before an equation is compiled. An emplace keeps the first entry under a name, so
// inputs, parameters and owned tensors need distinct names.
std::map<std::string, TensorDescriptor> AttentionLayer::inputDescriptors() const {
    std::map<std::string, TensorDescriptor> descriptors;
    for (size_t i = 0; i < _inputs.size(); ++i)
        descriptors.emplace(_settings.inputNames[i], _inputs[i].featureInput->getDescriptor());
    for (const std::shared_ptr<PhysicalParameter> &parameter : getParameters())
        descriptors.emplace(parameter->getName(), parameter->getStorage().getDescriptor());
    for (const auto &[name, tensor] : _plans->owned)
        descriptors.emplace(name, tensor.getDescriptor());
    return descriptors;
}

// Compiles on first request and caches. The returned reference stays valid when later variants are
// added, because inserting into a std::map does not move its elements.
const FusedEquation &AttentionLayer::forwardEquation(const AttentionGraphVariant &variant, bool training) {
    auto it = _plans->equations.find({variant, training});
    if (it == _plans->equations.end()) {
        Outputs outputs = attentionForward(_settings.graph, inputDescriptors(), variant, training);
        FusedEquation equation = FusedEquation::compile(outputs.physicalOutputs(), getPlacement().getDeviceNum());
        it = _plans->equations.emplace(std::make_pair(variant, training), std::move(equation)).first;
    }
    return it->second;
}

// Gathers the tensors by name and hands over those the equation reads. A training pass reads the
// parameters through their training view, other passes from their storage.
FusedEquation::TensorMap AttentionLayer::planInputs(const FusedEquation &equation, bool training) const {
    FusedEquation::TensorMap inputs;
    for (size_t i = 0; i < _inputs.size(); ++i)
        inputs.emplace(_settings.inputNames[i], _inputs[i].featureInput.value());
    for (const std::shared_ptr<PhysicalParameter> &parameter : getParameters())
        inputs[parameter->getName()] = training ? parameter->getTrainingView() : parameter->getStorage();
    for (const auto &[name, tensor] : _plans->owned)
        inputs[name] = tensor;
    // An equation need not read all its candidates (the FP8 amax inputs, for instance, are read by
    // nothing), so the map is cut down to its input names. A name without a tensor throws in at().
    const std::vector<std::string> read = equation.getInputNames();
    FusedEquation::TensorMap used;
    for (const std::string &name : read)
        used[name] = inputs.at(name);
    return used;
}

// The order matters: the output exists before the dropout mask copies its dimensions, and the
// owned tensors exist before the equation at the end is built from their descriptors.
void AttentionLayer::compileTrainable() {
    for (size_t i = 0; i < _inputs.size(); ++i)
        KAVO_CHECK_TEXT(_inputs[i].featureInput.has_value(), "featureInput.has_value()");
    if (!_outputs[0].featureOutput.has_value())
        _outputs[0].featureOutput = createFeatureOutputTensor(0);
    const TensorPlacement placement = getPlacement();
    using namespace AttentionGraphInputs;
    const AttentionGraphSettings &graph = _settings.graph;
    if (graph.scores.dropoutProbability > 0.0f) {
        Tensor seed(placement, TensorDescriptor(DataType::INT64, {1}));
        Tensor offset(placement, TensorDescriptor(DataType::INT64, {1}));
        enqueueFill<int64_t>(_stream, seed, {_settings.attentionDropoutSeed});
        enqueueFill<int64_t>(_stream, offset, {_settings.attentionDropoutOffset});
        _plans->owned[DROPOUT_SEED] = seed;
        _plans->owned[DROPOUT_OFFSET] = offset;
    }
    if (graph.outputDropoutProbability > 0.0f)
        _plans->owned[OUTPUT_DROPOUT_MASK] = Tensor(placement, TensorDescriptor(DataType::UINT8, _outputs[0].featureOutput->getDimensions()));
    // The tables are needed when a side reads its origins from an input. With constant origins
    // they are not created.
    if (graph.rope.enabled && (graph.ropeQueryOrigins.has_value() || graph.ropeKeyOrigins.has_value())) {
        RopeChannelTables tables = ropeChannelTables(graph.rope.options, graph.heads.headDim);
        const uint64_t d = graph.heads.headDim;
        for (auto [name, values] : {std::pair<const char *, std::vector<double> *>{ROPE_FREQUENCIES, &tables.frequencies},
                                    {ROPE_EXPONENTS, &tables.exponents},
                                    {ROPE_LONG_FREQUENCIES, &tables.longFrequencies},
                                    {ROPE_COS_SCALE, &tables.cosScale},
                                    {ROPE_SIN_SCALE, &tables.sinScale}}) {
            Tensor tensor(placement, TensorDescriptor(DataType::FP64, {d}));
            enqueueFill<double>(_stream, tensor, *values);
            _plans->owned[name] = tensor;
        }
        Tensor partners(placement, TensorDescriptor(DataType::UINT32, {d}));
        enqueueFill<uint32_t>(_stream, partners, tables.partners);
        _plans->owned[ROPE_PARTNERS] = partners;
    }
    const AttentionExtents extents = attentionExtents(graph, inputDescriptors());
    // For example, batch 2, 4 heads and lengths 8 and 8 give 2 * 4 * 8 * 8 = 512 draws per pass.
    _plans->dropoutStride = extents.batch * graph.heads.numHeads * extents.queryLength * extents.keyValueLength;
    if (!graph.projections) {
        // Without projections the query heads are the query input's.
        const std::vector<uint64_t> &q = _inputs[0].featureInput->getDimensions();
        // In bshd the heads are the second dimension from the end, for dense [B, L, H, D] as well
        // as packed [N, H, D]; in the other dense layout they are dimension 1.
        const uint64_t heads = graph.queryOffsets.has_value() || graph.layout == AttentionTensorLayout::BSHD ? q[q.size() - 2] : q[1];
        _plans->dropoutStride = extents.batch * heads * extents.queryLength * extents.keyValueLength;
    }
    // Compiles the inference equation ahead of the first pass, so a graph that cannot be built
    // fails here. Other variants are compiled when a pass first needs them.
    forwardEquation(AttentionGraphVariant{});
}

// Queues the validation on the stream, so it sees the offsets as earlier stream work leaves them
// and comes before the plan. An invalid value therefore throws from the task. With capacity 8 and
// row length 4, offsets 0, 3, 3, 7 pass (rows of 3, 0 and 4), while 0, 5 fail on the row length.
void AttentionLayer::enqueueOffsetsChecks() {
    for (const OffsetsCheck &check : _settings.offsetsChecks) {
        const Tensor offsets = _inputs.at(check.connection).featureInput.value();
        const std::string owner = _settings.owner;
        _stream.enqueue([offsets, check, owner]() {
            const uint64_t count = offsets.getTotalNumElements();
            auto at = [&](uint64_t i) -> uint64_t {
                return offsets.getDataType() == DataType::UINT64 ? offsets.getMemPtr<uint64_t>()[i] : offsets.getMemPtr<uint32_t>()[i];
            };
            if (at(0) != 0)
                throw std::invalid_argument(owner + ": the " + check.side + " row offsets must start at 0, but they start at " +
                                            std::to_string(at(0)) + ".");
            for (uint64_t r = 1; r < count; ++r) {
                if (at(r) < at(r - 1) || at(r) > check.capacity)
                    throw std::invalid_argument(owner + ": the " + check.side + " row offsets must not decrease and stay within the " +
                                                std::to_string(check.capacity) + " packed values; offset " + std::to_string(r) + " is " +
                                                std::to_string(at(r)) + ".");
                // The offsets are unsigned, so this difference is meaningful only after the check
                // above has ruled out a decrease, which would wrap around.
                if (at(r) - at(r - 1) > check.rowLength)
                    throw std::invalid_argument(owner + ": " + check.side + " row " + std::to_string(r - 1) + " holds " +
                                                std::to_string(at(r) - at(r - 1)) + " values, more than its max_values_per_row " +
                                                std::to_string(check.rowLength) + ".");
            }
        });
    }
}

// Keep-masks of one training pass: element j is kept when its uniform draw is at least the
// dropout probability. Every pass draws a new mask from the layer's seed.
void AttentionLayer::fillOutputDropoutMask() {
    const Tensor mask = _plans->owned.at(AttentionGraphInputs::OUTPUT_DROPOUT_MASK);
    const uint64_t key = Philox::mix(_settings.outputDropoutSeed);
    // Copied now, because computeForward increments the counter before the task may have run.
    const uint64_t pass = _plans->trainingPasses;
    const float probability = _settings.graph.outputDropoutProbability;
    _stream.enqueue([mask, key, pass, probability]() {
        uint8_t *keep = mask.getMemPtr<uint8_t>();
        const uint64_t count = mask.getTotalNumElements();
        // One generator block yields four draws, so the block count is rounded up: 10 elements
        // take 3 blocks. Draws depend on key, block and pass alone, so the mask is the same
        // however the range is split among threads.
        parallelFor(0, (count + 3) / 4, 1 << 12, [&](uint64_t begin, uint64_t end) {
            for (uint64_t block = begin; block < end; ++block) {
                const Philox::Block words = Philox::generate(key, block, pass);
                // The second condition stops a partial last block at the end of the mask; with 10
                // elements, block 2 writes elements 8 and 9.
                for (uint64_t j = 0; j < 4 && block * 4 + j < count; ++j)
                    keep[block * 4 + j] = Philox::toUnitFloat(words[j]) >= probability ? 1 : 0;
            }
        });
    });
}

// Moves the offset past the draws of earlier training passes. With a stride of 512 and a
// configured offset of 0, the first pass starts at 0 and the fourth at 1536. The tensor is
// overwritten in place, so plans already stamped with it read the new value.
void AttentionLayer::advanceDropoutOffset() {
    const int64_t offset = _settings.attentionDropoutOffset + static_cast<int64_t>(_plans->trainingPasses * _plans->dropoutStride);
    enqueueFill<int64_t>(_stream, _plans->owned.at(AttentionGraphInputs::DROPOUT_OFFSET), {offset});
}

void AttentionLayer::computeForward(bool validationPass, uint32_t) {
    const bool training = !validationPass && !isInferenceOnly();
    // Without a shared dropoutState dropout is on; with one, its flag is read once per pass, so
    // both kinds of dropout follow the same answer.
    const bool dropoutOn = training && (!_settings.dropoutState || _settings.dropoutState->enabled.load());
    AttentionGraphVariant variant;
    // Requiring a positive probability matches the condition under which compileTrainable created
    // the dropout tensors, so the lookups below find them.
    variant.attentionDropout = dropoutOn && _settings.graph.scores.dropoutProbability > 0.0f;
    variant.outputDropout = dropoutOn && _settings.graph.outputDropoutProbability > 0.0f;
    enqueueOffsetsChecks();
    if (variant.attentionDropout)
        advanceDropoutOffset();
    if (variant.outputDropout)
        fillOutputDropoutMask();
    // Counted after both dropout updates, so the first training pass uses index 0. Passes with
    // dropout switched off count too.
    if (training)
        ++_plans->trainingPasses;
    auto plan = _plans->forward.find({variant, training});
    if (plan == _plans->forward.end()) {
        const FusedEquation &equation = forwardEquation(variant, training);
        // Stamping binds the input and output tensors, and later passes run the plan without
        // looking them up again.
        StampedExecutionPlan stamped = equation.stamp(planInputs(equation, training), _stream, {},
                                                      {{"feature_output", _outputs[0].featureOutput.value()}}, {});
        plan = _plans->forward.emplace(std::make_pair(variant, training), std::move(stamped)).first;
    }
    plan->second.run();
    _plans->lastVariant = variant;
    _plans->lastTrained = training;
}

void AttentionLayer::backPropagate(uint32_t, bool computeGradients) {
    // Without an upstream error there is nothing to propagate, and a layer that refuses backward
    // does not throw either.
    if (!_outputs[0].errorInput.has_value())
        return;
    if (_settings.backwardRefusal.has_value())
        throw std::invalid_argument(_settings.owner + " can not run backward: " + _settings.backwardRefusal.value());
    // What to differentiate for: inputs with an error tensor, then parameters that need a
    // gradient. Their destination tensors are bound directly as the plan's outputs.
    std::vector<std::string> wrt;
    FusedEquation::TensorMap gradients;
    for (size_t i = 0; i < _inputs.size(); ++i)
        if (_inputs[i].errorOutput.has_value()) {
            wrt.push_back(_settings.inputNames[i]);
            gradients[gradientName(_settings.inputNames[i])] = _inputs[i].errorOutput.value();
        }
    for (const std::shared_ptr<PhysicalParameter> &parameter : getParameters())
        if (computeGradients && needsGradient(*parameter)) {
            wrt.push_back(parameter->getName());
            gradients[gradientName(parameter->getName())] = parameter->getGradient().value();
        }
    if (wrt.empty())
        return;
    // The flags and names in order make the key: attention dropout in a training pass, for inputs
    // q and k, gives "a-t|q|k". A different set of gradients gets its own plan.
    std::string key = std::string(_plans->lastVariant.attentionDropout ? "a" : "-") + (_plans->lastVariant.outputDropout ? "o" : "-") +
                      (_plans->lastTrained ? "t" : "-");
    for (const std::string &name : wrt)
        key += "|" + name;
    auto plan = _plans->backward.find(key);
    if (plan == _plans->backward.end()) {
        const bool trained = _plans->lastTrained;
        const FusedEquation &forward = forwardEquation(_plans->lastVariant, trained);
        // After a training pass, the values its forward plan left are read, not computed again.
        std::map<std::string, std::string> saved;
        // The entry exists, because lastTrained is set only after that plan was stored and run.
        // After a non-training pass nothing was saved, and the backward graph computes the values
        // itself.
        const StampedExecutionPlan *forwardPlan = trained ? &_plans->forward.at({_plans->lastVariant, true}) : nullptr;
        if (forwardPlan)
            for (const auto &[name, tensor] : forwardPlan->getOutputs())
                if (name != "feature_output")
                    saved.emplace(name, name);
        FusedEquation backward =
            forward.compileBackward(wrt, std::map<std::string, std::string>{{"feature_output", UPSTREAM}}, false, saved);
        // planInputs returns just what the forward equation reads. The loops below add all
        // parameters, inputs and owned tensors, so a name the backward equation reads is found
        // even if forward did not use it.
        FusedEquation::TensorMap available = planInputs(forward, trained);
        for (const auto &[name, input] : saved)
            available[input] = forwardPlan->getOutputs().at(name);
        for (const std::shared_ptr<PhysicalParameter> &parameter : getParameters())
            available[parameter->getName()] = _plans->lastTrained ? parameter->getTrainingView() : parameter->getStorage();
        for (size_t i = 0; i < _inputs.size(); ++i)
            available[_settings.inputNames[i]] = _inputs[i].featureInput.value();
        // The seed, offset and mask still hold the last training pass's values, so the backward
        // pass applies the same dropout as the forward pass did.
        for (const auto &[name, tensor] : _plans->owned)
            available[name] = tensor;
        available[UPSTREAM] = _outputs[0].errorInput.value();
        FusedEquation::TensorMap inputs;
        for (const std::string &name : backward.getInputNames())
            inputs[name] = available.at(name);
        plan = _plans->backward.emplace(key, backward.stamp(inputs, _stream, {}, gradients, {})).first;
    }
    plan->second.run();
}

}  // namespace KavoImplementation
