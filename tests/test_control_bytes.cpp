// test_control_bytes.cpp - control bytes escaped in log and service lines,
// file names shown as valid UTF-8 that names every byte.
#include <gtest/gtest.h>

#include "text/control_bytes.h"

namespace {

struct Case {
    std::string in;
    std::string escaped;  // escapeControlBytes
    std::string fileName; // escapedFileName
};

TEST(ControlBytes, EscapesControlBytesLeavesTextAndShowsBadUtf8ByItsBytes)
{
    const Case cases[] = {
        {"plain text, 100% \\ \"quoted\"", "plain text, 100% \\ \"quoted\"", "plain text, 100% \\ \"quoted\""},
        {"a\nforged line", "a\\nforged line", "a\\nforged line"},
        {std::string("cr\r esc\x1b[2J tab\t del\x7f nul", 25) + std::string(1, '\0'),
         "cr\\x0D esc\\x1B[2J tab\\x09 del\\x7F nul\\x00", "cr\\x0D esc\\x1B[2J tab\\x09 del\\x7F nul\\x00"},
        // UTF-8 text is left as it is; bytes that are no UTF-8 stay raw in
        // a log text but are named in a file name.
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5"},
        {"bad\xff\xfe.so", "bad\xff\xfe.so", "bad\\xFF\\xFE.so"},
        // A cut sequence, an overlong slash, a surrogate, beyond U+10FFFF.
        {"cut\xc3", "cut\xc3", "cut\\xC3"},
        {"\xc0\xaf", "\xc0\xaf", "\\xC0\\xAF"},
        {"\xed\xa0\x80", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"\xf4\x90\x80\x80", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(escapeControlBytes(c.in), c.escaped);
        EXPECT_EQ(escapedFileName(c.in), c.fileName);
    }
}

} // namespace
