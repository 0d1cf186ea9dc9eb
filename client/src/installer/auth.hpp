// The SSH credentials the page sends with the box commands.
#pragma once

#include <string>

#include "common/json.hpp"
#include "common/result.hpp"

namespace installer {

// kind "password": secret is the password; kind "key": secret is the path of a private
// key file on this computer. Neither is ever written to disk or logged.
struct Auth {
    std::string kind;
    std::string secret;
};

// Reads the page's `auth` argument: an object with "kind" and "secret" (other keys
// ignored) or an array [kind, secret]. The error is the reader's text, without position.
bkf::Result<Auth, std::string> read_auth(const json::Value& value);
// The same reading, for the command table: only whether the value is taken.
bkf::Result<void, std::string> check_auth(const json::Value& value);

}  // namespace installer
