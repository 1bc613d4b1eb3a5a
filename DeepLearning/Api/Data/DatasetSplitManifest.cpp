/*
 * Holds the train, validation and test populations of one dataset, checks them against its example
 * count and converts them to and from JSON. The constructors that take a dataset, and load, fill
 * in the identity, the count, the train set and the validation map first and then call finish,
 * which settles the test population and checks the indices. Sets are held through shared pointers
 * to const, so copies of a manifest, and a test population that falls back on validation, reuse
 * one set. save writes the document that load reads back, and validateAgainst ties a manifest to
 * the dataset it is to be used with.
 */
#include "DeepLearning/Api/Data/DatasetSplitManifest.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "DeepLearning/Api/Data/NamedDataset.h"
#include "DeepLearning/Implementation/Data/ManifestJson.h"

namespace Kavo {
namespace {

using json = nlohmann::json;
using KavoImplementation::ManifestReader;

constexpr const char *FORMAT = "kavo.dataset_split_manifest";
constexpr uint64_t VERSION = 1;
// The size limit handed to readWholeFile: 1 << 34 bytes is 16 GiB.
constexpr uint64_t MAX_FILE_BYTES = 1ull << 34;

std::shared_ptr<const ExampleIndexSet> share(ExampleIndexSet set) {
    return std::make_shared<const ExampleIndexSet>(std::move(set));
}

// Comparing the largest index is enough to bound the whole set. An empty set has no largest index
// and passes. With 10 examples a largest index of 9 passes and 10 is refused, since indices count
// from zero.
void requireBelow(const ExampleIndexSet &set, uint64_t numExamples, const std::string &what) {
    std::optional<uint64_t> maxIndex = set.maxIndex();
    if (maxIndex && *maxIndex >= numExamples)
        throw std::invalid_argument("DatasetSplitManifest " + what + " holds example index " +
                                    std::to_string(*maxIndex) + ", but the dataset has " +
                                    std::to_string(numExamples) + " examples");
}

// The stored form follows the set's own form. A range-backed set becomes [start, count, stride]
// triples, so its text grows with the number of ranges and not of examples; another set is listed
// index by index. setFromJson reads both forms.
json setToJson(const ExampleIndexSet &set) {
    if (!set.isRangeBacked())
        return {{"indices", set.materialize()}};
    json ranges = json::array();
    for (const ExampleIndexRange &range : set.getRanges())
        ranges.push_back({range.start, range.count, range.stride});
    return {{"ranges", std::move(ranges)}};
}

ExampleIndexSet setFromJson(const ManifestReader &reader, const json &value, const std::string &where) {
    reader.object(value, where);
    // The member that is present decides the form. When an object holds both, "indices" is used
    // and "ranges" is not looked at.
    if (value.contains("indices")) {
        const json &list = reader.array(value["indices"], where + ".indices");
        std::vector<uint64_t> indices;
        indices.reserve(list.size());
        for (size_t i = 0; i < list.size(); ++i)
            indices.push_back(reader.unsignedInteger(list[i], where + ".indices[" + std::to_string(i) + "]"));
        return ExampleIndexSet(std::move(indices));
    }
    const json &list = reader.array(reader.member(value, "ranges", where), where + ".ranges");
    std::vector<ExampleIndexRange> ranges;
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string at = where + ".ranges[" + std::to_string(i) + "]";
        const json &item = reader.array(list[i], at);
        // Must come before the elements are read, because item[0] to item[2] have to exist.
        if (item.size() != 3)
            reader.fail(at, "must be [start, count, stride]");
        ExampleIndexRange range{reader.unsignedInteger(item[0], at + "[0]"), reader.unsignedInteger(item[1], at + "[1]"),
                                reader.unsignedInteger(item[2], at + "[2]")};
        try {
            // Called for its exception alone; the result is dropped. Testing here lets the message
            // carry the position of the bad triple, such as "train.ranges[2]".
            range.last();
        } catch (const std::invalid_argument &error) {
            reader.fail(at, std::string("is not a valid range: ") + error.what());
        }
        ranges.push_back(range);
    }
    return ExampleIndexSet(std::move(ranges));
}

}  // namespace

