#pragma once

// The batch session of datasets whose examples can be read from host memory (in-memory arrays,
// memory-mapped dataset files). It decides which examples form each batch and fills host buffers
// taken from per-field queues; a derived class only says how one example of a field is read.
//
// Splits: the manifest's train population, its default validation population and its test
// population. Batch b of a split holds the examples at positions b * batchSize ... of the split
// (in a full-period random order for a randomized train split; from a running cursor that wraps
// around the split in the wrapped tail mode). A partial last batch repeats its last example in
// dense fields and leaves its ragged rows empty. Every batch records the dataset examples of its
// valid rows.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DeepLearning/Api/Data/AsyncTensorQueue.h"
#include "DeepLearning/Api/Data/BatchPolicy.h"
#include "DeepLearning/Api/Data/BatchSession.h"
#include "DeepLearning/Api/Data/DatasetSchema.h"
#include "DeepLearning/Api/Data/DatasetSplitManifest.h"
#include "Utilities/Random/FullPeriodRandom.h"

namespace Kavo {

class NamedDataset;

class HostBatchSession : public BatchSession {
   public:
    ~HostBatchSession() override;

    uint64_t getNumBatches(ExampleType exampleType) const override;
    uint64_t getNumExamples(ExampleType exampleType) const override;
    uint64_t getNextBatchNum(ExampleType exampleType) const override;
    const FieldRequirements &getFieldRequirements() const override { return _requirements; }
    void cancel() override;
    Batch acquireBatch(ExampleType exampleType, uint64_t &batchNum) override;
    void recycleBatch(ExampleType exampleType, Batch &batch) override;
    void setBatchTailModeForRuntimeImpl(BatchTailMode mode) override;

   protected:
    // Checks the arguments and the manifest against the dataset, resolves the field requirements
    // and creates the queues. displayName begins every message ("NumpyBatchSession").
    HostBatchSession(std::string displayName,
                     std::shared_ptr<const NamedDataset> dataset,
                     const DatasetSplitManifest &manifest,
                     const BatchPolicy &batchPolicy,
                     uint64_t queueDepth,
                     const FieldRequirements &requirements);

    // Copies the bytes of one example of a non-ragged field (its dimensions' product times its
    // element size) to destination.
    virtual void copyExample(uint64_t fieldId, uint64_t example, uint8_t *destination) const = 0;
    // The number of values in one example's row of a ragged field.
    virtual uint64_t raggedRowLength(uint64_t fieldId, uint64_t example) const = 0;
    // Copies the first numValues values of one example's row of a ragged field to destination
    // (numValues is what raggedRowLength returned for it).
    virtual void copyRaggedRow(uint64_t fieldId, uint64_t example, uint64_t numValues, uint8_t *destination) const = 0;

    const std::string &displayName() const { return _displayName; }
    const NamedDataset &dataset() const { return *_dataset; }

   private:
    struct RaggedFieldQueues {
        std::unique_ptr<AsyncTensorQueue> values;
        std::unique_ptr<AsyncTensorQueue> offsets;
    };
    struct SplitState {
        std::shared_ptr<const ExampleIndexSet> indexSet;
        uint64_t nextBatchNum = 0;
        uint64_t wrapCursor = 0;
        std::unique_ptr<KavoImplementation::FullPeriodRandom> randomOrder;
        std::map<uint64_t, std::unique_ptr<AsyncTensorQueue>> denseQueues;
        std::map<uint64_t, RaggedFieldQueues> raggedQueues;
    };
    // What acquireBatch needs of one required field, resolved once at opening.
    struct FieldPlan {
        const DatasetField *field = nullptr;
        uint64_t bytesPerExample = 0;  // non-ragged fields
        uint64_t bytesPerValue = 0;    // ragged fields
    };

    SplitState &splitFor(ExampleType exampleType);
    const SplitState &splitFor(ExampleType exampleType) const;
    void initializeSplit(SplitState &split, const ExampleIndexSet &indexSet, bool randomize,
                         std::optional<uint64_t> seed);
    void closeSessionQueues(SplitState &split);
    std::vector<uint64_t> selectExamples(ExampleType exampleType, SplitState &split, uint64_t start,
                                         uint64_t validExampleCount);

    std::string _displayName;
    std::shared_ptr<const NamedDataset> _dataset;
    DatasetSplitManifest _manifest;
    FieldRequirements _requirements;
    std::map<uint64_t, FieldPlan> _plans;
    uint64_t _queueDepth = 0;
    bool _randomizeTrain = false;
    std::atomic<bool> _cancelled{false};
    SplitState _train;
    SplitState _validation;
    SplitState _test;
};

}  // namespace Kavo
