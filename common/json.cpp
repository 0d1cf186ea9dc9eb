/*
 * Reads JSON text by recursive descent, into a Value or straight into typed fields, and writes
 * values, quoted strings and floats. Decoder's methods work through DecoderAccess, which holds a
 * reference to the decoder, so they share one cursor and one nesting budget. Failures travel up as
 * a Status or Result with a message and mostly a position; one without a position gets it from
 * fix, where the cursor then stands. A failed read does not put the cursor back. parse and members
 * finish with end, which refuses text after the value; other users of a Decoder get that check by
 * calling end themselves.
 */
#include "common/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/text.hpp"

namespace json {

std::string Error::to_string() const {
    if (line == 0) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr const char* kRecursionLimit = "recursion limit exceeded";

// What a value found in the text was, for "invalid type" messages.
std::string describe_string(std::string_view s) {
    std::string out = "string \"";
    // Works on bytes: those of a multi-byte character are copied unchanged, except for the
    // two-byte control characters handled below.
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c == 0) out += "\\0";
        else if (c < 0x20 || c == 0x7F) {
            char buf[16];
            auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(c), 16);
            out += "\\u{" + std::string(buf, r.ptr) + "}";
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
            // C1 control characters
            char buf[16];
            auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(static_cast<unsigned char>(s[i + 1])), 16);
            out += "\\u{" + std::string(buf, r.ptr) + "}";
            // Both bytes are done, so the step at the loop's end is passed over.
            i += 2;
            continue;
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    return out + "\"";
}

// A number as the text gave it; `kind` says which one of the three values holds it. The reader
// uses I64 for negative integers and U64 for the others, and the range checks of the typed readers
// build on that.
struct Number {
    enum Kind { U64, I64, F64 } kind = U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;

    std::string describe() const {
        switch (kind) {
            case U64: return "integer `" + std::to_string(u) + "`";
            case I64: return "integer `" + std::to_string(i) + "`";
            case F64: return "floating point `" + format_float(f) + "`";
        }
        return {};
    }
    // The kind carries over into the Value, so describe(const Value&) can later name an integer or
    // a float as the text had it.
    Value to_value() const {
        switch (kind) {
            case U64: return Value(u);
            case I64: return Value(i);
            case F64: return Value(f);
        }
        return Value();
    }
};

std::string invalid_type(const std::string& found, std::string_view expected) {
    return "invalid type: " + found + ", expected " + std::string(expected);
}

}  // namespace

// The reader's machinery, kept out of the header.
struct DecoderAccess {
    // A reference, so a DecoderAccess made for one call moves the same cursor that the next one
    // reads.
    Decoder& d;

    std::size_t pos() const { return d.i_; }
    void seek(std::size_t i) { d.i_ = i; }
    // -1 at the end of the text, which sets the end apart from a NUL byte in it.
    int peek() const { return d.i_ < d.s_.size() ? static_cast<unsigned char>(d.s_[d.i_]) : -1; }
    // Here the end reads as 0. That suits the number loops, where neither the end nor a NUL byte
    // is a digit, dot or exponent.
    int peek_or_null() const { return d.i_ < d.s_.size() ? static_cast<unsigned char>(d.s_[d.i_]) : 0; }
    // Does not test for the end; callers have looked at the byte they step over.
    void eat() { ++d.i_; }
    // At the end it gives -1 and leaves the cursor where it is.
    int next() { return d.i_ < d.s_.size() ? static_cast<unsigned char>(d.s_[d.i_++]) : -1; }

    Error at(std::size_t index, std::string message) const {
        Error e{std::move(message), 1, 0};
        std::size_t last_nl = std::string_view::npos;
        for (std::size_t k = 0; k < index; ++k) {
            if (d.s_[k] == '\n') {
                ++e.line;
                last_nl = k;
            }
        }
        e.column = last_nl == std::string_view::npos ? index : index - (last_nl + 1);
        return e;
    }
    // Points at the last byte taken, so it fits errors found after next or eat.
    Error error(std::string m) const { return at(d.i_, std::move(m)); }
    // Points at the byte being looked at but not yet taken, held to the end of the text. In "[1
    // 2]" the cursor is at 3 when the "2" turns up instead of a comma, so column 4 is reported.
    Error peek_error(std::string m) const { return at(std::min(d.s_.size(), d.i_ + 1), std::move(m)); }
    // An error that already has a position keeps it, so the innermost place wins as errors pass
    // outwards.
    Error fix(Error e) const { return e.has_position() ? std::move(e) : error(std::move(e.message)); }
    static Error custom(std::string m) { return Error{std::move(m), 0, 0}; }

    int skip_ws() {
        for (;;) {
            int c = peek();
            if (c == ' ' || c == '\n' || c == '\t' || c == '\r') eat();
            else return c;
        }
    }

    // Takes the rest of a literal whose first letter was eaten. Text that stops early is an
    // end-of-file error. What follows is not examined: "nullx" reads as null and the "x" is left
    // for the next step to refuse.
    Status ident(std::string_view rest) {
        for (char expected : rest) {
            int c = next();
            if (c < 0) return bkf::fail(error(kEofValue));
            if (c != static_cast<unsigned char>(expected)) return bkf::fail(error(kExpectedIdent));
        }
        return {};
    }

