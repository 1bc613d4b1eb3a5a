/*
 * Pairs an initializer that holds just its mode with a builder that defaults that mode to uniform.
 * Direct construction and the builder give the same mode when none is chosen, but the builder also
 * sets the _built flag.
 */
#pragma once

#include <optional>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Initializers/Initializer.h"
#include "DeepLearning/Implementation/Initializers/Glorot.h"

namespace Kavo {

// Glorot (Xavier) initialization in a uniform or normal mode (the formulas are those of
// KavoImplementation::Glorot).
class Glorot : public Initializer {
   public:
    using Mode = KavoImplementation::Glorot::Mode;
    class Builder;

    explicit Glorot(Mode mode = Mode::UNIFORM) : _mode(mode) {}

    Mode getMode() const { return _mode; }
    // The copy constructor carries _built along with the mode, so a clone of a built initializer
    // still counts as built.
    std::shared_ptr<Initializer> clone() const override { return std::make_shared<Glorot>(*this); }
    std::string getInitializerType() const override { return "Glorot"; }
    nlohmann::json architectureJson() const override;
    void fill(const KavoImplementation::Tensor &parameter, uint64_t fanIn, uint64_t fanOut, uint64_t seed) const override;

   private:
    Mode _mode;
};

class Glorot::Builder : public Initializer::Builder {
   public:
    std::shared_ptr<Initializer> build() override {
        // The default is written into the builder itself, so clones taken after build() hold
        // UNIFORM explicitly.
        if (!_mode.has_value())
            _mode = Mode::UNIFORM;
        auto glorot = std::make_shared<Glorot>(_mode.value());
        glorot->_built = true;
        return glorot;
    }
    std::shared_ptr<Initializer::Builder> clone() const override { return std::make_shared<Builder>(*this); }
    virtual Builder &mode(Mode mode) KAVO_SET_ONCE(_mode, mode)

   private:
    std::optional<Mode> _mode;
};

}  // namespace Kavo
