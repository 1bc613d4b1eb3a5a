#pragma once

// The batch source of the training loop.
//
// How the trainer uses it:
//
//     std::shared_ptr<Kavo::BatchSession> session =
//         dataset->openSession(manifest, batchPolicy, accessPolicy, queueDepth, requirements);
//     // optional, before the first batch of any split:
//     session->setBatchTailModeForRuntime(Kavo::BatchTailMode::WRAPPED_TAIL);
//     for (uint64_t b = 0; b < session->getNumBatches(Kavo::ExampleType::TRAIN); ++b) {
//         uint64_t batchNum = b;                    // a number >= getNumBatches means "the next one"
//         Batch batch = session->acquireBatch(Kavo::ExampleType::TRAIN, batchNum);
//         ... batch.getTensor(name), batch.getRaggedTensor(name), batch.getValidExampleCount() ...
//         session->recycleBatch(Kavo::ExampleType::TRAIN, batch);   // hands the buffers back
//     }
//     session->cancel();   // from any thread; later acquires fail, recycles are ignored
//
// - acquireBatch and recycleBatch may be called from any thread, without the Python interpreter
//   lock; one split is served by one caller at a time, different splits may be served at once.
// - At most queueDepth batches of one split (and no more than its epoch has) may be held
//   (acquired and not yet recycled); one more acquire waits until a batch of that split is recycled, or the session is cancelled.
// - Tensors of a batch are host (CPU) tensors laid out [batchSize, ...field dimensions]; a ragged
//   field gives a KavoImplementation::RaggedTensor whose values capacity and row count are those
//   of the field's requirement. A batch keeps its tensors valid until it is recycled; after a
//   recycle the buffers are refilled by later batches.
// - The last batch of a split in the exact tail mode is partial: getValidExampleCount() gives
//   the number of real examples; its remaining dense rows repeat the last real example and its
//   remaining ragged rows are empty. In the wrapped tail mode every batch is full and the split
//   continues from its start.
// - A session may record which dataset example each valid row holds (Batch::setExampleIndices),
//   so that a failure about a row names the example; the host sessions always do.
// - Training batches follow a full-period random order when the batch policy randomizes the
//   training population (reproducible with its seed); validation and test batches are in order.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "DeepLearning/Api/Network/Batch.h"
#include "DeepLearning/Implementation/Tensor/RaggedTensor.h"

namespace Kavo {

// The most batches of one split a session may keep buffers for (its max_in_flight_batches);
// larger values are refused before anything is allocated. A split never gets buffers for more
// batches than one epoch of it has.
inline constexpr uint64_t MAX_IN_FLIGHT_BATCHES = uint64_t(1) << 16;

// The split a session serves.
enum class ExampleType : int32_t { TRAIN = 3, VALIDATE = 4, TEST = 5 };

// How the last batch of a split is formed.
enum class BatchTailMode : int32_t { EXACT_PARTIAL = 0, WRAPPED_TAIL = 1 };

// A field every batch must carry. A ragged field names the capacity of its batches (rows = the
// batch size, the values capacity, an optional bound per row, the offsets type); other fields
// carry no descriptor.
struct FieldRequirement {
    uint64_t fieldId = 0;
    std::optional<KavoImplementation::RaggedTensor::Descriptor> raggedTensorDescriptor;
};

// Keyed by field id; each key equals its requirement's fieldId.
using FieldRequirements = std::map<uint64_t, FieldRequirement>;

class BatchSession : public std::enable_shared_from_this<BatchSession> {
   public:
    virtual ~BatchSession();

    virtual uint64_t getBatchSize() const { return _batchSize; }
    virtual uint64_t getNumBatches(ExampleType exampleType) const = 0;
    virtual uint64_t getNumExamples(ExampleType exampleType) const = 0;
    virtual uint64_t getNextBatchNum(ExampleType exampleType) const = 0;
    virtual std::string getDatasetName() const { return _datasetName; }
    // The fields every batch carries; by default none are declared.
    virtual const FieldRequirements &getFieldRequirements() const;
    virtual void cancel() {}

    // Fills and returns one batch of the split. batchNum below getNumBatches asks for that batch;
    // any larger number asks for the split's next batch, and is replaced by its number.
    virtual Batch acquireBatch(ExampleType exampleType, uint64_t &batchNum) = 0;
    // Returns a batch obtained from acquireBatch of the same split.
    virtual void recycleBatch(ExampleType exampleType, Batch &batch) = 0;

    BatchTailMode getBatchTailMode() const { return _batchTailMode; }
    // Changes the tail mode; the session may refuse (and then keeps its mode).
    void setBatchTailModeForRuntime(BatchTailMode mode);

    // The implementation's part of setBatchTailModeForRuntime. By default only the exact mode is
    // accepted.
    virtual void setBatchTailModeForRuntimeImpl(BatchTailMode mode);

   protected:
    BatchSession() = default;
    BatchSession(uint64_t batchSize, std::string datasetName)
        : _batchSize(batchSize), _datasetName(std::move(datasetName)) {}

    uint64_t _batchSize = 0;
    std::string _datasetName;
    BatchTailMode _batchTailMode = BatchTailMode::EXACT_PARTIAL;
};

}  // namespace Kavo
