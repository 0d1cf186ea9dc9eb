// The folder commands: list, share, status, unshare.
#pragma once

#include <string>
#include <vector>

#include "error.hpp"

namespace folders {

Outcome<void> list(const std::vector<std::string>& args);
Outcome<void> share(const std::vector<std::string>& args);
Outcome<void> status(const std::vector<std::string>& args);
Outcome<void> unshare(const std::vector<std::string>& args);

}  // namespace folders
