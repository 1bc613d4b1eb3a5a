#include "Utilities/Common/JsonText.h"

#include "Utilities/Common/Strings.h"

namespace KavoImplementation {

nlohmann::json parseJsonText(std::string_view text) {
    const size_t nul = text.find('\0');
    if (nul != std::string_view::npos)
        throw JsonTextError("a NUL byte at offset " + std::to_string(nul) + " (JSON text never holds one)");
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error &error) {
        // The parser quotes what it last read, which may end inside a multi-byte character.
        throw JsonTextError(validUtf8(error.what()));
    }
}

}  // namespace KavoImplementation
