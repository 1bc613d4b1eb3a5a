#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Implementation/Layers/TrainingDropoutControllable.h"
#include "DeepLearning/Implementation/Expression/FusedEquation.h"
#include "DeepLearning/Implementation/Layers/Learning/AttentionGraph.h"
#include "DeepLearning/Implementation/Layers/TrainableLayer.h"

namespace KavoImplementation {

// The physical layer of Attention and ScaledDotProductAttention: the attention graph
// (AttentionGraph.h) compiled for the stamp's tensors, one forward plan per variant (dropout
// applies in training passes only), and backward plans derived from the forward graph by the
// engine's reverse-mode differentiation, for the inputs and parameters that need gradients. A
// training forward pass keeps the attention's operands, output and log-sum-exp, which the backward
// plan reads instead of computing them again.
//
// Input connections are the API layer's distinct input tensors, in its order; the one output is
// the layer's feature output (a ragged query's packed values).
//
// Attention dropout draws with Philox from the layer's seed, at a counter offset that starts at
// the layer's offset and advances by B x Hq x Sq x Skv (the attended extents) every training pass.
// Output dropout draws a new keep-mask from its own seed every training pass.
class AttentionLayer : public TrainableLayer {
   public:
    struct OffsetsCheck {
        uint32_t connection = 0;
        uint64_t capacity = 0;
        uint64_t rowLength = 0;
        std::string side;
    };

    struct Settings {
        // "Attention layer 7", for messages; the layer type reported.
        std::string owner;
        std::string layerType;
        AttentionGraphSettings graph;
        // Per input connection: the name the graph reads it under, and whether errors flow to it.
        std::vector<std::string> inputNames;
        std::vector<bool> differentiable;
        std::vector<OffsetsCheck> offsetsChecks;
        // Per example for a dense query; the whole packed values for a ragged one.
        TensorDescriptor output;
        bool outputRagged = false;
        int64_t attentionDropoutSeed = 0;
        int64_t attentionDropoutOffset = 0;
        uint64_t outputDropoutSeed = 0;
        // The training-dropout switch; null: dropout in every training pass.
        std::shared_ptr<TrainingDropoutControllable::State> dropoutState;
        // Set when the layer can not run backward (why, for the message); a training pass then fails.
        std::optional<std::string> backwardRefusal;
    };

    AttentionLayer(Settings settings,
                   const ParameterDeclarations &parameters,
                   TrainableLayerSettings trainableSettings);
    ~AttentionLayer() override;

    std::string getLayerType() const override { return _settings.layerType; }
    bool lacksErrorOutput() const override;

   protected:
    std::optional<Tensor> createFeatureOutputTensor(uint32_t outputConnection) override;
    std::optional<Tensor> createErrorOutputTensor(uint32_t inputConnection, bool backPropagateError) override;
    void compileTrainable() override;
    void computeForward(bool validationPass, uint32_t batchSize) override;
    void backPropagate(uint32_t batchSize, bool computeGradients) override;

   private:
    struct Plans;

    std::map<std::string, TensorDescriptor> inputDescriptors() const;
    FusedEquation::TensorMap planInputs(const FusedEquation &equation, bool training) const;
    // With `training`, the equation also leaves the values its backward pass reads.
    const FusedEquation &forwardEquation(const AttentionGraphVariant &variant, bool training = false);
    void enqueueOffsetsChecks();
    void fillOutputDropoutMask();
    void advanceDropoutOffset();

    Settings _settings;
    std::unique_ptr<Plans> _plans;
};

}  // namespace KavoImplementation
