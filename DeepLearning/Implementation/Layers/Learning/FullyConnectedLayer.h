#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Implementation/Layers/TrainingDropoutControllable.h"
#include "DeepLearning/Implementation/Expression/Expression.h"
#include "DeepLearning/Implementation/Expression/FusedEquation.h"
#include "DeepLearning/Implementation/Layers/TrainableLayer.h"

namespace KavoImplementation {

// The physical fully connected layer: for every connection i,
//     z_i = x_i W + b,    y_i = post(z_i) = residual + dropout(epilogue(activation(z_i)))
// with x_i seen as a matrix [rows, inputFeatures] (rows = batch x kept prefix) and z_i, y_i in
// the output's own shape [batch, d...]. Everything is a fused equation: the products run on the
// BLAS, the rest as fused elementwise stages.
//
// Backward is written as the products it is made of,
//     dx = dz W^T,    dW = x^T dz,    db = sum over rows of dz,
// with dz (and the gradients of the residual and the epilogue's inputs) from the engine's
// reverse-mode differentiation of post(z), which a training forward keeps z for. When post is
// the identity, dz is the error itself and no elementwise backward runs.
//
// Input connections: the feature inputs, then the residual (when there is one), then the
// epilogue's auxiliary inputs in their order, then (ragged layers) each feature input's row offsets.
//
// A ragged layer projects its packed values [capacity, inputFeatures] token by token; only the
// active prefix (rows before offsets[batch]) is computed into the output and carries gradients,
// the rest of the output is zero.
class FullyConnectedLayer : public TrainableLayer {
   public:
    struct Settings {
        uint32_t numConnections = 1;
        bool ragged = false;
        bool hasResidual = false;
        uint64_t numInputFeatures = 0;
        uint32_t numOutputFeatures = 0;
        bool hasBias = true;
        // The output of one example, without the batch dimension.
        std::vector<uint64_t> outputDimensions;
        DataType computeDataType = DataType::FP32;
        DataType outputDataType = DataType::FP32;
        // Applied after the bias to a value of the given full dimensions (batch first); empty for
        // a linear layer.
        std::function<Expression(const Expression &, const std::vector<uint64_t> &)> activation;
        // Applied after the activation; its auxiliary inputs are named epilogueInputNames.
        std::function<Expression(const Expression &)> epilogue;
        std::vector<std::string> epilogueInputNames;
        float dropoutProbability = 0.0f;
        uint64_t dropoutSeed = 0;
        std::shared_ptr<TrainingDropoutControllable::State> dropoutState;
    };

    FullyConnectedLayer(Settings settings,
                        const ParameterDeclarations &parameters,
                        TrainableLayerSettings trainableSettings);

    std::string getLayerType() const override { return "FullyConnected"; }

   protected:
    std::optional<Tensor> createFeatureOutputTensor(uint32_t outputConnection) override;
    std::optional<Tensor> createErrorOutputTensor(uint32_t inputConnection, bool backPropagateError) override;
    void compileTrainable() override;
    void computeForward(bool validationPass, uint32_t batchSize) override;
    void backPropagate(uint32_t batchSize, bool computeGradients) override;

   private:
    // Which forward a pass runs: dropout on or off, and whether it trains (reading the parameters
    // through their training views and keeping z).
    struct ForwardVariant {
        bool dropout = false;
        bool training = false;
        bool operator<(const ForwardVariant &other) const {
            return dropout != other.dropout ? dropout < other.dropout : training < other.training;
        }
    };
    struct Connection {
        Tensor input;   // [rows, inputFeatures]
        Tensor output;  // [batch, d...]
        std::map<ForwardVariant, StampedExecutionPlan> forwardPlans;
        std::optional<Tensor> z;  // kept by a training forward when post is not the identity
        std::map<std::string, StampedExecutionPlan> backwardPlans;
    };

    // The shape of z: the output's, with the projection's features last.
    std::vector<uint64_t> projectionShape() const;
    bool postIsIdentity(bool dropout) const;
    Expression post(const Expression &z, bool dropout) const;
    const FusedEquation &forwardEquation(const ForwardVariant &variant);
    FusedEquation::TensorMap planInputs(size_t connection, const ForwardVariant &variant) const;
    std::optional<Tensor> asMatrix(const std::optional<Tensor> &tensor, uint64_t columns) const;
    void fillDropoutMask(uint32_t connection);
    std::optional<uint32_t> epilogueInputConnection(const std::string &name) const;
    const FusedEquation &cachedEquation(const std::string &key, const std::function<FusedEquation()> &make);

    uint32_t offsetsConnection(size_t connection) const {
        return epilogueConnection(_settings.epilogueInputNames.size()) + static_cast<uint32_t>(connection);
    }
    // The active-rows scalar of a ragged connection: offsets[batch].
    FusedEquation::ScalarBindings activeRows(size_t connection) const;
    void enqueueOffsetsCheck(size_t connection);
    uint32_t residualConnection() const { return _settings.numConnections; }
    uint32_t epilogueConnection(size_t i) const {
        return _settings.numConnections + (_settings.hasResidual ? 1 : 0) + static_cast<uint32_t>(i);
    }

    Settings _settings;
    std::vector<Connection> _connections;
    std::optional<Tensor> _residual;
    std::optional<Tensor> _dropoutMask;
    std::optional<Tensor> _rowIndices;  // [capacity, 1]: 0, 1, ... (ragged layers)
    std::map<std::string, FusedEquation> _equations;
    ForwardVariant _lastForward;
    uint64_t _dropoutPass = 0;
};

}  // namespace KavoImplementation
