#pragma once

#include "DeepLearning/Api/Layers/Activations/Activation.h"

namespace Kavo {

// Splits the last feature dimension into two equal halves and returns the first half times a
// gate applied to the second: output dimensions are the input's with the last one halved.
class GatedLinearUnitActivation : public Activation {
   public:
    // The gate of each concrete class.
    enum GateKind : int32_t { SIGMOID = 0, RELU = 1, GELU = 2, SWISH = 3, IDENTITY = 4 };

    explicit GatedLinearUnitActivation(int32_t gateKind) : gateKind(gateKind) {}

    KavoImplementation::Expression toExpression(const KavoImplementation::Expression &input) const override;
    // The split and gate for an input of the given full dimensions (the batch included when
    // stamped).
    KavoImplementation::Expression toExpressionForDimensions(const KavoImplementation::Expression &input,
                                                             const std::vector<uint64_t> &inputDimensions) const;
    Tensor standaloneOutputTensorForInput(const Tensor &input) const override {
        return Tensor(input.getDataType(), outputDimensionsForInput(input.getDimensions()));
    }

    using Activation::addToNetwork;
    Tensor addToNetwork(Tensor featureInput, Network *network) override;
    Tensor addToNetwork(Tensor featureInput,
                        Network *network,
                        std::optional<KavoImplementation::Expression> epilogue,
                        EpilogueInputs epilogueInputs) override;
    RaggedTensor addToNetwork(RaggedTensor featureInput,
                              Network *network,
                              std::optional<KavoImplementation::Expression> epilogue,
                              EpilogueInputs epilogueInputs) override;

    static std::vector<uint64_t> outputDimensionsForInput(const std::vector<uint64_t> &inputDims);
    static std::vector<uint64_t> contiguousStrides(const std::vector<uint64_t> &dims);
    KavoImplementation::Expression applyGate(const KavoImplementation::Expression &gate) const;

    int32_t gateKind;
};

}  // namespace Kavo
