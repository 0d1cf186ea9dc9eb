// What the client, the helper and the installed system agree on: where the engine
// listens, the invitation link's form, the helper's file name and the environment
// variables that pass settings between them. One home, so the two programs cannot drift.
#pragma once

#include <cstdint>
#include <string_view>

namespace contract {

// The engine's GUI and REST address; the client always starts Syncthing on it and the
// helper talks to it unless told otherwise.
inline constexpr std::string_view kEngineHost = "127.0.0.1";
inline constexpr std::uint16_t kEnginePort = 8384;
inline constexpr const char* kEngineUrl = "http://127.0.0.1:8384";

// Invitation links: the scheme the desktop registers, and what every link starts with.
inline constexpr std::string_view kLinkScheme = "brackenfold-sync";
inline constexpr std::string_view kLinkPrefix = "brackenfold-sync://";

// The helper's executable, installed beside the client's.
inline constexpr std::string_view kHelperFileName = "bkf-redeem-helper";

// The data folder that overrides the user's configuration folder.
inline constexpr const char* kDataDirVariable = "BKF_DATA_DIR";
// The engine's API key, handed to the helper in its environment only.
inline constexpr const char* kApiKeyVariable = "BKF_LOCAL_API_KEY";

}  // namespace contract
