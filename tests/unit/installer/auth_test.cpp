// The page's `auth` argument: every shape the reader accepts or rejects, with its text.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "installer/auth.hpp"

namespace {

struct Case {
    const char* json;
    const char* kind;    // expected on success
    const char* secret;  // expected on success
    const char* error;   // expected on failure (nullptr: success)
};

TEST(InstallerAuth, ReadsObjectsArraysAndRejectsEverythingElseWithTheReadersWords) {
    const Case cases[] = {
        {R"({"kind":"password","secret":"hunter2"})", "password", "hunter2", nullptr},
        {R"({"secret":"/k","kind":"key"})", "key", "/k", nullptr},
        {R"({"kind":"password","secret":"pw","port":2222})", "password", "pw", nullptr},
        {R"({"kind":"password","secret":"pw","zzz":[1,{"a":null}]})", "password", "pw", nullptr},
        // Other keys are only skipped: what the JSON reader would refuse in them is let be.
        {R"({"kind":"password","secret":"pw","x":"\udfff"})", "password", "pw", nullptr},
        {R"({"kind":"key","n":1e999,"secret":"/k"})", "key", "/k", nullptr},
        {R"( {"kind":"key","kind":"password","secret":"/k"} )", "password", "/k", nullptr},
        // In the keys it reads, the JSON reader's own refusal.
        {R"({"kind":"password","secret":"\udfff"})", nullptr, nullptr, "lone leading surrogate in hex escape"},
        {R"({"kind":1e999,"secret":"pw"})", nullptr, nullptr, "number out of range"},
        {R"(["key","\ud800"])", nullptr, nullptr, "unexpected end of hex escape"},
        {R"({"kind":"","secret":""})", "", "", nullptr},
        {R"({"kind":" Key ","secret":"  /path with spaces  "})", " Key ", "  /path with spaces  ", nullptr},
        {R"(["key","/home/u/.ssh/id"])", "key", "/home/u/.ssh/id", nullptr},
        {R"({"secret":"pw"})", nullptr, nullptr, "missing field `kind`"},
        {R"({"kind":"password"})", nullptr, nullptr, "missing field `secret`"},
        {R"({})", nullptr, nullptr, "missing field `kind`"},
        {R"({"kind":5,"secret":"pw"})", nullptr, nullptr, "invalid type: integer `5`, expected a string"},
        {R"({"kind":5})", nullptr, nullptr, "invalid type: integer `5`, expected a string"},
        // Keys are read in sorted order: a bad kind wins over a bad secret.
        {R"({"secret":false,"kind":null})", nullptr, nullptr, "invalid type: null, expected a string"},
        {R"({"kind":"key","secret":-3})", nullptr, nullptr, "invalid type: integer `-3`, expected a string"},
        {R"({"kind":"key","secret":1.5})", nullptr, nullptr, "invalid type: floating point `1.5`, expected a string"},
        {R"({"kind":"key","secret":2.0})", nullptr, nullptr, "invalid type: floating point `2.0`, expected a string"},
        {R"({"kind":"key","secret":true})", nullptr, nullptr, "invalid type: boolean `true`, expected a string"},
        {R"({"kind":["key"],"secret":"x"})", nullptr, nullptr, "invalid type: sequence, expected a string"},
        {R"({"kind":{},"secret":"x"})", nullptr, nullptr, "invalid type: map, expected a string"},
        {R"({"kind":"key","secret":null})", nullptr, nullptr, "invalid type: null, expected a string"},
        {R"([])", nullptr, nullptr, "invalid length 0, expected struct Auth with 2 elements"},
        {R"(["key"])", nullptr, nullptr, "invalid length 1, expected struct Auth with 2 elements"},
        {R"([7])", nullptr, nullptr, "invalid type: integer `7`, expected a string"},
        {R"([7,"x","y"])", nullptr, nullptr, "invalid type: integer `7`, expected a string"},
        {R"(["key",null])", nullptr, nullptr, "invalid type: null, expected a string"},
        {R"(["key",null,"extra"])", nullptr, nullptr, "invalid type: null, expected a string"},
        {R"(["key","/k","extra"])", nullptr, nullptr, "invalid length 3, expected fewer elements in array"},
        {R"(["a","b",1,2,3])", nullptr, nullptr, "invalid length 5, expected fewer elements in array"},
        {R"("password")", nullptr, nullptr, "invalid type: string \"password\", expected struct Auth"},
        {R"("say \"hi\"\n\\")", nullptr, nullptr, "invalid type: string \"say \\\"hi\\\"\\n\\\\\", expected struct Auth"},
        {R"(null)", nullptr, nullptr, "invalid type: null, expected struct Auth"},
        {R"(5)", nullptr, nullptr, "invalid type: integer `5`, expected struct Auth"},
        {R"(false)", nullptr, nullptr, "invalid type: boolean `false`, expected struct Auth"},
    };
    for (const auto& c : cases) {
        auto auth = installer::read_auth(c.json);
        if (c.error == nullptr) {
            ASSERT_TRUE(auth.ok()) << c.json << " -> " << auth.error();
            EXPECT_EQ(auth->kind, c.kind) << c.json;
            EXPECT_EQ(auth->secret, c.secret) << c.json;
        } else {
            ASSERT_FALSE(auth.ok()) << c.json;
            EXPECT_EQ(auth.error(), c.error) << c.json;
        }
    }
}

// A value nested past the reader's limit under a key that is not read is skipped; under
// one that is read, it is refused in the reader's words.
TEST(InstallerAuth, NestingMattersOnlyInTheKeysThatAreRead) {
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    auto skipped = installer::read_auth(R"({"kind":"key","x":)" + deep + R"(,"secret":"/k"})");
    ASSERT_TRUE(skipped.ok()) << skipped.error();
    EXPECT_EQ(skipped->kind, "key");
    EXPECT_EQ(skipped->secret, "/k");
    auto refused = installer::read_auth(R"({"kind":"key","secret":)" + deep + "}");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "recursion limit exceeded");
}

// The words for a value already parsed match what the reader says when it meets the
// same value in text.
TEST(InstallerAuth, ValueDescriptionsMatchTheTextReader) {
    for (const char* text : {"null", "0", "18446744073709551615", "-9223372036854775808", "-0", "1e20", "0.001",
                             "1.0", R"("a\u0001\u007f\u0085\"\\b")", "[1]", R"({"a":1})"}) {
        auto value = json::parse(text);
        ASSERT_TRUE(value.ok()) << text;
        auto decoded = json::decode<bool>(text, [](json::Decoder& d, bool& out) { return d.boolean(out); });
        ASSERT_FALSE(decoded.ok()) << text;
        EXPECT_EQ("invalid type: " + json::describe(*value) + ", expected a boolean", decoded.error().message)
            << text;
    }
}

}  // namespace
