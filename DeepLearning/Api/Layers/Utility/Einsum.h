#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Layer.h"

namespace Kavo {

// An explicit Einstein summation over the per-example dimensions of its operands, such as
// "ik,kj->ij" (the batch axis is implicit and kept). Operands come in equation order and one
// tensor may appear several times. Subscripts are ASCII letters, each used at most once per
// operand and in the output; every output letter must appear in an operand, and a letter keeps
// one size throughout. An empty output ("i,i->") gives one value per example, shape [1].
class Einsum : public MultiConnectionLayer {
   public:
    class Builder;

    // The parsed equation: the letters of each operand and of the output, and each letter's size.
    struct Subscripts {
        std::vector<std::string> operands;
        std::string output;
        std::map<char, uint64_t> sizes;
    };

    Einsum() = default;
    KAVO_LAYER_COPY_OPERATIONS(Einsum)

    std::string getLayerType() const override { return "Einsum"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    bool requiresAllInputsBeforeOutput() const override { return true; }
    std::vector<Tensor> getOutputsFromInput(Tensor inputTensor) override;

    const std::string &getEquation() const { return _equation; }
    const Subscripts &getSubscripts() const { return _subscripts; }

    // Parses `equation` against the operands' dimensions; std::invalid_argument when they disagree.
    static Subscripts parseEquation(const std::string &equation, const std::vector<Tensor> &operands);

   private:
    std::string _equation;
    Subscripts _subscripts;
};

class Einsum::Builder {
   public:
    virtual Einsum build();
    virtual Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    virtual Builder &equation(const std::string &equation) KAVO_SET_ONCE(_equation, equation)
    virtual Builder &featureInputs(std::vector<Tensor> featureInputs) {
        KAVO_CHECK(!this->_featureInputs.has_value());
        for (const Tensor &input : featureInputs)
            KAVO_CHECK(input.isInitialized());
        _featureInputs = std::move(featureInputs);
        return *this;
    }

   private:
    std::optional<Network *> _network;
    std::optional<std::string> _equation;
    std::optional<std::vector<Tensor>> _featureInputs;
};

}  // namespace Kavo
