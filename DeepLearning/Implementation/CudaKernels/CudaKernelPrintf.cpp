/*
 * Splits a printf format into conversions, takes their arguments and copies their strings, then
 * prints them later through snprintf. capture() works in three passes: it parses its copy of the
 * format and assigns argument slots, fetches the slots from the va_list in order, then copies the
 * %s texts. format() walks the recorded conversions and rebuilds each as a plain one without
 * position or '*'. The entries and the tail point into the object's own format copy, so a captured
 * object must stay where it is. format() relies on a capture() that returned null.
 */
#include "DeepLearning/Implementation/CudaKernels/CudaKernelPrintf.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace KavoImplementation {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads "123$" at `at`: the 1-based number, or 0 when there is none.
int numberedPosition(const char *&at) {
    // Works on a copy of the cursor so that a failed match consumes nothing: for "10d" the digits
    // are read, no '$' follows, and the caller can still read 10 as a width.
    const char *scan = at;
    int value = 0;
    while (isDigit(*scan) && value < 100000)
        value = value * 10 + (*scan++ - '0');
    if (scan == at || *scan != '$')
        return 0;
    at = scan + 1;
    return value;
}

}  // namespace

// The counters start at zero through their member initialisers and are not reset here, so one
// object serves one call. A failure returns from the middle of the parse, before the va_list or a
// string is read.
const char *CudaKernelPrintf::capture(const char *format, va_list *arguments) {
    // The format is copied first: everything after reads only this object.
    size_t formatLength = 0;
    while (formatLength + 1 < kTextBytes && format[formatLength] != '\0')
        ++formatLength;
    std::memcpy(_copiedFormat, format, formatLength);
    _copiedFormat[formatLength] = '\0';
    for (int k = 0; k < static_cast<int>(kMaxArguments); ++k)
        _kinds[k] = Kind::none;

    int sequential = 0;
    bool numbered = false, unnumbered = false;
    auto takeArgument = [&](int position, Kind kind) -> int {
        // position is 1-based for numbered arguments, 0 for the next one in order.
        int index = position > 0 ? position - 1 : sequential++;
        (position > 0 ? numbered : unnumbered) = true;
        // -2 is kept apart from -1, which means that no argument is wanted; the caller tests for
        // it once all three slots of a conversion are known.
        if (index >= static_cast<int>(kMaxArguments))
            return -2;
        // The first conversion to name a slot fixes how it is fetched, since va_arg can take it
        // just once. With "%1$d %1$x" slot 0 stays integer.
        if (_kinds[index] == Kind::none || _kinds[index] == kind)
            _kinds[index] = kind;
        // Tracks the highest slot, not the number of conversions: "%3$d" alone gives 3, so the two
        // slots before it are fetched as well.
        if (index + 1 > _argumentCount)
            _argumentCount = index + 1;
        return index;
    };

    const char *literal = _copiedFormat;
    const char *at = _copiedFormat;
    while ((at = std::strchr(at, '%')) != nullptr) {
        if (_conversionCount == kMaxConversions)
            return "printf's format has more conversions than device code supports (64)";
        // Filled in place but counted only at the end of the pass, so an early return leaves a
        // half-filled entry outside _conversionCount.
        Conversion &c = _conversions[_conversionCount];
        c.begin = at;
        c.literal = literal;
        c.literalLength = static_cast<size_t>(at - literal);
        c.argument = c.widthArgument = c.precisionArgument = -1;
        c.literalPrecision = -1;
        c.lengthModifier[0] = '\0';
        const char *scan = at + 1;
        if (*scan == '%') {
            c.letter = '%';
            c.length = 2;
            literal = at = scan + 1;
            ++_conversionCount;
            continue;
        }
        const int position = numberedPosition(scan);
        size_t flags = 0;
        // strchr also finds the terminating null, hence the separate test for it. Flags and
        // literal width share 23 characters plus a terminator; what does not fit stays at scan,
        // and the conversion is then printed as written.
        while (*scan != '\0' && std::strchr("-+ #0'", *scan) && flags + 1 < sizeof c.flagsAndWidth)
            c.flagsAndWidth[flags++] = *scan++;
        if (*scan == '*') {
            ++scan;
            c.widthArgument = takeArgument(numberedPosition(scan), Kind::integer);
        } else {
            while (isDigit(*scan) && flags + 1 < sizeof c.flagsAndWidth)
                c.flagsAndWidth[flags++] = *scan++;
        }
        c.flagsAndWidth[flags] = '\0';
        if (*scan == '.') {
            ++scan;
            if (*scan == '*') {
                ++scan;
                c.precisionArgument = takeArgument(numberedPosition(scan), Kind::integer);
            } else {
                // A '.' without digits means precision 0, as in "%.f", while -1 still means that
                // none was written. The bound below stops at six digits, so the value cannot
                // overflow.
                c.literalPrecision = 0;
                while (isDigit(*scan) && c.literalPrecision < 100000)
                    c.literalPrecision = c.literalPrecision * 10 + (*scan++ - '0');
            }
        }
        size_t modifier = 0;
        while (*scan != '\0' && std::strchr("hlLqjzt", *scan) && modifier < 2)
            c.lengthModifier[modifier++] = *scan++;
        c.lengthModifier[modifier] = '\0';
        // This is the null when the format ends inside a conversion. For "50%" the entry gets
        // length 1 and the lone '%' is printed as text.
        c.letter = *scan;
        if (c.letter == 'n')
            return "printf's %n conversion is not supported in device code";
        Kind kind = Kind::none;
        switch (c.letter) {
            case 'd': case 'i': case 'c': kind = Kind::integer; break;
            case 'o': case 'u': case 'x': case 'X': kind = Kind::unsignedInteger; break;
            case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
                kind = std::strcmp(c.lengthModifier, "L") == 0 ? Kind::longDouble : Kind::floating;
                break;
            case 's': kind = Kind::string; break;
            case 'p': kind = Kind::pointer; break;
            default: break;
        }
        if (kind == Kind::string && modifier > 0)
            return "printf's wide-string conversion %ls is not supported in device code";
        if (kind == Kind::integer && c.letter == 'c' && modifier > 0)
            return "printf's wide-character conversion %lc is not supported in device code";
        if (kind == Kind::none) {
            // Not a conversion printf knows: printed as written, taking no argument.
            c.letter = '\0';
            c.length = static_cast<size_t>(scan - at) + (*scan ? 1 : 0);
        } else {
            c.argument = takeArgument(position, kind);
            c.length = static_cast<size_t>(scan - at) + 1;
        }
        if (c.argument == -2 || c.widthArgument == -2 || c.precisionArgument == -2)
            return "printf takes at most 64 arguments in device code";
        literal = at = at + c.length;
        ++_conversionCount;
        if (*scan == '\0')
            break;
    }
    _tail = literal;
    _tailLength = std::strlen(literal);
    if (numbered && unnumbered)
        return "printf's format mixes numbered (%1$d) and unnumbered arguments, which device code does not support";

    // A va_list only moves forward, so each slot up to the highest is fetched in turn, even when
    // no conversion names it. Integers are stored as long long; format() applies the width that
    // the modifier names.
    for (int k = 0; k < _argumentCount; ++k) {
        switch (_kinds[k]) {
            case Kind::none:  // a numbered argument no conversion names: passed as a word
            case Kind::integer:
            case Kind::unsignedInteger: _values[k].integer = va_arg(*arguments, long long); break;
            case Kind::floating: _values[k].floating = va_arg(*arguments, double); break;
            case Kind::longDouble: _values[k].longDouble = va_arg(*arguments, long double); break;
            case Kind::string:
            case Kind::pointer: _values[k].pointer = va_arg(*arguments, const void *); break;
        }
    }
    // The strings are read here, as kernel code: a bad pointer is the kernel's fault.
    for (size_t i = 0; i < _conversionCount; ++i) {
        const Conversion &c = _conversions[i];
        if (c.letter != 's')
            continue;
        const int k = c.argument;
        const char *text = static_cast<const char *>(_values[k].pointer);
        long long precision = c.literalPrecision;
        if (c.precisionArgument >= 0)
            precision = static_cast<int>(_values[c.precisionArgument].integer);
        _stringNull[k] = text == nullptr;
        _stringOffset[k] = _textUsed;
        size_t length = 0;
        // The order of the tests matters. Room in _text comes first, and the precision is tested
        // before text[length] is read, so "%.3s" on a three-byte array without a terminator never
        // touches a fourth byte.
        if (text != nullptr)
            while (_textUsed + length + 1 < kTextBytes && (precision < 0 || static_cast<long long>(length) < precision) &&
                   text[length] != '\0') {
                _text[_textUsed + length] = text[length];
                ++length;
            }
        _text[_textUsed + length] = '\0';
        _stringLength[k] = length;
        _textUsed += length + 1;
        // Once the buffer is full, the offset rests on its last byte, which holds a null, so later
        // strings come out empty instead of being written past the end.
        if (_textUsed >= kTextBytes)
            _textUsed = kTextBytes - 1;
    }
    return nullptr;
}

