/*
 * Wraps a dynamic expression as a trainable network layer whose interfaces apply it to separate
 * sets of named tensors. The public constructors store the interfaces and then run construct,
 * which registers the parameters, validates names, probes each interface and records the graph
 * tensors, in that order because each step reads what the earlier ones settled. Dense and ragged
 * layers share nearly all paths: _ragged picks the interface list that is filled, and valuesOf
 * reduces ragged tensors to their packed values where only those matter. The graph queries work on
 * the flat lists that recordGraphTensors lays out interface by interface, so their index
 * arithmetic must follow that layout. stamp finally turns the settled description into a
 * CustomExpressionLayer.
 */
#include "DeepLearning/Api/Layers/Learning/CustomLayer.h"

#include <set>
#include <stdexcept>

#include "DeepLearning/Api/Layers/DynamicExpressionProbe.h"
#include "DeepLearning/Api/Network/Network.h"
#include "Utilities/Common/CheckedArithmetic.h"
#include "Utilities/Common/Strings.h"

namespace Kavo {
namespace {

using KavoImplementation::DynamicExpression;
using KavoImplementation::TensorDescriptor;
using KavoImplementation::addChecked;
using KavoImplementation::joinNames;
using KavoImplementation::multiplyChecked;
using KavoImplementation::productChecked;

// An ordered set lets validateNames compare the names of a hash map with a declared list whatever
// the order of either, and lists the names in a stable order in error messages.
std::set<std::string> keysOf(const CustomLayer::TensorInterface &interface) {
    std::set<std::string> names;
    for (const auto &[name, tensor] : interface)
        names.insert(name);
    return names;
}

std::set<std::string> keysOf(const CustomLayer::RaggedTensorInterface &interface) {
    std::set<std::string> names;
    for (const auto &[name, tensor] : interface)
        names.insert(name);
    return names;
}

// Interfaces are maps keyed by name, so a repeated name could never be bound to two tensors.
// Duplicates must be caught here, on the vector, because the set comparisons in validateNames
// would collapse them.
void requireUniqueNames(const std::vector<std::string> &names, const std::string &owner, const std::string &kind) {
    std::set<std::string> seen;
    for (const std::string &name : names) {
        if (name.empty())
            throw std::invalid_argument(owner + ": " + kind + " names must not be empty.");
        if (!seen.insert(name).second)
            throw std::invalid_argument(owner + ": the " + kind + " name '" + name + "' is given twice.");
    }
}

// Drops the row partition and keeps the packed values under the same names, so code written for
// dense interfaces can also serve ragged ones. Callers that need the partition must read the
// ragged interface itself.
CustomLayer::TensorInterface valuesOf(const CustomLayer::RaggedTensorInterface &interface) {
    CustomLayer::TensorInterface values;
    for (const auto &[name, ragged] : interface)
        values.emplace(name, ragged.getValues());
    return values;
}

}  // namespace

// The interfaces are stored in the initializer list because construct takes no interfaces:
// validateNames and probeInterfaces read them from the members.
CustomLayer::CustomLayer(DynamicExpression expression,
                         std::vector<std::string> inputNames,
                         std::vector<std::string> outputNames,
                         const std::vector<TensorInterface> &inputInterfaces,
                         const std::vector<TensorInterface> &outputInterfaces,
                         std::vector<std::shared_ptr<ParameterSpecification>> parameters,
                         bool usesBatchValidity,
                         bool requiresFullBatch)
    : _inputInterfaces(inputInterfaces), _outputInterfaces(outputInterfaces) {
    construct(std::move(expression), std::move(inputNames), std::move(outputNames), std::move(parameters), usesBatchValidity,
              requiresFullBatch);
}

// _ragged must be true before construct runs, since every step there uses it to choose between the
// dense and ragged lists. The dense lists stay empty in such a layer.
CustomLayer::CustomLayer(DynamicExpression expression,
                         std::vector<std::string> inputNames,
                         std::vector<std::string> outputNames,
                         const std::vector<RaggedTensorInterface> &inputInterfaces,
                         const std::vector<RaggedTensorInterface> &outputInterfaces,
                         std::vector<std::shared_ptr<ParameterSpecification>> parameters,
                         bool usesBatchValidity,
                         bool requiresFullBatch)
    : _raggedInputInterfaces(inputInterfaces), _raggedOutputInterfaces(outputInterfaces), _ragged(true) {
    construct(std::move(expression), std::move(inputNames), std::move(outputNames), std::move(parameters), usesBatchValidity,
              requiresFullBatch);
}

// Bypasses construct: names are not validated, _parameterFans stays empty and _definition stays
// null. Both interfaces must therefore hold a tensor for every listed name, because
// recordGraphTensors looks each one up with at(), which throws on a missing key.
CustomLayer::CustomLayer(DynamicExpression expression,
                         std::vector<std::string> inputNames,
                         std::vector<std::string> outputNames,
                         TensorInterface inputInterface,
                         TensorInterface outputInterface)
    : _expression(std::make_shared<DynamicExpression>(std::move(expression))),
      _inputNames(std::move(inputNames)),
      _outputNames(std::move(outputNames)),
      _inputInterfaces{std::move(inputInterface)},
      _outputInterfaces{std::move(outputInterface)} {
    recordGraphTensors();
}

void CustomLayer::construct(DynamicExpression expression,
                            std::vector<std::string> inputNames,
                            std::vector<std::string> outputNames,
                            std::vector<std::shared_ptr<ParameterSpecification>> parameters,
                            bool usesBatchValidity,
                            bool requiresFullBatch) {
    // This runs during construction, so the virtual getLayerType inside describe resolves to
    // CustomLayer's own version, even when a derived object is being built.
    const std::string owner = describe();
    if (usesBatchValidity && requiresFullBatch)
        throw std::invalid_argument(owner + ": uses_batch_validity and requires_full_batch exclude each other.");
    _expression = std::make_shared<DynamicExpression>(std::move(expression));
    _inputNames = std::move(inputNames);
    _outputNames = std::move(outputNames);
    _usesBatchValidity = usesBatchValidity;
    _requiresFullBatch = requiresFullBatch;
    // Parameters are registered before validateNames, which checks their names against the inputs,
    // and before probeInterfaces, which hands them to the probe.
    for (std::shared_ptr<ParameterSpecification> &parameter : parameters) {
        KAVO_CHECK(parameter != nullptr);
        addParameter(std::move(parameter));
    }
    // Validation comes first because the probe looks tensors up by name and relies on matching
    // keys. Recording comes last because the probe may still add the output interfaces that
    // recordGraphTensors reads.
    validateNames();
    probeInterfaces();
    recordGraphTensors();
    _initialized = true;
}

// Checks names first and then the interfaces, throwing at the first mismatch. It changes nothing,
// and the later steps depend on its guarantees: at least one interface, input keys equal to
// _inputNames, and output interfaces either absent or one per input interface.
void CustomLayer::validateNames() const {
    const std::string owner = describe();
    requireUniqueNames(_inputNames, owner, "input");
    requireUniqueNames(_outputNames, owner, "output");
    // Inputs, the validity mask and parameters share one namespace, because the expression reads
    // all of them by name. Each is inserted into this set in turn, and an insert that finds the
    // name already present is a clash.
    std::set<std::string> declared(_inputNames.begin(), _inputNames.end());
    if (_usesBatchValidity && !declared.insert(KavoImplementation::BATCH_VALIDITY_MASK_NAME).second)
        throw std::invalid_argument(owner + ": the input name '" + std::string(KavoImplementation::BATCH_VALIDITY_MASK_NAME) +
                                    "' is reserved for the batch-validity mask.");
    for (const std::shared_ptr<ParameterSpecification> &parameter : _parameters)
        if (!declared.insert(parameter->getName()).second)
            throw std::invalid_argument(owner + ": the parameter name '" + parameter->getName() + "' is also the name of an input.");
    // The check runs one way: every name the expression reads must be declared, while a declared
    // input that the expression does not list is accepted here. For example, inputs {a, b} and
    // parameter w pass for an expression reading {a, w}, but one reading {a, v} is refused.
    for (const std::string &name : _expression->expectedInputNames())
        if (!declared.count(name))
            throw std::invalid_argument(owner + ": its expression reads '" + name + "', which is neither an input nor a parameter of the layer.");
    const std::vector<std::string> &expectedOutputs = _expression->expectedOutputNames();
    const std::set<std::string> outputs(_outputNames.begin(), _outputNames.end());
    // An expression that reports no output names skips this comparison. Otherwise the two sides
    // must match as sets, so the order of _outputNames is free; that order then decides the layout
    // of _featureOutputs and of the stamped shapes.
    if (!expectedOutputs.empty() && std::set<std::string>(expectedOutputs.begin(), expectedOutputs.end()) != outputs)
        throw std::invalid_argument(owner + ": its expression produces {" +
                                    joinNames(std::set<std::string>(expectedOutputs.begin(), expectedOutputs.end())) +
                                    "}, but the layer's outputs are {" + joinNames(outputs) + "}.");

    const size_t interfaces = _ragged ? _raggedInputInterfaces.size() : _inputInterfaces.size();
    const size_t outputInterfaces = _ragged ? _raggedOutputInterfaces.size() : _outputInterfaces.size();
    if (interfaces == 0)
        throw std::invalid_argument(owner + " needs at least one input interface.");
    // Zero output interfaces asks for inference; any other count must pair up with the inputs,
    // since interface k of one list belongs to interface k of the other. With three input
    // interfaces, zero or three output interfaces pass and two are refused.
    if (outputInterfaces != 0 && outputInterfaces != interfaces)
        throw std::invalid_argument(owner + " has " + std::to_string(interfaces) + " input interfaces but " +
                                    std::to_string(outputInterfaces) + " output interfaces.");
    for (size_t k = 0; k < interfaces; ++k) {
        const std::string where = owner + " interface " + std::to_string(k);
        const std::set<std::string> keys = _ragged ? keysOf(_raggedInputInterfaces[k]) : keysOf(_inputInterfaces[k]);
        if (keys != std::set<std::string>(_inputNames.begin(), _inputNames.end()))
            throw std::invalid_argument(where + " binds the inputs {" + joinNames(keys) + "}, but the layer's inputs are {" +
                                        joinNames(std::set<std::string>(_inputNames.begin(), _inputNames.end())) + "}.");
        if (outputInterfaces != 0) {
            const std::set<std::string> outputKeys = _ragged ? keysOf(_raggedOutputInterfaces[k]) : keysOf(_outputInterfaces[k]);
            if (outputKeys != outputs)
                throw std::invalid_argument(where + " binds the outputs {" + joinNames(outputKeys) +
                                            "}, but the layer's outputs are {" + joinNames(outputs) + "}.");
        }
        if (!_ragged) {
            for (const auto &[name, tensor] : _inputInterfaces[k])
                KAVO_CHECK(tensor.isInitialized());
            continue;
        }
        // The first named input stands for the partition of the whole interface. Once all the
        // others are known to match it, later code can read offsets, batch size and packed
        // capacity from this one tensor.
        const RaggedTensor &first = _raggedInputInterfaces[k].at(_inputNames.front());
        for (const auto &[name, ragged] : _raggedInputInterfaces[k]) {
            KAVO_CHECK(ragged.isInitialized());
            if (ragged.getOffsets() != first.getOffsets())
                throw std::invalid_argument(where + ": the ragged inputs '" + _inputNames.front() + "' and '" + name +
                                            "' have different row partitions; all ragged inputs of an interface must share "
                                            "one offsets tensor.");
        }
        // Given ragged outputs must carry the inputs' offsets, the same result that inference
        // reaches through withValues.
        if (outputInterfaces != 0)
            for (const auto &[name, ragged] : _raggedOutputInterfaces[k])
                if (!ragged.isInitialized() || ragged.getOffsets() != first.getOffsets())
                    throw std::invalid_argument(where + ": the ragged output '" + name +
                                                "' must keep the row partition of the inputs.");
    }
}

// Runs the probe once per interface, because interfaces may differ in shapes and data types
// although they share the parameters. It fills _parameterFans and _definition, and appends one
// output interface per input interface when none were given.
void CustomLayer::probeInterfaces() {
    const std::string owner = describe();
    const uint32_t interfaces = getNumInterfaces();
    // Decided once: the loop below fills in the output interfaces it infers.
    const bool outputsGiven = _ragged ? !_raggedOutputInterfaces.empty() : !_outputInterfaces.empty();
    bool definitionsAgree = true;
    for (uint32_t k = 0; k < interfaces; ++k) {
        DynamicExpressionProbeRequest request;
        request.owner = interfaces == 1 ? owner : owner + " interface " + std::to_string(k);
        // Dense tensors describe one example without the batch dimension, whereas the first
        // dimension of packed ragged values is already a capacity for the whole batch.
        request.batched = !_ragged;
        if (_usesBatchValidity)
            request.batchValidityInputName = KavoImplementation::BATCH_VALIDITY_MASK_NAME;
        // The number of rows cannot be read from packed values, whose first dimension counts
        // values and not examples, so it comes from the partition.
        if (_ragged)
            request.unbatchedValidityRows = _raggedInputInterfaces[k].at(_inputNames.front()).getBatchSize();
        request.parameters = _parameters;
        request.outputNames = _outputNames;
        const TensorInterface inputs = _ragged ? valuesOf(_raggedInputInterfaces[k]) : _inputInterfaces[k];
        // Walking _inputNames instead of the map gives the request a fixed order, since an
        // unordered_map iterates in no particular order.
        for (const std::string &name : _inputNames) {
            const Tensor &tensor = inputs.at(name);
            request.inputs.push_back({name, {tensor.getDataType(), tensor.getDimensions()}});
        }
        if (outputsGiven) {
            const TensorInterface outputs = _ragged ? valuesOf(_raggedOutputInterfaces[k]) : _outputInterfaces[k];
            for (const std::string &name : _outputNames) {
                const Tensor &tensor = outputs.at(name);
                request.requestedOutputs.push_back({name, {tensor.getDataType(), tensor.getDimensions()}});
            }
        }

        DynamicExpressionProbeResult probed = probeDynamicExpression(*_expression, request);
        // Parameters are common to all interfaces, so the fans of the first probe serve the whole
        // layer. Its definition becomes the reference that the later ones are compared with by
        // canonical hash.
        if (k == 0) {
            _parameterFans = probed.parameterFans;
            _definition = probed.definition;
        } else if (!probed.definition || !_definition || probed.definition->getCanonicalHash() != _definition->getCanonicalHash()) {
            definitionsAgree = false;
        }
        // Given outputs went into the request as requestedOutputs and remain the layer's outputs,
        // so there is nothing to append.
        if (outputsGiven)
            continue;
        if (!_ragged) {
            // The probe reports only shapes, so new graph tensors are created from them. Pushing
            // exactly one map per pass keeps the output list aligned with index k.
            TensorInterface outputs;
            for (const std::string &name : _outputNames) {
                const KavoImplementation::TensorShape &shape = probed.outputs.at(name);
                outputs.emplace(name, Tensor(shape.dataType, shape.dimensions));
            }
            _outputInterfaces.push_back(std::move(outputs));
            continue;
        }
        const RaggedTensor &partition = _raggedInputInterfaces[k].at(_inputNames.front());
        RaggedTensorInterface outputs;
        for (const std::string &name : _outputNames) {
            const KavoImplementation::TensorShape &shape = probed.outputs.at(name);
            // A ragged output reuses the input partition, so its first dimension must equal the
            // packed capacity. With a capacity of 128 values, an output of [128, 16] is accepted
            // and [64, 16] is refused; an output without dimensions is refused too and reported as
            // 0.
            if (shape.dimensions.empty() || shape.dimensions[0] != partition.getMaxTotalValues())
                throw std::invalid_argument(request.owner + ": its ragged output '" + name + "' has " +
                                            std::to_string(shape.dimensions.empty() ? 0 : shape.dimensions[0]) +
                                            " packed values first, but a ragged output keeps the inputs' packed capacity of " +
                                            std::to_string(partition.getMaxTotalValues()) + " values.");
            // withValues pairs the new values with the partition of the inputs, which is how an
            // inferred output keeps their offsets.
            outputs.emplace(name, partition.withValues(Tensor(shape.dataType, shape.dimensions)));
        }
        _raggedOutputInterfaces.push_back(std::move(outputs));
    }
    // One definition has to describe every interface. If any probe gave none or one with a
    // different hash, the layer keeps no definition at all, and getExpressionDefinition returns
    // null.
    if (!definitionsAgree)
        _definition.reset();
}

// Flattens the maps into lists ordered by interface, then by name. Two interfaces with inputs a, b
// and output y give a0, b0, a1, b1 and y0, y1. Offsets are left out here, and getAllInputTensors
// adds them.
void CustomLayer::recordGraphTensors() {
    _featureInputs.clear();
    _featureOutputs.clear();
    for (uint32_t k = 0; k < getNumInterfaces(); ++k) {
        const TensorInterface inputs = _ragged ? valuesOf(_raggedInputInterfaces[k]) : _inputInterfaces[k];
        const TensorInterface outputs = _ragged ? valuesOf(_raggedOutputInterfaces[k]) : _outputInterfaces[k];
        for (const std::string &name : _inputNames)
            _featureInputs.push_back(inputs.at(name));
        for (const std::string &name : _outputNames)
            _featureOutputs.push_back(outputs.at(name));
    }
}

uint32_t CustomLayer::getNumInterfaces() const {
    return static_cast<uint32_t>(_ragged ? _raggedInputInterfaces.size() : _inputInterfaces.size());
}

// Valid indices run from 0 to getNumInterfaces() - 1, so index 2 on a layer with two interfaces
// throws.
void CustomLayer::checkInterfaceIndex(uint32_t interfaceIndex) const {
    const uint32_t interfaces = getNumInterfaces();
    if (interfaceIndex >= interfaces)
        throw std::out_of_range(describe() + ": interface index " + std::to_string(interfaceIndex) + " is out of range; the layer has " +
                                std::to_string(interfaces) + (interfaces == 1 ? " interface." : " interfaces."));
}

std::vector<Tensor> CustomLayer::getAllInputTensors() const {
    if (!_ragged)
        return _featureInputs;
    std::vector<Tensor> inputs;
    const size_t perInterface = _inputNames.size();
    for (uint32_t k = 0; k < getNumInterfaces(); ++k) {
        // Copies the slice of interface k from the flat list and then appends its shared offsets
        // once. Two ragged interfaces with inputs a, b yield a0, b0, offsets0, a1, b1, offsets1.
        inputs.insert(inputs.end(), _featureInputs.begin() + k * perInterface, _featureInputs.begin() + (k + 1) * perInterface);
        inputs.push_back(_raggedInputInterfaces[k].at(_inputNames.front()).getOffsets());
    }
    return inputs;
}

std::vector<Tensor> CustomLayer::getOutputsFromInput(Tensor inputTensor) {
    std::vector<Tensor> outputs;
    const std::vector<Tensor> inputs = getAllInputTensors();
    // This stride must match the layout of getAllInputTensors, where a ragged interface takes one
    // more place for its offsets. With two ragged inputs the stride is 3, so interface 1 covers
    // positions 3 to 5.
    const size_t perInterface = _inputNames.size() + (_ragged ? 1 : 0);
    for (uint32_t k = 0; k < getNumInterfaces(); ++k) {
        bool feeds = false;
        for (size_t i = 0; i < perInterface; ++i)
            feeds = feeds || inputs[k * perInterface + i] == inputTensor;
        // Any input of an interface leads to all of its outputs, and so do its offsets. The flag
        // adds them once even if the tensor is bound to two names, while a tensor used by several
        // interfaces returns the outputs of each. An unknown tensor gives an empty list.
        if (feeds)
            outputs.insert(outputs.end(), _featureOutputs.begin() + k * _outputNames.size(),
                           _featureOutputs.begin() + (k + 1) * _outputNames.size());
    }
    return outputs;
}

// Every tensor of the layer, offsets included, has connection type 0. Asking about a tensor that
// does not belong to the layer breaks the precondition and ends in KAVO_UNREACHABLE.
int CustomLayer::getConnectionType(Tensor tensor) const {
    for (const Tensor &input : getAllInputTensors())
        if (input == tensor)
            return 0;
    for (const Tensor &output : _featureOutputs)
        if (output == tensor)
            return 0;
    KAVO_UNREACHABLE();
}

uint64_t CustomLayer::getMemRequirementInBytes(uint32_t batchSize) const {
    bool overflowed = false;
    uint64_t bytes = 0;
    // A dense output is sized per example and scales with the batch: 400 bytes at batch size 32
    // count as 12,800. Ragged values already have room for the whole batch and count once,
    // whatever batchSize is.
    for (const Tensor &output : _featureOutputs)
        bytes = addChecked(bytes, multiplyChecked(_ragged ? 1 : batchSize, output.getTotalSizeInBytes(), overflowed), overflowed);
    // Parameters, their gradients and room for optimizer state.
    for (const std::shared_ptr<ParameterSpecification> &parameter : _parameters) {
        // Without a fixed shape there is no element count to use, so such a parameter adds nothing
        // to the estimate.
        if (!parameter->hasFixedShape())
            continue;
        const uint64_t elements = productChecked(parameter->getShape(), overflowed);
        // The factor 4 covers the parameter, its gradient and two more copies for optimizer state.
        // An fp32 parameter of [100, 50] has 5,000 elements or 20,000 bytes, and counts as 80,000.
        bytes = addChecked(bytes, multiplyChecked(TensorDescriptor::getArraySizeInBytes(elements, parameter->getDataType()), 4, overflowed),
                           overflowed);
    }
    // An overflow in any step sets the shared flag, and the result saturates to the maximum, so a
    // huge layer cannot appear small through wraparound.
    return overflowed ? UINT64_MAX : bytes;
}

// For a ragged layer this returns the packed values without their partition;
// getRaggedInputInterface returns both.
CustomLayer::TensorInterface CustomLayer::getInputInterface(uint32_t interfaceIndex) const {
    checkInterfaceIndex(interfaceIndex);
    return _ragged ? valuesOf(_raggedInputInterfaces[interfaceIndex]) : _inputInterfaces[interfaceIndex];
}

CustomLayer::RaggedTensorInterface CustomLayer::getRaggedInputInterface(uint32_t interfaceIndex) const {
    checkInterfaceIndex(interfaceIndex);
    if (!_ragged)
        throw std::invalid_argument(describe() + " is dense; it has no ragged interfaces.");
    return _raggedInputInterfaces[interfaceIndex];
}

// Equal sizes plus a match for every given name mean that the two maps are identical, so a subset
// of an interface's inputs does not match. If several interfaces have the same inputs, the lowest
// index wins. On a ragged layer the comparison uses the packed values alone.
CustomLayer::TensorInterface CustomLayer::getOutputInterface(const TensorInterface &inputs) const {
    for (uint32_t k = 0; k < getNumInterfaces(); ++k) {
        const TensorInterface candidate = getInputInterface(k);
        bool same = candidate.size() == inputs.size();
        for (const auto &[name, tensor] : inputs) {
            auto it = candidate.find(name);
            same = same && it != candidate.end() && it->second == tensor;
        }
        if (same)
            return getOutputInterfaceByIndex(k);
    }
    throw std::invalid_argument(describe() + ": no interface of the layer has exactly these inputs.");
}

CustomLayer::RaggedTensorInterface CustomLayer::getRaggedOutputInterface(const RaggedTensorInterface &inputs) const {
    if (!_ragged)
        throw std::invalid_argument(describe() + " is dense; it has no ragged interfaces.");
    for (uint32_t k = 0; k < getNumInterfaces(); ++k) {
        const RaggedTensorInterface &candidate = _raggedInputInterfaces[k];
        bool same = candidate.size() == inputs.size();
        for (const auto &[name, ragged] : inputs) {
            auto it = candidate.find(name);
            // Values and offsets must both match, because the same packed values under another
            // partition are a different ragged input.
            same = same && it != candidate.end() && it->second.getValues() == ragged.getValues() &&
                   it->second.getOffsets() == ragged.getOffsets();
        }
        if (same)
            return _raggedOutputInterfaces[k];
    }
    throw std::invalid_argument(describe() + ": no interface of the layer has exactly these inputs.");
}

CustomLayer::TensorInterface CustomLayer::getOutputInterfaceByIndex(uint32_t interfaceIndex) const {
    checkInterfaceIndex(interfaceIndex);
    return _ragged ? valuesOf(_raggedOutputInterfaces[interfaceIndex]) : _outputInterfaces[interfaceIndex];
}

CustomLayer::RaggedTensorInterface CustomLayer::getRaggedOutputInterfaceByIndex(uint32_t interfaceIndex) const {
    checkInterfaceIndex(interfaceIndex);
    if (!_ragged)
        throw std::invalid_argument(describe() + " is dense; it has no ragged interfaces.");
    return _raggedOutputInterfaces[interfaceIndex];
}

// On a ragged layer the result is the packed values tensor; getRaggedOutput keeps the partition. A
// bad index throws out_of_range before the name is looked up, and an unknown name throws
// invalid_argument.
Tensor CustomLayer::getOutput(const std::string &name, uint32_t interfaceIndex) const {
    const TensorInterface outputs = getOutputInterfaceByIndex(interfaceIndex);
    auto it = outputs.find(name);
    if (it == outputs.end())
        throw std::invalid_argument(describe() + " has no output named '" + name + "'; its outputs are {" +
                                    joinNames(std::set<std::string>(_outputNames.begin(), _outputNames.end())) + "}.");
    return it->second;
}

RaggedTensor CustomLayer::getRaggedOutput(const std::string &name, uint32_t interfaceIndex) const {
    const RaggedTensorInterface outputs = getRaggedOutputInterfaceByIndex(interfaceIndex);
    auto it = outputs.find(name);
    if (it == outputs.end())
        throw std::invalid_argument(describe() + " has no output named '" + name + "'; its outputs are {" +
                                    joinNames(std::set<std::string>(_outputNames.begin(), _outputNames.end())) + "}.");
    return it->second;
}

// Without a definition the list is empty. That is the case when the probe found none, when the
// interfaces' definitions disagreed, or when the layer was made by the protected constructor,
// which does not probe.
std::vector<KavoImplementation::CudaKernelSourceRecord> CustomLayer::getCudaKernelSourceRecords() const {
    return _definition ? _definition->cudaKernelSourceInfo() : std::vector<KavoImplementation::CudaKernelSourceRecord>{};
}

std::vector<KavoImplementation::CudaKernelTrustedKeys> CustomLayer::getCudaKernelOutOfBandKeys() const {
    return _definition ? _definition->cudaKernelOutOfBandKeys() : std::vector<KavoImplementation::CudaKernelTrustedKeys>{};
}

}  // namespace Kavo

