/*
 * Turns failed checks into std::logic_error exceptions that say where they arose and in which
 * build. Each public function writes its own head, then throwWithLocation appends the common tail
 * and throws.
 */
#include "Utilities/Common/Check.h"

#include <sstream>
#include <stdexcept>
#include <string_view>

#include "Utilities/Common/BuildInfo.h"

namespace KavoImplementation {
namespace {

// Paths reach us absolute (plain builds) or relative to the build directory (ccache rewrites them
// under its base directory); both are shown relative to the source root.
std::string_view displayPath(std::string_view file) {
    std::string_view root = sourceRoot();
    // The '/' test stops a sibling directory from matching: with root /src/kavo, /src/kavo/a.cpp
    // becomes a.cpp, but /src/kavo2/a.cpp is left whole.
    if (!root.empty() && file.starts_with(root) && file.size() > root.size() && file[root.size()] == '/')
        return file.substr(root.size() + 1);
    // Strips leading steps in any mix, so ../.././a/b.cpp becomes a/b.cpp. An absolute path
    // outside the root comes back unchanged.
    while (true) {
        if (file.starts_with("../"))
            file.remove_prefix(3);
        else if (file.starts_with("./"))
            file.remove_prefix(2);
        else
            return file;
    }
}

[[noreturn]] void throwWithLocation(std::ostringstream &message, const char *file, int line, const char *function) {
    message << " at " << displayPath(file) << ":" << line << " in " << function << "(). Kavo version "
            << frameworkVersion() << " (" << buildIdentifier() << ")";
    // std::invalid_argument derives from this type, so a handler for std::logic_error also catches
    // refused ragged offsets.
    throw std::logic_error(message.str());
}

}  // namespace

void checkFailed(const char *expressionText, const char *file, int line, const char *function) {
    std::ostringstream message;
    message << "Kavo check failed: " << expressionText;
    throwWithLocation(message, file, line, function);
}

void unreachableFailed(const char *file, int line, const char *function) {
    std::ostringstream message;
    message << "Kavo reached code that should be unreachable";
    throwWithLocation(message, file, line, function);
}

void errorFailed(const std::string &message, const char *file, int line, const char *function) {
    std::ostringstream text;
    text << "Kavo error: " << message;
    throwWithLocation(text, file, line, function);
}

}  // namespace KavoImplementation
