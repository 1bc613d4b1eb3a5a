/*
 * Keeps a list of dataset fields that can be looked up by name or by id. The constructor checks
 * the list and fills two indexes that map a name or an id to a position in it; both getField
 * overloads go through those positions. A separate helper renders one field as text.
 */
#include "DeepLearning/Api/Data/DatasetSchema.h"

#include <stdexcept>

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

namespace Kavo {
namespace {

const char *kindName(DatasetFieldKind kind) {
    switch (kind) {
        case DatasetFieldKind::DENSE: return "dense";
        case DatasetFieldKind::WINDOWED: return "windowed";
        case DatasetFieldKind::WINDOW_MASK: return "window mask";
        case DatasetFieldKind::RAGGED: return "ragged";
    }
    // Reached only when the value matches none of the enumerators above, such as one cast from an
    // integer.
    return "unknown";
}

}  // namespace

DatasetSchema::DatasetSchema(std::vector<DatasetField> fields) : _fields(std::move(fields)) {
    for (uint64_t position = 0; position < _fields.size(); ++position) {
        const DatasetField &field = _fields[position];
        if (field.name.empty())
            throw std::invalid_argument("DatasetSchema field names must be non-empty");
        // emplace leaves an existing entry alone and returns false in second, so a repeated name
        // throws before any schema exists.
        if (!_nameIndex.emplace(field.name, position).second)
            throw std::invalid_argument("DatasetSchema field name '" + field.name + "' is used twice");
        if (!_idIndex.emplace(field.id, position).second)
            throw std::invalid_argument("DatasetSchema field id " + std::to_string(field.id) + " is used twice");
    }
}

std::vector<std::string> DatasetSchema::names() const {
    std::vector<std::string> names;
    names.reserve(_fields.size());
    for (const DatasetField &field : _fields)
        names.push_back(field.name);
    return names;
}

const DatasetField &DatasetSchema::getField(std::string_view name) const {
    auto found = _nameIndex.find(name);
    if (found == _nameIndex.end())
        throw std::invalid_argument("DatasetSchema has no field named '" + std::string(name) + "'");
    return _fields[found->second];
}

// Ids need not match positions: with ids 7 and 2 in that order, id 2 yields _fields[1]. The
// reference points into this schema's own storage.
const DatasetField &DatasetSchema::getField(uint64_t id) const {
    auto found = _idIndex.find(id);
    if (found == _idIndex.end())
        throw std::invalid_argument("DatasetSchema has no field with id " + std::to_string(id));
    return _fields[found->second];
}

std::string describeDatasetField(const DatasetField &field) {
    std::string text = "'" + field.name + "' (id " + std::to_string(field.id) + ", " + kindName(field.kind) + ", " +
                       KavoImplementation::TensorDescriptor::getElementTypeName(field.dataType) + " [";
    // Dimensions 4 and 8 print as [4, 8]; a field without dimensions prints [].
    for (size_t i = 0; i < field.dimensions.size(); ++i)
        text += (i ? ", " : "") + std::to_string(field.dimensions[i]);
    return text + "])";
}

}  // namespace Kavo
