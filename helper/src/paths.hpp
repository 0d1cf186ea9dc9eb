#pragma once

#include <string>

#include "common/platform.hpp"
#include "error.hpp"

namespace paths {

// The data folder, created with its parents; located afresh at every call. A folder (or
// its "secrets") that is not the user's own or that others may write to is refused
// before anything in it is read.
Outcome<std::string> data_dir();

// "secrets" in the data folder.
std::string secrets_dir(const std::string& data_dir);

// The data folder's lock, which runs hold while they change a file in it, so overlapping
// runs apply their changes one after the other. The caller words a failure as the
// failure of the operation that needed the lock.
platform::IoResult<platform::FileLock> lock_data_dir(const std::string& dir);

}  // namespace paths
