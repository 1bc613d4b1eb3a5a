#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "DeepLearning/Implementation/Tensor/RaggedTensor.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Check.h"

namespace Kavo {

// A set of named physical tensors (dense or ragged) handed to a placed network for one batch.
// A partial batch (the last batch of a split served without wrapping) records how many of its
// leading examples are real: the rows after them only repeat or pad and must not reach losses or
// metrics. A batch a dataset's session picked also records which dataset example each valid row
// holds, so that a failure about a row can name the example.
class Batch {
   public:
    using Value = std::variant<KavoImplementation::Tensor, KavoImplementation::RaggedTensor>;

    Batch() = default;
    ~Batch() = default;

    void insert(std::string name, KavoImplementation::Tensor tensor) { _values[std::move(name)] = std::move(tensor); }
    void insert(std::string name, KavoImplementation::RaggedTensor tensor) { _values[std::move(name)] = std::move(tensor); }
    const std::map<std::string, Value> &getValues() const { return _values; }
    bool empty() const { return _values.empty(); }
    // Number of named entries, dense and ragged.
    uint64_t size() const { return _values.size(); }

    bool contains(const std::string &name) const { return _values.count(name) != 0; }
    bool isRaggedTensor(const std::string &name) const {
        auto found = _values.find(name);
        return found != _values.end() && std::holds_alternative<KavoImplementation::RaggedTensor>(found->second);
    }
    // Throw std::out_of_range for a name the batch does not hold as that kind of entry.
    const KavoImplementation::Tensor &getTensor(const std::string &name) const {
        auto found = _values.find(name);
        if (found == _values.end() || !std::holds_alternative<KavoImplementation::Tensor>(found->second))
            throw std::out_of_range("Batch has no tensor named '" + name + "'");
        return std::get<KavoImplementation::Tensor>(found->second);
    }
    const KavoImplementation::RaggedTensor &getRaggedTensor(const std::string &name) const {
        auto found = _values.find(name);
        if (found == _values.end() || !std::holds_alternative<KavoImplementation::RaggedTensor>(found->second))
            throw std::out_of_range("Batch has no ragged tensor named '" + name + "'");
        return std::get<KavoImplementation::RaggedTensor>(found->second);
    }

    // Set only for a partial batch; absent means every example of the batch is valid.
    void setValidExampleCount(uint64_t validExampleCount) {
        KAVO_CHECK(validExampleCount >= 1);
        _validExampleCount = validExampleCount;
    }
    const std::optional<uint64_t> &getValidExampleCount() const { return _validExampleCount; }

    // The dataset example of each valid row, in row order; null when no dataset picked the rows.
    void setExampleIndices(std::shared_ptr<const std::vector<uint64_t>> exampleIndices) {
        _exampleIndices = std::move(exampleIndices);
    }
    const std::shared_ptr<const std::vector<uint64_t>> &getExampleIndices() const { return _exampleIndices; }

   private:
    std::map<std::string, Value> _values;
    std::optional<uint64_t> _validExampleCount;
    std::shared_ptr<const std::vector<uint64_t>> _exampleIndices;
};

}  // namespace Kavo
