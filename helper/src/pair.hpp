// The `pair` command.
#pragma once

#include <string>
#include <vector>

#include "error.hpp"

namespace pair {

// Runs `pair` with the arguments that follow the command word.
Outcome<void> run(const std::vector<std::string>& args);

}  // namespace pair
