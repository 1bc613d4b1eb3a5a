/*
 * Builds message text from names, floats and arbitrary bytes. The functions share no state;
 * validUtf8 walks its input by asking utf8SequenceLength about the front of what remains, copying
 * a sequence or escaping one byte.
 */
#include "Utilities/Common/Strings.h"

#include <cstdio>

namespace KavoImplementation {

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
    // snprintf returns the full length without the terminator even when it truncates, so a length
    // of exactly 64 already means a lost character.
    if (static_cast<size_t>(length) < sizeof(buffer))
        return std::string(buffer, static_cast<size_t>(length));
    std::string large(static_cast<size_t>(length) + 1, '\0');
    std::snprintf(large.data(), large.size(), "%f", static_cast<double>(value));
    large.resize(static_cast<size_t>(length));
    return large;
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of text, or 0 when there is none
// (overlong forms, surrogates and code points above U+10FFFF are not well formed).
size_t utf8SequenceLength(std::string_view text) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    // Needs a non-empty text, which the loop in validUtf8 ensures.
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    size_t length;
    // These bounds apply to the second byte only; four lead bytes narrow them. After 0xE0, a
    // second byte below 0xA0 would encode a value under U+0800, an overlong form; after 0xED, one
    // above 0x9F would give a surrogate.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else
        return 0;
    // The size test comes first so that no byte past the end is read.
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    return length;
}

}  // namespace

std::string validUtf8(std::string_view text) {
    std::string valid;
    valid.reserve(text.size());
    static const char digits[] = "0123456789abcdef";
    while (!text.empty()) {
        const size_t length = utf8SequenceLength(text);
        if (length == 0) {
            const unsigned char bad = static_cast<unsigned char>(text[0]);
            valid += "\\x";
            valid += digits[bad >> 4];
            valid += digits[bad & 15];
            // Only one byte is dropped, so the next may start a valid sequence: E2 82 41 becomes
            // \xe2\x82A.
            text.remove_prefix(1);
        } else {
            valid.append(text.substr(0, length));
            text.remove_prefix(length);
        }
    }
    return valid;
}

}  // namespace KavoImplementation
