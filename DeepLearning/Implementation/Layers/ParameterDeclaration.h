#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DeepLearning/Implementation/Device/Stream.h"
#include "DeepLearning/Implementation/Layers/PhysicalParameter.h"
#include "DeepLearning/Implementation/Optimizers/ParameterOptimizer.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

namespace KavoImplementation {

// What a physical parameter needs of the declaration it is built from: the name and training
// flags, its storage for one stamp, the fans and fill of its initializer, an optimizer of its
// own and the constraints applied after each update. Kavo::ParameterSpecification implements it.
class ParameterDeclaration {
   public:
    using StorageContext = PhysicalParameter::StorageContext;

    virtual ~ParameterDeclaration() = default;

    virtual const std::string &getName() const = 0;
    virtual DataType getDataType() const = 0;
    virtual bool isTrainable() const = 0;
    virtual bool isTrainingInitiallyEnabled() const = 0;

    virtual Tensor createStorage(const StorageContext &context, TensorPlacement placement) const = 0;
    // The fans the owning layer states, if any; getFans gives the ones the initializer sees.
    virtual std::optional<std::pair<uint64_t, uint64_t>> getDeclaredFans() const = 0;
    virtual std::pair<uint64_t, uint64_t> getFans(const std::vector<uint64_t> &storageDimensions) const = 0;
    // Enqueues the initializer's fill of the storage on the stream.
    virtual void enqueueInitialization(const Tensor &storage, uint64_t fanIn, uint64_t fanOut, uint64_t seed, Stream stream) const = 0;

    // The parameter's own optimizer, or null.
    virtual std::shared_ptr<ParameterOptimizer> getOwnOptimizer() const = 0;
    // Enqueues the constraints, in order, on the updated storage.
    virtual void enqueueConstraints(const Tensor &storage, Stream stream) const = 0;

   protected:
    ParameterDeclaration() = default;
    ParameterDeclaration(const ParameterDeclaration &) = default;
    ParameterDeclaration &operator=(const ParameterDeclaration &) = default;
};

// The declarations a trainable layer is built with. Any vector of shared pointers to a
// declaration type converts, so an API layer hands over its own list as it is.
class ParameterDeclarations : public std::vector<std::shared_ptr<const ParameterDeclaration>> {
   public:
    ParameterDeclarations() = default;
    template <typename Declaration>
    ParameterDeclarations(const std::vector<std::shared_ptr<Declaration>> &declarations)
        : std::vector<std::shared_ptr<const ParameterDeclaration>>(declarations.begin(), declarations.end()) {}
};

}  // namespace KavoImplementation
