// The folder commands: list, share, status, unshare.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli.hpp"
#include "config.hpp"
#include "error.hpp"
#include "provision.hpp"

namespace folders {

Outcome<void> list(const std::vector<std::string>& args);
Outcome<void> share(const std::vector<std::string>& args);
Outcome<void> status(const std::vector<std::string>& args);
Outcome<void> unshare(const std::vector<std::string>& args);

// The plain word for a folder's sync state on the box.
std::string plain_state(const std::optional<provision::StatusSync>& sync);

// The clock's nanoseconds since the Unix epoch in base 36; "0" before it.
std::string rand_suffix();

}  // namespace folders
