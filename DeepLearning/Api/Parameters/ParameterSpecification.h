#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Initializers/Initializer.h"
#include "DeepLearning/Api/Parameters/ParameterConstraint.h"
#include "DeepLearning/Implementation/Layers/ParameterDeclaration.h"

namespace Kavo {

using KavoImplementation::DataType;
class Optimizer;

// The description of one parameter of a layer: its name; either a fixed shape and element type
// or a callback that makes the storage once the layer's input tensors are known; the initializer
// that fills it; whether it trains (and whether training starts enabled); an optimizer of its
// own; and the constraints applied after each update. Immutable once built.
class ParameterSpecification : public KavoImplementation::ParameterDeclaration {
   public:
    using StorageContext = KavoImplementation::PhysicalParameter::StorageContext;
    using StorageCallback = std::function<KavoImplementation::Tensor(const StorageContext &)>;
    class Builder;

    ParameterSpecification(const ParameterSpecification &) = default;
    ParameterSpecification &operator=(const ParameterSpecification &) = default;
    ~ParameterSpecification() override = default;

    const std::string &getName() const override { return _name; }
    bool hasFixedShape() const { return _shape.has_value(); }
    // Fixed-shape parameters only.
    const std::vector<uint64_t> &getShape() const;
    DataType getDataType() const override;
    bool hasStorageCallback() const { return static_cast<bool>(_storageCallback); }
    const StorageCallback &getStorageCallback() const { return _storageCallback; }
    // A copy of this ParameterSpecification whose storage comes from `callback` (of a deferred parameter).
    ParameterSpecification withStorageCallback(StorageCallback callback) const {
        ParameterSpecification copy(*this);
        copy._storageCallback = std::move(callback);
        return copy;
    }
    const std::shared_ptr<Initializer> &getInitializer() const { return _initializer; }
    bool isTrainable() const override { return _trainable; }
    bool isTrainingInitiallyEnabled() const override { return _trainingInitiallyEnabled; }
    bool hasOptimizer() const { return _optimizer != nullptr; }
    const std::shared_ptr<Optimizer> &getOptimizer() const { return _optimizer; }
    bool hasConstraints() const { return !_constraints.empty(); }
    const std::vector<std::shared_ptr<ParameterConstraint>> &getConstraints() const { return _constraints; }
    // The fans the initializer sees, when the owning layer states them; otherwise they follow
    // from the shape (see getFans).
    std::optional<std::pair<uint64_t, uint64_t>> getDeclaredFans() const override { return _fans; }

    // detail 0 describes the parameter; higher values are reserved.
    virtual nlohmann::json architectureJson(uint32_t detail) const;

    // The storage for one stamp: the fixed shape on the placement, or the callback's tensor
    // (which must be initialized, on the placement, and of a floating type when it trains).
    KavoImplementation::Tensor createStorage(const StorageContext &context, KavoImplementation::TensorPlacement placement) const override;
    // (fanIn, fanOut) for the initializer: the declared fans, else [n] -> (n, n),
    // [in, out] -> (in, out), [out, in, k...] -> (in * k..., out * k...).
    std::pair<uint64_t, uint64_t> getFans(const std::vector<uint64_t> &storageDimensions) const override;

    // What the physical parameter asks of its declaration beyond the above: the initializer's
    // fill, the parameter's own optimizer and the constraints after an update.
    void enqueueInitialization(const KavoImplementation::Tensor &storage, uint64_t fanIn, uint64_t fanOut, uint64_t seed,
                               KavoImplementation::Stream stream) const override;
    std::shared_ptr<KavoImplementation::ParameterOptimizer> getOwnOptimizer() const override;
    void enqueueConstraints(const KavoImplementation::Tensor &storage, KavoImplementation::Stream stream) const override;

    // Storage of the given shape and type on the same placement as the input tensor.
    static KavoImplementation::Tensor allocateStorage(const KavoImplementation::Tensor &inputTensor,
                                                      const std::vector<uint64_t> &shape,
                                                      DataType dataType);

   private:
    ParameterSpecification() = default;

    std::string _name;
    std::optional<std::vector<uint64_t>> _shape;
    DataType _dataType = DataType::FP32;
    StorageCallback _storageCallback;
    std::shared_ptr<Initializer> _initializer;
    bool _trainable = true;
    bool _trainingInitiallyEnabled = true;
    std::shared_ptr<Optimizer> _optimizer;
    std::vector<std::shared_ptr<ParameterConstraint>> _constraints;
    std::optional<std::pair<uint64_t, uint64_t>> _fans;
};

class ParameterSpecification::Builder {
   public:
    virtual ~Builder() = default;

    Builder &name(const std::string &name) KAVO_SET_ONCE(_name, name)
    Builder &optimizer(std::shared_ptr<Optimizer> &optimizer) KAVO_SET_ONCE(_optimizer, optimizer)
    Builder &constraints(const std::vector<std::shared_ptr<ParameterConstraint>> &constraints)
        KAVO_SET_ONCE(_constraints, constraints)
    // The fans the initializer sees (layers that know their connectivity state them).
    Builder &fans(uint64_t fanIn, uint64_t fanOut) {
        KAVO_CHECK(!this->_fans.has_value());
        _fans = std::make_pair(fanIn, fanOut);
        return *this;
    }
    ParameterSpecification build();

    virtual Builder &shape(const std::vector<uint64_t> &shape) KAVO_SET_ONCE(_shape, shape)
    virtual Builder &dataType(DataType dataType) KAVO_SET_ONCE(_dataType, dataType)
    virtual Builder &storageCallback(StorageCallback callback) KAVO_SET_ONCE(_storageCallback, std::move(callback))
    virtual Builder &trainable(bool trainable) KAVO_SET_ONCE(_trainable, trainable)
    virtual Builder &trainingInitiallyEnabled(bool enabled) KAVO_SET_ONCE(_trainingInitiallyEnabled, enabled)
    virtual Builder &initializer(std::shared_ptr<Initializer> initializer)
        KAVO_SET_ONCE(_initializer, std::move(initializer))

   private:
    std::optional<std::string> _name;
    std::optional<std::vector<uint64_t>> _shape;
    std::optional<DataType> _dataType;
    std::optional<StorageCallback> _storageCallback;
    std::optional<bool> _trainable;
    std::optional<bool> _trainingInitiallyEnabled;
    std::optional<std::shared_ptr<Initializer>> _initializer;
    std::optional<std::shared_ptr<Optimizer>> _optimizer;
    std::optional<std::vector<std::shared_ptr<ParameterConstraint>>> _constraints;
    std::optional<std::pair<uint64_t, uint64_t>> _fans;
};

}  // namespace Kavo
