#pragma once

#include <cstdint>
#include <memory>

#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

namespace KavoImplementation {

// A physical rank-1 ragged tensor: packed values [maxTotalValues, ...] whose rows are delimited
// by a row partition. Copies share the values' storage and the partition.
class RaggedTensor {
   public:
    struct Descriptor {
        TensorDescriptor values;
        RowPartitionDescriptor rowPartition;
    };

    RaggedTensor() = default;
    // The partition is made from the offsets (and checked, see RowPartitionRuntime); throws
    // std::invalid_argument for values or offsets that do not fit together.
    RaggedTensor(Tensor values, Tensor offsets);
    RaggedTensor(Tensor values, Tensor offsets, unsigned long maxValuesPerRow);
    // Values for rows already partitioned (another ragged tensor's partition, shared).
    RaggedTensor(Tensor values, std::shared_ptr<const RowPartitionRuntime> rowPartition);
    virtual ~RaggedTensor() = default;
    RaggedTensor(const RaggedTensor &) = default;
    RaggedTensor(RaggedTensor &&) = default;
    RaggedTensor &operator=(const RaggedTensor &) = default;
    RaggedTensor &operator=(RaggedTensor &&) = default;

    bool isInitialized() const { return _initialized; }
    Tensor getValues() const {
        KAVO_CHECK_TEXT(_initialized, "initialized");
        return _values;
    }
    const RowPartitionRuntime &getRowPartitionRuntime() const {
        KAVO_CHECK_TEXT(_initialized, "initialized");
        return *_rowPartition;
    }
    const std::shared_ptr<const RowPartitionRuntime> &shareRowPartitionRuntime() const {
        KAVO_CHECK_TEXT(_initialized, "initialized");
        return _rowPartition;
    }
    Descriptor getDescriptor() const {
        KAVO_CHECK_TEXT(_initialized, "initialized");
        return Descriptor{_values.getDescriptor(), _rowPartition->getDescriptor()};
    }

   private:
    void construct(Tensor values, std::shared_ptr<const RowPartitionRuntime> rowPartition);

    Tensor _values;
    std::shared_ptr<const RowPartitionRuntime> _rowPartition;
    bool _initialized = false;
};

}  // namespace KavoImplementation
