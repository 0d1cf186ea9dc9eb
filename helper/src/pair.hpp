// The `pair` command.
#pragma once

#include <string>
#include <vector>

#include "error.hpp"

namespace pair {

// Runs `pair` with the arguments that follow the command word.
Outcome<void> run(const std::vector<std::string>& args);

// Whole seconds since the Unix epoch as decimal digits; "0" before it.
std::string epoch_secs();

}  // namespace pair
