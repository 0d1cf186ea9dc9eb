/*
 * Checks the text helpers byte by byte: repairing and validating UTF-8, escaping for a terminal,
 * trimming, counting characters and comparing without regard to ASCII case. Inputs are spelled as
 * hex escapes so that the exact bytes, including broken ones, are visible in the tables.
 */
#include <gtest/gtest.h>

#include "common/text.hpp"

namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidRun) {
    // Literals such as "\xFF" "b" are split because a hex escape takes in all hex digits that
    // follow it, and b is one. E2 82 could begin a character and so becomes one replacement; C0
    // can begin none, so C0 AF becomes two.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a" + kFFFD + "b"},
        {"\xC3", kFFFD},                                  // truncated at the end
        {"\xE2\x82" "x", kFFFD + "x"},                    // truncated prefix is one replacement
        {"\xF0\x9F\x98", kFFFD},
        {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},          // an encoded surrogate is not text
        {"\xC0\xAF", kFFFD + kFFFD},                      // overlong form
        {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},  // beyond U+10FFFF
        {"\x80\x80", kFFFD + kFFFD},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::from_utf8_lossy(c.in), c.out);
        // Repair changes nothing exactly when the input is valid, so one table serves both
        // functions.
        EXPECT_EQ(text::is_valid_utf8(c.in), c.in == c.out);
    }
}

TEST(Utf8, PrintableEscapesWhatWouldActOnATerminal) {
    // A C1 control is escaped by its code point, C2 80 as \x80, but a broken sequence byte by
    // byte. Tabs survive in both modes. Backslashes are not doubled, so the result cannot be
    // turned back into the input.
    struct Case {
        std::string in, kept, one_line;  // with line feeds kept, and escaped
    } cases[] = {
        {"plain caf\xC3\xA9 \xF0\x9F\x93\x81", "plain caf\xC3\xA9 \xF0\x9F\x93\x81", "plain caf\xC3\xA9 \xF0\x9F\x93\x81"},
        {"a\tb\nc", "a\tb\nc", "a\tb\\x0ac"},
        {"\x1b[2J", "\\x1b[2J", "\\x1b[2J"},
        {"\x1b]0;t\x07", "\\x1b]0;t\\x07", "\\x1b]0;t\\x07"},
        {std::string("\0\x01\x1f\r", 4), "\\x00\\x01\\x1f\\x0d", "\\x00\\x01\\x1f\\x0d"},
        {"~\x7f", "~\\x7f", "~\\x7f"},
        {"\xC2\x80\xC2\x9B" "1m\xC2\x9F", "\\x80\\x9b1m\\x9f", "\\x80\\x9b1m\\x9f"},  // C1 controls
        {"\xC2\xA0\xC2\x7F", "\xC2\xA0\\xc2\\x7f", "\xC2\xA0\\xc2\\x7f"},  // NBSP kept; a broken sequence
        {"\x9b" "1m", "\\x9b1m", "\\x9b1m"},                      // a lone 8-bit CSI byte
        {"C:\\x1b", "C:\\x1b", "C:\\x1b"},                          // a backslash is kept as it is
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::printable(c.in), c.kept) << c.in;
        EXPECT_EQ(text::printable(c.in, text::LineFeeds::Escape), c.one_line) << c.in;
    }
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  key\n", "key"},
        {"\t\r\n\v\f key \x0B", "key"},
        {"\xC2\xA0\xE3\x80\x80key\xE2\x80\xA8\xC2\x85", "key"},  // NBSP, ideographic space, LS, NEL
        {"\xE2\x80\x8B" "key", "\xE2\x80\x8B" "key"},           // zero-width space is not White_Space
        {"a b", "a b"},
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::trim(c.in), c.out);
}

TEST(Utf8, CountsCharactersNotBytes) {
    EXPECT_EQ(text::char_count("abc"), 3u);
    EXPECT_EQ(text::char_count("caf\xC3\xA9"), 4u);
    // Four bytes and three bytes make two characters.
    EXPECT_EQ(text::char_count("\xF0\x9F\x98\x80\xE2\x80\xA2"), 2u);
    EXPECT_TRUE(text::equals_ignore_ascii_case("Invoices", "iNVOICES"));
    // The accented capital and small letters differ in their second byte, 89 against A9, and only
    // A to Z are folded.
    EXPECT_FALSE(text::equals_ignore_ascii_case("\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"));
}

}  // namespace
