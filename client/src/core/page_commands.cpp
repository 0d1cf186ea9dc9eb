/*
 * Checks the arguments of the page's commands, answers whether and with which server this computer
 * is paired, and hands the actual work to the helper runner. Arguments are trimmed and checked
 * before anything is started, so a bad link or folder id costs no process. Only pairing asks for
 * the engine itself; the other helper runs take it as they find it.
 */
#include "core/page_commands.hpp"

#include "common/contract.hpp"
#include "common/data_folder.hpp"
#include "common/invitation.hpp"
#include "common/json.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"
#include "core/engine.hpp"

namespace client::page_commands {

bool is_paired() { return data_folder::has_record(); }

std::optional<std::string> paired_server() {
    auto dir = data_folder::paired_folder();
    if (!dir) return std::nullopt;
    auto bytes = platform::read_regular_file(*dir, data_folder::kConfigFileName, data_folder::kConfigLimit);
    // From here on the computer counts as paired, so each failure gives an empty text and not
    // nullopt, which would mean "not paired".
    if (!bytes) return std::string();
    auto parsed = json::parse(*bytes);
    if (!parsed || !parsed->is_object()) return std::string();
    auto server = parsed->find("server_host");
    // The end test must come first, as an end iterator may not be dereferenced.
    if (server == parsed->end() || !server->is_string()) return std::string();
    return server->get<std::string>();
}

std::optional<ServerSwitch> server_switch(std::string_view link) {
    auto current = paired_server();
    if (!current) return std::nullopt;
    auto next = invitation::read_fields(link).server;
    // An unreadable current server is an empty text and so differs from a named one: the user is
    // still asked, with `current` empty.
    if (!next || *next == *current) return std::nullopt;
    return ServerSwitch{std::move(*current), std::move(*next)};
}

bkf::Result<std::string, std::string> checked_link(std::string_view link) {
    std::string_view trimmed = text::trim(link);
    // substr shortens the length to what is there, so a link shorter than the prefix simply
    // compares unequal.
    if (trimmed.substr(0, contract::kLinkPrefix.size()) != contract::kLinkPrefix) return bkf::fail(std::string(kPasteLink));
    return std::string(trimmed);
}

bkf::Result<std::string, std::string> checked_folder_id(std::string_view id) {
    std::string_view trimmed = text::trim(id);
    if (trimmed.empty()) return bkf::fail(std::string(kMissingFolderId));
    return std::string(trimmed);
}

helper_runner::CommandResult pair(App& app, std::string_view link) {
    auto checked = checked_link(link);
    if (!checked) return bkf::fail(std::move(checked).error());
    // Must precede wait_for_start, which returns nothing at once when no start was requested.
    engine::start_engine_once(app);
    // Pairing while Syncthing is still being set up could only fail with "not ready".
    if (auto failed = engine::wait_for_start(app)) return bkf::fail(std::move(*failed));
    return helper_runner::run_helper(app, {"pair", "--link", *checked});
}

helper_runner::CommandResult share_path(App& app, const std::string& path) {
    return helper_runner::run_helper(app, {"share", "--path", text::from_utf8_lossy(path)});
}

helper_runner::CommandResult unshare_folder(App& app, std::string_view folder_id) {
    auto checked = checked_folder_id(folder_id);
    if (!checked) return bkf::fail(std::move(checked).error());
    return helper_runner::run_helper(app, {"unshare", "--folder-id", *checked});
}

helper_runner::CommandResult refresh_status(App& app) { return helper_runner::run_helper(app, {"status"}); }

}  // namespace client::page_commands
