// The client's own page commands that need no toolkit: their argument rules and the
// helper runs behind them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/helper_runner.hpp"

namespace client::page_commands {

inline constexpr std::string_view kPasteLink = "Paste a link like brackenfold-sync://pair?token=\u2026";
inline constexpr std::string_view kNoFolderSelected = "No folder selected";
inline constexpr std::string_view kMissingFolderId = "missing folder id";

// Whether client-config.json is a regular file in the data folder, which opens and passes
// the helper's checks (a link to the user's own folder is followed, a folder of another
// user's is not paired); creates nothing.
bool is_paired();

// The server this computer is paired with: the "server_host" of client-config.json
// (the helper owns the rest of the file). Nothing when not paired; an empty text when
// the file is there but the field cannot be read.
std::optional<std::string> paired_server();

// The link without surrounding white space, or the page's error text.
// A link that would move this computer to another server than the one it is paired
// with: the two servers, for the user to choose between.
struct ServerSwitch {
    std::string current;
    std::string next;
};
// Nothing for a first pairing, a link without a server (the helper keeps the paired
// one) and a link to the paired server.
std::optional<ServerSwitch> server_switch(std::string_view link);

bkf::Result<std::string, std::string> checked_link(std::string_view link);
// The id without surrounding white space, or "missing folder id".
bkf::Result<std::string, std::string> checked_folder_id(std::string_view id);

// These block until the helper has ended: call them off the event loop.
// The one pairing path, for the page's `pair` and for invitation links: checks the
// link, requests the engine start and waits for it to end (ready or failed; a failed
// start's text is the answer), then runs the helper's `pair`.
helper_runner::CommandResult pair(App& app, std::string_view link);
helper_runner::CommandResult share_path(App& app, const std::string& path);
helper_runner::CommandResult unshare_folder(App& app, std::string_view folder_id);
helper_runner::CommandResult refresh_status(App& app);

}  // namespace client::page_commands
