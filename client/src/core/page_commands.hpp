// The client's own page commands that need no toolkit: their argument rules and the
// helper runs behind them.
#pragma once

#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/helper_runner.hpp"

namespace client::page_commands {

inline constexpr std::string_view kPasteLink = "Paste a link like brackenfold-sync://pair?token=\u2026";
inline constexpr std::string_view kNoFolderSelected = "No folder selected";
inline constexpr std::string_view kMissingFolderId = "missing folder id";

// Whether client-config.json is a regular file in the data folder; creates nothing.
bool is_paired();

// The link without surrounding white space, or the page's error text.
bkf::Result<std::string, std::string> checked_link(std::string_view link);
// The id without surrounding white space, or "missing folder id".
bkf::Result<std::string, std::string> checked_folder_id(std::string_view id);

// These block until the helper has ended: call them off the event loop.
helper_runner::CommandResult pair(App& app, std::string_view link);
helper_runner::CommandResult share_path(App& app, const std::string& path);
helper_runner::CommandResult unshare_folder(App& app, std::string_view folder_id);
helper_runner::CommandResult refresh_status(App& app);

}  // namespace client::page_commands
