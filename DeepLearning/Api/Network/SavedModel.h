#pragma once

// The model.json of a saved network directory (format "kavo.network", version 1): the network's
// name and architecture, and, when saved from a placed network, the files of its parameter values
// and optimizer states.

#include <nlohmann/json.hpp>

namespace Kavo {

class Network;

inline constexpr const char *savedModelFileName = "model.json";

// The model document of a network's description alone.
nlohmann::json savedModelOf(const Network &network);

}  // namespace Kavo
