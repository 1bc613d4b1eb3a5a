/*
 * Assembles batches in CPU memory from a dataset's examples, for separate training, validation and
 * test splits. The constructor checks the field requirements against the schema, works out byte
 * sizes, and gives each non-empty split its own queues of reusable buffers. acquireBatch picks
 * examples, measures ragged rows, takes one buffer from each of the split's queues, fills them and
 * returns them as a Batch. The caller then holds those buffers until recycleBatch, called with the
 * same example type, returns them for reuse. Position in an epoch lives in the split: the next
 * batch number, the random order and the wrap cursor. Cancelling closes the queues and makes later
 * acquireBatch calls throw.
 */
#include "DeepLearning/Api/Data/HostBatchSession.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "DeepLearning/Api/Data/NamedDataset.h"
#include "DeepLearning/Implementation/Data/DataTypeText.h"
#include "Utilities/Common/CheckedArithmetic.h"

namespace Kavo {

using KavoImplementation::DataType;
using KavoImplementation::FullPeriodRandom;
using KavoImplementation::RaggedTensor;
using KavoImplementation::RowPartitionRuntime;
using KavoImplementation::Tensor;
using KavoImplementation::TensorDescriptor;
using KavoImplementation::TensorPlacement;
using KavoImplementation::multiplyChecked;
using KavoImplementation::productChecked;

namespace {

// Writes one offset in the descriptor's offsets type (independent of how the dataset stores them).
void writeRaggedOffset(Tensor &offsets, uint64_t index, uint64_t value, const std::string &displayName) {
    switch (offsets.getDataType()) {
        case DataType::UINT32:
            // Without this check the cast would silently drop the high bits, and a row would
            // appear to start near the beginning of the values.
            KAVO_CHECK(value <= std::numeric_limits<uint32_t>::max());
            offsets.getMemPtr<uint32_t>()[index] = static_cast<uint32_t>(value);
            return;
        case DataType::UINT64:
            offsets.getMemPtr<uint64_t>()[index] = value;
            return;
        default:
            throw std::runtime_error(displayName + " ragged offsets dtype is not canonical.");
    }
}

// The first dimension of a values tensor is its capacity in values, so the rest is the shape of
// one value: {4096, 3} gives {3}. The descriptor must have at least one dimension.
std::vector<uint64_t> trailingDimensions(const TensorDescriptor &values) {
    const std::vector<uint64_t> &dimensions = values.getDimensions();
    return std::vector<uint64_t>(dimensions.begin() + 1, dimensions.end());
}

// One overflow flag is passed through both multiplications, so a single test afterwards covers the
// element count and the byte count. Dimensions {28, 28} with 4-byte elements give 3136 bytes.
uint64_t checkedBytes(const std::vector<uint64_t> &dimensions, DataType dataType, const std::string &what) {
    bool overflowed = false;
    const uint64_t bytes = multiplyChecked(productChecked(dimensions, overflowed),
                                           KavoImplementation::storedElementSize(dataType), overflowed);
    if (overflowed)
        throw std::runtime_error(what + " is too large");
    return bytes;
}

// Hands a buffer taken for loading back to its queue when a batch cannot be completed.
void abandonLoadedBuffer(AsyncTensorQueue &queue, const Tensor &buffer) {
    // The buffer goes through the whole cycle of loaded, taken for unloading and unloaded, so that
    // it ends up available for loading again. If the queue refuses it as loaded, there is nothing
    // further to hand back.
    if (!queue.bufferLoaded(buffer))
        return;
    Tensor unloaded;
    if (queue.getBufferToUnload(unloaded))
        queue.bufferUnloaded(unloaded);
}

}  // namespace

// Checks run before any buffer is allocated, and their order matters: the dataset pointer is
// tested before the manifest is validated against it, and the requirements are settled before the
// plans and queues that are built from them. The session keeps its own copies of the manifest and
// requirements.
HostBatchSession::HostBatchSession(std::string displayName,
                                   std::shared_ptr<const NamedDataset> dataset,
                                   const DatasetSplitManifest &manifest,
                                   const BatchPolicy &batchPolicy,
                                   uint64_t queueDepth,
                                   const FieldRequirements &requirements)
    : BatchSession(batchPolicy.getBatchSize(), std::string()),
      _displayName(std::move(displayName)),
      _dataset(std::move(dataset)),
      _manifest(manifest),
      _requirements(requirements),
      _queueDepth(queueDepth),
      _randomizeTrain(batchPolicy.getRandomizeTrain()) {
    if (_dataset == nullptr)
        throw std::runtime_error(_displayName + " dataset must not be null.");
    if (_queueDepth == 0)
        throw std::runtime_error(_displayName + " queue depth must be >= 1.");
    if (_queueDepth > MAX_IN_FLIGHT_BATCHES)
        throw std::invalid_argument(_displayName + " max_in_flight_batches is " + std::to_string(_queueDepth) + "; at most " +
                                    std::to_string(MAX_IN_FLIGHT_BATCHES) + " batches of a population can be in flight.");
    _manifest.validateAgainst(*_dataset);

    const DatasetSchema &schema = _dataset->getSchema();
    // No requirements means every field of the schema is wanted. That works only without ragged
    // fields, because their buffer capacity and offsets type come from a descriptor and cannot be
    // derived from the schema.
    if (_requirements.empty()) {
        for (const DatasetField &field : schema.fields()) {
            if (field.kind == DatasetFieldKind::RAGGED)
                throw std::runtime_error(_displayName + " requires an explicit materialization descriptor for ragged field '" +
                                         field.name + "'.");
            _requirements.emplace(field.id, FieldRequirement{field.id, std::nullopt});
        }
    } else {
        for (const auto &[key, requirement] : _requirements) {
            // The map key and the id inside the requirement must agree, since later code looks
            // fields up by the key alone.
            if (key != requirement.fieldId)
                throw std::runtime_error(_displayName + " field requirement key/id mismatch.");
            if (!schema.containsId(key))
                throw std::runtime_error(_displayName + " field requirement names field id " + std::to_string(key) +
                                         ", which the dataset does not have.");
            const DatasetField &field = schema.getField(key);
            if (field.kind == DatasetFieldKind::RAGGED) {
                if (!requirement.raggedTensorDescriptor)
                    throw std::runtime_error(_displayName + " ragged field '" + field.name +
                                             "' requires a materialization descriptor.");
                const RaggedTensor::Descriptor &descriptor = *requirement.raggedTensorDescriptor;
                // The element type and value shape must match exactly because rows are copied as
                // raw bytes with a stride computed from the schema field. The batch size must
                // match because the offsets buffer is sized from the descriptor but filled up to
                // _batchSize.
                if (descriptor.values.getDataType() != field.dataType ||
                    trailingDimensions(descriptor.values) != field.dimensions ||
                    descriptor.rowPartition.batchSize != _batchSize)
                    throw std::runtime_error(_displayName + " ragged materialization contract does not match field '" +
                                             field.name + "'.");
                const uint64_t capacity = descriptor.values.getDimensions()[0];
                // acquireBatch limits a batch by maxTotalValues, not by the capacity, so this
                // comparison is what keeps the packed rows inside the values buffer. A capacity of
                // 1000 with maxTotalValues of 1200 is refused.
                if (capacity < descriptor.rowPartition.maxTotalValues)
                    throw std::runtime_error(_displayName + " ragged field '" + field.name + "' values capacity " +
                                             std::to_string(capacity) + " is smaller than maxTotalValues=" +
                                             std::to_string(descriptor.rowPartition.maxTotalValues) + ".");
                const std::optional<uint64_t> &maxValuesPerRow = descriptor.rowPartition.maxValuesPerRow;
                if (maxValuesPerRow && (*maxValuesPerRow == 0 || *maxValuesPerRow > capacity))
                    throw std::runtime_error(_displayName + " ragged field '" + field.name +
                                             "' maxValuesPerRow must be from 1 to the values capacity " +
                                             std::to_string(capacity) + ".");
            } else if (requirement.raggedTensorDescriptor) {
                throw std::runtime_error(_displayName + " non-ragged field '" + field.name +
                                         "' cannot carry a RaggedTensor materialization descriptor.");
            }
        }
    }
    // Plans hold pointers into the dataset's schema, which stay usable because the session shares
    // ownership of the dataset. Only one of the two sizes is set: bytes per value for ragged
    // fields, bytes per whole example for the others.
    for (const auto &[fieldId, requirement] : _requirements) {
        FieldPlan plan;
        plan.field = &schema.getField(fieldId);
        const std::string what = _displayName + " field '" + plan.field->name + "'";
        if (plan.field->kind == DatasetFieldKind::RAGGED)
            plan.bytesPerValue = checkedBytes(plan.field->dimensions, plan.field->dataType, what);
        else
            plan.bytesPerExample = checkedBytes(plan.field->dimensions, plan.field->dataType, what);
        _plans.emplace(fieldId, plan);
    }

    // Only the training split is randomized and receives the seed. A manifest without a test set
    // yields an empty split, which reports zero examples and owns no queues.
    initializeSplit(_train, _manifest.getTrain(), _randomizeTrain, batchPolicy.getRandomSeed());
    initializeSplit(_validation, _manifest.getValidation(_manifest.getDefaultValidationName()), false, std::nullopt);
    initializeSplit(_test, _manifest.getTest() ? *_manifest.getTest() : ExampleIndexSet(), false, std::nullopt);
}

// After cancel() this closes the same queues a second time, so closing a queue must remain
// repeatable.
HostBatchSession::~HostBatchSession() {
    closeSessionQueues(_train);
    closeSessionQueues(_validation);
    closeSessionQueues(_test);
}

// Prepares the example list, the optional random order and one set of open queues per required
// field. With 10 examples, a batch size of 4 and a queue depth of 8, each queue gets 3 buffers,
// one for each batch the split can produce.
void HostBatchSession::initializeSplit(SplitState &split, const ExampleIndexSet &indexSet, bool randomize,
                                       std::optional<uint64_t> seed) {
    // Set before the early return, so that an empty split still has an index set of size zero.
    split.indexSet = std::make_shared<const ExampleIndexSet>(indexSet);
    const uint64_t n = split.indexSet->size();
    if (n == 0)
        return;
    if (randomize) {
        // The generator yields positions within the split, from 0 to n - 1, which selectExamples
        // maps to dataset indices. Without a seed it keeps the state it was constructed with.
        split.randomOrder = std::make_unique<FullPeriodRandom>(n, false);
        if (seed)
            split.randomOrder->reseed(seed);
    }
    const TensorPlacement placement(TensorPlacement::MemDevices::CPU, 0);
    // Buffers for more batches than the split has would never be filled.
    const uint64_t depth = std::min<uint64_t>(_queueDepth, (n + _batchSize - 1) / _batchSize);
    for (const auto &[fieldId, requirement] : _requirements) {
        const DatasetField &field = *_plans.at(fieldId).field;
        if (field.kind == DatasetFieldKind::RAGGED) {
            KAVO_CHECK(requirement.raggedTensorDescriptor.has_value());
            const RaggedTensor::Descriptor &descriptor = *requirement.raggedTensorDescriptor;
            RaggedFieldQueues queues;
            // A ragged field needs two queues, and their buffers travel as a pair. Offsets have
            // one entry more than there are rows: a batch of 4 has 5, where entry i is the start
            // of row i and entry i + 1 its end.
            queues.values = std::make_unique<AsyncTensorQueue>(depth, descriptor.values, placement);
            queues.offsets = std::make_unique<AsyncTensorQueue>(
                depth, TensorDescriptor(descriptor.rowPartition.offsetsDataType, {descriptor.rowPartition.batchSize + 1}),
                placement);
            queues.values->open();
            queues.offsets->open();
            split.raggedQueues.emplace(fieldId, std::move(queues));
        } else {
            // The batch size becomes the leading dimension: examples shaped {28, 28} in batches of
            // 32 give a {32, 28, 28} buffer.
            std::vector<uint64_t> dimensions{_batchSize};
            dimensions.insert(dimensions.end(), field.dimensions.begin(), field.dimensions.end());
            // Every row of a dense batch is written before it is read (a partial batch repeats its
            // last example), so its buffers need no clearing: opening a session (every fit) would
            // otherwise clear every buffer on the caller's thread, and the buffers of the last
            // session are reused rather than faulted in again.
            auto queue = std::make_unique<AsyncTensorQueue>(depth, TensorDescriptor(field.dataType, dimensions), placement,
                                                            KavoImplementation::DeviceMemory::Contents::WrittenBeforeRead);
            queue->open();
            split.denseQueues.emplace(fieldId, std::move(queue));
        }
    }
}

HostBatchSession::SplitState &HostBatchSession::splitFor(ExampleType exampleType) {
    // The const_cast is sound because this overload runs only on a non-const session, so the split
    // it reaches is not const either.
    return const_cast<SplitState &>(static_cast<const HostBatchSession *>(this)->splitFor(exampleType));
}

const HostBatchSession::SplitState &HostBatchSession::splitFor(ExampleType exampleType) const {
    switch (exampleType) {
        case ExampleType::TRAIN: return _train;
        case ExampleType::VALIDATE: return _validation;
        case ExampleType::TEST: return _test;
    }
    // Reached only by a value outside the enumerators handled above, for example one produced by a
    // cast.
    throw std::runtime_error("Unsupported ExampleType");
}

uint64_t HostBatchSession::getNumExamples(ExampleType exampleType) const {
    const SplitState &split = splitFor(exampleType);
    return split.indexSet ? split.indexSet->size() : 0;
}

uint64_t HostBatchSession::getNumBatches(ExampleType exampleType) const {
    const uint64_t n = getNumExamples(exampleType);
    if (n == 0)
        return 0;
    // Rounds up so that a partial last batch counts: 10 examples in batches of 4 give (4 + 10 - 1)
    // / 4 = 3.
    return (_batchSize + n - 1) / _batchSize;
}

uint64_t HostBatchSession::getNextBatchNum(ExampleType exampleType) const { return splitFor(exampleType).nextBatchNum; }

// Chooses the dataset indices for one batch. Random and wrapped selection advance state kept in
// the split, so calling this twice for the same start gives different examples; only plain
// sequential selection depends on start alone.
std::vector<uint64_t> HostBatchSession::selectExamples(ExampleType exampleType, SplitState &split, uint64_t start,
                                                       uint64_t validExampleCount) {
    const uint64_t n = split.indexSet->size();
    std::vector<uint64_t> examples;
    examples.reserve(validExampleCount);
    for (uint64_t k = start; k < start + validExampleCount; ++k) {
        uint64_t position;
        // In random order the batch number has no influence on which examples are drawn; they are
        // simply the next ones from the generator.
        if (exampleType == ExampleType::TRAIN && split.randomOrder) {
            position = split.randomOrder->getRandomNumber();
        } else if (_batchTailMode == BatchTailMode::WRAPPED_TAIL) {
            // The cursor carries on across epochs. With 10 examples and batches of 4, the third
            // batch takes positions 8, 9, 0, 1, and the next epoch begins at position 2.
            position = split.wrapCursor;
            split.wrapCursor = (split.wrapCursor + 1) % n;
        } else {
            // k stays below n here because acquireBatch cuts validExampleCount to the examples
            // remaining after start.
            position = k;
        }
        examples.push_back(split.indexSet->at(position));
    }
    return examples;
}

// Builds one complete batch. The work is ordered so that failures come early: rows are measured
// before buffers are taken, and the batch number advances only once everything has been filled.
Batch HostBatchSession::acquireBatch(ExampleType exampleType, uint64_t &batchNum) {
    if (_cancelled.load())
        throw std::runtime_error(_displayName + " has been cancelled.");
    SplitState &split = splitFor(exampleType);
    if (!split.indexSet || split.indexSet->size() == 0)
        throw std::runtime_error(_displayName + " cannot get a batch from an empty split.");
    const uint64_t n = split.indexSet->size();
    const uint64_t numBatches = getNumBatches(exampleType);
    // batchNum is both input and output. A value within range asks for that batch; anything at or
    // beyond the number of batches means the next one in turn, and the caller reads back which was
    // chosen.
    if (batchNum >= numBatches)
        batchNum = split.nextBatchNum;
    const uint64_t b = batchNum;
    const uint64_t start = b * _batchSize;
    // With 10 examples and a batch size of 4, batch 2 starts at 8 and has min(4, 2) = 2 valid
    // examples. In wrapped-tail mode it has all 4, the missing ones coming from the start of the
    // split.
    const uint64_t validExampleCount =
        _batchTailMode == BatchTailMode::WRAPPED_TAIL ? _batchSize : std::min(_batchSize, n - start);
    KAVO_CHECK(validExampleCount > 0);
    std::vector<uint64_t> examples = selectExamples(exampleType, split, start, validExampleCount);

    // Ragged capacity pass: every selected row must fit its field's bounds before any buffer is taken.
    std::map<uint64_t, std::vector<uint64_t>> raggedRowLengths;
    std::map<uint64_t, uint64_t> raggedActiveValueCounts;
    for (const auto &[fieldId, queues] : split.raggedQueues) {
        const DatasetField &field = *_plans.at(fieldId).field;
        const FieldRequirement &requirement = _requirements.at(fieldId);
        KAVO_CHECK(requirement.raggedTensorDescriptor.has_value());
        const KavoImplementation::RowPartitionDescriptor &partition = requirement.raggedTensorDescriptor->rowPartition;
        // The lengths are kept for the copying step, so the same numbers that passed the limits
        // decide how much is written.
        std::vector<uint64_t> &lengths = raggedRowLengths[fieldId];
        uint64_t active = 0;
        for (uint64_t i = 0; i < validExampleCount; ++i) {
            const uint64_t example = examples[i];
            const uint64_t row = raggedRowLength(fieldId, example);
            if (partition.maxValuesPerRow && row > *partition.maxValuesPerRow)
                throw std::runtime_error(_displayName + " ragged field '" + field.name + "' selected row " +
                                         std::to_string(i) + " (dataset example " + std::to_string(example) + ") has " +
                                         std::to_string(row) + " values, exceeding maxValuesPerRow=" +
                                         std::to_string(*partition.maxValuesPerRow) + ".");
            // Comparing with the remaining room, rather than adding first, cannot overflow; active
            // never exceeds maxTotalValues, so the subtraction cannot wrap. With a limit of 100
            // and 90 already used, a row of 15 fails because 15 > 10.
            if (row > partition.maxTotalValues - active)
                throw std::runtime_error(_displayName + " ragged field '" + field.name +
                                         "' exceeds maxTotalValues=" + std::to_string(partition.maxTotalValues) +
                                         " while materializing selected row " + std::to_string(i) +
                                         " (dataset example " + std::to_string(example) +
                                         ", active_before=" + std::to_string(active) +
                                         ", row_values=" + std::to_string(row) + ").");
            active += row;
            lengths.push_back(row);
        }
        raggedActiveValueCounts[fieldId] = active;
    }

    // Take one buffer of every queue.
    std::map<uint64_t, Tensor> tensors;
    std::map<uint64_t, std::pair<Tensor, Tensor>> raggedBuffers;
    // Returns whatever has been taken so far. A ragged pair can be half filled when taking the
    // offsets buffer fails, hence the separate isInitialized() tests.
    auto abandonBuffers = [&]() {
        for (const auto &[fieldId, tensor] : tensors)
            abandonLoadedBuffer(*split.denseQueues.at(fieldId), tensor);
        for (const auto &[fieldId, buffers] : raggedBuffers) {
            const RaggedFieldQueues &queues = split.raggedQueues.at(fieldId);
            if (buffers.first.isInitialized())
                abandonLoadedBuffer(*queues.values, buffers.first);
            if (buffers.second.isInitialized())
                abandonLoadedBuffer(*queues.offsets, buffers.second);
        }
    };
    std::map<uint64_t, RaggedTensor> raggedTensors;
    try {
        for (auto &[fieldId, queue] : split.denseQueues) {
            Tensor tensor;
            KAVO_CHECK(queue->getBufferToLoad(tensor));
            // Recorded as soon as it is taken, so that a failure on a later queue still finds this
            // buffer and returns it.
            tensors[fieldId] = tensor;
        }
        for (auto &[fieldId, queues] : split.raggedQueues) {
            std::pair<Tensor, Tensor> &buffers = raggedBuffers[fieldId];
            Tensor values;
            KAVO_CHECK(queues.values->getBufferToLoad(values));
            buffers.first = values;
            Tensor offsets;
            KAVO_CHECK(queues.offsets->getBufferToLoad(offsets));
            buffers.second = offsets;
        }

        // Dense fields: one block copy per example; a partial batch repeats its last example.
        for (auto &[fieldId, tensor] : tensors) {
            const uint64_t bytes = _plans.at(fieldId).bytesPerExample;
            uint8_t *rows = tensor.getMemPtr<uint8_t>();
            for (uint64_t i = 0; i < validExampleCount; ++i)
                copyExample(fieldId, examples[i], rows + i * bytes);
            // With 2 valid examples in a batch of 4, rows 2 and 3 become copies of row 1. The copy
            // source exists because validExampleCount was checked to be above zero.
            for (uint64_t i = validExampleCount; i < _batchSize; ++i)
                std::memcpy(rows + i * bytes, rows + (validExampleCount - 1) * bytes, bytes);
        }

        // Ragged fields: rows packed one after another; the rows of a partial batch's tail are empty.
        for (auto &[fieldId, buffers] : raggedBuffers) {
            Tensor &values = buffers.first;
            Tensor &offsets = buffers.second;
            const uint64_t bytesPerValue = _plans.at(fieldId).bytesPerValue;
            const std::vector<uint64_t> &lengths = raggedRowLengths.at(fieldId);
            uint8_t *packed = values.getMemPtr<uint8_t>();
            // Offsets are running totals that start at zero. Three valid rows of lengths 3, 0 and
            // 2 in a batch of 4 give 0, 3, 3, 5, 5; the repeated 5 is the empty tail row.
            writeRaggedOffset(offsets, 0, 0, _displayName);
            uint64_t activeValueCount = 0;
            for (uint64_t i = 0; i < validExampleCount; ++i) {
                if (lengths[i] != 0)
                    copyRaggedRow(fieldId, examples[i], lengths[i], packed + activeValueCount * bytesPerValue);
                activeValueCount += lengths[i];
                writeRaggedOffset(offsets, i + 1, activeValueCount, _displayName);
            }
            // The packed total must equal the total that was checked against maxTotalValues before
            // the buffers were taken.
            KAVO_CHECK(activeValueCount == raggedActiveValueCounts.at(fieldId));
            for (uint64_t i = validExampleCount; i < _batchSize; ++i)
                writeRaggedOffset(offsets, i + 1, activeValueCount, _displayName);
            const KavoImplementation::RowPartitionDescriptor &partition =
                _requirements.at(fieldId).raggedTensorDescriptor->rowPartition;
            // Created only after all _batchSize + 1 offsets are written, tail included, so the
            // partition never describes leftovers from the buffer's previous use.
            auto rowPartition = std::make_shared<const RowPartitionRuntime>(offsets, values.getDimensions()[0],
                                                                            partition.maxValuesPerRow);
            raggedTensors.emplace(fieldId, RaggedTensor(values, std::move(rowPartition)));
        }
    } catch (...) {
        // Without this, each failed batch would keep its buffers out of circulation and the queues
        // would eventually run out.
        abandonBuffers();
        throw;
    }

    // Moves on only after successful assembly, so after a failure the next batch in turn is still
    // the same number. It returns to 0 after the last batch: with 3 batches, b = 2 gives (2 + 1) %
    // 3 = 0.
    split.nextBatchNum = (b + 1) % numBatches;

    // Hand every buffer on; the one just loaded is the one to unload.
    for (auto &[fieldId, queue] : split.denseQueues)
        KAVO_CHECK(queue->bufferLoaded(tensors.at(fieldId)));
    for (auto &[fieldId, queues] : split.raggedQueues) {
        const RaggedTensor &ragged = raggedTensors.at(fieldId);
        KAVO_CHECK(queues.values->bufferLoaded(ragged.getValues()));
        KAVO_CHECK_TEXT(queues.offsets->bufferLoaded(ragged.getRowPartitionRuntime().getOffsets()),
                        "queues.offsets->bufferLoaded(ragged.getOffsets())");
    }
    // Each buffer is taken out again right after being handed in, since it was filled on this same
    // call. From here the queue counts it as being unloaded until recycleBatch reports it
    // finished.
    for (auto &[fieldId, queue] : split.denseQueues)
        KAVO_CHECK(queue->getBufferToUnload(tensors.at(fieldId)));
    for (auto &[fieldId, queues] : split.raggedQueues) {
        Tensor values;
        KAVO_CHECK(queues.values->getBufferToUnload(values));
        // Confirms that the queue gave back the very buffer just filled. Otherwise the values in
        // the batch could belong to a different batch than its offsets.
        KAVO_CHECK_TEXT(values.sharesStorageWith(raggedTensors.at(fieldId).getValues()),
                        "values == raggedTensors.at(fieldId).getValues()");
        Tensor offsets;
        KAVO_CHECK(queues.offsets->getBufferToUnload(offsets));
        KAVO_CHECK_TEXT(offsets.sharesStorageWith(raggedTensors.at(fieldId).getRowPartitionRuntime().getOffsets()),
                        "offsets == raggedTensors.at(fieldId).getOffsets()");
    }

    Batch batch;
    // The count is set only for a partial batch, telling the consumer that the rows after it are
    // padding.
    if (validExampleCount < _batchSize)
        batch.setValidExampleCount(validExampleCount);
    for (auto &[fieldId, tensor] : tensors)
        batch.insert(_plans.at(fieldId).field->name, tensor);
    for (auto &[fieldId, ragged] : raggedTensors)
        batch.insert(_plans.at(fieldId).field->name, ragged);
    // The list holds only the valid examples, without entries for repeated tail rows. It is moved,
    // so examples must not be used after this.
    batch.setExampleIndices(std::make_shared<const std::vector<uint64_t>>(std::move(examples)));
    return batch;
}

// Gives the batch's buffers back to the queues they came from. exampleType must be the one used to
// acquire it, because each split has its own queues. After cancellation the queues are closed and
// nothing needs returning.
void HostBatchSession::recycleBatch(ExampleType exampleType, Batch &batch) {
    if (_cancelled.load())
        return;
    SplitState &split = splitFor(exampleType);
    // Equal counts, together with the lookups by name below, mean the batch holds exactly the
    // session's fields.
    if (batch.size() != _requirements.size())
        throw std::runtime_error(_displayName + " returned batch has unexpected tensor count.");
    for (auto &[fieldId, queue] : split.denseQueues) {
        const std::string &name = _plans.at(fieldId).field->name;
        if (!batch.contains(name) || batch.isRaggedTensor(name))
            throw std::runtime_error(_displayName + " returned batch is missing tensor '" + name + "'.");
        KAVO_CHECK(queue->bufferUnloaded(batch.getTensor(name)));
    }
    for (auto &[fieldId, queues] : split.raggedQueues) {
        const std::string &name = _plans.at(fieldId).field->name;
        if (!batch.isRaggedTensor(name))
            throw std::runtime_error(_displayName + " returned batch is missing ragged tensor '" + name + "'.");
        const RaggedTensor &ragged = batch.getRaggedTensor(name);
        KAVO_CHECK(queues.values->bufferUnloaded(ragged.getValues()));
        // Values and offsets are returned together; keeping either one back would leave the two
        // queues with different numbers of available buffers.
        KAVO_CHECK_TEXT(queues.offsets->bufferUnloaded(ragged.getRowPartitionRuntime().getOffsets()),
                        "queues.offsets->bufferUnloaded(ragged.getOffsets())");
    }
}

// The tail mode may change only while every split is at the start of an epoch, as batches of one
// epoch must all follow the same rule. Resetting the cursors makes wrapped selection begin at
// position 0.
void HostBatchSession::setBatchTailModeForRuntimeImpl(BatchTailMode mode) {
    for (SplitState *split : {&_train, &_validation, &_test}) {
        KAVO_CHECK(split->nextBatchNum == 0);
        split->wrapCursor = 0;
    }
}

void HostBatchSession::closeSessionQueues(SplitState &split) {
    for (auto &[fieldId, queue] : split.denseQueues)
        queue->close();
    for (auto &[fieldId, queues] : split.raggedQueues) {
        queues.values->close();
        queues.offsets->close();
    }
}

void HostBatchSession::cancel() {
    // The exchange lets only the first caller do the closing. The flag is set before the queues
    // close, so calls starting from then on stop at their own check of it.
    if (_cancelled.exchange(true))
        return;
    // Queues are closed, not destroyed: a call running on another thread may still hold them.
    closeSessionQueues(_train);
    closeSessionQueues(_validation);
    closeSessionQueues(_test);
}

}  // namespace Kavo
