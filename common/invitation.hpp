// What an invitation link carries, read the one way both programs read it: the client
// to tell which server a link would pair with, the helper to pair.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace invitation {

struct Fields {
    std::optional<std::string> token;
    std::optional<std::string> server;
    bool operator==(const Fields&) const = default;
};

// The "token" and "server" values of the query after the link prefix, form-decoded
// ("+" a space, "%XY" a byte; invalid UTF-8 replaced); a key given twice keeps its
// last value. The prefix itself is the caller's to check.
Fields read_fields(std::string_view link);

}  // namespace invitation
