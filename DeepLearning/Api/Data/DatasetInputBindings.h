#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Kavo {

class Network;
class NetworkInput;
class NamedDataset;
struct DatasetField;

// Which dataset field feeds which network input. A ragged field feeds the pair of network inputs
// "<name>.values" and "<name>.offsets" of one logical ragged input; its binding names the logical
// input.
class DatasetInputBindings {
   public:
    struct Binding {
        std::string networkInputName;
        uint64_t fieldId = 0;
        std::string fieldName;

        bool operator==(const Binding &other) const = default;
    };

    DatasetInputBindings() = default;

    // Records that the field feeds the input; std::invalid_argument when the input is already bound.
    DatasetInputBindings &bind(const NetworkInput &networkInput, const DatasetField &field);
    DatasetInputBindings &bind(const std::string &networkInputName, const DatasetField &field);

    // Every external input of the network bound to the dataset field of the same name (a ragged
    // input's "<name>.values" and "<name>.offsets" to the ragged field <name>); std::invalid_argument
    // naming the first input that has no such field.
    static DatasetInputBindings byExactName(const Network &network, const NamedDataset &dataset);

    const std::vector<Binding> &getBindings() const { return _bindings; }
    // The binding of a network input, or null.
    const Binding *find(const std::string &networkInputName) const;
    uint64_t size() const { return _bindings.size(); }
    bool empty() const { return _bindings.empty(); }

   private:
    std::vector<Binding> _bindings;
};

}  // namespace Kavo
