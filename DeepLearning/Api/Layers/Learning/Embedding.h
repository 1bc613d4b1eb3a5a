/*
 * Defines the embedding layer and the builder that fills it. The featureInput() overloads compare
 * each input with the first one, so by build() the connections agree in data type and dimensions.
 * A ragged input is stored in two parallel lists, its values in _featureInputs and the whole
 * tensor in _raggedFeatureInputs, and a non-empty second list is what marks the builder and the
 * layer as ragged. Settings left unset stay empty in the builder until build() applies a default
 * or refuses.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Initializers/Initializer.h"
#include "DeepLearning/Api/Layers/TrainableLayer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

namespace Kavo {

// A declaration is enough because this header holds Optimizer just through std::shared_ptr.
class Optimizer;

// A lookup table "weights" [vocabularySize, embeddingDim]: each integer token id of the input
// becomes its row, so the output has the input's dimensions with embeddingDim appended. The row of
// the padding index reads as zeros and never learns. With sparse gradients a training pass updates
// only the rows its tokens name (the optimizer's sparse-row update); otherwise the whole table
// takes a dense gradient. Ragged inputs keep their row partition; their inactive capacity is never
// read. Every input is one connection; all share the table.
class Embedding : public TrainableLayer {
   public:
    class Builder;

    // Gives an unbuilt layer with a vocabulary of 0, a size that the builder refuses; build()
    // starts from it and sets the private fields as a friend.
    Embedding() = default;
    KAVO_LAYER_COPY_OPERATIONS(Embedding)

    // Refuses (std::invalid_argument naming `what`) a tensor whose elements cannot be token ids.
    static void validateIndexTensor(const Tensor &tensor, const std::string &what);

    std::string getLayerType() const override { return "Embedding"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    uint64_t getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const override;
    uint64_t getMemRequirementInBytes(uint32_t batchSize) const override;
    std::vector<Tensor> getAllInputTensors() const override;
    int getConnectionType(Tensor tensor) const override;

    uint64_t getVocabularySize() const { return _vocabularySize; }
    uint64_t getEmbeddingDimension() const { return _embeddingDimension; }
    DataType getWeightsDataType() const { return _weightsDataType; }
    std::optional<uint64_t> getPaddingIndex() const { return _paddingIndex; }
    bool getSparseGradients() const { return _sparseGradients; }
    bool isRagged() const { return !_raggedFeatureInputs.empty(); }
    const std::vector<RaggedTensor> &getRaggedFeatureInputs() const { return _raggedFeatureInputs; }
    const std::vector<RaggedTensor> &getRaggedFeatureOutputs() const { return _raggedFeatureOutputs; }

   private:
    friend class Builder;

    uint64_t _vocabularySize = 0;
    uint64_t _embeddingDimension = 0;
    DataType _weightsDataType = DataType::FP32;
    // When set, it is below _vocabularySize, which build() checks.
    std::optional<uint64_t> _paddingIndex;
    bool _sparseGradients = true;
    // Both lists are empty for a dense layer; otherwise entry i belongs to feature input i, and
    // the output reuses its row partition.
    std::vector<RaggedTensor> _raggedFeatureInputs;
    std::vector<RaggedTensor> _raggedFeatureOutputs;
};

class Embedding::Builder {
   public:
    virtual ~Builder() = default;
    virtual Embedding build();

    // The builder keeps a pointer, so the network has to live until build() has run.
    Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    Builder &featureInput(const Tensor &featureInput) {
        KAVO_CHECK(featureInput.isInitialized());
        // Refuses a dense input after a ragged one; the other overload refuses the reverse.
        KAVO_CHECK(_raggedFeatureInputs.empty());
        Embedding::validateIndexTensor(featureInput, "featureInput");
        _featureInputs.push_back(featureInput);
        // Comparing with the first input is enough for all to agree: after an int32 input of [64],
        // an int64 input or one of [32] is refused.
        if (_featureInputs.size() > 1) {
            KAVO_CHECK(_featureInputs.back().getDataType() == _featureInputs.front().getDataType());
            KAVO_CHECK(_featureInputs.back().getDimensions() == _featureInputs.front().getDimensions());
        }
        return *this;
    }
    Builder &featureInput(const RaggedTensor &featureInput) {
        KAVO_CHECK(featureInput.isInitialized());
        // A ragged call fills both lists, so feature inputs without ragged ones can only come from
        // dense calls.
        KAVO_CHECK(_featureInputs.empty() || !_raggedFeatureInputs.empty());
        Embedding::validateIndexTensor(featureInput.getValues(), "ragged featureInput values");
        _raggedFeatureInputs.push_back(featureInput);
        _featureInputs.push_back(featureInput.getValues());
        if (_featureInputs.size() > 1) {
            KAVO_CHECK(_featureInputs.back().getDataType() == _featureInputs.front().getDataType());
            KAVO_CHECK(_featureInputs.back().getDimensions() == _featureInputs.front().getDimensions());
            // Batch size and offsets type must match, but the offsets tensors may differ, so
            // connections can have different row lengths.
            KAVO_CHECK(_raggedFeatureInputs.back().getBatchSize() == _raggedFeatureInputs.front().getBatchSize());
            KAVO_CHECK(_raggedFeatureInputs.back().getOffsetsDataType() == _raggedFeatureInputs.front().getOffsetsDataType());
        }
        return *this;
    }
    Builder &vocabularySize(uint64_t vocabularySize) KAVO_SET_ONCE(_vocabularySize, vocabularySize)
    Builder &weightsDataType(DataType dataType) KAVO_SET_ONCE(_weightsDataType, dataType)
    Builder &paddingIndex(uint64_t paddingIndex) KAVO_SET_ONCE(_paddingIndex, paddingIndex)
    Builder &weightsInitializer(const std::shared_ptr<Initializer> &initializer) {
        // Passing null leaves the slot empty, so a later call with an initializer still passes
        // this check. A clone is stored rather than the caller's object.
        KAVO_CHECK(this->_weightsInitializer == nullptr);
        _weightsInitializer = initializer ? initializer->clone() : nullptr;
        return *this;
    }
    Builder &weightsOptimizer(std::shared_ptr<Optimizer> optimizer)
        KAVO_SET_CHECKED(_weightsOptimizer, std::move(optimizer), KAVO_CHECK(this->_weightsOptimizer == nullptr))

    virtual Builder &embeddingDimension(uint64_t embeddingDimension);
    virtual Builder &sparseGradients(bool sparseGradients);

   private:
    std::optional<Network *> _network;
    std::vector<Tensor> _featureInputs;
    std::vector<RaggedTensor> _raggedFeatureInputs;
    std::optional<uint64_t> _vocabularySize;
    std::optional<DataType> _weightsDataType;
    std::optional<uint64_t> _paddingIndex;
    std::shared_ptr<Initializer> _weightsInitializer;
    std::shared_ptr<Optimizer> _weightsOptimizer;
    std::optional<uint64_t> _embeddingDimension;
    std::optional<bool> _sparseGradients;
};

}  // namespace Kavo
