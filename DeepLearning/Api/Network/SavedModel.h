#pragma once

// The model.json of a saved network directory (format "kavo.network", version 1): the network's
// name and architecture, and, when saved from a placed network, the files of its parameter values
// and optimizer states.

#include <nlohmann/json.hpp>

namespace Kavo {

class Network;

inline constexpr const char *savedModelFileName = "model.json";

// The model document of a network's description alone, ready to be written (see below).
nlohmann::json savedModelOf(const Network &network);

// JSON numbers cannot be infinite or NaN (a dump writes them as null), but layer settings can be
// (a one-sided clip bound, a padding of -inf): in a saved model each such number is written as
// {"non_finite": "inf" | "-inf" | "nan"}, and turned back into the number when the model is read.
nlohmann::json withNonFiniteNumbersSpelled(const nlohmann::json &value);
void restoreNonFiniteNumbers(nlohmann::json &value);

}  // namespace Kavo
