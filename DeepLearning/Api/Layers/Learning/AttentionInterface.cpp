/*
 * Reduces a list of inputs by role to its distinct tensors and answers questions about those
 * connections. The constructor hands the full role list to the base layer, then builds the
 * connection list that the other methods walk. Connection names and differentiability flags are
 * both produced in that list's order, so index i means the same tensor in each.
 */
#include "DeepLearning/Api/Layers/Learning/AttentionInterface.h"

#include <algorithm>

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/CheckedArithmetic.h"

namespace Kavo {
namespace {

using KavoImplementation::addChecked;
using KavoImplementation::multiplyChecked;
using KavoImplementation::productChecked;

std::vector<std::string> namesOf(const std::vector<std::pair<std::string, Tensor>> &namedInputs) {
    std::vector<std::string> names;
    for (const auto &[name, tensor] : namedInputs)
        names.push_back(name);
    return names;
}

CustomLayer::TensorInterface interfaceOf(const std::vector<std::pair<std::string, Tensor>> &namedInputs) {
    return CustomLayer::TensorInterface(namedInputs.begin(), namedInputs.end());
}

}  // namespace

// The base class is initialized before the member, so the names and the interface are read from
// the list before it is moved away.
AttentionInterface::AttentionInterface(KavoImplementation::DynamicExpression expression,
                                       std::vector<std::pair<std::string, Tensor>> namedInputs,
                                       const Tensor &output)
    : CustomLayer(std::move(expression), namesOf(namedInputs), {"feature_output"}, interfaceOf(namedInputs), {{"feature_output", output}}),
      _namedInputs(std::move(namedInputs)) {
    for (const auto &[name, tensor] : _namedInputs) {
        KAVO_CHECK(tensor.isInitialized());
        if (std::find(_connections.begin(), _connections.end(), tensor) == _connections.end())
            _connections.push_back(tensor);
    }
    // The inherited input list gets the distinct tensors too, so a tensor with several roles
    // appears there once.
    _featureInputs = _connections;
}

std::vector<Tensor> AttentionInterface::getOutputsFromInput(Tensor inputTensor) {
    if (std::find(_connections.begin(), _connections.end(), inputTensor) == _connections.end())
        return {};
    return _featureOutputs;
}

int AttentionInterface::getConnectionType(Tensor tensor) const {
    if (std::find(_connections.begin(), _connections.end(), tensor) != _connections.end() || tensor == _featureOutputs.at(0))
        return 0;
    KAVO_UNREACHABLE();
}

// With one tensor X as query_input, key_input and value_input, the result is just "query_input":
// the inner loop stops at the first role that holds X.
std::vector<std::string> AttentionInterface::getConnectionNames() const {
    std::vector<std::string> names;
    for (const Tensor &connection : _connections)
        for (const auto &[name, tensor] : _namedInputs)
            if (tensor == connection) {
                names.push_back(name);
                break;
            }
    return names;
}

std::vector<bool> AttentionInterface::getDifferentiableConnections() const {
    std::vector<bool> differentiable;
    for (const Tensor &connection : _connections)
        differentiable.push_back(!KavoImplementation::TensorDescriptor::isIntegralType(connection.getDataType()) &&
                                 connection.getDataType() != DataType::BOOLEAN);
    return differentiable;
}

// One overflow flag is passed through the checked steps, and a set flag turns the result into
// UINT64_MAX instead of a small wrapped number. A 512 x 512 FP32 parameter takes 1,048,576 bytes
// and is counted as 4,194,304.
uint64_t AttentionInterface::getMemRequirementInBytes(uint32_t batchSize) const {
    bool overflowed = false;
    uint64_t bytes = getFeatureOutputMemRequirementInBytes(batchSize);
    for (const std::shared_ptr<ParameterSpecification> &parameter : _parameters) {
        const uint64_t elements = productChecked(parameter->getShape(), overflowed);
        // The parameter, its gradient and room for optimizer state.
        bytes = addChecked(bytes,
                           multiplyChecked(KavoImplementation::TensorDescriptor::getArraySizeInBytes(elements, parameter->getDataType()), 4,
                                           overflowed),
                           overflowed);
    }
    return overflowed ? UINT64_MAX : bytes;
}

}  // namespace Kavo
