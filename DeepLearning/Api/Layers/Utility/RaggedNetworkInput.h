#pragma once

#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Api/Tensor/RaggedTensor.h"

namespace Kavo {

class Network;

// One logical external ragged input. Without a partition it adds the NetworkInput layers
// "<name>.values" ([max_total_values, *trailing]) and "<name>.offsets" ([batch_size + 1]); with a
// partition it adds only "<name>.values" and reuses the partition's offsets.
class RaggedNetworkInput {
   public:
    class Builder;
};

class RaggedNetworkInput::Builder {
   public:
    virtual ~Builder() = default;
    virtual Builder &name(const std::string &name);
    virtual Builder &valuesDataType(DataType dataType);
    virtual Builder &trailingDimensions(const std::vector<uint64_t> &dimensions);
    virtual Builder &batchSize(uint64_t batchSize);
    Builder &network(Network &network);
    Builder &partition(const RaggedTensor &partition);
    Builder &maxTotalValues(uint64_t maxTotalValues);
    Builder &offsetsDataType(DataType dataType);
    Builder &maxValuesPerRow(uint64_t maxValuesPerRow);
    RaggedTensor build();

    static std::string valuesInputName(const std::string &name) { return name + ".values"; }
    static std::string offsetsInputName(const std::string &name) { return name + ".offsets"; }

   private:
    std::optional<Network *> _network;
    std::optional<std::string> _name;
    std::optional<DataType> _valuesDataType;
    std::optional<std::vector<uint64_t>> _trailingDimensions;
    std::optional<uint64_t> _batchSize;
    std::optional<RaggedTensor> _partition;
    std::optional<uint64_t> _maxTotalValues;
    std::optional<DataType> _offsetsDataType;
    std::optional<uint64_t> _maxValuesPerRow;
};

}  // namespace Kavo
