#pragma once

#include <string>

#include "common/platform.hpp"
#include "error.hpp"

namespace paths {

// The data folder, created with its parents; located afresh at every call.
Outcome<std::string> data_dir();

// The data folder's lock, which runs hold while they change a file in it, so overlapping
// runs apply their changes one after the other.
Outcome<platform::FileLock> lock_data_dir(const std::string& dir);

}  // namespace paths
