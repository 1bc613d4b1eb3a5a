/*
 * Checks and freezes the description of a parameter, then carries it out for the layer that owns
 * the parameter. The builder settles the defaults and makes sure that storage comes either from a
 * fixed shape or from a callback. After that, createStorage yields the tensor, getFans derives the
 * fans from its dimensions, enqueueInitialization fills it, and enqueueConstraints clips it after
 * an update. The last two put their work on the caller's stream through the initializer and the
 * constraints.
 */
#include "DeepLearning/Api/Parameters/ParameterSpecification.h"

#include "DeepLearning/Api/Optimizers/OptimizerSerialization.h"

#include <stdexcept>

#include "DeepLearning/Api/Initializers/Glorot.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"
#include "DeepLearning/Implementation/Initializers/RandomFill.h"

namespace Kavo {
namespace {

// Used in error messages: {3, 0} becomes "[3, 0]" and an empty list becomes "[]".
std::string describeDimensions(const std::vector<uint64_t> &dimensions) {
    std::string text = "[";
    for (size_t i = 0; i < dimensions.size(); ++i)
        text += (i ? ", " : "") + std::to_string(dimensions[i]);
    return text + "]";
}

}  // namespace

ParameterSpecification ParameterSpecification::Builder::build() {
    KAVO_CHECK(_name.has_value());
    if (_name->empty())
        throw std::invalid_argument("ParameterSpecification: the parameter name must not be empty.");
    const bool fixed = _shape.has_value();
    // A callback that was set but holds no function counts as not given, so createStorage never
    // gets an empty one from here.
    const bool deferred = _storageCallback.has_value() && static_cast<bool>(_storageCallback.value());
    // Equal flags mean that both sources were given or neither was; the message tells which.
    if (fixed == deferred)
        throw std::invalid_argument("ParameterSpecification '" + _name.value() +
                                    "': give either a shape (with its data type) or a storage callback, not " +
                                    (fixed ? "both." : "neither."));
    ParameterSpecification built;
    built._name = _name.value();
    if (fixed) {
        if (_shape->empty())
            throw std::invalid_argument("ParameterSpecification '" + _name.value() + "': the shape must have at least one dimension.");
        for (uint64_t extent : _shape.value())
            if (extent == 0)
                throw std::invalid_argument("ParameterSpecification '" + _name.value() + "': shape " +
                                            describeDimensions(_shape.value()) + " has a zero dimension.");
        // Without a stated type a fixed shape gets FP32; the storage check applies to the default
        // as well.
        const DataType dataType = _dataType.value_or(DataType::FP32);
        if (!KavoImplementation::isStorageDataType(dataType))
            throw std::invalid_argument("ParameterSpecification '" + _name.value() + "': " +
                                        KavoImplementation::TensorDescriptor::getElementTypeName(dataType) +
                                        " is not a storage data type.");
        built._shape = _shape;
        built._dataType = dataType;
    } else {
        built._storageCallback = _storageCallback.value();
    }
    built._trainable = _trainable.value_or(true);
    // Follows the trainable flag unless set explicitly: trainable(false) alone also leaves
    // training initially disabled.
    built._trainingInitiallyEnabled = _trainingInitiallyEnabled.value_or(built._trainable);
    std::shared_ptr<Initializer> initializer = _initializer.value_or(nullptr);
    // An initializer that was never set and one set to null both become uniform Glorot, so
    // architectureJson and enqueueInitialization can dereference _initializer without a test.
    built._initializer = initializer ? initializer : std::make_shared<Glorot>(Glorot::Mode::UNIFORM);
    built._optimizer = _optimizer.value_or(nullptr);
    built._constraints = _constraints.value_or(std::vector<std::shared_ptr<ParameterConstraint>>{});
    // enqueueConstraints and architectureJson dereference each entry unchecked and rely on this.
    for (const std::shared_ptr<ParameterConstraint> &constraint : built._constraints)
        KAVO_CHECK(constraint != nullptr);
    built._fans = _fans;
    return built;
}

const std::vector<uint64_t> &ParameterSpecification::getShape() const {
    KAVO_CHECK_TEXT(_shape.has_value(), "hasFixedShape()");
    return _shape.value();
}

// A deferred parameter's type is known only from the tensor its callback returns; until then
// _dataType holds just the FP32 default, which would mislead a caller.
DataType ParameterSpecification::getDataType() const {
    KAVO_CHECK_TEXT(_shape.has_value(), "hasFixedShape()");
    return _dataType;
}

nlohmann::json ParameterSpecification::architectureJson(uint32_t detail) const {
    nlohmann::json j;
    j["name"] = _name;
    if (_shape.has_value()) {
        j["shape"] = _shape.value();
        j["data_type"] = KavoImplementation::TensorDescriptor::getElementTypeName(_dataType);
    } else {
        j["storage"] = "deferred";
    }
    j["trainable"] = _trainable;
    j["training_initially_enabled"] = _trainingInitiallyEnabled;
    j["initializer"] = _initializer->architectureJson();
    j["has_optimizer"] = _optimizer != nullptr;
    if (_optimizer)
        j["optimizer"] = optimizerArchitectureJson(*_optimizer);
    // Starts as an explicit array because a default json value is null: with no constraints the
    // output is then [] and not null.
    nlohmann::json constraints = nlohmann::json::array();
    for (const std::shared_ptr<ParameterConstraint> &constraint : _constraints)
        constraints.push_back(constraint->architectureJson());
    j["constraints"] = std::move(constraints);
    return j;
}

// A fixed shape was checked in build, so it is allocated directly and context goes unused. A
// callback's tensor is checked here, since nothing about it is known earlier.
KavoImplementation::Tensor ParameterSpecification::createStorage(const StorageContext &context,
                                                                 KavoImplementation::TensorPlacement placement) const {
    using KavoImplementation::Tensor;
    using KavoImplementation::TensorDescriptor;
    if (_shape.has_value())
        return Tensor(placement, TensorDescriptor(_dataType, _shape.value()));
    Tensor storage = _storageCallback(context);
    if (storage.uninitialized())
        throw std::runtime_error("Parameter '" + _name + "': the storage callback returned an uninitialized tensor.");
    if (storage.getPlacement() != placement)
        throw std::runtime_error("Parameter '" + _name + "': the storage callback returned a tensor on " +
                                 storage.getPlacement().toString() + ", but the layer runs on " + placement.toString() + ".");
    if (_trainable && !KavoImplementation::isRandomFillDataType(storage.getDataType()))
        throw std::runtime_error("Parameter '" + _name + "': a trainable parameter needs a floating element type, but the "
                                 "storage callback returned a " + TensorDescriptor::getElementTypeName(storage.getDataType()) +
                                 " tensor.");
    return storage;
}

// Declared fans win over the dimensions. Otherwise at least one dimension is required, since the
// cases below read the first.
std::pair<uint64_t, uint64_t> ParameterSpecification::getFans(const std::vector<uint64_t> &storageDimensions) const {
    if (_fans.has_value())
        return _fans.value();
    KAVO_CHECK(!storageDimensions.empty());
    if (storageDimensions.size() == 1)
        return {storageDimensions[0], storageDimensions[0]};
    if (storageDimensions.size() == 2)
        return {storageDimensions[0], storageDimensions[1]};
    // Convolution filters [outputChannels, inputChannels, window...].
    uint64_t window = 1;
    // Filters of shape [64, 3, 5, 5] give a window of 5 * 5 = 25, so fanIn is 3 * 25 = 75 and
    // fanOut is 64 * 25 = 1600. The output count comes first here, unlike in the two-dimensional
    // case.
    for (size_t i = 2; i < storageDimensions.size(); ++i)
        window *= storageDimensions[i];
    return {storageDimensions[1] * window, storageDimensions[0] * window};
}

void ParameterSpecification::enqueueInitialization(const KavoImplementation::Tensor &storage, uint64_t fanIn, uint64_t fanOut,
                                                   uint64_t seed, KavoImplementation::Stream stream) const {
    _initializer->initialize(storage, fanIn, fanOut, seed, stream);
}

// Null when the parameter has no optimizer of its own. The conversion to the base pointer needs
// the full Optimizer type, hence the Optimizer.h include.
std::shared_ptr<KavoImplementation::ParameterOptimizer> ParameterSpecification::getOwnOptimizer() const { return _optimizer; }

// Constraints run in the order they were given, and that order can change the result: for the
// value 5, min 0 and then max -1 ends at -1, while max -1 and then min 0 ends at 0.
void ParameterSpecification::enqueueConstraints(const KavoImplementation::Tensor &storage, KavoImplementation::Stream stream) const {
    for (const std::shared_ptr<ParameterConstraint> &constraint : _constraints)
        constraint->apply(storage, stream);
}

// Lets a storage callback allocate beside an input tensor, from which only the placement is taken.
// It applies the same shape and type rules as build, because a callback's shape never passes
// through the builder.
KavoImplementation::Tensor ParameterSpecification::allocateStorage(const KavoImplementation::Tensor &inputTensor,
                                                                   const std::vector<uint64_t> &shape,
                                                                   DataType dataType) {
    KAVO_CHECK(inputTensor.isInitialized());
    if (shape.empty())
        throw std::invalid_argument("ParameterSpecification.allocate_storage: shape must have at least one dimension.");
    for (uint64_t extent : shape)
        if (extent == 0)
            throw std::invalid_argument("ParameterSpecification.allocate_storage: shape " + describeDimensions(shape) +
                                        " has a zero dimension.");
    if (!KavoImplementation::isStorageDataType(dataType))
        throw std::invalid_argument("ParameterSpecification.allocate_storage: " +
                                    KavoImplementation::TensorDescriptor::getElementTypeName(dataType) +
                                    " is not a storage data type.");
    return KavoImplementation::Tensor(inputTensor.getPlacement(), KavoImplementation::TensorDescriptor(dataType, shape));
}

}  // namespace Kavo
