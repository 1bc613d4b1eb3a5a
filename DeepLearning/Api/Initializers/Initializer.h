#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "DeepLearning/Implementation/Device/Stream.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

namespace Kavo {

// Decides the values a parameter receives before training. Initializers are immutable values
// shared by std::shared_ptr; layers keep clones of the ones they are given.
class Initializer {
   public:
    class Builder;

    Initializer() = default;
    Initializer(const Initializer &) = default;
    Initializer &operator=(const Initializer &) = default;
    virtual ~Initializer() = default;

    virtual std::shared_ptr<Initializer> clone() const = 0;
    // "Glorot", "UniformRandom".
    virtual std::string getInitializerType() const = 0;
    virtual nlohmann::json architectureJson() const = 0;

    // Enqueues the fill of a parameter on the stream. fanIn and fanOut are the numbers of inputs
    // and outputs each unit of the parameter's layer connects; the seed makes the draw
    // reproducible (the same seed, shape and fans give the same values).
    void initialize(const KavoImplementation::Tensor &parameter, uint64_t fanIn, uint64_t fanOut, uint64_t seed,
                    KavoImplementation::Stream stream) const;

    // Fills the parameter on the calling thread.
    virtual void fill(const KavoImplementation::Tensor &parameter, uint64_t fanIn, uint64_t fanOut, uint64_t seed) const = 0;

   protected:
    // Set by the builders; an initializer made directly (a ParameterSpecification's default)
    // has it clear.
    bool _built = false;
};

// The base of the initializer builders: build() gives the initializer, clone() a copy of the
// builder with its settings.
class Initializer::Builder {
   public:
    virtual ~Builder() = default;
    virtual std::shared_ptr<Initializer> build() = 0;
    virtual std::shared_ptr<Builder> clone() const = 0;
};

}  // namespace Kavo
