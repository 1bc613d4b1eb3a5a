#pragma once

#include <map>
#include <string>
#include <variant>

#include "DeepLearning/Implementation/Tensor/RaggedTensor.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

// A set of named physical tensors (dense or ragged) handed to a placed network for one batch.
class Batch {
   public:
    using Value = std::variant<KavoImplementation::Tensor, KavoImplementation::RaggedTensor>;

    Batch() = default;
    ~Batch() = default;

    void insert(std::string name, KavoImplementation::Tensor tensor) { _values[std::move(name)] = std::move(tensor); }
    void insert(std::string name, KavoImplementation::RaggedTensor tensor) { _values[std::move(name)] = std::move(tensor); }
    const std::map<std::string, Value> &getValues() const { return _values; }
    bool empty() const { return _values.empty(); }

   private:
    std::map<std::string, Value> _values;
};
