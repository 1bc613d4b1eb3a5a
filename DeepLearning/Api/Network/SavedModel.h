#pragma once

// The model.json of a saved network directory (format "kavo.network", version 1): the network's
// name and architecture, and, when saved from a placed network, the files of its parameter values
// and optimizer states.

#include <string>

#include <nlohmann/json.hpp>

#include "Utilities/Files/AtomicDirectory.h"

namespace Kavo {

class Network;

inline constexpr const char *savedModelFileName = "model.json";
// What the files of a saved network are called in messages.
inline constexpr const char *savedModelFileKind = "files of a saved network";

// How a save replaces what is at its directory: with overwrite, only a saved network (its
// model.json reads as one) or an empty directory.
KavoImplementation::DirectoryReplacement savedModelReplacement(bool overwrite);
// The text written as model.json: the document with a checksum of its description added, which
// a load checks (see checkedSavedModel).
std::string savedModelText(nlohmann::json model);
// Parses the text of a model.json: NUL bytes are refused, and a document that carries a
// checksum must match it. Throws std::runtime_error saying why (documents saved before the
// checksum existed load without one).
nlohmann::json checkedSavedModel(const std::string &text);

// The model document of a network's description alone, ready to be written (see below).
nlohmann::json savedModelOf(const Network &network);

// JSON numbers cannot be infinite or NaN (a dump writes them as null), but layer settings can be
// (a one-sided clip bound, a padding of -inf): in a saved model each such number is written as
// {"non_finite": "inf" | "-inf" | "nan"}, and turned back into the number when the model is read.
nlohmann::json withNonFiniteNumbersSpelled(const nlohmann::json &value);
void restoreNonFiniteNumbers(nlohmann::json &value);

}  // namespace Kavo
