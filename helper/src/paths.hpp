#pragma once

#include <string>

#include "error.hpp"

namespace paths {

// The data folder, created with its parents; located afresh at every call.
Outcome<std::string> data_dir();

}  // namespace paths
