/*
 * Declares a layer that combines a left and a right operand into one output, together with the
 * Builder that collects the operands and the network before build() makes the layer. Each operand
 * can be given dense or ragged through overloads of the same setter. The ragged operands and the
 * ragged output are kept as optionals, empty for a default-constructed layer.
 */
#pragma once

#include <optional>
#include <set>

#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

namespace Kavo {

// Elementwise sum of two tensors of the same element type and shape, or of two ragged tensors
// that share one row partition (the sum keeps that partition).
class Add : public MultiConnectionLayer {
   public:
    class Builder;

    Add() = default;
    KAVO_LAYER_COPY_OPERATIONS(Add)

    std::string getLayerType() const override { return "Add"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    bool requiresAllInputsBeforeOutput() const override { return true; }

    // Tests the left operand alone, so the ragged members have to be set together or not at all.
    bool isRagged() const { return _raggedLeft.has_value(); }
    std::optional<RaggedTensor> getRaggedLeft() const { return _raggedLeft; }
    std::optional<RaggedTensor> getRaggedRight() const { return _raggedRight; }
    std::optional<RaggedTensor> getRaggedOutput() const { return _raggedOutput; }

   private:
    std::optional<RaggedTensor> _raggedLeft;
    std::optional<RaggedTensor> _raggedRight;
    std::optional<RaggedTensor> _raggedOutput;
    std::set<uint64_t> _tensorIds;
    bool _ragged = false;
};

class Add::Builder {
   public:
    virtual ~Builder() = default;
    virtual Add build();
    virtual Builder &left(const Tensor &tensor);
    virtual Builder &right(const Tensor &tensor);
    virtual Builder &left(const RaggedTensor &tensor);
    virtual Builder &right(const RaggedTensor &tensor);
    Builder &network(Network &network) {
        // A second call throws even when it passes the same network again.
        if (_network.has_value())
            throw std::runtime_error("Add network may only be set once.");
        // Only the address is kept, so the network must stay alive for as long as this builder
        // uses it.
        _network = &network;
        return *this;
    }

   private:
    std::optional<Network *> _network;
    std::optional<Tensor> _left;
    std::optional<Tensor> _right;
    std::optional<RaggedTensor> _raggedLeft;
    std::optional<RaggedTensor> _raggedRight;
};

}  // namespace Kavo
