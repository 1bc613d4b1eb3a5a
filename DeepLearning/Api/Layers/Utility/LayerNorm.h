/*
 * Declares layer normalization over trailing dimensions, with a builder that accepts either dense
 * or ragged inputs. The builder keeps the values of ragged inputs in the same list as dense
 * inputs, so code that needs only values can treat both alike, and a second list holds the ragged
 * wrappers. build() carries both lists into the layer, where a non-empty ragged list is what marks
 * it as ragged.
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

class Optimizer;

// Layer normalization over a contiguous trailing normalized shape of each input (for ragged
// inputs, of each token's values):
//     y = (x - mean) / sqrt(variance + epsilon) * weights + biases      (biased variance)
// with "weights" (1) and "biases" (0) of the normalized shape. Every input is one connection; all
// share the parameters. Ragged outputs keep their input's row partition.
class LayerNorm : public TrainableLayer {
   public:
    class Builder;

    LayerNorm() = default;
    KAVO_LAYER_COPY_OPERATIONS(LayerNorm)

    // The element count of a normalized shape; refuses an empty shape, a zero extent and an
    // overflow (std::invalid_argument naming `label`).
    static uint64_t checkedFeatureCount(const std::vector<uint64_t> &shape, const std::string &label);

    std::string getLayerType() const override { return "LayerNorm"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    // Overridden because ragged outputs are sized differently from dense ones.
    uint64_t getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const override;
    uint64_t getMemRequirementInBytes(uint32_t batchSize) const override;
    // Overridden to include the offsets of ragged inputs, which are not feature inputs.
    std::vector<Tensor> getAllInputTensors() const override;
    int getConnectionType(Tensor tensor) const override;

    const std::vector<uint64_t> &getNormalizedShape() const { return _normalizedShape; }
    double getEpsilon() const { return _epsilon; }
    DataType getParameterDataType() const { return _parameterDataType; }
    // Derived from the list instead of a separate flag, so the two cannot disagree.
    bool isRagged() const { return !_raggedFeatureInputs.empty(); }
    const std::vector<RaggedTensor> &getRaggedFeatureInputs() const { return _raggedFeatureInputs; }
    const std::vector<RaggedTensor> &getRaggedFeatureOutputs() const { return _raggedFeatureOutputs; }

   private:
    friend class Builder;

    // Not empty once built: build() fills in the last feature dimension when no shape was given.
    std::vector<uint64_t> _normalizedShape;
    // Either empty or parallel to the feature inputs, with entry i wrapping the values of
    // connection i. The ragged outputs below follow the same order.
    std::vector<RaggedTensor> _raggedFeatureInputs;
    std::vector<RaggedTensor> _raggedFeatureOutputs;
    double _epsilon = 1e-5;
    DataType _parameterDataType = DataType::FP32;
};

// Gathers connections and options for one layer. The input setters compare each new input with the
// first, so an incompatible one is refused when it is added; checks that need the final shape wait
// for build().
class LayerNorm::Builder {
   public:
    virtual ~Builder() = default;
    virtual LayerNorm build();

    Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    Builder &featureInput(const Tensor &featureInput) {
        KAVO_CHECK(featureInput.isInitialized());
        // Once a ragged input has been added, dense ones are refused; this keeps the two lists the
        // same length in a ragged layer.
        KAVO_CHECK(this->_raggedFeatureInputs.empty());
        _featureInputs.push_back(featureInput);
        if (_featureInputs.size() > 1) {
            KAVO_CHECK(_featureInputs.back().getDataType() == _featureInputs.front().getDataType());
            KAVO_CHECK(_featureInputs.back().getDimensions() == _featureInputs.front().getDimensions());
        }
        return *this;
    }
    Builder &featureInput(const RaggedTensor &featureInput) {
        KAVO_CHECK(featureInput.isInitialized());
        // The value list is also filled by ragged inputs, so being non-empty does not prove that a
        // dense input was added. It does so only while the ragged list is still empty, and that is
        // the case refused here.
        KAVO_CHECK(this->_featureInputs.empty() || !this->_raggedFeatureInputs.empty());
        // Both lists grow together, so the ragged input and its values share one index.
        _raggedFeatureInputs.push_back(featureInput);
        _featureInputs.push_back(featureInput.getValues());
        // The first input has nothing to be compared with; from the second on, everything is
        // measured against the first.
        if (_featureInputs.size() > 1) {
            KAVO_CHECK(_featureInputs.back().getDataType() == _featureInputs.front().getDataType());
            KAVO_CHECK(_featureInputs.back().getDimensions() == _featureInputs.front().getDimensions());
            // Matching values are not enough for ragged inputs: the batch size, the capacity for
            // total values and the offsets type must agree too. The row lengths themselves are not
            // compared.
            KAVO_CHECK(_raggedFeatureInputs.back().getBatchSize() == _raggedFeatureInputs.front().getBatchSize());
            KAVO_CHECK(_raggedFeatureInputs.back().getMaxTotalValues() == _raggedFeatureInputs.front().getMaxTotalValues());
            KAVO_CHECK(_raggedFeatureInputs.back().getOffsetsDataType() == _raggedFeatureInputs.front().getOffsetsDataType());
        }
        return *this;
    }
    Builder &normalizedShape(const std::vector<uint64_t> &shape) {
        // Emptiness stands for "not set". This works because the check below refuses an empty
        // shape, so a successful call leaves at least one dimension stored and a second call
        // throws.
        if (!_normalizedShape.empty())
            throw std::invalid_argument("LayerNorm normalizedShape may only be set once.");
        // Runs before the assignment, so a refused shape leaves the builder without one and
        // another can still be set.
        LayerNorm::checkedFeatureCount(shape, "normalizedShape");
        _normalizedShape = shape;
        return *this;
    }
    Builder &weightsInitializer(std::shared_ptr<Initializer> initializer)
        KAVO_SET_CHECKED(_weightsInitializer, std::move(initializer), KAVO_CHECK(this->_weightsInitializer == nullptr))
    Builder &biasesInitializer(std::shared_ptr<Initializer> initializer)
        KAVO_SET_CHECKED(_biasesInitializer, std::move(initializer), KAVO_CHECK(this->_biasesInitializer == nullptr))
    Builder &weightsOptimizer(std::shared_ptr<Optimizer> optimizer)
        KAVO_SET_CHECKED(_weightsOptimizer, std::move(optimizer), KAVO_CHECK(this->_weightsOptimizer == nullptr))
    Builder &biasesOptimizer(std::shared_ptr<Optimizer> optimizer)
        KAVO_SET_CHECKED(_biasesOptimizer, std::move(optimizer), KAVO_CHECK(this->_biasesOptimizer == nullptr))

    virtual Builder &epsilon(double epsilon);
    virtual Builder &parameterDataType(DataType dataType);

   private:
    // Holds a pointer to the caller's network, which must still exist when build() runs.
    std::optional<Network *> _network;
    std::vector<Tensor> _featureInputs;
    std::vector<RaggedTensor> _raggedFeatureInputs;
    // Empty until set, in which case build() normalizes over the last feature dimension only.
    std::vector<uint64_t> _normalizedShape;
    std::optional<double> _epsilon;
    std::optional<DataType> _parameterDataType;
    std::shared_ptr<Initializer> _weightsInitializer;
    std::shared_ptr<Initializer> _biasesInitializer;
    std::shared_ptr<Optimizer> _weightsOptimizer;
    std::shared_ptr<Optimizer> _biasesOptimizer;
};

}  // namespace Kavo
