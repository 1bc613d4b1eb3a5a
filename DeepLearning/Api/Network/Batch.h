#pragma once

#include <map>
#include <string>

#include "DeepLearning/Implementation/Tensor/Tensor.h"

// A set of named physical tensors handed to a placed network for one batch.
class Batch {
   public:
    Batch() = default;
    ~Batch() = default;

    void insert(std::string name, KavoImplementation::Tensor tensor) { _tensors[std::move(name)] = std::move(tensor); }
    const std::map<std::string, KavoImplementation::Tensor> &getTensors() const { return _tensors; }
    bool empty() const { return _tensors.empty(); }

   private:
    std::map<std::string, KavoImplementation::Tensor> _tensors;
};
