// Where the helper keeps its state; both programs apply the same rule.
#pragma once

#include <string>

#include "common/platform.hpp"
#include "common/result.hpp"

namespace data_folder {

// BKF_DATA_DIR when set and valid text (used as it is, even empty), else the user's
// configuration folder joined with Brackenfold/Tidewell. The error text names the
// missing variable. Creates nothing.
bkf::Result<std::string, std::string> locate();

// Refuses a folder that is not the user's own or that others may write to: whoever can
// change the files in it could point the helper, and the session secret, at a server of
// their own. The open folder is examined, so what passes is what is used afterwards,
// whatever its name leads to by then. The error names the folder and the fix.
bkf::Result<void, std::string> check_private(const platform::Dir& dir);

inline constexpr const char* kConfigFileName = "client-config.json";

}  // namespace data_folder
