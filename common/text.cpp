/*
 * Decodes, checks, escapes and trims UTF-8 text. valid_seq is the shared decoder: the validity
 * check, the lossy decoding, the escaping and the trimming step through a string by the length it
 * returns and take 0 to mean that no character starts there. char_count and append_utf8 do not use
 * it and check nothing, so they need valid text and a scalar value from the caller. No state is
 * kept between calls.
 */
#include "common/text.hpp"

#include <cstdint>

namespace text {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there do not start
// one; `taken` receives how many bytes form the maximal invalid prefix.
std::size_t valid_seq(std::string_view s, std::size_t i, std::size_t& taken, char32_t* cp = nullptr) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    taken = 1;
    if (c < 0x80) {
        if (cp) *cp = c;
        return 1;
    }
    std::size_t need;
    // Bounds for the next continuation byte. Some lead bytes narrow them for the second byte.
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t value;
    // C0 and C1 are left out because they could only encode values below 0x80 in an overlong form.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        value = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        value = c & 0x0F;
        // E0 followed by a byte below A0 would be overlong, and ED followed by one above 9F would
        // be a surrogate.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        value = c & 0x07;
        // F0 followed by a byte below 90 would be overlong, and F4 followed by one above 8F would
        // pass U+10FFFF.
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // Text that ends early keeps the count so far: a final E2 82 returns 0 with `taken` at 2.
        if (i + k >= s.size()) return 0;
        unsigned char t = b(i + k);
        if (t < lo || t > hi) return 0;
        lo = 0x80;
        hi = 0xBF;
        // E2 82 AC gives 2, then 0x82, then 0x20AC.
        value = (value << 6) | (t & 0x3F);
        taken = k + 1;
    }
    if (cp) *cp = value;
    return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t taken;
        std::size_t n = valid_seq(s, i, taken);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string from_utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t taken;
        std::size_t n = valid_seq(s, i, taken);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // `taken` is at least 1, so the loop moves on after bad bytes too.
            i += taken;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string printable(std::string_view s, LineFeeds line_feeds) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto escape = [](std::string& out, unsigned value) {
        out += "\\x";
        out += kHex[(value >> 4) & 0xF];
        out += kHex[value & 0xF];
    };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t taken;
        char32_t cp = 0;
        std::size_t n = valid_seq(s, i, taken, &cp);
        if (n == 0) {
            for (std::size_t k = 0; k < taken; ++k) escape(out, static_cast<unsigned char>(s[i + k]));
            i += taken;
            continue;
        }
        const bool kept = cp == '\t' || (cp == '\n' && line_feeds == LineFeeds::Keep);
        const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
        // The code point is escaped, not its bytes: C2 9B becomes one "\x9b". Values here stay
        // below 0xA0, so two digits are enough.
        if (control && !kept) escape(out, static_cast<unsigned>(cp));
        else out.append(s.substr(i, n));
        i += n;
    }
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim(std::string_view s) {
    // Walk forward over leading white space.
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t taken;
        char32_t cp = 0;
        std::size_t n = valid_seq(s, start, taken, &cp);
        // Invalid bytes count as content and end the trimming.
        if (n == 0 || !is_white_space(cp)) break;
        start += n;
    }
    // Walk backward: find the start of each last character.
    std::size_t end = s.size();
    while (end > start) {
        std::size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
        std::size_t taken;
        char32_t cp = 0;
        std::size_t n = valid_seq(s, k, taken, &cp);
        // The character must reach exactly to `end`. In "a", space, stray 0x80, k lands on the
        // space with n 1 but end - k 2, so nothing is cut.
        if (n != end - k || !is_white_space(cp)) break;
        end = k;
    }
    return s.substr(start, end - start);
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    // Counts the bytes that are not continuation bytes, one for each character.
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        // Only A to Z are folded, so bytes of non-ASCII characters are compared as they are.
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

}  // namespace text