#include "DeepLearning/Api/Network/StampContext.h"
#include "DeepLearning/Implementation/Layers/Learning/CustomExpressionLayer.h"

namespace Kavo {

// Passes the layer's description to the physical layer by position instead of by tensor identity:
// outputShapes[k][i] is output i of interface k, in the order of _outputNames. Reordering either
// loop would attach shapes to the wrong outputs.
std::shared_ptr<KavoImplementation::Layer> CustomLayer::stamp(StampContext &context) const {
    KavoImplementation::CustomExpressionLayer::Settings settings;
    settings.owner = describe();
    // Each stamp receives a DynamicExpression object of its own, constructed from the layer's,
    // instead of sharing the layer's pointer.
    settings.expression = std::make_shared<DynamicExpression>(*_expression);
    settings.inputNames = _inputNames;
    settings.outputNames = _outputNames;
    settings.numInterfaces = getNumInterfaces();
    settings.ragged = _ragged;
    if (_usesBatchValidity)
        settings.batchValidityInputName = KavoImplementation::BATCH_VALIDITY_MASK_NAME;
    settings.requiresFullBatch = _requiresFullBatch;
    for (uint32_t k = 0; k < getNumInterfaces(); ++k) {
        const TensorInterface outputs = getOutputInterfaceByIndex(k);
        std::vector<KavoImplementation::TensorShape> shapes;
        for (const std::string &name : _outputNames) {
            const Tensor &output = outputs.at(name);
            shapes.push_back({output.getDataType(), output.getDimensions()});
        }
        settings.outputShapes.push_back(std::move(shapes));
    }
    settings.parameterFans = _parameterFans;

    KavoImplementation::TrainableLayerSettings trainable;
    trainable.sharedTrainingState = getSharedTrainingState();
    trainable.parameterSeed = context.parameterSeed;
    // The optimizer attached to this layer takes precedence, and the default from the stamp
    // context is used only when none is attached.
    trainable.defaultOptimizer = _layerOptimizer ? _layerOptimizer : context.defaultOptimizer;
    trainable.stampedNetwork = context.stampedNetwork;
    return std::make_shared<KavoImplementation::CustomExpressionLayer>(std::move(settings), _parameters, std::move(trainable));
}

}  // namespace Kavo
