/*
 * Matches the external inputs of a network to dataset fields once, in the constructor, and then
 * turns dataset batches into network batches by that fixed plan. The constructor checks names,
 * kinds, shapes and element types and throws std::invalid_argument on a mismatch, so
 * networkBatch() can simply walk the list. addRequirements() adds the plan's fields and ragged
 * capacities to the requirements a session is opened with, so it belongs before the first
 * networkBatch(). The conversion buffers are the only state that changes after construction.
 */
#include "DeepLearning/Api/Training/BatchFeed.h"

#include <set>
#include <stdexcept>

#include "DeepLearning/Api/Data/NamedDataset.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Training/TrainingProgram.h"
#include "DeepLearning/Implementation/Data/DataTypeText.h"
#include "DeepLearning/Implementation/Tensor/ElementConversion.h"

namespace Kavo {
namespace {

using KavoImplementation::TensorDescriptor;
using KavoImplementation::TensorPlacement;

std::string describe(DataType dataType, const std::vector<uint64_t> &dimensions) {
    std::string text = dataTypeText(dataType) + " [";
    for (size_t i = 0; i < dimensions.size(); ++i)
        text += (i ? ", " : "") + std::to_string(dimensions[i]);
    return text + "]";
}

// The physical descriptor of a network input at a batch size.
TensorDescriptor batchDescriptorOf(const NetworkInput &input, uint32_t batchSize) {
    // At batch size 32, an input of [3, 8] without a batch dimension becomes [32, 3, 8]; one that
    // already includes it is taken unchanged, whatever its first extent.
    std::vector<uint64_t> dimensions = input.getDimensions();
    if (!input.getDimensionsIncludeBatch())
        dimensions.insert(dimensions.begin(), batchSize);
    return TensorDescriptor(input.getDataType(), dimensions);
}

}  // namespace

BatchFeed::BatchFeed(const Network &network,
                     const NamedDataset &dataset,
                     const std::optional<DatasetInputBindings> &bindings,
                     const std::vector<TrainingInputBinding> &stepBindings,
                     uint32_t batchSize) {
    const DatasetSchema &schema = dataset.getSchema();
    // Keyed by name, so the main loop visits the inputs in name order and can look up both halves
    // of a ragged pair. Layers that are not external network inputs are left out and need no
    // field.
    std::map<std::string, std::shared_ptr<NetworkInput>> inputs;
    for (const std::shared_ptr<Layer> &layer : network.getLayers())
        if (auto input = std::dynamic_pointer_cast<NetworkInput>(layer))
            if (input->isExternal())
                inputs.emplace(input->getName(), input);

    // The field a network input (or logical ragged input) is bound to, if any binding names it.
    auto boundField = [&](const std::string &name) -> std::optional<std::string> {
        // Step bindings are searched first and the first match wins, so they override the
        // trainer's bindings.
        for (const TrainingInputBinding &binding : stepBindings)
            if (binding.getNetworkInputName() == name)
                return binding.getBatchInputName();
        if (bindings)
            if (const DatasetInputBindings::Binding *binding = bindings->find(name))
                return binding->fieldName;
        return std::nullopt;
    };
    auto fieldNamed = [&](const std::string &fieldName, const std::string &inputName) -> const DatasetField & {
        if (!schema.contains(fieldName)) {
            std::string fields;
            for (const DatasetField &field : schema.fields())
                fields += (fields.empty() ? "'" : ", '") + field.name + "'";
            throw std::invalid_argument("Trainer: network input '" + inputName + "' is fed by dataset field '" + fieldName +
                                        "', which the dataset does not have; its fields are " +
                                        (fields.empty() ? std::string("none") : fields) +
                                        ". Name the input after a field, or bind it to one with input_bindings.");
        }
        return schema.getField(fieldName);
    };

    // A binding may name a dense input directly or a ragged input by its logical name, which is
    // recognized here by its values input. Other names are refused, since the loop below would
    // pass over them without notice.
    if (bindings)
        for (const DatasetInputBindings::Binding &binding : bindings->getBindings())
            if (!inputs.count(binding.networkInputName) &&
                !inputs.count(RaggedNetworkInput::Builder::valuesInputName(binding.networkInputName)))
                throw std::invalid_argument("Trainer: input_bindings bind network input '" + binding.networkInputName +
                                            "', which network '" + network.getNetworkName() + "' does not have.");

    // Both halves of a ragged pair lead to the same base name; this set makes the pair yield one
    // entry.
    std::set<std::string> raggedDone;
    for (const auto &[name, input] : inputs) {
        const std::string valuesSuffix = ".values", offsetsSuffix = ".offsets";
        std::string base;
        // The strict size comparison keeps the base non-empty: "tokens.values" gives "tokens",
        // while an input called just ".values" stays an ordinary name.
        if (name.size() > valuesSuffix.size() && name.ends_with(valuesSuffix))
            base = name.substr(0, name.size() - valuesSuffix.size());
        else if (name.size() > offsetsSuffix.size() && name.ends_with(offsetsSuffix))
            base = name.substr(0, name.size() - offsetsSuffix.size());

        // A binding for the full name wins, so an input bound as "tokens.values" is fed as a dense
        // input even when a ragged field "tokens" exists.
        std::optional<std::string> bound = boundField(name);
        if (!bound && !base.empty()) {
            std::optional<std::string> raggedBound = boundField(base);
            // Without a binding, the base name counts only if the schema has a ragged field of
            // that name; otherwise the input goes on to the dense path under its full name.
            const bool raggedByName = schema.contains(base) && schema.getField(base).kind == DatasetFieldKind::RAGGED;
            if (raggedBound || raggedByName) {
                if (!raggedDone.insert(base).second)
                    continue;
                const DatasetField &field = fieldNamed(raggedBound.value_or(base), base);
                if (field.kind != DatasetFieldKind::RAGGED)
                    throw std::invalid_argument("Trainer: ragged network input '" + base + "' is fed by dataset field '" +
                                                field.name + "', which is not ragged.");
                // Both halves must be external inputs, because the descriptor below takes the
                // capacity from one and the offsets type from the other.
                auto values = inputs.find(RaggedNetworkInput::Builder::valuesInputName(base));
                auto offsets = inputs.find(RaggedNetworkInput::Builder::offsetsInputName(base));
                if (values == inputs.end() || offsets == inputs.end())
                    throw std::invalid_argument("Trainer: ragged network input '" + base +
                                                "' shares another input's row partition; only ragged inputs with offsets of "
                                                "their own can be fed from a dataset.");
                const TensorDescriptor valuesDescriptor = TensorDescriptor(values->second->getDataType(), values->second->getDimensions());
                const std::vector<uint64_t> &valueDimensions = valuesDescriptor.getDimensions();
                // The first dimension of the values input is its capacity and the rest is the
                // shape of one value: [512, 16] gives trailing [16] and maxTotalValues 512. With
                // no dimensions at all the iterator stays at begin(), and the check below refuses
                // the input.
                std::vector<uint64_t> trailing(valueDimensions.begin() + (valueDimensions.empty() ? 0 : 1), valueDimensions.end());
                if (valuesDescriptor.getDataType() != field.dataType || trailing != field.dimensions || valueDimensions.empty())
                    throw std::invalid_argument("Trainer: dataset field '" + field.name + "' holds ragged rows of " +
                                                describe(field.dataType, field.dimensions) + " values, but network input '" +
                                                base + "' takes rows of " + describe(valuesDescriptor.getDataType(), trailing) +
                                                " values.");
                KavoImplementation::RaggedTensor::Descriptor descriptor;
                descriptor.values = valuesDescriptor;
                descriptor.rowPartition.offsetsDataType = offsets->second->getDataType();
                // The row partition is fixed to this batch size, so another batch size needs
                // another feed.
                descriptor.rowPartition.batchSize = batchSize;
                descriptor.rowPartition.maxTotalValues = valueDimensions[0];
                _raggedDescriptors.emplace(field.id, descriptor);
                _inputs.push_back(Input{base, field.name, field.id, true, std::nullopt});
                continue;
            }
        }

        const DatasetField &field = fieldNamed(bound.value_or(name), name);
        if (field.kind == DatasetFieldKind::RAGGED)
            throw std::invalid_argument("Trainer: dataset field '" + field.name + "' is ragged, but network input '" + name +
                                        "' is dense.");
        const TensorDescriptor expected = batchDescriptorOf(*input, batchSize);
        std::vector<uint64_t> fieldBatchDimensions = field.dimensions;
        fieldBatchDimensions.insert(fieldBatchDimensions.begin(), batchSize);
        // Comparing with the batch dimension in place also catches an input whose built-in batch
        // size differs: a fixed [16, 8] fails at batch size 32 against a field of [8].
        if (fieldBatchDimensions != expected.getDimensions())
            throw std::invalid_argument("Trainer: dataset field '" + field.name + "' holds " +
                                        describe(field.dataType, field.dimensions) + " per example, but network input '" +
                                        name + "' takes " + describe(input->getDataType(), input->getDimensions()) + ".");
        Input feed{name, field.name, field.id, false, std::nullopt};
        if (field.dataType != input->getDataType()) {
            // The element types may differ, but the input's type must be a storage type. The
            // descriptor kept in convertTo includes the batch dimension, so a buffer for a whole
            // batch can be allocated from it later.
            if (!isStorageDataType(input->getDataType()))
                throw std::invalid_argument("Trainer: network input '" + name + "' has no storage element type.");
            feed.convertTo = expected;
        }
        _inputs.push_back(feed);
    }
}

void BatchFeed::addRequirements(FieldRequirements &requirements) const {
    for (const Input &input : _inputs) {
        FieldRequirement requirement{input.fieldId, std::nullopt};
        if (input.ragged)
            requirement.raggedTensorDescriptor = _raggedDescriptors.at(input.fieldId);
        // The map may already hold requirements from another feed. emplace leaves an existing
        // entry alone, so a field that is already there must ask for the same ragged layout.
        auto [existing, inserted] = requirements.emplace(input.fieldId, requirement);
        const auto &held = existing->second.raggedTensorDescriptor;
        const auto &wanted = requirement.raggedTensorDescriptor;
        // Two absent descriptors count as the same, which covers dense fields; the dereferences
        // are reached only when both are present.
        const bool same = held.has_value() == wanted.has_value() &&
                          (!held || (held->values == wanted->values && held->rowPartition == wanted->rowPartition));
        if (!inserted && !same)
            throw std::invalid_argument("Trainer: dataset field '" + input.fieldName +
                                        "' feeds ragged inputs of different capacities.");
    }
}

// Writes to the conversion buffers without a lock, so calls on one feed must not overlap.
Batch BatchFeed::networkBatch(const Batch &datasetBatch) {
    Batch batch;
    for (const Input &input : _inputs) {
        if (input.ragged) {
            batch.insert(input.networkInputName, datasetBatch.getRaggedTensor(input.fieldName));
            continue;
        }
        const KavoImplementation::Tensor &source = datasetBatch.getTensor(input.fieldName);
        if (!input.convertTo) {
            batch.insert(input.networkInputName, source);
            continue;
        }
        auto buffer = _conversionBuffers.find(input.networkInputName);
        // Allocated in CPU memory on first use and kept for later calls, which write over its
        // contents.
        if (buffer == _conversionBuffers.end())
            buffer = _conversionBuffers
                         .emplace(input.networkInputName, KavoImplementation::Tensor(TensorPlacement(TensorPlacement::MemDevices::CPU, 0), *input.convertTo))
                         .first;
        // One element count serves both sides of the conversion, so the source must hold exactly
        // as many elements as the buffer made for a full batch.
        KAVO_CHECK(source.getTotalNumElements() == buffer->second.getTotalNumElements());
        convertElements(source.getMemPtr(), source.getDataType(), buffer->second.getMemPtr(), buffer->second.getDataType(),
                        source.getTotalNumElements());
        batch.insert(input.networkInputName, buffer->second);
    }
    // Passed on only when the dataset batch has a count, so an absent count is not turned into a
    // number.
    if (datasetBatch.getValidExampleCount())
        batch.setValidExampleCount(*datasetBatch.getValidExampleCount());
    return batch;
}

}  // namespace Kavo