// capacity must be at least 1, because the terminator is written first and the room is computed as
// capacity - 1 - used.
int CudaKernelPrintf::format(char *out, size_t capacity) const {
    size_t used = 0;
    long long total = 0;
    auto append = [&](const char *text, size_t length) {
        total += static_cast<long long>(length);
        if (used + 1 >= capacity)
            return;
        const size_t room = capacity - 1 - used;
        const size_t taken = length < room ? length : room;
        std::memcpy(out + used, text, taken);
        used += taken;
        out[used] = '\0';
    };
    // snprintf returns the length it wanted, not what it stored. With capacity 10, used 6 and
    // written 8, the room is 3: used becomes 9 while total grows by the full 8.
    auto appendFormatted = [&](int written) {
        if (written <= 0)
            return;
        total += written;
        const size_t room = capacity - 1 - used;
        used += static_cast<size_t>(written) < room ? static_cast<size_t>(written) : room;
    };
    out[0] = '\0';
    for (size_t i = 0; i < _conversionCount; ++i) {
        const Conversion &c = _conversions[i];
        append(c.literal, c.literalLength);
        if (c.letter == '%') {
            append("%", 1);
            continue;
        }
        if (c.letter == '\0') {
            append(c.begin, c.length);
            continue;
        }
        // The conversion rebuilt without numbered arguments or '*': flags, width, precision, length.
        char conversion[64];
        // A negative '*' width needs no special case: -5 is printed into the conversion as "%-5d",
        // which is printf's own left-justify form. A negative precision is dropped below, as if
        // none had been given.
        int width = c.widthArgument >= 0 ? static_cast<int>(_values[c.widthArgument].integer) : 0;
        int precision = c.precisionArgument >= 0 ? static_cast<int>(_values[c.precisionArgument].integer) : c.literalPrecision;
        char widthText[16] = "";
        if (c.widthArgument >= 0)
            std::snprintf(widthText, sizeof widthText, "%d", width);
        char precisionText[16] = "";
        if (precision >= 0)
            std::snprintf(precisionText, sizeof precisionText, ".%d", precision);
        const bool string = c.letter == 's';
        // The longest result is 1 + 23 + 11 + 11 + 2 + 1 = 49 characters, which fits the 64 with
        // its terminator.
        std::snprintf(conversion, sizeof conversion, "%%%s%s%s%s%c", c.flagsAndWidth, widthText, precisionText, string ? "" : c.lengthModifier,
                      c.letter);
        char *at = out + used;
        const size_t room = capacity - used;
        const Value &value = _values[c.argument];
        int written = 0;
        switch (c.letter) {
            case 's': {
                const int k = c.argument;
                const char *text = _stringNull[k] ? "(null)" : _text + _stringOffset[k];
                // The copy is already cut to the precision.
                std::snprintf(conversion, sizeof conversion, "%%%s%s%c", c.flagsAndWidth, widthText, 's');
                written = std::snprintf(at, room, conversion, text);
                break;
            }
            case 'p': written = std::snprintf(at, room, conversion, value.pointer); break;
            case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
                written = _kinds[c.argument] == Kind::longDouble ? std::snprintf(at, room, conversion, value.longDouble)
                                                                 : std::snprintf(at, room, conversion, value.floating);
                break;
            // Without one of the listed modifiers the argument must be passed as int, also for h
            // and hh, where snprintf narrows it further: 300 under "%hhd" prints 44.
            default:
                // Integers: the length modifier in the conversion picks the width read from the long long.
                if (std::strcmp(c.lengthModifier, "ll") == 0 || std::strcmp(c.lengthModifier, "q") == 0 ||
                    std::strcmp(c.lengthModifier, "l") == 0 || std::strcmp(c.lengthModifier, "j") == 0 ||
                    std::strcmp(c.lengthModifier, "z") == 0 || std::strcmp(c.lengthModifier, "t") == 0)
                    written = std::snprintf(at, room, conversion, value.integer);
                else
                    written = std::snprintf(at, room, conversion, static_cast<int>(value.integer));
                break;
        }
        appendFormatted(written);
    }
    append(_tail, _tailLength);
    // The sum is kept in a long long, so a huge width cannot wrap it before it is clamped to the
    // int that is returned.
    return total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
}

}  // namespace KavoImplementation
