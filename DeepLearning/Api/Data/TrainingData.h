#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "DeepLearning/Api/Data/BatchPolicy.h"
#include "DeepLearning/Api/Data/BatchSession.h"
#include "DeepLearning/Api/Data/DatasetAccessPolicy.h"
#include "DeepLearning/Api/Data/DatasetSplitManifest.h"

namespace Kavo {

class NamedDataset;

// The recipe a trainer reads its examples by: the dataset, its split into populations, the
// batching, the device storage choices and the name the dataset is reported under. Immutable;
// trainers and training runs share one recipe.
class TrainingData {
   public:
    // The manifest must fit the dataset (std::invalid_argument otherwise).
    TrainingData(std::shared_ptr<const NamedDataset> dataset,
                 DatasetSplitManifest splits,
                 BatchPolicy batching,
                 DatasetAccessPolicy accessPolicy,
                 std::string datasetName);

    const std::shared_ptr<const NamedDataset> &getDataset() const { return _dataset; }
    const DatasetSplitManifest &getSplits() const { return _splits; }
    const BatchPolicy &getBatching() const { return _batching; }
    const DatasetAccessPolicy &getAccessPolicy() const { return _accessPolicy; }
    const std::string &getDatasetName() const { return _datasetName; }

    // A session over the manifest's train, default validation and test populations. Without
    // requirements every dense field is served.
    std::shared_ptr<BatchSession> openSession(uint64_t maxInFlightBatches) const;
    std::shared_ptr<BatchSession> openSession(uint64_t maxInFlightBatches, const FieldRequirements &requirements) const;
    // A session whose validation split is the named validation population (std::invalid_argument
    // for a name the manifest does not hold); its train split is the manifest's.
    std::shared_ptr<BatchSession> openValidationSession(const std::string &validationPopulation,
                                                        uint64_t maxInFlightBatches) const;
    std::shared_ptr<BatchSession> openValidationSession(const std::string &validationPopulation,
                                                        uint64_t maxInFlightBatches,
                                                        const FieldRequirements &requirements) const;
    // The manifest restricted to one validation population, which becomes its default (and its
    // test population when the manifest has no explicit one).
    DatasetSplitManifest manifestForValidation(const std::string &validationPopulation) const;

   private:
    std::shared_ptr<const NamedDataset> _dataset;
    DatasetSplitManifest _splits;
    BatchPolicy _batching;
    DatasetAccessPolicy _accessPolicy;
    std::string _datasetName;
};

}  // namespace Kavo
