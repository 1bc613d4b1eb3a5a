/*
 * Identifies a parameter by value, as an object id plus a name, without checking that either
 * exists. References can be copied, compared, ordered and written to JSON. A separate flag tells a
 * default-constructed reference from one built with an id and a name.
 */
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace Kavo {

// Names one parameter of one parameterizable object (a layer) by the object's id and the
// parameter's name; a placed network resolves it into a BoundParameter.
class ParameterReference {
   public:
    ParameterReference() = default;
    ParameterReference(uint64_t parameterizableId, std::string parameterName)
        : _parameterizableId(parameterizableId), _parameterName(std::move(parameterName)), _initialized(true) {}
    ParameterReference(const ParameterReference &) = default;
    ParameterReference(ParameterReference &&) = default;
    ParameterReference &operator=(const ParameterReference &) = default;
    ParameterReference &operator=(ParameterReference &&) = default;

    uint64_t getParameterizableId() const { return _parameterizableId; }
    const std::string &getParameterName() const { return _parameterName; }
    // The flag is needed because the id and name cannot show it: the two-argument constructor also
    // accepts id 0 with an empty name.
    bool isInitialized() const { return _initialized; }

    nlohmann::json architectureJson() const {
        nlohmann::json j;
        j["parameterizable_id"] = _parameterizableId;
        j["parameter_name"] = _parameterName;
        return j;
    }

    bool operator==(const ParameterReference &other) const {
        return _initialized == other._initialized && _parameterizableId == other._parameterizableId &&
               _parameterName == other._parameterName;
    }
    bool operator!=(const ParameterReference &other) const { return !(*this == other); }
    // The id decides and the name breaks ties: (3, "weights") sorts before (4, "bias"), which
    // sorts before (4, "weights").
    bool operator<(const ParameterReference &other) const {
        if (_parameterizableId != other._parameterizableId)
            return _parameterizableId < other._parameterizableId;
        return _parameterName < other._parameterName;
    }

   private:
    uint64_t _parameterizableId = 0;
    std::string _parameterName;
    bool _initialized = false;
};

}  // namespace Kavo
