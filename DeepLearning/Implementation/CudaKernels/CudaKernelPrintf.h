#pragma once

// Device printf in two steps, so that every read of kernel memory happens as kernel code.
//
// capture() runs as kernel code (a fault in it is the kernel's fault and fails the launch): it
// reads the format, takes the arguments from the va_list and copies the strings that %s names
// into the capture itself; it allocates nothing and takes no lock, so a fault or a cancellation
// may leave it at any point. format() runs in the launcher (a runtime section) and reads only the
// capture. A %n conversion in any form (%n, %hhn, %1$n) is refused, as are formats that mix
// numbered (%1$d) and unnumbered arguments.

#include <cstdarg>
#include <cstddef>

namespace KavoImplementation {

class CudaKernelPrintf {
   public:
    static constexpr size_t kMaxConversions = 64;
    static constexpr size_t kMaxArguments = 64;
    static constexpr size_t kTextBytes = 4096;

    // Null on success, else the failure of the launch ("printf's %n conversion is not supported
    // in device code", ...).
    const char *capture(const char *format, va_list *arguments);
    // Writes the formatted text (truncated to kTextBytes - 1 bytes) to `out`; returns the length
    // printf would return.
    int format(char *out, size_t capacity) const;

   private:
    enum class Kind : unsigned char { none, integer, unsignedInteger, floating, longDouble, string, pointer };
    struct Conversion {
        const char *begin;  // the conversion's text in the format, from '%' to its letter
        size_t length;
        const char *literal;  // the format's text before it
        size_t literalLength;
        int argument;  // index of the value (-1 for %%)
        int widthArgument, precisionArgument;  // -1 unless given by '*'
        char letter;
        char lengthModifier[3];
        char flagsAndWidth[24];  // flags and a literal width (copied; '*' resolved at format)
        int literalPrecision;  // -1 when none is written
    };
    union Value {
        long long integer;
        double floating;
        long double longDouble;
        const void *pointer;
    };

    Conversion _conversions[kMaxConversions];
    size_t _conversionCount = 0;
    const char *_tail = nullptr;  // text after the last conversion
    size_t _tailLength = 0;
    Kind _kinds[kMaxArguments];
    Value _values[kMaxArguments];
    // Copies of the strings that %s conversions name (offset and length into _text).
    size_t _stringOffset[kMaxArguments];
    size_t _stringLength[kMaxArguments];
    bool _stringNull[kMaxArguments];
    char _text[kTextBytes];
    size_t _textUsed = 0;
    int _argumentCount = 0;
    char _copiedFormat[kTextBytes];
};

}  // namespace KavoImplementation
