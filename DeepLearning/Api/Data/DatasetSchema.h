#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "DeepLearning/Implementation/Tensor/DataType.h"

namespace Kavo {

enum class DatasetFieldKind : int32_t {
    DENSE = 0,        // a fixed-shape field present in every example
    WINDOWED = 1,     // a window cut from a keyed sequence of a window source
    WINDOW_MASK = 2,  // which positions of a windowed field the source supplied (1) or padded (0)
    RAGGED = 3,       // rows of variable length: packed values and row offsets
};

// One typed field of a dataset. Dimensions are those of one example, without the example axis;
// for a ragged field they are the trailing shape of one packed value.
struct DatasetField {
    uint64_t id = 0;
    std::string name;
    KavoImplementation::DataType dataType = KavoImplementation::DataType::FP32;
    std::vector<uint64_t> dimensions;
    DatasetFieldKind kind = DatasetFieldKind::DENSE;

    bool operator==(const DatasetField &other) const = default;
};

// The ordered fields of a dataset, looked up by name or by id.
class DatasetSchema {
   public:
    DatasetSchema() = default;
    // Throws std::invalid_argument for an empty name, or a name or an id used twice.
    explicit DatasetSchema(std::vector<DatasetField> fields);

    const std::vector<DatasetField> &fields() const { return _fields; }
    std::vector<std::string> names() const;
    uint64_t size() const { return _fields.size(); }
    bool contains(std::string_view name) const { return _nameIndex.find(name) != _nameIndex.end(); }
    bool containsId(uint64_t id) const { return _idIndex.count(id) != 0; }
    // Throw std::invalid_argument for a name or an id that the schema does not hold.
    const DatasetField &getField(std::string_view name) const;
    const DatasetField &getField(uint64_t id) const;

    bool operator==(const DatasetSchema &other) const { return _fields == other._fields; }

   private:
    std::vector<DatasetField> _fields;
    std::map<std::string, uint64_t, std::less<>> _nameIndex;
    std::map<uint64_t, uint64_t> _idIndex;
};

// "fp32 [3, 4]" style description of a field, used in mismatch messages.
std::string describeDatasetField(const DatasetField &field);

}  // namespace Kavo
