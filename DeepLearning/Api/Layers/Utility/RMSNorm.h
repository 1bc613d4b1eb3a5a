/*
 * Declares root-mean-square normalization as a trainable layer with one output per input, and the
 * Builder that assembles it. Ragged inputs are kept twice, as ragged tensors and as their values
 * tensors, so that code working on plain tensors handles both kinds alike. The same pairing is
 * used for auxiliary epilogue inputs. The Builder's setters check what can be judged from a single
 * call, and build() checks how the settings fit together.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Initializers/Initializer.h"
#include "DeepLearning/Api/Layers/EpilogueExpressions.h"
#include "DeepLearning/Api/Layers/TrainableLayer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "DeepLearning/Implementation/Expression/Expression.h"

namespace Kavo {

// A forward declaration is enough, since this header only holds optimizers through shared_ptr.
class Optimizer;

// Root-mean-square normalization over a contiguous trailing normalized shape of each input (for
// ragged inputs, of each token's values), then an optional epilogue:
//     y = epilogue(x / sqrt(mean(x^2) + epsilon) * weights)
// (Zhang and Sennrich, "Root Mean Square Layer Normalization", 2019) with "weights" (1) of the
// normalized shape. Auxiliary epilogue inputs need a single feature input; with a ragged input
// they are ragged tensors of its exact row partition.
class RMSNorm : public TrainableLayer {
   public:
    // Defined below, because build() returns an RMSNorm by value and the Builder stores some of
    // its settings in the same types.
    class Builder;

    RMSNorm() = default;
    KAVO_LAYER_COPY_OPERATIONS(RMSNorm)

    static EpilogueNames epilogueNames() { return {"RMSNorm", "__rms_norm_epilogue_input", "__rms_norm_epilogue_output"}; }
    static void validateEpilogueAuxInputName(const std::string &name);
    static uint64_t checkedFeatureCount(const std::vector<uint64_t> &shape, const std::string &label);

    std::string getLayerType() const override { return "RMSNorm"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    uint64_t getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const override;
    uint64_t getMemRequirementInBytes(uint32_t batchSize) const override;
    std::vector<Tensor> getAllInputTensors() const override;
    int getConnectionType(Tensor tensor) const override;
    // Without auxiliary inputs each output depends on its own feature input alone. An epilogue
    // that reads others has to wait for all of them.
    bool requiresAllInputsBeforeOutput() const override { return !_epilogueInputs.empty(); }

    const std::vector<uint64_t> &getNormalizedShape() const { return _normalizedShape; }
    double getEpsilon() const { return _epsilon; }
    DataType getParameterDataType() const { return _parameterDataType; }
    // Derived from the list instead of a separate flag, so the two cannot disagree.
    bool isRagged() const { return !_raggedFeatureInputs.empty(); }
    const std::vector<RaggedTensor> &getRaggedFeatureInputs() const { return _raggedFeatureInputs; }
    const std::vector<RaggedTensor> &getRaggedFeatureOutputs() const { return _raggedFeatureOutputs; }
    const std::optional<KavoImplementation::Expression> &getEpilogue() const { return _epilogue; }
    // The values tensors of the auxiliary inputs (for ragged inputs, of the ragged ones).
    const EpilogueInputs &getEpilogueInputs() const { return _epilogueInputs; }

   private:
    friend class Builder;

    double _epsilon = 1e-5;
    DataType _parameterDataType = DataType::FP32;
    std::vector<uint64_t> _normalizedShape;
    // Empty for plain inputs; otherwise both lists have one entry per connection, in the same
    // order as the base class's feature inputs and outputs.
    std::vector<RaggedTensor> _raggedFeatureInputs;
    std::vector<RaggedTensor> _raggedFeatureOutputs;
    std::optional<KavoImplementation::Expression> _epilogue;
    EpilogueInputs _epilogueInputs;
    // Either empty or holding one entry for each of _epilogueInputs, as build() enforces.
    std::vector<std::pair<std::string, RaggedTensor>> _raggedEpilogueInputs;
};

// Unset settings stay distinguishable from chosen ones through empty optionals, null pointers or
// empty vectors, and build() supplies the fallbacks. The network and at least one feature input
// are required.
class RMSNorm::Builder {
   public:
    virtual ~Builder() = default;
    virtual RMSNorm build();

    Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    Builder &featureInput(const Tensor &featureInput) {
        KAVO_CHECK(featureInput.isInitialized());
        // A plain input is refused once a ragged one has been added, since the layer is either
        // fully ragged or not at all.
        KAVO_CHECK(this->_raggedFeatureInputs.empty());
        _featureInputs.push_back(featureInput);
        if (_featureInputs.size() > 1) {
            // Comparing with the first input is enough to keep the whole list uniform, which the
            // single set of weights requires.
            KAVO_CHECK(_featureInputs.back().getDataType() == _featureInputs.front().getDataType());
            KAVO_CHECK(_featureInputs.back().getDimensions() == _featureInputs.front().getDimensions());
        }
        return *this;
    }
    Builder &featureInput(const RaggedTensor &featureInput) {
        KAVO_CHECK(featureInput.isInitialized());
        // Passes when this is the first input or the earlier ones are ragged. The values list
        // alone cannot tell, because ragged inputs fill it as well.
        KAVO_CHECK(this->_featureInputs.empty() || !this->_raggedFeatureInputs.empty());
        _raggedFeatureInputs.push_back(featureInput);
        _featureInputs.push_back(featureInput.getValues());
        if (_featureInputs.size() > 1) {
            KAVO_CHECK(_featureInputs.back().getDataType() == _featureInputs.front().getDataType());
            KAVO_CHECK(_featureInputs.back().getDimensions() == _featureInputs.front().getDimensions());
            // The row layouts must agree in batch size, capacity and offsets type, but the offsets
            // tensors themselves may differ between connections.
            KAVO_CHECK(_raggedFeatureInputs.back().getBatchSize() == _raggedFeatureInputs.front().getBatchSize());
            KAVO_CHECK(_raggedFeatureInputs.back().getMaxTotalValues() == _raggedFeatureInputs.front().getMaxTotalValues());
            KAVO_CHECK(_raggedFeatureInputs.back().getOffsetsDataType() == _raggedFeatureInputs.front().getOffsetsDataType());
        }
        return *this;
    }
    Builder &normalizedShape(const std::vector<uint64_t> &shape) {
        // An empty vector stands for not chosen, in which case build() uses the last feature
        // dimension.
        if (!_normalizedShape.empty())
            throw std::invalid_argument("RMSNorm normalizedShape may only be set once.");
        RMSNorm::checkedFeatureCount(shape, "normalizedShape");
        _normalizedShape = shape;
        return *this;
    }
    // Null means not chosen for both pointers, so passing null leaves the setting open. build()
    // then uses constant 1 for the weights and passes the null optimizer on.
    Builder &weightsInitializer(std::shared_ptr<Initializer> initializer)
        KAVO_SET_CHECKED(_weightsInitializer, std::move(initializer), KAVO_CHECK(this->_weightsInitializer == nullptr))
    Builder &weightsOptimizer(std::shared_ptr<Optimizer> optimizer)
        KAVO_SET_CHECKED(_weightsOptimizer, std::move(optimizer), KAVO_CHECK(this->_weightsOptimizer == nullptr))

    virtual Builder &epsilon(double epsilon);
    virtual Builder &parameterDataType(DataType dataType);
    virtual Builder &epilogue(KavoImplementation::Expression expression);
    virtual Builder &epilogueInput(const std::string &name, const Tensor &tensor);
    virtual Builder &epilogueInput(const std::string &name, const RaggedTensor &tensor);

   private:
    std::optional<Network *> _network;
    // For ragged inputs these are the values tensors, index by index in step with
    // _raggedFeatureInputs.
    std::vector<Tensor> _featureInputs;
    std::vector<RaggedTensor> _raggedFeatureInputs;
    std::vector<uint64_t> _normalizedShape;
    std::optional<double> _epsilon;
    std::optional<DataType> _parameterDataType;
    std::shared_ptr<Initializer> _weightsInitializer;
    std::shared_ptr<Optimizer> _weightsOptimizer;
    std::optional<KavoImplementation::Expression> _epilogue;
    // Names and values tensors of all auxiliary inputs; the ragged ones appear again in the list
    // below with their row partition.
    EpilogueInputs _epilogueInputs;
    std::vector<std::pair<std::string, RaggedTensor>> _raggedEpilogueInputs;
};

}  // namespace Kavo
