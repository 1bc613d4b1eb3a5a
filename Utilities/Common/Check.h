#pragma once

#include <string>

namespace KavoImplementation {

// The three failure functions build "<head> at FILE:LINE in FUNCTION(). Kavo version V (BUILD)"
// and throw it as std::logic_error. They never return.
[[noreturn]] void checkFailed(const char *expressionText, const char *file, int line, const char *function);
[[noreturn]] void unreachableFailed(const char *file, int line, const char *function);
[[noreturn]] void errorFailed(const std::string &message, const char *file, int line, const char *function);

inline void check(bool condition, const char *expressionText, const char *file, int line, const char *function) {
    if (condition) [[likely]]
        return;
    checkFailed(expressionText, file, line, function);
}

}  // namespace KavoImplementation

#define KAVO_CHECK(condition)                                                            \
    do {                                                                                 \
        if (!(condition)) [[unlikely]]                                                   \
            ::KavoImplementation::checkFailed(#condition, __FILE__, __LINE__, __func__); \
    } while (0)

// For conditions over private members, whose message names the state as the class documents it
// ("initialized" rather than the member's spelling).
#define KAVO_CHECK_TEXT(condition, text)                                                 \
    do {                                                                                 \
        if (!(condition)) [[unlikely]]                                                   \
            ::KavoImplementation::checkFailed(text, __FILE__, __LINE__, __func__);       \
    } while (0)

#define KAVO_UNREACHABLE() ::KavoImplementation::unreachableFailed(__FILE__, __LINE__, __func__)

#define KAVO_ERROR(message) ::KavoImplementation::errorFailed((message), __FILE__, __LINE__, __func__)
