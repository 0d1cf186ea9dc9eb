// UTF-8 helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

bool is_valid_utf8(std::string_view bytes);
// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);
// A text from elsewhere made safe for a terminal: C0 controls but tab (and line feed
// unless `line_feeds` says Escape), DEL and the C1 controls U+0080 to U+009F become "\x"
// and the code point in two lowercase hex digits ("\x1b" for ESC, "\x9b" for CSI), and
// so does each byte that is not valid UTF-8; so a text cannot clear the screen, move the
// cursor or retitle the terminal. Everything else, backslashes included, is kept.
enum class LineFeeds { Keep, Escape };
std::string printable(std::string_view s, LineFeeds line_feeds = LineFeeds::Keep);
// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim(std::string_view s);
// Number of Unicode scalar values in valid UTF-8 text.
std::size_t char_count(std::string_view s);
bool is_white_space(char32_t c);
// Appends the UTF-8 encoding of a scalar value.
void append_utf8(std::string& out, char32_t c);
// The value of a hexadecimal digit (either case), or -1.
int hex_value(char c);
// ASCII-only case-insensitive equality (other bytes must match exactly).
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace text
