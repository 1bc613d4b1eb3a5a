#pragma once

#include <string>
#include <utility>
#include <vector>

#include "DeepLearning/Api/Layers/Loss/LossSettingsBuilder.h"

namespace Kavo {

// The base of the losses over named tensors of their own (anchor, positive and negative; input1,
// input2 and target) in place of predictions and labels. The tensors are the loss inputs in their
// order, named so in connection and architecture descriptions.
class NamedInputLoss : public Loss {
   public:
    NamedInputLoss() = default;

    // Refused: these losses have named tensors instead of predictions and labels.
    Tensor getPredictions() const override;
    Tensor getLabels() const override;
    std::vector<Tensor> getLossInputTensors() const override;
    nlohmann::json architectureJson() const override;

    // The input of that name.
    Tensor getNamedInput(const std::string &name) const;

   protected:
    std::optional<std::string> getOwnInputTensorName(Tensor tensor) const override;
    // The getter names the refusal of getPredictions points to, as "get_anchor(), get_positive() and get_negative()".
    std::string getterNames() const;

    std::vector<std::pair<std::string, Tensor>> _namedInputs;
};

}  // namespace Kavo
