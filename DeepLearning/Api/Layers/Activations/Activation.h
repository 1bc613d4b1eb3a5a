#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/EpilogueExpressions.h"
#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "DeepLearning/Implementation/Expression/Expression.h"

namespace Kavo {

// An activation function. It is both a value that layers take as their activation and, once
// added to a network with an input, a standalone layer that computes its expression (and an
// optional epilogue) on that input.
class Activation : public Layer {
   public:
    class Builder;

    static EpilogueNames epilogueNames() {
        return {"Activation", "__activation_epilogue_input", "__activation_epilogue_output"};
    }

    std::vector<Tensor> getOutputsFromInput(Tensor inputTensor) override;
    std::vector<Tensor> getAllInputTensors() const override;
    std::vector<Tensor> getAllOutputTensors() const override;
    int getConnectionType(Tensor tensor) const override;
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;

    using Layer::addToNetwork;
    // Adds a standalone copy of this activation over the input and returns its output; this object
    // stays unattached, so one activation can be used many times.
    virtual Tensor addToNetwork(Tensor featureInput, Network *network);
    virtual RaggedTensor addToNetwork(RaggedTensor featureInput, Network *network);
    virtual Tensor addToNetwork(Tensor featureInput,
                                Network *network,
                                std::optional<KavoImplementation::Expression> epilogue,
                                EpilogueInputs epilogueInputs);
    virtual RaggedTensor addToNetwork(RaggedTensor featureInput,
                                      Network *network,
                                      std::optional<KavoImplementation::Expression> epilogue,
                                      EpilogueInputs epilogueInputs);

    // The activation applied to an input expression.
    virtual KavoImplementation::Expression toExpression(const KavoImplementation::Expression &input) const = 0;
    virtual bool isFusible() const { return true; }
    // The output tensor a standalone activation produces for an input (a fresh tensor).
    virtual Tensor standaloneOutputTensorForInput(const Tensor &input) const { return Tensor(input.getDataType(), input.getDimensions()); }

    // Configures this object as a standalone layer over the input (done by builders and by the
    // addToNetwork forms on a copy).
    void initializeStandaloneActivation(const Tensor &featureInput,
                                        std::optional<KavoImplementation::Expression> epilogue,
                                        EpilogueInputs epilogueInputs);
    void initializeStandaloneActivation(const RaggedTensor &featureInput,
                                        std::optional<KavoImplementation::Expression> epilogue,
                                        EpilogueInputs epilogueInputs);

    std::optional<RaggedTensor> getRaggedFeatureInput() const { return _raggedFeatureInput; }
    std::optional<RaggedTensor> getRaggedFeatureOutput() const { return _raggedFeatureOutput; }
    const std::optional<KavoImplementation::Expression> &getEpilogue() const { return _epilogue; }
    const EpilogueInputs &getEpilogueInputs() const { return _epilogueInputs; }

    static void validateEpilogueAuxInputName(const std::string &name) {
        Kavo::validateEpilogueAuxInputName(epilogueNames().kind, name);
    }

    // The expression of the standalone layer: the activation of the primary input, then the epilogue.
    KavoImplementation::Expression standaloneExpression(const KavoImplementation::Expression &primaryInput) const;

   protected:
    std::shared_ptr<KavoImplementation::Layer> stampExpressionBackedActivation(StampContext &context) const;

    std::optional<RaggedTensor> _raggedFeatureInput;
    std::optional<RaggedTensor> _raggedFeatureOutput;
    std::optional<KavoImplementation::Expression> _epilogue;
    EpilogueInputs _epilogueInputs;
};

class Activation::Builder {
   public:
    virtual ~Builder() = default;
    virtual Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    virtual Builder &featureInput(Tensor featureInput);
    virtual Builder &featureInput(RaggedTensor featureInput);
    virtual Builder &epilogue(KavoImplementation::Expression epilogue);
    virtual Builder &epilogueInput(std::string name, Tensor tensor);
    virtual std::shared_ptr<Activation> build() = 0;

   protected:
    // The common end of every build(): attach a built activation when an input was given.
    std::shared_ptr<Activation> finishBuild(std::shared_ptr<Activation> activation);
    void applyStandaloneConfiguration(Activation &activation);

    std::optional<Network *> _network;
    std::optional<Tensor> _featureInput;
    std::optional<RaggedTensor> _raggedFeatureInput;
    std::optional<KavoImplementation::Expression> _epilogue;
    EpilogueInputs _epilogueInputs;
};

// Declares the type name and copy operations of a concrete activation.
#define KAVO_ACTIVATION_CLASS(ActivationClass)                                \
    KAVO_LAYER_COPY_OPERATIONS(ActivationClass)                               \
    std::string getLayerType() const override { return #ActivationClass; }

}  // namespace Kavo
