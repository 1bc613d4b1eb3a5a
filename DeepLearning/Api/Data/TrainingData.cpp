/*
 * Binds a dataset to its split manifest, batching and access policy, and opens batch sessions from
 * that combination. The constructor validates the manifest once, and the methods after it are
 * const and leave the members as they are. The overloads without requirements forward empty ones
 * to the fuller overloads, which call the dataset. A validation session differs from a plain one
 * in its manifest, which is rebuilt around the requested population for that call.
 */
#include "DeepLearning/Api/Data/TrainingData.h"

#include <stdexcept>

#include "DeepLearning/Api/Data/NamedDataset.h"

namespace Kavo {

TrainingData::TrainingData(std::shared_ptr<const NamedDataset> dataset,
                           DatasetSplitManifest splits,
                           BatchPolicy batching,
                           DatasetAccessPolicy accessPolicy,
                           std::string datasetName)
    : _dataset(std::move(dataset)),
      _splits(std::move(splits)),
      _batching(batching),
      _accessPolicy(accessPolicy),
      _datasetName(std::move(datasetName)) {
    // The parameter was moved from in the initializer list, so the member is tested, and before
    // validateAgainst dereferences it.
    if (_dataset == nullptr)
        throw std::invalid_argument("TrainingData requires a dataset.");
    _splits.validateAgainst(*_dataset);
}

std::shared_ptr<BatchSession> TrainingData::openSession(uint64_t maxInFlightBatches) const {
    return openSession(maxInFlightBatches, FieldRequirements{});
}

std::shared_ptr<BatchSession> TrainingData::openSession(uint64_t maxInFlightBatches,
                                                        const FieldRequirements &requirements) const {
    return _dataset->openSession(_splits, _batching, _accessPolicy, maxInFlightBatches, requirements);
}

std::shared_ptr<BatchSession> TrainingData::openValidationSession(const std::string &validationPopulation,
                                                                  uint64_t maxInFlightBatches) const {
    return openValidationSession(validationPopulation, maxInFlightBatches, FieldRequirements{});
}

std::shared_ptr<BatchSession> TrainingData::openValidationSession(const std::string &validationPopulation,
                                                                  uint64_t maxInFlightBatches,
                                                                  const FieldRequirements &requirements) const {
    return _dataset->openSession(manifestForValidation(validationPopulation), _batching, _accessPolicy,
                                 maxInFlightBatches, requirements);
}

// Builds a fresh manifest and leaves _splits untouched. With validation populations "a" (default)
// and "b", asking for "b" gives a manifest whose one validation population, and default, is "b".
DatasetSplitManifest TrainingData::manifestForValidation(const std::string &validationPopulation) const {
    std::map<std::string, ExampleIndexSet> validation;
    validation.emplace(validationPopulation, _splits.getValidation(validationPopulation));
    // Left empty unless the test split is explicit, so that the new manifest does not record a
    // fallback test population as an explicit one.
    std::optional<ExampleIndexSet> test;
    if (_splits.hasExplicitTestSplit())
        test = *_splits.getTest();
    return DatasetSplitManifest(*_dataset, _splits.getTrain(), std::move(validation), validationPopulation, std::move(test));
}

}  // namespace Kavo
