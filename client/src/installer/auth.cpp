/*
 * Turns the JSON text of a credential into two strings, or into an error text. The first character
 * decides the path: an object is split into its members and just the two wanted values are parsed,
 * while anything else is parsed whole and has to be an array of two strings. The command table's
 * reader runs this same reading and packs the result into an object again, so both entry points
 * refuse the same input with the same words.
 */
#include "installer/auth.hpp"

namespace installer {

namespace {

constexpr const char* kExpectedString = "a string";

std::string invalid_type(const json::Value& found, std::string_view expected) {
    return "invalid type: " + json::describe(found) + ", expected " + std::string(expected);
}

bkf::Result<std::string, std::string> string_field(const json::Value& v) {
    if (!v.is_string()) return bkf::fail(invalid_type(v, kExpectedString));
    return v.get<std::string>();
}

// One value as the page sent it; the parser's text carries no position here.
bkf::Result<std::string, std::string> string_field(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return bkf::fail(std::move(value).error().message);
    return string_field(*value);
}

std::string invalid_length(std::size_t n) {
    return "invalid length " + std::to_string(n) + ", expected struct Auth with 2 elements";
}

// Looks at one character after JSON white space and validates nothing. Empty or blank text gives
// false, so the full parse is what reports it.
bool starts_object(std::string_view text) {
    auto at = text.find_first_not_of(" \t\n\r");
    return at != std::string_view::npos && text[at] == '{';
}

}  // namespace

bkf::Result<Auth, std::string> read_auth(std::string_view text) {
    Auth auth;
    if (starts_object(text)) {
        // Keys come sorted, so a bad "kind" is reported before a bad "secret"; the values
        // of other keys are only skipped, as the command's own arguments are.
        auto members = json::members(text);
        if (!members) return bkf::fail(std::move(members).error().message);
        auto kind = members->find("kind");
        auto secret = members->find("secret");
        if (kind != members->end()) {
            auto s = string_field(kind->second);
            if (!s) return bkf::fail(std::move(s).error());
            auth.kind = std::move(*s);
        }
        if (secret != members->end()) {
            auto s = string_field(secret->second);
            if (!s) return bkf::fail(std::move(s).error());
            auth.secret = std::move(*s);
        }
        // Absence is judged after both types: {"secret": 5} is refused for the type of secret, not
        // for the missing kind.
        if (kind == members->end()) return bkf::fail(std::string("missing field `kind`"));
        if (secret == members->end()) return bkf::fail(std::string("missing field `secret`"));
        return auth;
    }
    // An array holds no unread keys: every element counts for its length.
    auto parsed = json::parse(text);
    if (!parsed) return bkf::fail(std::move(parsed).error().message);
    const json::Value& value = *parsed;
    if (value.is_array()) {
        const std::size_t n = value.size();
        if (n == 0) return bkf::fail(invalid_length(0));
        auto kind = string_field(value[0]);
        if (!kind) return bkf::fail(std::move(kind).error());
        // An element's type is judged before the length: [5] fails for its type, ["key"] for its
        // length of 1.
        if (n == 1) return bkf::fail(invalid_length(1));
        auto secret = string_field(value[1]);
        if (!secret) return bkf::fail(std::move(secret).error());
        // Surplus elements are reported last, so ["key", 5, 1] still fails for the type of its
        // second element.
        if (n > 2) return bkf::fail("invalid length " + std::to_string(n) + ", expected fewer elements in array");
        auth.kind = std::move(*kind);
        auth.secret = std::move(*secret);
        return auth;
    }
    return bkf::fail(invalid_type(value, "struct Auth"));
}

bkf::Result<json::Value, std::string> take_auth(std::string_view text) {
    auto auth = read_auth(text);
    if (!auth) return bkf::fail(std::move(auth).error());
    return json::Value{{"kind", std::move(auth->kind)}, {"secret", std::move(auth->secret)}};
}

}  // namespace installer
