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

std::string invalid_length(std::size_t n) {
    return "invalid length " + std::to_string(n) + ", expected struct Auth with 2 elements";
}

}  // namespace

bkf::Result<Auth, std::string> read_auth(const json::Value& value) {
    Auth auth;
    if (value.is_object()) {
        // Entries in key order, so a bad "kind" is reported before a bad "secret".
        bool have_kind = false;
        bool have_secret = false;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == "kind") {
                auto s = string_field(it.value());
                if (!s) return bkf::fail(std::move(s).error());
                auth.kind = std::move(*s);
                have_kind = true;
            } else if (it.key() == "secret") {
                auto s = string_field(it.value());
                if (!s) return bkf::fail(std::move(s).error());
                auth.secret = std::move(*s);
                have_secret = true;
            }
        }
        if (!have_kind) return bkf::fail(std::string("missing field `kind`"));
        if (!have_secret) return bkf::fail(std::string("missing field `secret`"));
        return auth;
    }
    if (value.is_array()) {
        const std::size_t n = value.size();
        if (n == 0) return bkf::fail(invalid_length(0));
        auto kind = string_field(value[0]);
        if (!kind) return bkf::fail(std::move(kind).error());
        if (n == 1) return bkf::fail(invalid_length(1));
        auto secret = string_field(value[1]);
        if (!secret) return bkf::fail(std::move(secret).error());
        if (n > 2) return bkf::fail("invalid length " + std::to_string(n) + ", expected fewer elements in array");
        auth.kind = std::move(*kind);
        auth.secret = std::move(*secret);
        return auth;
    }
    return bkf::fail(invalid_type(value, "struct Auth"));
}

bkf::Result<void, std::string> check_auth(const json::Value& value) {
    auto auth = read_auth(value);
    if (!auth) return bkf::fail(std::move(auth).error());
    return {};
}

}  // namespace installer
