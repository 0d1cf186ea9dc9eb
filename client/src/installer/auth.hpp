// The SSH credentials the page sends with the box commands.
#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace installer {

// kind "password": secret is the password; kind "key": secret is the path of a private
// key file on this computer. Neither is ever written to disk or logged.
struct Auth {
    std::string kind;
    std::string secret;
};

// Reads the page's `auth` argument from its JSON text: an object with "kind" and
// "secret", or an array [kind, secret]. Of an object only those two values are parsed,
// so any other key is ignored whatever it holds. The error is the reader's text,
// without position.
bkf::Result<Auth, std::string> read_auth(std::string_view text);

// The same reading, for the command table: what it keeps of an `auth` it takes, the
// object {"kind", "secret"}, which read_auth reads back as written.
bkf::Result<json::Value, std::string> take_auth(std::string_view text);

}  // namespace installer
