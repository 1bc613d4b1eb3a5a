/*
 * Turns the builder's settings into one RaggedTensor backed by newly added network input layers.
 * The setters check each value on its own; build() then checks the combination, works out the
 * shape of the values and adds the layers. The row structure comes from one of two sources: an
 * existing partition, whose offsets are reused, or a batch size with a total capacity, for which a
 * second input holding the offsets is created.
 */
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"

#include <limits>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo {

RaggedNetworkInput::Builder &RaggedNetworkInput::Builder::network(Network &network) KAVO_SET_ONCE(_network, &network)
RaggedNetworkInput::Builder &RaggedNetworkInput::Builder::name(const std::string &name)
    KAVO_SET_CHECKED(_name, name, KAVO_CHECK(!name.empty()); KAVO_CHECK(!this->_name.has_value()))
RaggedNetworkInput::Builder &RaggedNetworkInput::Builder::valuesDataType(DataType dataType)
    KAVO_SET_CHECKED(_valuesDataType, dataType,
                     KAVO_CHECK(KavoImplementation::isStorageDataType(dataType));
                     KAVO_CHECK(!this->_valuesDataType.has_value()))

RaggedNetworkInput::Builder &RaggedNetworkInput::Builder::trailingDimensions(const std::vector<uint64_t> &dimensions) {
    // An empty list passes: the values then have the single dimension [max total values], one
    // scalar per packed entry.
    for (uint64_t dimension : dimensions)
        KAVO_CHECK(dimension > 0);
    KAVO_CHECK(!this->_trailingDimensions.has_value());
    _trailingDimensions = dimensions;
    return *this;
}

// The largest uint64_t is refused because build() adds one to the batch size, which would wrap to
// zero.
RaggedNetworkInput::Builder &RaggedNetworkInput::Builder::batchSize(uint64_t batchSize)
    KAVO_SET_CHECKED(_batchSize, batchSize,
                     KAVO_CHECK(batchSize > 0 && batchSize < std::numeric_limits<uint64_t>::max());
                     KAVO_CHECK(!this->_batchSize.has_value()))
RaggedNetworkInput::Builder &RaggedNetworkInput::Builder::partition(const RaggedTensor &partition)
    KAVO_SET_CHECKED(_partition, partition,
                     KAVO_CHECK(partition.isInitialized());
                     KAVO_CHECK(!this->_partition.has_value()))
RaggedNetworkInput::Builder &RaggedNetworkInput::Builder::maxTotalValues(uint64_t maxTotalValues)
    KAVO_SET_CHECKED(_maxTotalValues, maxTotalValues,
                     KAVO_CHECK(maxTotalValues > 0);
                     KAVO_CHECK(!this->_maxTotalValues.has_value()))
RaggedNetworkInput::Builder &RaggedNetworkInput::Builder::offsetsDataType(DataType dataType)
    KAVO_SET_CHECKED(_offsetsDataType, dataType,
                     KAVO_CHECK(dataType == DataType::UINT32 || dataType == DataType::UINT64);
                     KAVO_CHECK(!this->_offsetsDataType.has_value()))
RaggedNetworkInput::Builder &RaggedNetworkInput::Builder::maxValuesPerRow(uint64_t maxValuesPerRow)
    KAVO_SET_CHECKED(_maxValuesPerRow, maxValuesPerRow,
                     KAVO_CHECK(maxValuesPerRow > 0);
                     KAVO_CHECK(!this->_maxValuesPerRow.has_value()))

RaggedTensor RaggedNetworkInput::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_name.has_value());
    KAVO_CHECK(_valuesDataType.has_value());
    KAVO_CHECK(_trailingDimensions.has_value());
    Network &network = *_network.value();

    uint64_t maxTotalValues;
    if (_partition.has_value()) {
        // The partition already settles the rows, the capacity and the offsets, so any of these
        // settings given beside it is refused rather than silently ignored.
        KAVO_CHECK(!_batchSize.has_value() && !_maxTotalValues.has_value() && !_offsetsDataType.has_value() &&
                   !_maxValuesPerRow.has_value());
        // Taking the capacity from the partition gives the new values the packed axis its offsets
        // refer to.
        maxTotalValues = _partition->getMaxTotalValues();
    } else {
        KAVO_CHECK(_batchSize.has_value());
        KAVO_CHECK(_maxTotalValues.has_value());
        maxTotalValues = _maxTotalValues.value();
        // A single row cannot be allowed more values than all rows together.
        if (_maxValuesPerRow.has_value())
            KAVO_CHECK(_maxValuesPerRow.value() <= maxTotalValues);
        const DataType offsetsDataType = _offsetsDataType.value_or(DataType::UINT32);
        // The last offset can equal the total number of values, so 32-bit offsets, the default,
        // limit the capacity to 4294967295. A larger capacity needs UINT64 to be asked for
        // explicitly.
        KAVO_CHECK(offsetsDataType == DataType::UINT64 || maxTotalValues <= std::numeric_limits<uint32_t>::max());
    }
    std::vector<uint64_t> valueDimensions{maxTotalValues};
    // A capacity of 1000 with trailing dimensions {16, 4} gives values of [1000, 16, 4].
    valueDimensions.insert(valueDimensions.end(), _trailingDimensions->begin(), _trailingDimensions->end());

    // Every check has passed: only now do layers join the network.
    NetworkInput::Builder valuesInput;
    valuesInput.network(network)
        .name(valuesInputName(_name.value()))
        .dimensions(valueDimensions)
        .dataType(_valuesDataType.value())
        .dimensionsIncludeBatch(true);
    Tensor values = valuesInput.build().getFeatureOutput().value();
    // The new values take over the existing row structure, so this path adds no offsets layer.
    if (_partition.has_value())
        return _partition->withValues(values);

    NetworkInput::Builder offsetsInput;
    // Row i spans offsets[i] to offsets[i + 1], so a batch of 4 rows needs 5 entries.
    offsetsInput.network(network)
        .name(offsetsInputName(_name.value()))
        .dimensions({_batchSize.value() + 1})
        .dataType(_offsetsDataType.value_or(DataType::UINT32))
        .dimensionsIncludeBatch(true);
    Tensor offsets = offsetsInput.build().getFeatureOutput().value();
    if (_maxValuesPerRow.has_value())
        return RaggedTensor(values, offsets, _maxValuesPerRow.value());
    return RaggedTensor(values, offsets);
}

}  // namespace Kavo