    // --- numbers ---
    Result<double> from_text(std::size_t start, bool positive) {
        // `start` lies after any minus sign, so the copied text has none and the sign is put back
        // below. The copy also gives strtod the terminating null it needs.
        std::string lexeme(d.s_.substr(start, d.i_ - start));
        double v = std::strtod(lexeme.c_str(), nullptr);
        // "1e400" becomes infinite and is refused; "1e-400" becomes 0 and passes.
        if (std::isinf(v)) return bkf::fail(error(kNumberOutOfRange));
        if (!positive) v = -v;
        return v;
    }

    Result<double> exponent(std::size_t start, bool positive, bool zero_significand) {
        eat();  // e or E
        bool positive_exp = true;
        int c = peek_or_null();
        if (c == '+') eat();
        else if (c == '-') { eat(); positive_exp = false; }
        // Taken before it is judged, so an error points at the byte that should have been a digit.
        int n = next();
        if (n < 0) return bkf::fail(error(kEofValue));
        if (n < '0' || n > '9') return bkf::fail(error(kInvalidNumber));
        std::int64_t exp = n - '0';
        for (;;) {
            c = peek_or_null();
            if (c < '0' || c > '9') break;
            eat();
            exp = exp * 10 + (c - '0');
            // The exponent is summed up just to bound it; from_text reads the value from the whole
            // text. Stopping above the 32-bit range keeps the sum from overflowing however many
            // digits follow.
            if (exp > std::numeric_limits<std::int32_t>::max()) {
                // With such an exponent "1e9999999999" is out of range, while "0e9999999999" and
                // "1e-9999999999" are zero. Their remaining digits are still taken, so the cursor
                // ends up behind the number.
                if (!zero_significand && positive_exp) return bkf::fail(error(kNumberOutOfRange));
                while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
                return positive ? 0.0 : -0.0;
            }
        }
        return from_text(start, positive);
    }

    Result<double> decimal(std::size_t start, bool positive, bool zero_so_far) {
        eat();  // '.'
        bool any = false;
        // Tracks whether every digit so far is 0, across the dot: "0.00e9999999999" is then zero
        // and not out of range.
        bool zero = zero_so_far;
        while (peek_or_null() >= '0' && peek_or_null() <= '9') {
            if (peek_or_null() != '0') zero = false;
            eat();
            any = true;
        }
        // At least one digit must follow the dot: "1.x" is an invalid number, and "1." at the end
        // of the text is an end-of-file error.
        if (!any) {
            if (peek() >= 0) return bkf::fail(peek_error(kInvalidNumber));
            return bkf::fail(peek_error(kEofValue));
        }
        int c = peek_or_null();
        if (c == 'e' || c == 'E') return exponent(start, positive, zero);
        return from_text(start, positive);
    }

    // After an optional '-' was taken.
    Result<Number> integer(bool positive) {
        // Marks the first digit, so that a float can be read again from its whole text by
        // from_text.
        std::size_t start = d.i_;
        int c = next();
        if (c < 0) return bkf::fail(error(kEofValue));
        Number num;
        std::uint64_t sig = 0;
        if (c == '0') {
            int p = peek_or_null();
            // A leading zero may not be followed by a digit: "01" is refused, "0" and "0.1" go on.
            if (p >= '0' && p <= '9') return bkf::fail(peek_error(kInvalidNumber));
        } else if (c >= '1' && c <= '9') {
            sig = static_cast<std::uint64_t>(c - '0');
            for (;;) {
                int p = peek_or_null();
                if (p < '0' || p > '9') break;
                std::uint64_t digit = static_cast<std::uint64_t>(p - '0');
                // Tests for overflow before multiplying. At 1844674407370955161 a further 5 still
                // fits and gives 18446744073709551615, the largest 64-bit value; a further 6
                // lowers the limit to 1844674407370955160, so the number becomes a float.
                if (sig > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                    // Too long for 64 bits: the rest is read as a float.
                    while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
                    int q = peek_or_null();
                    Result<double> f = q == '.'                 ? decimal(start, positive, false)
                                       : (q == 'e' || q == 'E') ? exponent(start, positive, false)
                                                                : from_text(start, positive);
                    if (!f) return bkf::fail(std::move(f).error());
                    num.kind = Number::F64;
                    num.f = *f;
                    return num;
                }
                eat();
                sig = sig * 10 + digit;
            }
        } else {
            return bkf::fail(error(kInvalidNumber));
        }
        int p = peek_or_null();
        if (p == '.' || p == 'e' || p == 'E') {
            Result<double> f = p == '.' ? decimal(start, positive, sig == 0) : exponent(start, positive, sig == 0);
            if (!f) return bkf::fail(std::move(f).error());
            num.kind = Number::F64;
            num.f = *f;
            return num;
        }
        // Integers without a minus sign stay unsigned even when they would fit a signed type; i64
        // converts them itself.
        if (positive) {
            num.kind = Number::U64;
            num.u = sig;
        } else if (sig == 0 || sig > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
            num.kind = Number::F64;  // -0 and values below the signed range
            num.f = -static_cast<double>(sig);
        } else {
            num.kind = Number::I64;
            // The subtraction wraps, and the cast brings it back as the negative value: for 5,
            // 2^64 - 5 becomes -5. It also reaches the lowest value, -9223372036854775808, whose
            // magnitude does not fit a signed 64-bit integer.
            num.i = static_cast<std::int64_t>(0 - sig);
        }
        return num;
    }

