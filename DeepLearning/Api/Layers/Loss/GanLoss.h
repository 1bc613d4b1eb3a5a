#pragma once

#include "DeepLearning/Api/Layers/Loss/LossSettingsBuilder.h"

namespace Kavo {

// The base of the GAN losses: a discriminator's (or critic's) scores of real samples and of
// generated ones take the place of predictions and labels. Discriminator-side losses have both,
// generator-side losses only the fake scores; the gradient-penalty critic loss adds the sample
// gradients. Every score tensor receives a gradient.
class GanLoss : public Loss {
   public:
    GanLoss() = default;

    // Refused: these losses have score tensors instead of predictions and labels.
    Tensor getPredictions() const override;
    Tensor getLabels() const override;
    std::vector<Tensor> getLossInputTensors() const override;
    nlohmann::json architectureJson() const override;

    bool hasRealScores() const { return _realScores.has_value(); }
    Tensor getRealScores() const;
    Tensor getFakeScores() const;

   protected:
    std::vector<uint64_t> getRawLossDimensions() const override { return _fakeScores.getDimensions(); }
    std::optional<std::string> getOwnInputTensorName(Tensor tensor) const override;
    void setScores(const std::optional<Tensor> &realScores, const Tensor &fakeScores);
    // The differentiable inputs in connection order, as flat [elements] shapes.
    std::vector<std::vector<uint64_t>> flatInputShapes() const;

    std::optional<Tensor> _realScores;
    Tensor _fakeScores;
    std::optional<Tensor> _sampleGradients;
};

}  // namespace Kavo
