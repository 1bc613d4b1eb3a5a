// Messages that quote input stay valid UTF-8, and JSON texts with NUL bytes are refused.

#include <gtest/gtest.h>

#include <string>

#include "Utilities/Common/JsonText.h"
#include "Utilities/Common/Strings.h"

namespace {

// Each case pairs raw bytes with the text validUtf8 must return. Well-formed sequences pass
// through unchanged, and a byte that belongs to none becomes a backslash, an x and two lowercase
// hex digits. In the last case c3 a9 stays as it is and only the final c3 is escaped.
TEST(MessageText, InvalidUtf8BytesAreWrittenAsEscapes) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"plain ascii", "plain ascii"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},  // 2, 3 and 4 bytes
        {"cut \xc3", "cut \\xc3"},                      // a sequence that ends early
        {"\xe2\x82", "\\xe2\\x82"},                      // two of three bytes
        {"\xc0\xaf", "\\xc0\\xaf"},                      // an overlong '/'
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},             // an overlong three-byte form
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},             // a UTF-16 surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},    // above U+10FFFF
        {"\xff\xfe", "\\xff\\xfe"},
        {"\x80 lone continuation", "\\x80 lone continuation"},
        {"\xc3\xa9\xc3", "\xc3\xa9\\xc3"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(KavoImplementation::validUtf8(c.text), c.expected) << c.text;
}

TEST(MessageText, JsonTextWithANulByteIsRefusedWhereverItIs) {
    EXPECT_EQ(KavoImplementation::parseJsonText("{\"a\": 1}")["a"], 1);
    // The explicit lengths keep the NUL inside each string, since construction from a bare literal
    // would stop at it. The NUL sits after a complete document (offset 8), inside a key (offset 3)
    // and alone (offset 0).
    for (const std::string &text : {std::string("{\"a\": 1}\0tail", 13), std::string("{\"a\0\": 1}", 9), std::string("\0", 1)}) {
        try {
            KavoImplementation::parseJsonText(text);
            ADD_FAILURE() << "accepted a text with a NUL byte";
        } catch (const KavoImplementation::JsonTextError &error) {
            EXPECT_NE(std::string(error.what()).find("a NUL byte at offset " + std::to_string(text.find('\0'))), std::string::npos);
        }
    }
    try {
        // The text ends after the lead byte of a two-byte character, so a message quoting it raw
        // would be broken UTF-8.
        KavoImplementation::parseJsonText("\"\xc3");
        ADD_FAILURE() << "accepted a cut string";
    } catch (const KavoImplementation::JsonTextError &error) {
        // Equality means validUtf8 found nothing to escape.
        EXPECT_EQ(KavoImplementation::validUtf8(error.what()), error.what());
    }
}

}  // namespace