    // --- strings ---
    Result<std::uint16_t> hex4() {
        if (d.i_ + 4 > d.s_.size()) {
            // Fewer than four bytes are left, so the cursor goes to the end and the error is
            // reported there.
            d.i_ = d.s_.size();
            return bkf::fail(error(kEofString));
        }
        std::uint16_t n = 0;
        for (int k = 0; k < 4; ++k) {
            int c = static_cast<unsigned char>(d.s_[d.i_]);
            ++d.i_;
            int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (v < 0) return bkf::fail(error(kInvalidEscape));
            // Each digit shifts the earlier ones up by four bits: "00e9" runs through 0, 0, 14 and
            // 14 * 16 + 9 = 233.
            n = static_cast<std::uint16_t>((n << 4) + v);
        }
        return n;
    }

    // Reads what follows a backslash and appends the character to `out`. The backslash itself must
    // already be taken.
    Status escape(std::string& out) {
        int c = next();
        if (c < 0) return bkf::fail(error(kEofString));
        switch (c) {
            case '"': out += '"'; return {};
            case '\\': out += '\\'; return {};
            case '/': out += '/'; return {};
            case 'b': out += '\b'; return {};
            case 'f': out += '\f'; return {};
            case 'n': out += '\n'; return {};
            case 'r': out += '\r'; return {};
            case 't': out += '\t'; return {};
            case 'u': break;
            default: return bkf::fail(error(kInvalidEscape));
        }
        auto n1 = hex4();
        if (!n1) return bkf::fail(std::move(n1).error());
        // This range is the second half of a surrogate pair and may not come first.
        if (*n1 >= 0xDC00 && *n1 <= 0xDFFF) return bkf::fail(error(kLoneSurrogate));
        // Outside the first-half range the four digits are a whole character, so no second escape
        // is read.
        if (*n1 < 0xD800 || *n1 > 0xDBFF) {
            text::append_utf8(out, *n1);
            return {};
        }
        for (char expected : {'\\', 'u'}) {
            int p = peek();
            if (p < 0) return bkf::fail(error(kEofString));
            eat();
            if (p != expected) return bkf::fail(error(kUnexpectedEndOfHex));
        }
        auto n2 = hex4();
        if (!n2) return bkf::fail(std::move(n2).error());
        if (*n2 < 0xDC00 || *n2 > 0xDFFF) return bkf::fail(error(kLoneSurrogate));
        char32_t cp = ((static_cast<char32_t>(*n1 - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000;
        text::append_utf8(out, cp);
        return {};
    }

    // After the opening quote was taken.
    Status str(std::string& out) {
        out.clear();
        // `start` is the first byte not yet copied. Plain runs are appended in one piece at an
        // escape or at the closing quote.
        std::size_t start = d.i_;
        for (;;) {
            while (d.i_ < d.s_.size()) {
                unsigned char c = static_cast<unsigned char>(d.s_[d.i_]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++d.i_;
            }
            if (d.i_ == d.s_.size()) return bkf::fail(error(kEofString));
            char c = d.s_[d.i_];
            if (c == '"') {
                out.append(d.s_.substr(start, d.i_ - start));
                ++d.i_;
                // Checked once on the finished string, with its escapes resolved, and skipped when
                // the decoder has known_utf8_ set. The cursor is already behind the closing quote
                // here.
                if (!d.known_utf8_ && !text::is_valid_utf8(out)) return bkf::fail(error(kInvalidCodePoint));
                return {};
            }
            if (c == '\\') {
                out.append(d.s_.substr(start, d.i_ - start));
                ++d.i_;
                BKF_TRY(escape(out));
                // The escape appended its own character, so the next run starts behind it.
                start = d.i_;
                continue;
            }
            // Taken first, so that the reported position is that of the control character.
            ++d.i_;
            return bkf::fail(error(kControlCharacter));
        }
    }

    // Finds the closing quote and checks that escapes are well formed, but neither pairs
    // surrogates nor checks UTF-8. It therefore passes some strings that str refuses, which
    // members relies on for keys.
    Status ignore_str() {
        for (;;) {
            while (d.i_ < d.s_.size()) {
                unsigned char c = static_cast<unsigned char>(d.s_[d.i_]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++d.i_;
            }
            if (d.i_ == d.s_.size()) return bkf::fail(error(kEofString));
            char c = d.s_[d.i_];
            if (c == '"') {
                ++d.i_;
                return {};
            }
            if (c == '\\') {
                ++d.i_;
                int e = next();
                if (e < 0) return bkf::fail(error(kEofString));
                if (e == 'u') {
                    auto h = hex4();
                    if (!h) return bkf::fail(std::move(h).error());
                } else if (std::string_view("\"\\/bfnrt").find(static_cast<char>(e)) == std::string_view::npos) {
                    return bkf::fail(error(kInvalidEscape));
                }
                continue;
            }
            return bkf::fail(error(kControlCharacter));
        }
    }

    // --- numbers skipped without a value ---
    Status ignore_exponent() {
        // The range is not looked at: "1e999" can be skipped, though reading it as a value fails.
        eat();
        int c = peek_or_null();
        if (c == '+' || c == '-') eat();
        int n = d.i_ < d.s_.size() ? static_cast<unsigned char>(d.s_[d.i_++]) : 0;
        if (n < '0' || n > '9') return bkf::fail(error(kInvalidNumber));
        while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
        return {};
    }

    Status ignore_integer() {
        // The end of the text reads as 0 here, so a lone "-" is an invalid number, where integer
        // reports an end-of-file error.
        int c = d.i_ < d.s_.size() ? static_cast<unsigned char>(d.s_[d.i_++]) : 0;
        if (c == '0') {
            int p = peek_or_null();
            if (p >= '0' && p <= '9') return bkf::fail(peek_error(kInvalidNumber));
        } else if (c >= '1' && c <= '9') {
            while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
        } else {
            return bkf::fail(error(kInvalidNumber));
        }
        int p = peek_or_null();
        if (p == '.') {
            eat();
            bool any = false;
            while (peek_or_null() >= '0' && peek_or_null() <= '9') {
                eat();
                any = true;
            }
            if (!any) return bkf::fail(peek_error(kInvalidNumber));
            p = peek_or_null();
        }
        if (p == 'e' || p == 'E') return ignore_exponent();
        return {};
    }

    // A value of the wrong kind where `expected` was wanted: read a scalar so the
    // message can name it; stop before an array or object.
    Error peek_invalid_type(std::string_view expected) {
        // A malformed scalar returns its own error instead of a type error: "nul" gives the
        // end-of-file text. For a whole scalar the position lies behind it, so `"abc"` where a
        // boolean was wanted is reported at column 5.
        Error err;
        switch (peek_or_null()) {
            case 'n': {
                eat();
                if (auto s = ident("ull"); !s) return std::move(s).error();
                err = custom(invalid_type("null", expected));
                break;
            }
            case 't': {
                eat();
                if (auto s = ident("rue"); !s) return std::move(s).error();
                err = custom(invalid_type("boolean `true`", expected));
                break;
            }
            case 'f': {
                eat();
                if (auto s = ident("alse"); !s) return std::move(s).error();
                err = custom(invalid_type("boolean `false`", expected));
                break;
            }
            case '-': {
                eat();
                auto n = integer(false);
                if (!n) return std::move(n).error();
                err = custom(invalid_type(n->describe(), expected));
                break;
            }
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9': {
                auto n = integer(true);
                if (!n) return std::move(n).error();
                err = custom(invalid_type(n->describe(), expected));
                break;
            }
            case '"': {
                eat();
                std::string s;
                if (auto st = str(s); !st) return std::move(st).error();
                err = custom(invalid_type(describe_string(s), expected));
                break;
            }
            case '[': err = custom(invalid_type("sequence", expected)); break;
            case '{': err = custom(invalid_type("map", expected)); break;
            default: err = peek_error(kExpectedValue); break;
        }
        return fix(std::move(err));
    }

    // --- containers ---
    Status enter() {
        // Limits nesting, since `any` calls itself for each level and very deep text would use up
        // the call stack. A budget of n allows n - 1 open containers. The bracket is not yet taken
        // when this fails, so the error points at it.
        if (--d.remaining_depth_ == 0) return bkf::fail(peek_error(kRecursionLimit));
        eat();
        return {};
    }
    // Gives back the level that enter took; close calls it, so siblings do not add up as depth.
    void leave() { ++d.remaining_depth_; }

    // Whether another element follows; consumes the separating comma.
    Result<bool> has_next_element(bool& first) {
        // `first` belongs to the caller's loop and must start as true for each container. The
        // closing bracket is left for end_seq, so asking again at the end gives the same answer.
        int c = skip_ws();
        if (c < 0) return bkf::fail(peek_error(kEofList));
        if (c == ']') return false;
        // No comma is looked for before the first element: in "[,1]" it is the element's reader
        // that meets the comma and refuses it.
        if (first) {
            first = false;
            return true;
        }
        if (c == ',') {
            eat();
            int n = skip_ws();
            // "[1,]" ends up here: a comma must be followed by a value.
            if (n == ']') return bkf::fail(peek_error(kTrailingComma));
            if (n < 0) return bkf::fail(peek_error(kEofValue));
            return true;
        }
        return bkf::fail(peek_error(kExpectedListCommaOrEnd));
    }

    Status end_seq() {
        int c = skip_ws();
        if (c == ']') {
            eat();
            return {};
        }
        // Reached when the body stopped before the bracket, as a record read from a list does once
        // its fields are full: "[1,2,3]" for two fields is refused at the "3".
        if (c == ',') {
            eat();
            if (skip_ws() == ']') return bkf::fail(peek_error(kTrailingComma));
            return bkf::fail(peek_error(kTrailingCharacters));
        }
        if (c < 0) return bkf::fail(peek_error(kEofList));
        return bkf::fail(peek_error(kTrailingCharacters));
    }

    // The next key, or nothing at the closing brace (which is left in place).
    Result<std::optional<std::string>> next_key(bool& first) {
        // `first` works as in has_next_element. On success the cursor is behind the key's closing
        // quote, and the caller has to call colon before it reads the value.
        int c = skip_ws();
        if (c == '}') return std::optional<std::string>{};
        if (c < 0) return bkf::fail(peek_error(kEofObject));
        if (c == ',' && !first) {
            eat();
            c = skip_ws();
        } else if (first) {
            first = false;
        } else {
            return bkf::fail(peek_error(kExpectedObjectCommaOrEnd));
        }
        if (c == '"') {
            eat();
            std::string key;
            BKF_TRY(str(key));
            return std::optional<std::string>(std::move(key));
        }
        // An empty object has returned above, so a brace here stands behind a comma, as in
        // `{"a":1,}`.
        if (c == '}') return bkf::fail(peek_error(kTrailingComma));
        if (c < 0) return bkf::fail(peek_error(kEofValue));
        return bkf::fail(peek_error(kKeyMustBeString));
    }

    Status colon() {
        int c = skip_ws();
        if (c == ':') {
            eat();
            return {};
        }
        if (c < 0) return bkf::fail(peek_error(kEofObject));
        return bkf::fail(peek_error(kExpectedColon));
    }

    // Takes the brace that next_key left in place. Its other outcomes are for a body that failed
    // early, and close then reports the body's error instead.
    Status end_map() {
        int c = skip_ws();
        if (c == '}') {
            eat();
            return {};
        }
        if (c == ',') return bkf::fail(peek_error(kTrailingComma));
        if (c < 0) return bkf::fail(peek_error(kEofObject));
        return bkf::fail(peek_error(kTrailingCharacters));
    }

    // Closes a container whose contents were read by `body`; an error of the body
    // without a position is placed where the closing step left the reader.
    Status close(Status body, bool is_seq) {
        leave();
        // Runs even when the body failed, because it moves the cursor that fix reads. For
        // `{"a":1}` with a required field "b" missing, the body fails before the brace, the brace
        // is taken, and the error is placed at column 7.
        Status end = is_seq ? end_seq() : end_map();
        if (!body) return bkf::fail(fix(std::move(body).error()));
        return end;
    }

    // Reads one value of whatever kind comes next and leaves the cursor directly behind it.
    // Containers are filled in place, so `out` may hold part of the value after a failure.
    Status any(Value& out) {
        int c = skip_ws();
        if (c < 0) return bkf::fail(peek_error(kEofValue));
        switch (c) {
            case 'n': eat(); BKF_TRY(ident("ull")); out = nullptr; return {};
            case 't': eat(); BKF_TRY(ident("rue")); out = true; return {};
            case 'f': eat(); BKF_TRY(ident("alse")); out = false; return {};
            case '-': {
                eat();
                auto n = integer(false);
                if (!n) return bkf::fail(std::move(n).error());
                out = n->to_value();
                return {};
            }
            case '"': {
                eat();
                std::string s;
                BKF_TRY(str(s));
                out = std::move(s);
                return {};
            }
            case '[': {
                BKF_TRY(enter());
                // Set before any element is read, so "[]" gives an empty array and not null.
                out = Value::array();
                // The loop sits in a lambda so that BKF_TRY leaves the lambda and not the method;
                // close then runs on every way out and gives the nesting level back.
                Status body = [&]() -> Status {
                    bool first = true;
                    for (;;) {
                        auto more = has_next_element(first);
                        if (!more) return bkf::fail(std::move(more).error());
                        if (!*more) return {};
                        Value v;
                        BKF_TRY(any(v));
                        out.push_back(std::move(v));
                    }
                }();
                return close(std::move(body), true);
            }
            case '{': {
                BKF_TRY(enter());
                out = Value::object();
                Status body = [&]() -> Status {
                    bool first = true;
                    for (;;) {
                        auto key = next_key(first);
                        if (!key) return bkf::fail(std::move(key).error());
                        if (!*key) return {};
                        BKF_TRY(colon());
                        Value v;
                        BKF_TRY(any(v));
                        // A repeated key overwrites the earlier value: `{"a":1,"a":2}` gives 2.
                        out[**key] = std::move(v);
                    }
                }();
                return close(std::move(body), false);
            }
            default:
                if (c >= '0' && c <= '9') {
                    auto n = integer(true);
                    if (!n) return bkf::fail(std::move(n).error());
                    out = n->to_value();
                    return {};
                }
                return bkf::fail(peek_error(kExpectedValue));
        }
    }

    // Skips one well-formed value without building it.
    Status ignore() {
        // Open brackets are kept here rather than by recursion, so nesting uses heap memory and is
        // not counted against the depth budget. For `{"a":[1,2]}` the stack goes from "{" to "{[",
        // back to "{" at the "]", and the closing brace empties it.
        std::vector<char> stack;
        for (;;) {
            int c = skip_ws();
            if (c < 0) return bkf::fail(peek_error(kEofValue));
            bool opened = false;
            switch (c) {
                case 'n': eat(); BKF_TRY(ident("ull")); break;
                case 't': eat(); BKF_TRY(ident("rue")); break;
                case 'f': eat(); BKF_TRY(ident("alse")); break;
                case '-': eat(); BKF_TRY(ignore_integer()); break;
                case '"': eat(); BKF_TRY(ignore_str()); break;
                case '[':
                case '{':
                    eat();
                    stack.push_back(static_cast<char>(c));
                    opened = true;
                    break;
                default:
                    if (c >= '0' && c <= '9') {
                        BKF_TRY(ignore_integer());
                        break;
                    }
                    return bkf::fail(peek_error(kExpectedValue));
            }
            // A scalar outside any container is the whole value. The cursor stays directly behind
            // it, without taking the space that follows, and members depends on that to cut out
            // the value.
            if (!opened && stack.empty()) return {};
            // A comma is allowed after a finished value but not directly after an opening bracket,
            // so "[,1]" is refused.
            bool accept_comma = !opened;
            // Close finished containers; stop at the place where the next value starts.
            for (;;) {
                char frame = stack.back();
                int p = skip_ws();
                if (p == ',' && accept_comma) {
                    eat();
                    break;
                }
                if ((p == ']' && frame == '[') || (p == '}' && frame == '{')) {
                    eat();
                    stack.pop_back();
                    if (stack.empty()) return {};
                    // The closed container is itself a finished value of the one around it.
                    accept_comma = true;
                    continue;
                }
                if (p < 0) return bkf::fail(peek_error(frame == '[' ? kEofList : kEofObject));
                // A value has ended, but neither a comma nor the fitting bracket follows.
                if (accept_comma)
                    return bkf::fail(peek_error(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd));
                break;
            }
            // In an object the key and colon are taken here, so the outer loop starts at a value
            // in both kinds of container.
            if (stack.back() == '{') {
                int p = skip_ws();
                if (p == '"') eat();
                else if (p < 0) return bkf::fail(peek_error(kEofObject));
                else return bkf::fail(peek_error(kKeyMustBeString));
                BKF_TRY(ignore_str());
                BKF_TRY(colon());
            }
        }
    }
};

// The text must hold exactly one value: "1 2" reads the 1 and then fails in end at column 3.
Result<Value> parse(std::string_view text) {
    Decoder d(text);
    Value v;
    BKF_TRY(d.any(v));
    BKF_TRY(d.end());
    return v;
}

// Splits an object into its keys and the raw text of their values. The values are checked for form
// but not built, so a caller can read the ones it needs later. Text that does not start with an
// object fails with "expected value".
Result<Members> members(std::string_view text) {
    Decoder d(text);
    DecoderAccess a{d};
    if (a.skip_ws() != '{') return bkf::fail(a.peek_error(kExpectedValue));
    a.eat();
    Members out;
    bool first = true;
    for (;;) {
        int c = a.skip_ws();
        if (c == '}') {
            a.eat();
            break;
        }
        // A comma is needed before every member but the first. A brace behind that comma is no
        // key, so a trailing comma is refused below.
        if (!first) {
            if (c != ',') return bkf::fail(a.peek_error(c < 0 ? kEofObject : kExpectedObjectCommaOrEnd));
            a.eat();
            c = a.skip_ws();
        }
        first = false;
        if (c != '"') return bkf::fail(a.peek_error(c < 0 ? kEofObject : kKeyMustBeString));
        a.eat();
        // Remembered because str may fail anywhere in the key.
        const std::size_t key_start = a.pos();
        std::string key;
        bool named = a.str(key).ok();
        if (!named) {
            // A key that str refuses, such as one with a lone surrogate, is read again by the
            // laxer ignore_str. Its member is checked and left out, and the others are still
            // delivered.
            a.seek(key_start);
            BKF_TRY(a.ignore_str());
        }
        BKF_TRY(a.colon());
        // Space is passed first so that the slice starts at the value: in `{"a": 12 }` it runs
        // from 6 to 8 and holds "12". A repeated key keeps its last value.
        a.skip_ws();
        const std::size_t value_start = a.pos();
        BKF_TRY(a.ignore());
        if (named) out[std::move(key)] = text.substr(value_start, a.pos() - value_start);
    }
    BKF_TRY(d.end());
    return out;
}

// Allows white space behind the value and refuses anything else.
Status Decoder::end() {
    DecoderAccess a{*this};
    if (a.skip_ws() >= 0) return bkf::fail(a.peek_error(kTrailingCharacters));
    return {};
}

Status Decoder::any(Value& out) { return DecoderAccess{*this}.any(out); }
Status Decoder::ignore() { return DecoderAccess{*this}.ignore(); }

// str fills `out` as it goes, so after a failure it may hold part of the text.
Status Decoder::string(std::string& out) {
    DecoderAccess a{*this};
    int c = a.skip_ws();
    if (c < 0) return bkf::fail(a.peek_error(kEofValue));
    if (c == '"') {
        a.eat();
        return a.str(out);
    }
    return bkf::fail(a.peek_invalid_type("a string"));
}

// `out` is written after the whole literal has matched, so a failure leaves it as it was.
Status Decoder::boolean(bool& out) {
    DecoderAccess a{*this};
    int c = a.skip_ws();
    if (c < 0) return bkf::fail(a.peek_error(kEofValue));
    if (c == 't') {
        a.eat();
        BKF_TRY(a.ident("rue"));
        out = true;
        return {};
    }
    if (c == 'f') {
        a.eat();
        BKF_TRY(a.ident("alse"));
        out = false;
        return {};
    }
    return bkf::fail(a.peek_invalid_type("a boolean"));
}

namespace {

// Reads a number for an integer target, mapping it through `accept`.
template <class Accept>
Status read_integer(DecoderAccess& a, std::string_view expected, Accept accept) {
    int c = a.skip_ws();
    if (c < 0) return bkf::fail(a.peek_error(kEofValue));
    // What cannot start a number is a type error; a malformed number such as "01" gets past this
    // and fails in integer with its own text.
    if (c != '-' && (c < '0' || c > '9')) return bkf::fail(a.peek_invalid_type(expected));
    bool positive = c != '-';
    if (!positive) a.eat();
    auto n = a.integer(positive);
    if (!n) return bkf::fail(std::move(n).error());
    std::optional<std::string> message;
    // A float is refused even when it is whole: "1.0" is an invalid type. So are "-0" and integers
    // beyond 64 bits, since integer returns those as floats.
    if (n->kind == Number::F64) message = invalid_type(n->describe(), expected);
    else message = accept(*n);
    // `accept` gives a bare message; fix places it where the number ended.
    if (message) return bkf::fail(a.fix(DecoderAccess::custom(*message)));
    return {};
}

}  // namespace

Status Decoder::i64(std::int64_t& out) {
    DecoderAccess a{*this};
    return read_integer(a, "i64", [&](const Number& n) -> std::optional<std::string> {
        // I64 is negative here and fits as it is. Everything else is unsigned and has to be held
        // against the signed limit: 9223372036854775807 passes, one more is refused.
        if (n.kind == Number::I64) {
            out = n.i;
            return std::nullopt;
        }
        if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return "invalid value: " + n.describe() + ", expected i64";
        out = static_cast<std::int64_t>(n.u);
        return std::nullopt;
    });
}

Status Decoder::u64(std::uint64_t& out) {
    DecoderAccess a{*this};
    return read_integer(a, "u64", [&](const Number& n) -> std::optional<std::string> {
        // I64 means a minus sign with a nonzero value, so "-1" is an invalid value and not an
        // invalid type.
        if (n.kind == Number::I64) return "invalid value: " + n.describe() + ", expected u64";
        out = n.u;
        return std::nullopt;
    });
}

Status Decoder::u16(std::uint16_t& out) {
    DecoderAccess a{*this};
    return read_integer(a, "u16", [&](const Number& n) -> std::optional<std::string> {
        // 65535 passes and 65536 is refused, so the cast below loses nothing.
        if (n.kind == Number::I64 || n.u > 0xFFFF) return "invalid value: " + n.describe() + ", expected u16";
        out = static_cast<std::uint16_t>(n.u);
        return std::nullopt;
    });
}

Status Decoder::optional(const std::function<Status(Decoder&)>& inner, bool& present) {
    DecoderAccess a{*this};
    // One "n" settles it for null, so "nope" fails as a misspelt literal and `inner` is not asked.
    if (a.skip_ws() == 'n') {
        a.eat();
        BKF_TRY(a.ident("ull"));
        present = false;
        return {};
    }
    // Set before `inner` has succeeded, so it means something only when the returned Status is
    // good.
    present = true;
    return inner(*this);
}

Status Decoder::optional_i64(std::optional<std::int64_t>& out) {
    bool present = false;
    std::int64_t v = 0;
    // A failure returns here, before `out` is touched. The two optional readers below work the
    // same way.
    BKF_TRY(optional([&](Decoder& d) { return d.i64(v); }, present));
    out = present ? std::optional<std::int64_t>(v) : std::nullopt;
    return {};
}

Status Decoder::optional_string(std::optional<std::string>& out) {
    bool present = false;
    std::string v;
    BKF_TRY(optional([&](Decoder& d) { return d.string(v); }, present));
    out = present ? std::optional<std::string>(std::move(v)) : std::nullopt;
    return {};
}

Status Decoder::optional_bool(std::optional<bool>& out) {
    bool present = false;
    bool v = false;
    BKF_TRY(optional([&](Decoder& d) { return d.boolean(v); }, present));
    out = present ? std::optional<bool>(v) : std::nullopt;
    return {};
}

Status Decoder::sequence_impl(const ElementFn& element) {
    DecoderAccess a{*this};
    int c = a.skip_ws();
    if (c < 0) return bkf::fail(a.peek_error(kEofValue));
    if (c != '[') return bkf::fail(a.peek_invalid_type("a sequence"));
    BKF_TRY(a.enter());
    Status body = [&]() -> Status {
        bool first = true;
        for (;;) {
            auto more = a.has_next_element(first);
            if (!more) return bkf::fail(std::move(more).error());
            if (!*more) return {};
            // The cursor stands at the element's first byte. `element` has to take exactly one
            // value, or the next search for a comma or bracket fails.
            BKF_TRY(element(*this));
        }
    }();
    return a.close(std::move(body), true);
}

// Reads a record of `count` fields from an object by name or from a list by position. `read` gets
// the field's index and must take one value. The caller's functions supply the names and say which
// fields are required.
Status Decoder::record_impl(std::string_view name, std::size_t count,
                            const std::function<std::string_view(std::size_t)>& name_at,
                            const std::function<bool(std::size_t)>& required_at, const FieldFn& read) {
    DecoderAccess a{*this};
    const std::string expected = "struct " + std::string(name);
    int c = a.skip_ws();
    if (c < 0) return bkf::fail(a.peek_error(kEofValue));
    if (c == '[') {
        BKF_TRY(a.enter());
        Status body = [&]() -> Status {
            bool first = true;
            for (std::size_t i = 0; i < count; ++i) {
                auto more = a.has_next_element(first);
                if (!more) return bkf::fail(std::move(more).error());
                if (!*more) {
                    // The bracket is still in place, so the loop asks again for the remaining
                    // fields and gets the same answer. With three fields, "[1,2]" passes if the
                    // last is not required and otherwise fails with "invalid length 2".
                    if (!required_at(i)) continue;
                    return bkf::fail(DecoderAccess::custom("invalid length " + std::to_string(i) + ", expected " +
                                                           expected + " with " + std::to_string(count) +
                                                           " elements"));
                }
                BKF_TRY(read(*this, i));
            }
            return {};
        }();
        return a.close(std::move(body), true);
    }
    if (c == '{') {
        BKF_TRY(a.enter());
        Status body = [&]() -> Status {
            // Bit i stands for field i.
            std::uint64_t seen = 0;  // records have far fewer than 64 fields
            bool first = true;
            for (;;) {
                auto key = a.next_key(first);
                if (!key) return bkf::fail(std::move(key).error());
                if (!*key) break;
                std::size_t i = 0;
                while (i < count && name_at(i) != **key) ++i;
                // Unknown names are passed over with their values, which must still be well
                // formed.
                if (i == count) {
                    BKF_TRY(a.colon());
                    BKF_TRY(a.ignore());
                    continue;
                }
                // Refused as soon as the name is read, before its value, so the first value is not
                // overwritten.
                if (seen & (1ULL << i))
                    return bkf::fail(DecoderAccess::custom("duplicate field `" + std::string(name_at(i)) + "`"));
                seen |= 1ULL << i;
                BKF_TRY(a.colon());
                BKF_TRY(read(*this, i));
            }
            // Checked after the last key, in field order: of several missing fields the first by
            // index is named.
            for (std::size_t i = 0; i < count; ++i)
                if (!(seen & (1ULL << i)) && required_at(i))
                    return bkf::fail(DecoderAccess::custom("missing field `" + std::string(name_at(i)) + "`"));
            return {};
        }();
        return a.close(std::move(body), false);
    }
    return bkf::fail(a.peek_invalid_type(expected));
}

// Words a built value as peek_invalid_type words text, through the same Number and
// describe_string.
std::string describe(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Value::value_t::number_unsigned: return Number{Number::U64, v.get<std::uint64_t>(), 0, 0}.describe();
        case Value::value_t::number_integer: return Number{Number::I64, 0, v.get<std::int64_t>(), 0}.describe();
        case Value::value_t::number_float: return Number{Number::F64, 0, 0, v.get<double>()}.describe();
        case Value::value_t::string: return describe_string(v.get_ref<const std::string&>());
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        case Value::value_t::binary:
        case Value::value_t::discarded: break;
    }
    return "unknown value";
}

// --- writing ---

std::string write(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }
// Written on one line with non-ASCII characters kept as they are. Invalid UTF-8 is replaced, where
// the library's default would throw.
std::string write(const OrderedValue& v) { return v.dump(-1, ' ', false, OrderedValue::error_handler_t::replace); }
void append_quoted(std::string& out, std::string_view s) {
    // Declared out here because `s` may be pointed at it and is read until the end of the
    // function.
    std::string repaired;
    if (!text::is_valid_utf8(s)) {
        repaired = text::from_utf8_lossy(s);
        s = repaired;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    // The start of the run not yet copied; bytes that need no escape are appended together.
    std::size_t plain = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.substr(plain, i - plain));
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(s.substr(plain));
    out += '"';
}

std::string quote(std::string_view s) {
    std::string out;
    // Room for the text and its two quotes; escapes make the string grow beyond that.
    out.reserve(s.size() + 2);
    append_quoted(out, s);
    return out;
}

std::string format_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Zero compares equal with either sign, so the sign is asked for separately. It also has to
    // leave here, ahead of the digit layout.
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    // Shortest round-trip digits, then laid out the way the messages show them.
    char buf[64];
    // The sign is left off and added later. 1234.5 gives "1.2345e+03", from which the digits
    // "12345" and the exponent 3 are taken.
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    auto epos = sci.find('e');
    std::string digits;
    for (char ch : sci.substr(0, epos))
        if (ch != '.') digits += ch;
    int exp10 = std::stoi(sci.substr(epos + 1));
    int length = static_cast<int>(digits.size());
    int k = exp10 - (length - 1);  // value = digits * 10^k
    // Where the decimal point falls, counted from the first digit. For 1234.5, k is 3 - 4 = -1 and
    // kk is 5 - 1 = 4, so the point goes behind "1234".
    int kk = length + k;
    std::string out = v < 0 ? "-" : "";
    if (k >= 0 && kk <= 16) {
        // Whole numbers are filled up with zeros and keep ".0" to show as floats. 1e15 has kk 16
        // and is written out in full; 1e16 has kk 17 and becomes "1e16".
        out += digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // 0.00012 has the digits "12" and kk -3, so three zeros go in front. 0.00001 has kk -4 and
        // is still written out; 0.000001 has kk -5 and becomes "1e-6".
        out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
    } else if (length == 1) {
        out += digits + "e" + std::to_string(kk - 1);
    } else {
        // kk - 1 is the exponent with one digit before the point: 1.5e20 has kk 21 and is written
        // "1.5e20".
        out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
    }
    return out;
}

}  // namespace json
