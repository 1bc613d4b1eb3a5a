/*
 * Builds, saves, loads and stamps a layer that hands its input on while its values are checked for
 * NaN and infinities. The builder fills in defaults and creates an output of the input's type and
 * shape; stamping copies the settings and both tensor ids into the implementation layer. A ragged
 * input is held twice, as the ragged tensor and as its packed values, so the common code works on
 * the values and the ragged branches mainly add the offsets.
 */
#include "DeepLearning/Api/Layers/Utility/FiniteCheck.h"

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Utility/RaggedArchitecture.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo {

FiniteCheck::Builder &FiniteCheck::Builder::network(Network &network) KAVO_SET_ONCE(_network, &network)
FiniteCheck::Builder &FiniteCheck::Builder::featureInput(const Tensor &featureInput)
    KAVO_SET_ONCE(_featureInput, featureInput,
                  KAVO_CHECK(!this->_raggedFeatureInput.has_value());
                  KAVO_CHECK(featureInput.isInitialized()))

FiniteCheck::Builder &FiniteCheck::Builder::featureInput(const RaggedTensor &featureInput) {
    // Both overloads fill _featureInput, so these checks let a builder take one input only, dense
    // or ragged.
    KAVO_CHECK(!this->_featureInput.has_value());
    KAVO_CHECK(!this->_raggedFeatureInput.has_value());
    KAVO_CHECK(featureInput.isInitialized());
    _raggedFeatureInput = featureInput;
    // With the packed values stored here, build can read type and dimensions without asking which
    // kind of input it has.
    _featureInput = featureInput.getValues();
    return *this;
}

FiniteCheck::Builder &FiniteCheck::Builder::tensorLabel(const std::string &tensorLabel)
    KAVO_SET_ONCE(_tensorLabel, tensorLabel)
FiniteCheck::Builder &FiniteCheck::Builder::enabled(bool enabled) KAVO_SET_ONCE(_enabled, enabled)
FiniteCheck::Builder &FiniteCheck::Builder::checkForward(bool checkForward) KAVO_SET_ONCE(_checkForward, checkForward)
FiniteCheck::Builder &FiniteCheck::Builder::checkBackward(bool checkBackward)
    KAVO_SET_ONCE(_checkBackward, checkBackward)
FiniteCheck::Builder &FiniteCheck::Builder::failOnNonFinite(bool failOnNonFinite)
    KAVO_SET_ONCE(_failOnNonFinite, failOnNonFinite)
FiniteCheck::Builder &FiniteCheck::Builder::maxReportedIndices(uint32_t maxReportedIndices)
    KAVO_SET_ONCE(_maxReportedIndices, maxReportedIndices, KAVO_CHECK(maxReportedIndices <= MAX_REPORTED_INDICES))

FiniteCheck FiniteCheck::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_featureInput.has_value());
    FiniteCheck layer;
    // These fallbacks repeat the initializers of the class's fields, so a changed default belongs
    // in both places.
    layer._tensorLabel = _tensorLabel.value_or("");
    layer._enabled = _enabled.value_or(true);
    layer._checkForward = _checkForward.value_or(true);
    layer._checkBackward = _checkBackward.value_or(true);
    // Tested after the defaults are in: checkForward(false) alone passes, since backward is still
    // true, while switching both off is refused even for a disabled layer.
    KAVO_CHECK(layer._checkForward || layer._checkBackward);
    layer._failOnNonFinite = _failOnNonFinite.value_or(true);
    layer._maxReportedIndices = _maxReportedIndices.value_or(8);
    layer._featureInput = _featureInput.value();
    layer._featureOutput = Tensor(_featureInput->getDataType(), _featureInput->getDimensions());
    if (_raggedFeatureInput.has_value()) {
        layer._raggedFeatureInput = _raggedFeatureInput;
        // Derived from the input's ragged tensor, so the output describes the same rows with its
        // own values.
        layer._raggedFeatureOutput = _raggedFeatureInput->withValues(layer._featureOutput.value());
    }
    layer._initialized = true;
    layer.addToNetwork(_network.value());
    return layer;
}

