#include "Utilities/Common/Strings.h"

#include <cstdio>

namespace Kavo {

std::string joinNames(const std::set<std::string> &names) {
    if (names.empty())
        return "<none>";
    std::string joined;
    for (const std::string &name : names) {
        if (!joined.empty())
            joined += ", ";
        joined += name;
    }
    return joined;
}

std::string floatToString(float value) {
    char buffer[64];
    int length = std::snprintf(buffer, sizeof(buffer), "%f", static_cast<double>(value));
    if (length < 0)
        return {};
    if (static_cast<size_t>(length) < sizeof(buffer))
        return std::string(buffer, static_cast<size_t>(length));
    std::string large(static_cast<size_t>(length) + 1, '\0');
    std::snprintf(large.data(), large.size(), "%f", static_cast<double>(value));
    large.resize(static_cast<size_t>(length));
    return large;
}

}  // namespace Kavo
