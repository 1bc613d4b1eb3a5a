#pragma once

// TrainableExpressionLayer: the physical layer of trainable layers whose computation is an
// expression over their inputs and parameters (convolutions, the normalisation layers).
//
// The API layer's stamp() describes each connection (its inputs and its output) and gives the
// forward expression; the engine compiles it once the physical shapes are known, differentiates
// it for the inputs that receive errors and the parameters that learn, and runs the plans on the
// stamp's stream. Every connection reads the same parameters; the first connection that receives
// an error writes the parameter gradients, later ones add to them.
//
//   TrainableExpressionLayer::Definition definition;
//   definition.layerType = "LayerNorm";
//   definition.connections = {{{0}, 0}};               // physical input 0 feeds physical output 0
//   definition.differentiableInputs = {true};
//   definition.outputDescriptor = [](const std::vector<TensorDescriptor> &inputs) { return inputs[0]; };
//   definition.build = [](const TrainableExpressionLayer::BuildContext &ctx) {
//       TrainableExpressionLayer::Forward forward;
//       forward.output = Expression::layerNorm(ctx.inputs[0], ctx.parameter("weights"), ctx.parameter("biases"), 1, 1e-5);
//       return forward;
//   };
//
// A forward whose training form differs (batch statistics) says so with trainingDiffers; its
// training build may also give new values of parameters that do not train (running statistics),
// written after each training forward. Per-pass tensors derived from the inputs (masks of the
// active ragged tokens, the validity of each example) are auxiliary inputs filled on the stream
// before each forward.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "DeepLearning/Implementation/Expression/Expression.h"
#include "DeepLearning/Implementation/Expression/FusedEquation.h"
#include "DeepLearning/Implementation/Layers/MergedExpressionChain.h"
#include "DeepLearning/Implementation/Layers/TrainableLayer.h"

namespace KavoImplementation {

class TrainableExpressionLayer : public TrainableLayer, public MergeableExpressionLayer {
   public:
    struct BuildContext {
        // The connection's inputs (in the order of Connection::inputs) and their physical descriptors.
        std::vector<Expression> inputs;
        std::vector<TensorDescriptor> inputDescriptors;
        std::map<std::string, Expression> parameters;
        std::map<std::string, TensorDescriptor> parameterDescriptors;
        std::map<std::string, Expression> auxiliaries;
        bool training = false;

        const Expression &parameter(const std::string &name) const { return parameters.at(name); }
        bool hasParameter(const std::string &name) const { return parameters.count(name) != 0; }
    };

    struct Forward {
        Expression output;
        // Training only: the new value of each named parameter that does not train.
        std::vector<std::pair<std::string, Expression>> parameterUpdates;
    };

    struct Connection {
        std::vector<uint32_t> inputs;  // physical input connections
        uint32_t output = 0;           // physical output connection
    };

    // A tensor made for each connection and refreshed before every forward pass.
    struct Auxiliary {
        std::string name;
        // From the connection's input descriptors.
        std::function<TensorDescriptor(const std::vector<TensorDescriptor> &inputs)> descriptor;
        // Runs on the stream: fills `auxiliary` from the connection's inputs for a pass over
        // `batchSize` valid examples.
        std::function<void(const std::vector<Tensor> &inputs, const Tensor &auxiliary, uint32_t batchSize)> fill;
    };

    struct Definition {
        std::string layerType;
        uint32_t numInputs = 1;
        uint32_t numOutputs = 1;
        std::vector<Connection> connections;
        std::vector<bool> differentiableInputs;  // by physical input connection
        std::function<TensorDescriptor(const std::vector<TensorDescriptor> &inputs)> outputDescriptor;
        std::function<Forward(const BuildContext &)> build;
        bool trainingDiffers = false;
        std::vector<Auxiliary> auxiliaries;
    };

    TrainableExpressionLayer(Definition definition,
                             const ParameterDeclarations &parameters,
                             TrainableLayerSettings trainableSettings);

    std::string getLayerType() const override { return _definition.layerType; }

    bool canMergeForward() const override;
    Expression mergedForward(const std::vector<Expression> &inputs, const std::string &prefix,
                             FusedEquation::TensorMap &tensors) override;
    void mergedTensorsRead(const std::set<std::string> &names) override;

   protected:
    std::optional<Tensor> createFeatureOutputTensor(uint32_t outputConnection) override;
    Tensor describeFeatureOutputTensor(uint32_t outputConnection) override;
    std::optional<Tensor> createErrorOutputTensor(uint32_t inputConnection, bool backPropagateError) override;
    void compileTrainable() override;
    void computeForward(bool validationPass, uint32_t batchSize) override;
    void backPropagate(uint32_t batchSize, bool computeGradients) override;

   private:
    // Names of the equations' tensor inputs.
    static std::string inputName(size_t position) { return "__input_" + std::to_string(position); }

    struct Equations {
        FusedEquation forward;                 // output and, in training, the parameter updates
        std::optional<FusedEquation> outputOnly;  // the output alone (differentiated); forward when equal
        std::vector<std::string> updatedParameters;
        // By (gradients, accumulate).
        std::map<std::pair<std::vector<std::string>, bool>, FusedEquation> backward;
        // Training: the forward also writes what the output's relu reads (reluOperand), so the
        // backward pass takes the relu's mask from it instead of recomputing it.
        bool keepsReluOperand = false;
    };
    struct ConnectionState {
        std::vector<Tensor> inputs;
        std::map<std::string, Tensor> auxiliaries;
        std::map<bool, StampedExecutionPlan> forwardPlans;  // by training
        std::optional<Tensor> reluOperand;                   // the kept operand of the output's relu
        std::map<std::tuple<bool, std::vector<std::string>, bool>, StampedExecutionPlan> backwardPlans;
    };

    std::vector<TensorDescriptor> connectionInputDescriptors(const Connection &connection) const;
    Equations &equations(size_t connection, bool training);
    FusedEquation::TensorMap planInputs(size_t connection, bool training, const FusedEquation &equation) const;
    bool mayKeepReluOperand(size_t connection) const;
    void enqueueAuxiliaryFills(ConnectionState &state, uint32_t batchSize, const std::set<std::string> *only);

    Definition _definition;
    std::vector<ConnectionState> _connections;
    std::map<std::tuple<size_t, bool, bool>, Equations> _equations;  // by (connection, training form, keeps relu operand)
    bool _lastTraining = false;
    // In a merged chain: the names the layer gave its tensors there, and the auxiliaries it reads.
    std::string _mergedPrefix;
    std::set<std::string> _mergedAuxiliaries;
};

}  // namespace KavoImplementation