DatasetSplitManifest::DatasetSplitManifest(const NamedDataset &dataset,
                                           ExampleIndexSet train,
                                           ExampleIndexSet validation,
                                           std::optional<ExampleIndexSet> test)
    : _datasetId(dataset.getId()), _numExamples(dataset.getNumExamples()), _train(share(std::move(train))) {
    // A single set becomes a map of one entry under a fixed name, so the lookups, save and the
    // comparison need no separate case for it.
    _validation.emplace(SINGLE_VALIDATION_NAME, share(std::move(validation)));
    _defaultValidation = SINGLE_VALIDATION_NAME;
    finish(std::move(test));
}

DatasetSplitManifest::DatasetSplitManifest(const NamedDataset &dataset,
                                           ExampleIndexSet train,
                                           std::map<std::string, ExampleIndexSet> validation,
                                           std::string defaultValidation,
                                           std::optional<ExampleIndexSet> test)
    : _datasetId(dataset.getId()), _numExamples(dataset.getNumExamples()), _train(share(std::move(train))) {
    if (validation.empty())
        throw std::invalid_argument("DatasetSplitManifest needs at least one validation population");
    // The map is a by-value parameter, so its sets can be moved out; its keys are const and are
    // copied.
    for (auto &[name, set] : validation) {
        if (name.empty())
            throw std::invalid_argument("DatasetSplitManifest validation population names must be non-empty");
        _validation.emplace(name, share(std::move(set)));
    }
    // Has to precede finish, which looks the default up with at(). A wrong name would surface
    // there as std::out_of_range, or pass unnoticed when a test set is given.
    if (_validation.count(defaultValidation) == 0) {
        std::string names;
        for (const auto &entry : _validation)
            names += (names.empty() ? "" : ", ") + entry.first;
        throw std::invalid_argument("DatasetSplitManifest default validation population '" + defaultValidation +
                                    "' is not one of the validation populations (" + names + ")");
    }
    _defaultValidation = std::move(defaultValidation);
    finish(std::move(test));
}

// The shared last step of construction and loading. It expects _train, _validation and
// _defaultValidation to be set. The flag must be stored as well as the pointer: afterwards _test
// is non-null with or without an explicit test set, so the pointer alone cannot tell the two cases
// apart.
void DatasetSplitManifest::finish(std::optional<ExampleIndexSet> test) {
    _explicitTestSplit = test.has_value();
    _test = test ? share(std::move(*test)) : _validation.at(_defaultValidation);
    requireIndicesBelow(_numExamples);
}

void DatasetSplitManifest::requireIndicesBelow(uint64_t numExamples) const {
    requireBelow(*_train, numExamples, "train population");
    for (const auto &[name, set] : _validation)
        requireBelow(*set, numExamples, "validation population '" + name + "'");
    // Without an explicit test set, _test points to a validation set that the loop above has
    // already checked.
    if (_explicitTestSplit)
        requireBelow(*_test, numExamples, "test population");
}

void DatasetSplitManifest::validateAgainst(const NamedDataset &dataset) const {
    // _train is null in a default-constructed manifest. Testing this first keeps an empty manifest
    // from being reported as one made for another dataset.
    if (!_train)
        throw std::invalid_argument("DatasetSplitManifest is empty");
    if (!(dataset.getId() == _datasetId))
        throw std::invalid_argument("DatasetSplitManifest was made for dataset '" + _datasetId.value() +
                                    "', not for dataset '" + dataset.getId().value() + "'");
    if (dataset.getNumExamples() != _numExamples)
        throw std::invalid_argument("DatasetSplitManifest was made for " + std::to_string(_numExamples) +
                                    " examples, but the dataset has " + std::to_string(dataset.getNumExamples()));
    requireIndicesBelow(dataset.getNumExamples());
}

const ExampleIndexSet &DatasetSplitManifest::getTrain() const {
    if (!_train)
        throw std::invalid_argument("DatasetSplitManifest is empty");
    return *_train;
}

const ExampleIndexSet &DatasetSplitManifest::getValidation(const std::string &name) const {
    auto found = _validation.find(name);
    if (found == _validation.end())
        throw std::invalid_argument("DatasetSplitManifest has no validation population named '" + name + "'");
    return *found->second;
}

std::vector<std::string> DatasetSplitManifest::getValidationNames() const {
    std::vector<std::string> names;
    // std::map iterates in key order, which gives the byte-wise order the header promises.
    for (const auto &entry : _validation)
        names.push_back(entry.first);
    return names;
}

