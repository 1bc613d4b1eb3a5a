#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Api/Data/DatasetId.h"
#include "DeepLearning/Api/Data/ExampleIndexSet.h"

namespace Kavo {

class NamedDataset;

// Which examples of one dataset train, validate and test a model. Validation is one population
// or several named ones with a default; without an explicit test population the test population
// is the default validation population. The manifest records the identity and size of the
// dataset it was made for. Immutable; copies share the index sets.
class DatasetSplitManifest {
   public:
    // The name of the one validation population of a manifest built from a single set.
    static constexpr const char *SINGLE_VALIDATION_NAME = "validate";

    DatasetSplitManifest() = default;
    // Every index must be below the dataset's example count (std::invalid_argument otherwise).
    DatasetSplitManifest(const NamedDataset &dataset,
                         ExampleIndexSet train,
                         ExampleIndexSet validation,
                         std::optional<ExampleIndexSet> test);
    // The default must name one of at least one population; names must be non-empty.
    DatasetSplitManifest(const NamedDataset &dataset,
                         ExampleIndexSet train,
                         std::map<std::string, ExampleIndexSet> validation,
                         std::string defaultValidation,
                         std::optional<ExampleIndexSet> test);

    // Versioned JSON, written atomically; load checks every entry and fails with
    // std::runtime_error naming the file and the entry.
    static DatasetSplitManifest load(const std::filesystem::path &path);
    void save(const std::filesystem::path &path) const;

    // Throws std::invalid_argument unless the dataset is the one the manifest was made for (same
    // identity and example count) and every index is below its example count.
    void validateAgainst(const NamedDataset &dataset) const;

    const DatasetId &getDatasetId() const { return _datasetId; }
    uint64_t getNumExamples() const { return _numExamples; }
    const ExampleIndexSet &getTrain() const;
    // std::invalid_argument for a name that is not a validation population.
    const ExampleIndexSet &getValidation(const std::string &name) const;
    const std::string &getDefaultValidationName() const { return _defaultValidation; }
    // Population names in byte-wise order.
    std::vector<std::string> getValidationNames() const;
    // The test population as stored (the default validation population when none was given);
    // empty only for a default-constructed manifest.
    const std::shared_ptr<const ExampleIndexSet> &getTest() const { return _test; }
    bool hasExplicitTestSplit() const { return _explicitTestSplit; }

    bool operator==(const DatasetSplitManifest &other) const;

   private:
    void finish(std::optional<ExampleIndexSet> test);
    void requireIndicesBelow(uint64_t numExamples) const;

    DatasetId _datasetId;
    uint64_t _numExamples = 0;
    std::shared_ptr<const ExampleIndexSet> _train;
    std::map<std::string, std::shared_ptr<const ExampleIndexSet>> _validation;
    std::string _defaultValidation;
    std::shared_ptr<const ExampleIndexSet> _test;
    bool _explicitTestSplit = false;
};

}  // namespace Kavo
