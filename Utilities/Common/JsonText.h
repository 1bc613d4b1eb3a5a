#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace KavoImplementation {

// Why a text is not one JSON document. The message is valid UTF-8 whatever the text held.
class JsonTextError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
};

// Parses a whole JSON document (every document the system reads: saved models, manifests,
// serialized programs). A NUL byte anywhere is refused: the parser takes one for the end of the
// text and would silently ignore whatever follows it.
nlohmann::json parseJsonText(std::string_view text);

}  // namespace KavoImplementation