bool DatasetSplitManifest::operator==(const DatasetSplitManifest &other) const {
    // Equal pointers settle the question without reading the indices, as with two copies of one
    // manifest, and also cover two null pointers. One null and one non-null pointer compare
    // unequal without a dereference.
    auto sameSet = [](const std::shared_ptr<const ExampleIndexSet> &a, const std::shared_ptr<const ExampleIndexSet> &b) {
        return a == b || (a && b && *a == *b);
    };
    if (!(_datasetId == other._datasetId) || _numExamples != other._numExamples ||
        _defaultValidation != other._defaultValidation || _explicitTestSplit != other._explicitTestSplit ||
        _validation.size() != other._validation.size() || !sameSet(_train, other._train) ||
        !sameSet(_test, other._test))
        return false;
    // The sizes are known to be equal here and map keys are unique, so finding each of these names
    // in the other map is enough; no search the other way round is needed.
    for (const auto &[name, set] : _validation) {
        auto found = other._validation.find(name);
        if (found == other._validation.end() || !sameSet(set, found->second))
            return false;
    }
    return true;
}

void DatasetSplitManifest::save(const std::filesystem::path &path) const {
    if (!_train)
        throw std::invalid_argument("DatasetSplitManifest is empty");
    json validation = json::object();
    for (const auto &[name, set] : _validation)
        validation[name] = setToJson(*set);
    // "test" is null when the test population is the fallback, so that load restores the flag too.
    // Writing the set out instead would turn it into an explicit test population, and the loaded
    // manifest would compare unequal to the saved one.
    json document = {{"format", FORMAT},
                     {"version", VERSION},
                     {"dataset_id", _datasetId.value()},
                     {"num_examples", _numExamples},
                     {"train", setToJson(*_train)},
                     {"validation", std::move(validation)},
                     {"default_validation", _defaultValidation},
                     {"test", _explicitTestSplit ? setToJson(*_test) : json(nullptr)}};
    KavoImplementation::writeWholeFileAtomically(path, document.dump() + "\n");
}

DatasetSplitManifest DatasetSplitManifest::load(const std::filesystem::path &path) {
    ManifestReader reader("Split manifest '" + path.string() + "'");
    json document = reader.parse(KavoImplementation::readWholeFile(path, MAX_FILE_BYTES, "split manifests"));
    reader.requireFormat(document, FORMAT, VERSION);

    // Starts from an empty manifest and fills its members in directly, since no NamedDataset is at
    // hand for the other constructors. The same rules are therefore checked again below, with
    // messages that name the entry.
    DatasetSplitManifest manifest;
    manifest._datasetId = DatasetId(reader.string(reader.member(document, "dataset_id", ""), "dataset_id"));
    manifest._numExamples = reader.unsignedInteger(reader.member(document, "num_examples", ""), "num_examples");
    manifest._train = share(setFromJson(reader, reader.member(document, "train", ""), "train"));
    const json &validation = reader.object(reader.member(document, "validation", ""), "validation");
    for (auto item = validation.begin(); item != validation.end(); ++item) {
        if (item.key().empty())
            reader.fail("validation", "population names must be non-empty");
        manifest._validation.emplace(item.key(), share(setFromJson(reader, item.value(), "validation." + item.key())));
    }
    if (manifest._validation.empty())
        reader.fail("validation", "must hold at least one population");
    manifest._defaultValidation =
        reader.string(reader.member(document, "default_validation", ""), "default_validation");
    // Checked before finish for the same reason as in the constructor: finish relies on the
    // default being in the map.
    if (manifest._validation.count(manifest._defaultValidation) == 0)
        reader.fail("default_validation", "'" + manifest._defaultValidation + "' is not a validation population");
    const json &test = reader.member(document, "test", "");
    // Stays empty for a null "test", which makes finish fall back on the default validation
    // population.
    std::optional<ExampleIndexSet> testSet;
    if (!test.is_null())
        testSet = setFromJson(reader, test, "test");
    // finish reports an index beyond the example count as std::invalid_argument and knows nothing
    // of the file; the failure is passed on through the reader, which was given the path.
    try {
        manifest.finish(std::move(testSet));
    } catch (const std::invalid_argument &error) {
        reader.fail("the document", error.what());
    }
    return manifest;
}

}  // namespace Kavo
