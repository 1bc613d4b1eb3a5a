// The attention layers' graphs and their physical layers.

#include "DeepLearning/Api/Layers/ExpressionSubstitution.h"
#include "DeepLearning/Api/Layers/Learning/Attention.h"
#include "DeepLearning/Api/Layers/Learning/ScaledDotProductAttention.h"
#include "DeepLearning/Api/Network/StampContext.h"
#include "DeepLearning/Implementation/Layers/Learning/AttentionLayer.h"

namespace Kavo {
namespace {

using KavoImplementation::AttentionGraphSettings;
using KavoImplementation::AttentionLayer;
using KavoImplementation::TensorDescriptor;

// The name each role is read under: the graph reads a tensor with several roles once, by its first.
std::map<std::string, std::string> graphNames(const AttentionInterface &layer) {
    // Every role gets an entry, since the inner loop at the latest reaches the role itself. If
    // query_input and key_input hold X and value_input holds Y, both of the first two map to
    // "query_input" and the third to "value_input". AttentionInterface::getConnectionNames follows
    // the same first-role rule, so the names agree.
    std::map<std::string, std::string> names;
    for (const auto &[role, tensor] : layer.getNamedInputs())
        for (const auto &[first, firstTensor] : layer.getNamedInputs())
            if (firstTensor == tensor) {
                names[role] = first;
                break;
            }
    return names;
}

// A role the layer was built without becomes an empty optional, which is how the graph settings
// mark an input as absent.
std::optional<std::string> optionalName(const std::map<std::string, std::string> &names, const std::string &role) {
    auto it = names.find(role);
    return it == names.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// Gives 0 for a dense side. Without a known row limit the total value count is used, because a
// single row could hold all of it: at most 1000 values in total gives 1000.
uint64_t rowLength(const std::optional<RaggedTensor> &ragged) {
    if (!ragged.has_value())
        return 0;
    return ragged->hasMaxValuesPerRow() ? ragged->getMaxValuesPerRow() : ragged->getMaxTotalValues();
}

// Fills the part that both stamp methods share. The callers add the dropout seeds and, where it
// applies, the reason for refusing a backward pass.
AttentionLayer::Settings physicalSettings(const AttentionInterface &layer, const std::string &owner, AttentionGraphSettings graph) {
    AttentionLayer::Settings settings;
    settings.owner = owner;
    settings.layerType = layer.getLayerType();
    settings.inputNames = layer.getConnectionNames();
    settings.differentiable = layer.getDifferentiableConnections();
    const std::vector<std::string> names = settings.inputNames;
    // Turns an offsets name into its connection index and records what to check there. A dense
    // side has no offsets and adds nothing. When both sides share one offsets tensor, its index is
    // recorded twice, each time with that side's capacity and row length.
    auto check = [&](const std::optional<std::string> &offsets, uint64_t capacity, uint64_t length, const std::string &side) {
        if (!offsets.has_value())
            return;
        for (uint32_t i = 0; i < names.size(); ++i)
            if (names[i] == offsets.value())
                settings.offsetsChecks.push_back({i, capacity, length, side});
    };
    const Tensor &output = layer.getOutput("feature_output", 0);
    settings.output = TensorDescriptor(output.getDataType(), output.getDimensions());
    // The graph must be moved before the lines below, which read it through settings.graph; the
    // parameter is no longer usable after this.
    settings.graph = std::move(graph);
    // Output rows follow the query, so a ragged key/value side alone leaves the output dense.
    settings.outputRagged = settings.graph.queryOffsets.has_value();
    const CustomLayer::TensorInterface interface = layer.getInputInterface(0);
    // The capacity is the first dimension of the side's values tensor. For the key/value side the
    // key stands for both.
    check(settings.graph.queryOffsets, interface.at(settings.graph.query).getDimensions().at(0), settings.graph.queryRowLength, "query");
    check(settings.graph.keyValueOffsets, interface.at(settings.graph.key).getDimensions().at(0), settings.graph.keyValueRowLength,
          "key/value");
    return settings;
}

KavoImplementation::TrainableLayerSettings trainableSettings(const TrainableLayer &layer, const StampContext &context,
                                                            const std::shared_ptr<Optimizer> &layerOptimizer) {
    KavoImplementation::TrainableLayerSettings trainable;
    trainable.sharedTrainingState = layer.getSharedTrainingState();
    trainable.parameterSeed = context.parameterSeed;
    // An optimizer set on the layer takes precedence over the network's default from the context.
    trainable.defaultOptimizer = layerOptimizer ? layerOptimizer : context.defaultOptimizer;
    trainable.stampedNetwork = context.stampedNetwork;
    return trainable;
}

}  // namespace

// Translates the layer's roles into the names the graph reads. The three main roles use at(),
// which throws if one is missing, while the others may be absent.
AttentionGraphSettings Attention::makeGraphSettings() const {
    const std::map<std::string, std::string> names = graphNames(*this);
    AttentionGraphSettings graph;
    graph.projections = true;
    graph.heads = _heads;
    graph.query = names.at("query_input");
    graph.key = names.at("key_input");
    graph.value = names.at("value_input");
    graph.queryOffsets = optionalName(names, "query_offsets");
    graph.keyValueOffsets = optionalName(names, "key_value_offsets");
    graph.scoreBias = optionalName(names, "score_bias_input");
    graph.querySequenceLengths = optionalName(names, "query_sequence_lengths");
    graph.keyValueSequenceLengths = optionalName(names, "key_value_sequence_lengths");
    graph.ropeQueryOrigins = optionalName(names, "rope_query_position_offsets");
    graph.ropeKeyOrigins = optionalName(names, "rope_key_position_offsets");
    graph.residual = optionalName(names, "residual_input");
    if (_epilogue.has_value()) {
        const KavoImplementation::Expression epilogue = _epilogue.value();
        const std::string primary = epilogueNames().primaryInputName;
        // The epilogue and the name are captured by value, so the function stays valid after this
        // method returns. Calling it puts x in place of the primary input; the epilogue's other
        // inputs keep their names and are listed separately below.
        graph.epilogue = [epilogue, primary](const KavoImplementation::Expression &x) { return substituteInputs(epilogue, {{primary, x}}); };
        for (const auto &[name, tensor] : _epilogueInputs)
            graph.epilogueInputs.push_back(name);
    }
    graph.queryRowLength = rowLength(_raggedQuery);
    graph.keyValueRowLength = rowLength(_raggedKey);
    graph.scores = _scores;
    graph.outputDropoutProbability = _outputDropoutProbability;
    graph.rope = _rope;
    graph.outputDataType = _outputDataType;
    return graph;
}

// Works on a copy of the stored graph settings, so one layer can be stamped repeatedly without
// changing them.
std::shared_ptr<KavoImplementation::Layer> Attention::stamp(StampContext &context) const {
    AttentionLayer::Settings settings = physicalSettings(*this, describe(), *_graph);
    settings.attentionDropoutSeed = _sdpaDropoutSeed;
    settings.attentionDropoutOffset = _sdpaDropoutOffset;
    // The cast keeps the bits, so a seed of -1 becomes 18446744073709551615.
    settings.outputDropoutSeed = static_cast<uint64_t>(_outputDropoutSeed);
    settings.dropoutState = getTrainingDropoutState();
    // The refusal is stored as text instead of being thrown, so a layer with this combination can
    // still be stamped.
    if (_useScoreBias && getUseRagged())
        settings.backwardRefusal = "the backward pass of a score bias is not available when a side is ragged.";
    return std::make_shared<AttentionLayer>(std::move(settings), _parameters, trainableSettings(*this, context, getDefaultOptimizer()));
}

// A layer without an epilogue definition has no kernel source to report and returns an empty list.
std::vector<KavoImplementation::CudaKernelSourceRecord> Attention::getCudaKernelSourceRecords() const {
    return _epilogueDefinition.has_value() ? _epilogueDefinition->cudaKernelSourceInfo()
                                           : std::vector<KavoImplementation::CudaKernelSourceRecord>{};
}

std::vector<KavoImplementation::CudaKernelTrustedKeys> Attention::getCudaKernelOutOfBandKeys() const {
    return _epilogueDefinition.has_value() ? _epilogueDefinition->cudaKernelOutOfBandKeys()
                                           : std::vector<KavoImplementation::CudaKernelTrustedKeys>{};
}

// The role names differ from those of Attention ("query", not "query_input"). Projections are off,
// and the rotation, residual, epilogue and output dropout settings keep their defaults.
AttentionGraphSettings ScaledDotProductAttention::makeGraphSettings() const {
    const std::map<std::string, std::string> names = graphNames(*this);
    AttentionGraphSettings graph;
    graph.projections = false;
    graph.layout = static_cast<KavoImplementation::AttentionTensorLayout>(_tensorLayout);
    graph.query = names.at("query");
    graph.key = names.at("key");
    graph.value = names.at("value");
    graph.queryOffsets = optionalName(names, "query_offsets");
    graph.keyValueOffsets = optionalName(names, "key_value_offsets");
    graph.scoreBias = optionalName(names, "bias");
    graph.querySequenceLengths = optionalName(names, "query_sequence_lengths");
    graph.keyValueSequenceLengths = optionalName(names, "key_value_sequence_lengths");
    graph.queryRowLength = rowLength(_queryRaggedInput);
    graph.keyValueRowLength = rowLength(_keyRaggedInput);
    graph.scores = _scores;
    graph.outputDataType = _outputDataType;
    // The names are stored without their roles, so the order of this list is the only thing that
    // tells the scales apart and must match what the graph expects. at() throws if one of the
    // eight is missing.
    if (_useFp8ForwardScaling)
        for (const char *name : {"fp8_descale_q", "fp8_descale_k", "fp8_descale_v", "fp8_descale_s", "fp8_scale_s", "fp8_scale_o",
                                 "fp8_amax_s", "fp8_amax_o"})
            graph.fp8Scales.push_back(names.at(name));
    return graph;
}

std::shared_ptr<KavoImplementation::Layer> ScaledDotProductAttention::stamp(StampContext &context) const {
    AttentionLayer::Settings settings = physicalSettings(*this, describe(), *_graph);
    settings.attentionDropoutSeed = _dropoutSeed;
    settings.attentionDropoutOffset = _dropoutOffset;
    if (_biasInput.has_value() && getUseRaggedInput())
        settings.backwardRefusal = "the backward pass of an additive bias is not available with ragged inputs.";
    // Assigned after the bias case on purpose of order: when both apply, this text replaces the
    // earlier one.
    if (_useFp8ForwardScaling)
        settings.backwardRefusal = "the experimental FP8 path has a forward pass only.";
    return std::make_shared<AttentionLayer>(std::move(settings), _parameters, trainableSettings(*this, context, getDefaultOptimizer()));
}

}  // namespace Kavo
