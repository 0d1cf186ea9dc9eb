/*
 * Pins down the JSON layer by exact results: the wording and position of errors, the values read,
 * the text written and the raw split of an object. Two parameterized suites share one case type;
 * the first sends text through the plain parser, the second through typed decoding into a small
 * record with its own reader function. Messages are compared whole, so a change of wording or of
 * one column fails a case. The remaining tests cover number limits, escapes, key order and float
 * layout.
 */
#include <gtest/gtest.h>

#include "case_names.hpp"

#include <string>

#include "common/json.hpp"

namespace {

// The text doubles as the source of the case's name through named_by, and the error holds the full
// message with its position.
struct ParseCase {
    std::string text;
    std::string error;  // empty: parses
};

class JsonParseErrors : public ::testing::TestWithParam<ParseCase> {};

TEST_P(JsonParseErrors, MessageAndPosition) {
    const auto& c = GetParam();
    auto r = json::parse(c.text);
    if (c.error.empty()) {
        EXPECT_TRUE(r.ok()) << r.error().to_string();
    } else {
        // Stops here on an unexpected success, because the next line reads an error that would not
        // exist.
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), c.error);
    }
}

// Columns count bytes from 1, and at end of input they give the bytes read on that line, so three
// spaces report column 3 and empty text column 0. A bad string byte is reported late: in the row
// with \xff at column 2 the message names column 3, the closing quote. Nesting passes at 127
// levels and fails on the 128th bracket. Only overflow is out of range: 1e400 fails, while 0e400
// and 1e-400 parse.
INSTANTIATE_TEST_SUITE_P(
    Syntax, JsonParseErrors,
    ::testing::Values(
        ParseCase{"", "EOF while parsing a value at line 1 column 0"},
        ParseCase{"   ", "EOF while parsing a value at line 1 column 3"},
        ParseCase{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        ParseCase{"{}\n{}", "trailing characters at line 2 column 1"},
        ParseCase{"\n\n  x", "expected value at line 3 column 3"},
        ParseCase{"[1,]", "trailing comma at line 1 column 4"},
        ParseCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        ParseCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        ParseCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        ParseCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        ParseCase{"{1:2}", "key must be a string at line 1 column 2"},
        ParseCase{"[,1]", "expected value at line 1 column 2"},
        ParseCase{"tru", "EOF while parsing a value at line 1 column 3"},
        ParseCase{"trux", "expected ident at line 1 column 4"},
        ParseCase{"nul", "EOF while parsing a value at line 1 column 3"},
        ParseCase{"[", "EOF while parsing a list at line 1 column 1"},
        ParseCase{"{", "EOF while parsing an object at line 1 column 1"},
        ParseCase{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        ParseCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        ParseCase{"\"\\x\"", "invalid escape at line 1 column 3"},
        ParseCase{"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        ParseCase{"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        ParseCase{"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        ParseCase{"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        ParseCase{"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        ParseCase{"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        ParseCase{"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        ParseCase{"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        ParseCase{"01", "invalid number at line 1 column 2"},
        ParseCase{"-", "EOF while parsing a value at line 1 column 1"},
        ParseCase{"-a", "invalid number at line 1 column 2"},
        ParseCase{"1.", "EOF while parsing a value at line 1 column 2"},
        ParseCase{"1.a", "invalid number at line 1 column 3"},
        ParseCase{"1e", "EOF while parsing a value at line 1 column 2"},
        ParseCase{"1e+", "EOF while parsing a value at line 1 column 3"},
        ParseCase{"1ex", "invalid number at line 1 column 3"},
        ParseCase{"1e400", "number out of range at line 1 column 5"},
        ParseCase{"[1e400]", "number out of range at line 1 column 6"},
        ParseCase{std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
        ParseCase{std::string(127, '[') + std::string(127, ']'), ""},
        ParseCase{" {\"a\": [1, {\"b\": null}], \"c\": \"\\u00e9\\ud83d\\ude00\"}\r\n", ""},
        ParseCase{"0e400", ""},
        ParseCase{"1e-400", ""},
        ParseCase{"-0", ""}),
    testsupport::named_by(&ParseCase::text));

TEST(JsonParse, Values) {
    auto r = json::parse(R"({"b":[true,false,null],"a":"x\u00e9\/","n":-5,"u":18446744073709551615,"f":1.5,"a":"y"})");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const auto& v = *r;
    EXPECT_EQ(v["a"], "y");  // a repeated key keeps its last value
    EXPECT_EQ(v["b"], json::Value::parse("[true,false,null]"));
    EXPECT_EQ(v["n"].get<std::int64_t>(), -5);
    EXPECT_EQ(v["u"].get<std::uint64_t>(), 18446744073709551615ULL);
    EXPECT_DOUBLE_EQ(v["f"].get<double>(), 1.5);

    // The two halves join into one character: 0x10000 + (0x3D << 10) + 0x200 is U+1F600, four
    // bytes in UTF-8.
    auto s = json::parse(R"("\ud83d\ude00 \u00e9 \t")");
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->get<std::string>(), "\xF0\x9F\x98\x80 \xC3\xA9 \t");

    // One more than the unsigned 64-bit maximum still parses, but as a floating point number and
    // so no longer exactly.
    auto big = json::parse("18446744073709551616");
    ASSERT_TRUE(big.ok());
    EXPECT_TRUE(big->is_number_float());
    // The lowest signed value must stay an integer, although its digits without the sign do not
    // fit a signed 64-bit integer.
    auto low = json::parse("-9223372036854775808");
    ASSERT_TRUE(low.ok());
    EXPECT_EQ(low->get<std::int64_t>(), INT64_MIN);
}

// A small record to exercise typed decoding on its own.
struct Pet {
    std::string name;
    std::int64_t age = 0;
    // Stays empty when the key is absent; an explicit null is accepted as well.
    std::optional<bool> tame;
};

json::Status read_pet(json::Decoder& d, Pet& p) {
    // The order of this table matters: a record may also come as an array, whose elements are
    // matched by position, so ["a",1] fills name and then age. It also decides which missing field
    // is named first, which is why {} complains about name. The flag marks a field as required;
    // without tame both forms still decode.
    static const json::Field<Pet> fields[] = {
        {"name", true, [](json::Decoder& dd, Pet& x) { return dd.string(x.name); }},
        {"age", true, [](json::Decoder& dd, Pet& x) { return dd.i64(x.age); }},
        {"tame", false, [](json::Decoder& dd, Pet& x) { return dd.optional_bool(x.tame); }},
    };
    // The name given here is the one that appears in messages such as "expected struct Pet".
    return d.record<Pet>(p, "Pet", fields);
}

// A fixture of its own keeps these cases apart from the parser's, since a parameterized test runs
// with the parameters of its own suite.
class JsonDecodeErrors : public ::testing::TestWithParam<ParseCase> {};

TEST_P(JsonDecodeErrors, MessageAndPosition) {
    const auto& c = GetParam();
    auto r = json::decode<Pet>(c.text, read_pet);
    if (c.error.empty()) {
        EXPECT_TRUE(r.ok()) << r.error().to_string();
    } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), c.error);
    }
}

// A scalar of the wrong type is reported at its last byte, a container before it is opened: for
// name, -5 gives column 10 but [1] gives column 8, the colon. 9223372036854775808 is one above the
// i64 maximum and still an integer, hence "invalid value", while 1e20 and -0 count as floating
// point and give "invalid type". Unknown fields are skipped but their syntax is checked, with
// other wording: [1,] inside x says "expected value", where a record's own array says "trailing
// comma".
INSTANTIATE_TEST_SUITE_P(
    Records, JsonDecodeErrors,
    ::testing::Values(
        ParseCase{R"({"name":"a","age":1})", ""},
        ParseCase{R"(["a",1])", ""},
        ParseCase{R"(["a",1,true])", ""},
        ParseCase{R"({"age":1,"name":"a","tame":null,"x":{"y":[1,2.5e3,"z"]}})", ""},
        ParseCase{R"({"name":"a"})", "missing field `age` at line 1 column 12"},
        ParseCase{R"({})", "missing field `name` at line 1 column 2"},
        ParseCase{R"({"name":"a", "name" :"b"})", "duplicate field `name` at line 1 column 20"},
        ParseCase{R"({"name":5,"age":1})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        ParseCase{R"({"name":-5,"age":1})", "invalid type: integer `-5`, expected a string at line 1 column 10"},
        ParseCase{R"({"name":null,"age":1})", "invalid type: null, expected a string at line 1 column 12"},
        ParseCase{R"({"name":true,"age":1})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
        ParseCase{R"({"name":[1],"age":1})", "invalid type: sequence, expected a string at line 1 column 8"},
        ParseCase{R"({"name":{},"age":1})", "invalid type: map, expected a string at line 1 column 8"},
        ParseCase{R"({"name":"a","age":"7\n\"x\\"})",
                  "invalid type: string \"7\\n\\\"x\\\\\", expected i64 at line 1 column 28"},
        ParseCase{R"({"name":"a","age":"\u001b"})", "invalid type: string \"\\u{1b}\", expected i64 at line 1 column 26"},
        ParseCase{R"({"name":"a","age":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 21"},
        ParseCase{R"({"name":"a","age":2.0})", "invalid type: floating point `2.0`, expected i64 at line 1 column 21"},
        ParseCase{R"({"name":"a","age":1e20})", "invalid type: floating point `1e20`, expected i64 at line 1 column 22"},
        ParseCase{R"({"name":"a","age":-0})", "invalid type: floating point `-0.0`, expected i64 at line 1 column 20"},
        ParseCase{R"({"name":"a","age":9223372036854775808})",
                  "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 37"},
        ParseCase{R"({"name":"a","age":1,"tame":1})", "invalid type: integer `1`, expected a boolean at line 1 column 28"},
        ParseCase{R"(["a"])", "invalid length 1, expected struct Pet with 3 elements at line 1 column 5"},
        ParseCase{R"(["a",1,true,4])", "trailing characters at line 1 column 13"},
        ParseCase{R"(["a",1,])", "trailing comma at line 1 column 8"},
        ParseCase{R"(5)", "invalid type: integer `5`, expected struct Pet at line 1 column 1"},
        ParseCase{R"("pet")", "invalid type: string \"pet\", expected struct Pet at line 1 column 5"},
        ParseCase{R"({"name":"a","age":1,"x":[1,]})", "expected value at line 1 column 28"},
        ParseCase{R"({"name":"a","age":1,"x":{"k":1,}})", "key must be a string at line 1 column 32"},
        ParseCase{R"({"name":"a","age":1} x)", "trailing characters at line 1 column 22"},
        ParseCase{R"({"name":"a","age":1)", "EOF while parsing an object at line 1 column 19"},
        ParseCase{R"({"name":"a" "age":1})", "expected `,` or `}` at line 1 column 13"},
        ParseCase{R"({"name":x})", "expected value at line 1 column 9"}),
    testsupport::named_by(&ParseCase::text));

TEST(JsonWrite, CompactWithSystemEscapes) {
    json::Value v = {{"b", "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f \xC3\xA9"}, {"a", {1, true, nullptr}}};
    EXPECT_EQ(json::write(v), "{\"a\":[1,true,null],\"b\":\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xC3\xA9\"}");
    // This type keeps insertion order instead, so z stays ahead of a.
    json::OrderedValue o;
    o["z"] = 1;
    o["a"] = 2;
    EXPECT_EQ(json::write(o), "{\"z\":1,\"a\":2}");
    EXPECT_EQ(json::quote("C:\\Data"), "\"C:\\\\Data\"");
}

TEST(JsonFormatFloat, LaidOutAsInMessages) {
    // A whole number keeps a ".0" so that it reads as floating point. The layout turns to an
    // exponent between 1e15 and 1e16, and for small values somewhere between 0.001 and 1e-7. The
    // last literal rounds to -2^63 as a double, and its shortest digits are printed.
    struct Case {
        double v;
        const char* text;
    } cases[] = {{1.0, "1.0"},     {1.5, "1.5"},       {-2.25, "-2.25"},      {100000.0, "100000.0"},
                 {1e20, "1e20"},   {1.5e300, "1.5e300"}, {0.001, "0.001"},      {1e-7, "1e-7"},
                 {1.25e-7, "1.25e-7"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {-9223372036854775809.0, "-9.223372036854776e18"}};
    for (const auto& c : cases) EXPECT_EQ(json::format_float(c.v), c.text) << c.v;
}

// The top-level entries of an object, each value's raw text unread: what a value holds
// does not stop the split, while the object itself must be well formed.
TEST(JsonMembers, SplitsTheTopLevelObjectWithoutReadingValues) {
    // Far beyond the 127 levels the parser accepts, so the split passes only if it does not parse
    // the value recursively under that limit.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    // The lone surrogate is harmless as the value of b, but as a key it cannot be decoded, and
    // that entry is missing from the expected result. In d the escaped quote and the brace must
    // not end the string or the object. The second a replaces the first.
    const std::string text = R"( {"a" : 1 ,"b":"\ud800","c":)" + deep + R"(,"a":{"x":[true]},"\udc00":2,"d": "x\"}"} )";
    auto m = json::members(text);
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    const json::Members want = {{"a", R"({"x":[true]})"}, {"b", R"("\ud800")"}, {"c", deep}, {"d", R"("x\"}")"}};
    EXPECT_EQ(*m, want);
    EXPECT_TRUE(json::members("{}")->empty());
    // Leaving values unread does not mean accepting anything: mismatched brackets as in [1} and a
    // cut-off literal such as tru still fail the whole split.
    for (const char* bad : {"", "[]", "5", "null", R"("{}")", "{", R"({"a":1)", R"({"a":1,})", R"({"a" 1})",
                            R"({a:1})", R"({"a":1}})", R"({"a":1} x)", R"({"a":[1}})", R"({"a":tru})"})
        EXPECT_FALSE(json::members(bad).ok()) << bad;
}

}  // namespace
