/*
 * Declares a trainable affine layer and the nested builder that gathers its settings. The layer's
 * fields are private and have getters but no setters here, so configuration goes through the
 * builder: setters record each choice, check it against earlier ones as the call arrives, and
 * build() returns the layer by value. Ragged tensors are held in two forms, as the ragged object
 * and as its plain values tensor, so code that needs only tensors can treat dense and ragged
 * inputs alike. Dense and ragged feature inputs cannot be mixed in one builder.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Initializers/Initializer.h"
#include "DeepLearning/Api/Layers/Activations/Activation.h"
#include "DeepLearning/Api/Layers/EpilogueExpressions.h"
#include "DeepLearning/Api/Layers/TrainableLayer.h"
#include "DeepLearning/Implementation/Layers/TrainingDropoutControllable.h"
#include "DeepLearning/Api/Parameters/ParameterConstraint.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

namespace Kavo {

// A forward declaration is enough, as this header only holds the type through std::shared_ptr.
class Optimizer;

// An affine projection y = x W + b of each input's features, then optionally an activation, an
// epilogue expression, output dropout (training only) and a residual add:
//     residual + dropout(epilogue(activation(x W + b)))
// Dense inputs are projected over all their features (flattened) or, with prefix preservation,
// over their last dimension; ragged inputs token by token over their packed values, keeping
// their row partition. Every input is one connection: all share the weights.
//
// Parameters: "weights" [inputFeatures, outputFeatures] and, with a bias, "biases" [outputFeatures].
class FullyConnected : public TrainableLayer, public KavoImplementation::TrainingDropoutControllable {
   public:
    class Builder;

    FullyConnected() = default;
    KAVO_LAYER_COPY_OPERATIONS(FullyConnected)

    std::string getLayerType() const override { return "FullyConnected"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    uint64_t getMemRequirementInBytes(uint32_t batchSize) const override;

    uint32_t getNumOutputFeatures() const { return _numOutputFeatures; }
    uint64_t getNumInputFeatures() const { return _numInputFeatures; }
    bool hasBias() const { return _hasBias; }
    bool preservesInputPrefixDimensions() const { return _preserveInputPrefixDimensions; }
    // The activation applied after the bias (GELU unless another or none was chosen), or null.
    const std::shared_ptr<Activation> &getActivation() const { return _activation; }
    const std::optional<KavoImplementation::Expression> &getEpilogue() const { return _epilogue; }
    const EpilogueInputs &getEpilogueInputs() const { return _epilogueInputs; }
    // Both tensor names start with "__", the prefix that auxiliary inputs may not use, so a
    // caller's input name cannot clash with them.
    static EpilogueNames epilogueNames() {
        return {"FullyConnected", "__fully_connected_epilogue_input", "__fully_connected_epilogue_output"};
    }
    DataType getWeightsDataType() const { return _weightsDataType; }
    DataType getComputeDataType() const { return _computeDataType; }
    DataType getOutputDataType() const { return _outputDataType; }
    // Derived from the list instead of a separate flag, so the two cannot disagree.
    bool isRagged() const { return !_raggedFeatureInputs.empty(); }
    const std::vector<RaggedTensor> &getRaggedFeatureInputs() const { return _raggedFeatureInputs; }
    const std::vector<RaggedTensor> &getRaggedFeatureOutputs() const { return _raggedFeatureOutputs; }
    float getOutputDropoutProbability() const { return _outputDropoutProbability; }
    int64_t getOutputDropoutSeed() const { return _outputDropoutSeed; }
    bool hasResidual() const { return _residualInput.has_value(); }
    std::optional<Tensor> getResidualInput() const { return _residualInput; }
    std::optional<RaggedTensor> getRaggedResidualInput() const { return _raggedResidualInput; }

    // Names an epilogue auxiliary input may have: non-empty, of letters, digits and underscores,
    // not starting with a digit, and not reserved (a "__" prefix is the framework's).
    static void validateEpilogueAuxInputName(const std::string &name);

    std::vector<Tensor> getAllInputTensors() const override;
    int getConnectionType(Tensor tensor) const override;
    // The residual and the epilogue's inputs are read with every connection, so the layer waits for them.
    bool requiresAllInputsBeforeOutput() const override { return _residualInput.has_value() || !_epilogueInputs.empty(); }

    // Both bases hold state to detach. The base call must stay qualified: without the qualifier
    // this method would call itself without end.
    void detachSharedState() {
        TrainableLayer::detachSharedState();
        detachTrainingDropoutState();
    }

   private:
    uint32_t _numOutputFeatures = 0;
    // 64 bits wide because flattening multiplies dimensions: 65536 by 65536 features give
    // 4294967296, one more than a uint32_t can hold.
    uint64_t _numInputFeatures = 0;
    bool _hasBias = true;
    // Decides the first dimension of the weights. For features of 16 by 64 per example, false
    // flattens them to 16 * 64 = 1024 input features, while true projects the last dimension only
    // and needs 64.
    bool _preserveInputPrefixDimensions = false;
    std::shared_ptr<Activation> _activation;
    std::optional<KavoImplementation::Expression> _epilogue;
    EpilogueInputs _epilogueInputs;
    DataType _weightsDataType = DataType::FP32;
    DataType _computeDataType = DataType::FP32;
    DataType _outputDataType = DataType::FP32;
    std::vector<RaggedTensor> _raggedFeatureInputs;
    std::vector<RaggedTensor> _raggedFeatureOutputs;
    float _outputDropoutProbability = 0.0f;
    int64_t _outputDropoutSeed = 0;
    std::optional<Tensor> _residualInput;
    std::optional<RaggedTensor> _raggedResidualInput;
};

// Setters return Builder&, so after the first call in a chain a subclass is seen as a plain
// Builder; the virtual setters and build() still reach its overrides. Most options are given once,
// but featureInput() may be repeated, and each call adds one connection.
class FullyConnected::Builder {
   public:
    virtual ~Builder() = default;
    virtual FullyConnected build();

    // Keeps the address only, so the network must outlive the builder's use of it.
    Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    Builder &featureInput(const Tensor &_featureInput) {
        // A tensor without dimensions has no feature dimension to project, so at least one is
        // required.
        KAVO_CHECK(!_featureInput.getDimensions().empty());
        // Only the ragged overload fills this list, so a non-empty list means that a ragged input
        // came first.
        KAVO_CHECK(_raggedFeatureInputs.empty());
        _featureInputs.push_back(_featureInput);
        // The first input has nothing to be compared with. Each later one is compared with the
        // first alone, which is enough to make them all agree: after [128], an input of [64]
        // fails.
        if (_featureInputs.size() > 1) {
            KAVO_CHECK(_featureInputs.back().getDataType() == _featureInputs.front().getDataType());
            KAVO_CHECK(_featureInputs.back().getDimensions() == _featureInputs.front().getDimensions());
        }
        return *this;
    }
    Builder &featureInput(const RaggedTensor &_featureInput) {
        KAVO_CHECK(_featureInput.isInitialized());
        // The ragged overload fills both lists, so a non-empty _featureInputs alone does not prove
        // a dense input. After one ragged call the sizes are 1 and 1 and the check passes; after
        // one dense call they are 1 and 0 and it fails.
        KAVO_CHECK(_featureInputs.empty() || !_raggedFeatureInputs.empty());
        const Tensor values = _featureInput.getValues();
        // Tokens are projected one by one over the last dimension, so the packed values must be a
        // two-dimensional table with one row per token.
        KAVO_CHECK(values.getDimensions().size() == 2);
        // Both lists grow in the same call, so index i in each refers to the same connection.
        _raggedFeatureInputs.push_back(_featureInput);
        _featureInputs.push_back(values);
        if (_featureInputs.size() > 1) {
            KAVO_CHECK(_featureInputs.back().getDataType() == _featureInputs.front().getDataType());
            // Compares the whole shape, not just the feature width: values of [100, 64] and [80,
            // 64] are refused together.
            KAVO_CHECK(_featureInputs.back().getDimensions() == _featureInputs.front().getDimensions());
            // Equal value shapes don't show how the tokens are split: 100 tokens may form 4 rows
            // or 8, so the batch size is compared too.
            KAVO_CHECK(_raggedFeatureInputs.back().getBatchSize() == _raggedFeatureInputs.front().getBatchSize());
            KAVO_CHECK(_raggedFeatureInputs.back().getOffsetsDataType() == _raggedFeatureInputs.front().getOffsetsDataType());
        }
        return *this;
    }
    Builder &numOutputFeatures(uint32_t numOutputFeatures) KAVO_SET_ONCE(_numOutputFeatures, numOutputFeatures)
    Builder &preserveInputPrefixDimensions(bool preserve) KAVO_SET_ONCE(_preserveInputPrefixDimensions, preserve)
    Builder &weightsInitializer(const std::shared_ptr<Initializer> &initializer) {
        // Passing null leaves the member null, so it counts as not set and a later call is still
        // accepted.
        KAVO_CHECK(this->_weightsInitializer == nullptr);
        _weightsInitializer = initializer ? initializer->clone() : nullptr;
        return *this;
    }
    // Clones separately from weightsInitializer(), so one initializer object may be passed to both
    // setters without the builder sharing it between them.
    Builder &biasInitializer(const std::shared_ptr<Initializer> &initializer) {
        KAVO_CHECK(this->_biasInitializer == nullptr);
        _biasInitializer = initializer ? initializer->clone() : nullptr;
        return *this;
    }
    Builder &weightsDataType(DataType dataType) KAVO_SET_ONCE(_weightsDataType, dataType)
    Builder &computeDataType(DataType dataType) KAVO_SET_ONCE(_computeDataType, dataType)
    Builder &outputDataType(DataType dataType) KAVO_SET_ONCE(_outputDataType, dataType)
    Builder &outputDropoutProbability(float probability) KAVO_SET_ONCE(_outputDropoutProbability, probability)
    Builder &outputDropoutSeed(int64_t seed) KAVO_SET_ONCE(_outputDropoutSeed, seed)
    Builder &residualInput(const Tensor &residual)
        KAVO_SET_ONCE(_residualInput, residual, KAVO_CHECK(!this->_raggedResidualInput.has_value()))
    Builder &residualInput(const RaggedTensor &residual) {
        // Both overloads fill _residualInput, so this refuses a second residual of either kind.
        KAVO_CHECK(!this->_residualInput.has_value());
        KAVO_CHECK(!this->_raggedResidualInput.has_value());
        _raggedResidualInput = residual;
        // Filling the plain tensor as well lets code that asks only whether a residual exists look
        // at _residualInput for both kinds.
        _residualInput = residual.getValues();
        return *this;
    }
    // Unlike the initializers, the optimizer is moved in without a clone, so the builder refers to
    // the same object as any other holder of the pointer.
    Builder &weightsOptimizer(std::shared_ptr<Optimizer> optimizer)
        KAVO_SET_CHECKED(_weightsOptimizer, std::move(optimizer), KAVO_CHECK(this->_weightsOptimizer == nullptr))
    Builder &biasesOptimizer(std::shared_ptr<Optimizer> optimizer)
        KAVO_SET_CHECKED(_biasesOptimizer, std::move(optimizer), KAVO_CHECK(this->_biasesOptimizer == nullptr))

    virtual Builder &hasBias(bool hasBias);
    virtual Builder &activation(std::shared_ptr<Activation> activation);
    virtual Builder &noActivation();
    virtual Builder &epilogue(KavoImplementation::Expression epilogue);
    virtual Builder &epilogueInput(const std::string &name, const Tensor &tensor);
    virtual Builder &epilogueInput(const std::string &name, const RaggedTensor &tensor);
    virtual Builder &weightsConstraints(std::vector<std::shared_ptr<ParameterConstraint>> constraints);
    virtual Builder &biasesConstraints(std::vector<std::shared_ptr<ParameterConstraint>> constraints);

   private:
    std::optional<Network *> _network;
    // One entry per connection in call order: the dense tensor itself, or the packed values of a
    // ragged input.
    std::vector<Tensor> _featureInputs;
    // Either empty or exactly as long as _featureInputs.
    std::vector<RaggedTensor> _raggedFeatureInputs;
    // The optionals tell an option that was never chosen from one set to 0 or false.
    std::optional<uint32_t> _numOutputFeatures;
    std::optional<bool> _preserveInputPrefixDimensions;
    std::optional<DataType> _weightsDataType;
    std::optional<DataType> _computeDataType;
    std::optional<DataType> _outputDataType;
    std::optional<float> _outputDropoutProbability;
    std::optional<int64_t> _outputDropoutSeed;
    std::optional<Tensor> _residualInput;
    std::optional<RaggedTensor> _raggedResidualInput;
    // Here a null pointer itself means not chosen, so no optional is needed.
    std::shared_ptr<Initializer> _weightsInitializer;
    std::shared_ptr<Initializer> _biasInitializer;
    std::shared_ptr<Optimizer> _weightsOptimizer;
    std::shared_ptr<Optimizer> _biasesOptimizer;

    std::optional<bool> _hasBias;
    // Unset: the default activation (GELU); set to null: no activation.
    std::optional<std::shared_ptr<Activation>> _activation;
    std::optional<KavoImplementation::Expression> _epilogue;
    EpilogueInputs _epilogueInputs;
    std::vector<std::pair<std::string, RaggedTensor>> _raggedEpilogueInputs;
    // Unset and set to an empty list are different states here.
    std::optional<std::vector<std::shared_ptr<ParameterConstraint>>> _weightsConstraints;
    std::optional<std::vector<std::shared_ptr<ParameterConstraint>>> _biasesConstraints;
};

}  // namespace Kavo
