#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "DeepLearning/Api/Layers/TrainingDropoutControllable.h"
#include "DeepLearning/Implementation/Expression/Expression.h"
#include "DeepLearning/Implementation/Expression/FusedEquation.h"
#include "DeepLearning/Implementation/Layers/TrainableLayer.h"

namespace KavoImplementation {

// The physical fully connected layer: for every connection i,
//     y_i = residual + dropout(epilogue(activation(x_i W + b)))
// with x_i seen as a matrix [rows, inputFeatures] (rows = batch x kept prefix) and the result in
// the output's own shape [batch, d...]. Forward and backward are fused equations: the products
// run on the BLAS, the rest as fused elementwise stages, and the backward equations come from the
// engine's reverse-mode differentiation of the forward one.
//
// Input connections: the feature inputs, then the residual (when there is one), then the
// epilogue's auxiliary inputs in their order.
class FullyConnectedLayer : public TrainableLayer {
   public:
    struct Settings {
        uint32_t numConnections = 1;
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
        std::shared_ptr<Kavo::TrainingDropoutControllable::State> dropoutState;
    };

    FullyConnectedLayer(Settings settings,
                        const std::vector<std::shared_ptr<Kavo::ParameterSpecification>> &parameters,
                        TrainableLayerSettings trainableSettings);

    std::string getLayerType() const override { return "FullyConnected"; }

   protected:
    std::optional<Tensor> createFeatureOutputTensor(uint32_t outputConnection) override;
    std::optional<Tensor> createErrorOutputTensor(uint32_t inputConnection, bool backPropagateError) override;
    void compileTrainable() override;
    void computeForward(bool validationPass, uint32_t batchSize) override;
    void backPropagate(uint32_t batchSize, bool computeGradients) override;

   private:
    // Which forward a pass runs: dropout on or off, and whether the parameters are read through
    // their training views.
    struct ForwardVariant {
        bool dropout = false;
        bool training = false;
        bool operator<(const ForwardVariant &other) const {
            return dropout != other.dropout ? dropout < other.dropout : training < other.training;
        }
    };
    struct Connection {
        Tensor input;     // [rows, inputFeatures]
        Tensor output;    // [batch, d...]
        std::map<ForwardVariant, StampedExecutionPlan> forwardPlans;
        std::map<std::vector<std::string>, StampedExecutionPlan> backwardPlans;
    };

    FusedEquation &forwardEquation(bool dropout);
    FusedEquation::TensorMap planInputs(size_t connection, const ForwardVariant &variant) const;
    std::optional<Tensor> asMatrix(const std::optional<Tensor> &tensor, uint64_t columns) const;
    void fillDropoutMask(uint32_t connection);
    std::optional<uint32_t> epilogueInputConnection(const std::string &name) const;

    Settings _settings;
    std::vector<Connection> _connections;
    uint32_t residualConnection() const { return _settings.numConnections; }
    uint32_t epilogueConnection(size_t i) const {
        return _settings.numConnections + (_settings.hasResidual ? 1 : 0) + static_cast<uint32_t>(i);
    }

    std::optional<Tensor> _residual;
    std::optional<Tensor> _dropoutMask;
    std::map<bool, FusedEquation> _forwardEquations;
    // Per dropout setting: the backward equation of each set of gradients, with or without
    // accumulation into the outputs.
    std::map<std::tuple<bool, std::vector<std::string>, bool>, FusedEquation> _backwardEquations;
    ForwardVariant _lastForward;
    uint64_t _dropoutPass = 0;
};

}  // namespace KavoImplementation
