// Where the helper keeps its state; both programs apply the same rule.
#pragma once

#include <string>

#include "common/result.hpp"

namespace data_folder {

// BKF_DATA_DIR when set and valid text (used as it is, even empty), else the user's
// configuration folder joined with Brackenfold/Tidewell. The error text names the
// missing variable. Creates nothing.
bkf::Result<std::string, std::string> locate();

inline constexpr const char* kConfigFileName = "client-config.json";

}  // namespace data_folder