std::vector<Tensor> FiniteCheck::getAllInputTensors() const {
    std::vector<Tensor> inputs = Layer::getAllInputTensors();
    // The offsets decide how much of the packed values is active, so the network has to see them
    // as an input too.
    if (_raggedFeatureInput.has_value())
        inputs.push_back(_raggedFeatureInput->getOffsets());
    return inputs;
}

int FiniteCheck::getConnectionType(Tensor tensor) const {
    // Must match getAllInputTensors: the offsets added there are answered with 1 here, and other
    // tensors are left to the base class.
    if (_raggedFeatureInput.has_value() && tensor == _raggedFeatureInput->getOffsets())
        return 1;
    return Layer::getConnectionType(tensor);
}

nlohmann::json FiniteCheck::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["feature_input"] = _featureInput->architectureJson();
    j["feature_output"] = _featureOutput->architectureJson();
    j["tensor_label"] = _tensorLabel;
    j["enabled"] = _enabled;
    j["check_forward"] = _checkForward;
    j["check_backward"] = _checkBackward;
    j["fail_on_non_finite"] = _failOnNonFinite;
    j["max_reported_indices"] = _maxReportedIndices;
    describeRaggedInput(j, _raggedFeatureInput);
    return j;
}

}  // namespace Kavo

#include <cstdio>
#include <mutex>
#include <set>

#include "DeepLearning/Implementation/Layers/Utility/FiniteCheckLayer.h"

namespace Kavo {

std::shared_ptr<KavoImplementation::Layer> FiniteCheck::stamp(StampContext &context) const {
    if (_enabled) {
        // Once per layer: an enabled check reads every batch it sees, which costs time.
        static std::mutex warnedMutex;
        // One set for all layers of this class in the process, hence the lock when several threads
        // stamp. insert reports true only for a new id, so stamping the same layer again prints
        // nothing.
        static std::set<uint64_t> warned;
        std::lock_guard<std::mutex> lock(warnedMutex);
        const std::string label = _tensorLabel.empty() ? "" : " '" + _tensorLabel + "'";
        if (warned.insert(getId()).second)
            std::fprintf(stderr,
                         "Kavo warning: FiniteCheck%s is enabled; it scans every forward activation and incoming "
                         "gradient it is set to check. Pass enabled=False to keep it in the model at no cost.\n",
                         label.c_str());
    }
    // A disabled check is stamped as well; the implementation layer learns of it from
    // settings.enabled.
    KavoImplementation::FiniteCheckLayer::Settings settings;
    settings.label = _tensorLabel;
    settings.enabled = _enabled;
    settings.checkForward = _checkForward;
    settings.checkBackward = _checkBackward;
    settings.failOnNonFinite = _failOnNonFinite;
    settings.maxReportedIndices = _maxReportedIndices;
    settings.ragged = isRagged();
    // Ids are passed instead of the tensors, which lets the implementation layer refer to both API
    // tensors without holding them.
    settings.apiInputTensorId = _featureInput->getId();
    settings.apiOutputTensorId = _featureOutput->getId();
    return std::make_shared<KavoImplementation::FiniteCheckLayer>(settings);
}

}  // namespace Kavo

#include "DeepLearning/Api/Network/ArchitectureLoader.h"

namespace Kavo {
namespace {

const bool finiteCheckLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "finite_check", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        Tensor values = loader.tensor(requiredField(layer, "feature_input"));
        std::optional<RaggedTensor> ragged = loadRaggedInput(layer, loader, values);
        FiniteCheck::Builder builder;
        builder.network(loader.network());
        setLoadedFeatureInput(builder, values, ragged);
        builder.tensorLabel(requiredField(layer, "tensor_label").get<std::string>());
        // Each setting is passed on explicitly, so a loaded layer takes its saved values and not
        // the builder's defaults.
        builder.enabled(typedField<bool>(layer, "enabled"));
        builder.checkForward(typedField<bool>(layer, "check_forward"));
        builder.checkBackward(typedField<bool>(layer, "check_backward"));
        builder.failOnNonFinite(typedField<bool>(layer, "fail_on_non_finite"));
        builder.maxReportedIndices(typedField<uint32_t>(layer, "max_reported_indices"));
        loader.bind(requiredField(layer, "feature_output"), builder.build().getFeatureOutput().value());
    });

}  // namespace
}  // namespace Kavo
