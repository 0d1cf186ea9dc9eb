#include "left_run.hpp"

#include <algorithm>
#include <set>

#include "common/text.hpp"
#include "console.hpp"
#include "secret.hpp"

namespace left_run {

namespace {

// Removes every engine folder on the path but those to keep; gives the ones kept.
Outcome<std::set<std::string>> settle_engine(syncthing::Local& local, const std::string& local_path,
                                             const std::set<std::string>& keep) {
    auto ids = local.folder_ids_for_path(local_path);
    if (!ids) return bkf::fail(std::move(ids).error());
    std::set<std::string> kept;
    for (const auto& id : *ids) {
        if (keep.contains(id)) {
            kept.insert(id);
            continue;
        }
        auto removed = local.remove_folder(id);
        if (!removed) return bkf::fail(std::move(removed).error());
    }
    return kept;
}

std::string command_of(const runs::Note& n) { return n.kind == runs::Note::Kind::Share ? "share" : "unshare"; }

// The folder as the user knows it, quoted.
std::string named(const runs::Note& n) { return "\"" + text::printable(n.label.empty() ? n.folder_id : n.label) + "\""; }

// Why a step of finishing failed, in a few words on one line.
std::string why_of(const Error& e) {
    switch (e.kind) {
        case Error::Kind::Network:
            return "the box could not be reached";
        case Error::Kind::Server:
            return e.status != 0 ? "the box answered with status " + std::to_string(e.status)
                                 : "the box's answer could not be read";
        case Error::Kind::SessionExpired:
            return "the box did not accept this computer's session";
        default:
            return text::printable(e.message, text::LineFeeds::Escape);
    }
}

// The box acted on a killed unshare when it no longer has the folder: then the engine
// and the record follow. While it still has the folder the unshare did not happen.
Outcome<std::string> settle_unshare(connection::Conn& conn, const runs::Note& left) {
    auto on_box = conn.box.status(conn.session_secret);
    if (!on_box) return bkf::fail(std::move(on_box).error());
    if (std::ranges::any_of(on_box->folders, [&](const auto& f) { return f.folder_id == left.folder_id; }))
        return "info: dropped an interrupted unshare of " + named(left) + ": the box still has it, so it stays shared.";
    auto removed = conn.local.remove_folder(left.folder_id);
    if (!removed) return bkf::fail(std::move(removed).error());
    BKF_TRY(connection::save_change(conn, [&](config::ClientConfig& c) { c.remove_folder(left.folder_id); }));
    return "info: finished an interrupted unshare of " + named(left) + ".";
}

// A killed share whose note never got the box's answer is taken back as far as the box
// made it: a folder under the requested id goes, and the path's earlier folders that
// the run had not yet taken apart stay shared; the rest of them go.
Outcome<std::string> take_back_share(connection::Conn& conn, const runs::Note& left) {
    auto removed = conn.box.delete_folder(conn.session_secret, left.folder_id);
    if (!removed) return bkf::fail(std::move(removed).error());
    auto on_box = conn.box.status(conn.session_secret);
    if (!on_box) return bkf::fail(std::move(on_box).error());
    auto on_engine = conn.local.folder_ids_for_path(left.local_path);
    if (!on_engine) return bkf::fail(std::move(on_engine).error());
    std::set<std::string> intact;
    for (const auto& id : connection::record_ids_for_path(conn.config, left.local_path)) {
        const bool boxed = std::ranges::any_of(on_box->folders, [&](const auto& f) { return f.folder_id == id; });
        if (boxed && std::ranges::find(*on_engine, id) != on_engine->end()) intact.insert(id);
    }
    for (const auto& id : connection::record_ids_for_path(conn.config, left.local_path))
        if (!intact.contains(id)) (void)conn.box.delete_folder(conn.session_secret, id);
    auto kept = settle_engine(conn.local, left.local_path, intact);
    if (!kept) return bkf::fail(std::move(kept).error());
    BKF_TRY(connection::save_change(conn, [&](config::ClientConfig& c) {
        std::erase_if(c.folders, [&](const config::FolderRecord& f) {
            return f.local_path == left.local_path && !intact.contains(f.folder_id);
        });
    }));
    std::string line = "info: took back an interrupted share of " + named(left) + " that the box had not confirmed";
    // A slow box may still be making the folder after its delete found none.
    if (!*removed)
        line += "; should the box still make it, `status` shows it and `unshare --folder-id " +
                text::printable(left.folder_id) + "` removes it";
    return line + ".";
}

// The box made the folder of a killed share: the share is carried through.
Outcome<std::string> carry_share_through(connection::Conn& conn, const runs::Note& left) {
    config::FolderRecord record{left.folder_id, left.label, left.local_path, left.box_path};
    connection::delete_box_folders_on(conn, left.local_path, left.folder_id);
    auto kept = settle_engine(conn.local, left.local_path, {left.folder_id});
    if (!kept) return bkf::fail(std::move(kept).error());
    if (kept->empty()) {
        BKF_TRY(conn.local.add_folder(record.folder_id, record.label, record.local_path, conn.config.device_id,
                                      conn.config.box_device_id));
        (void)conn.local.rescan(record.folder_id);
    }
    BKF_TRY(connection::save_change(conn, [&](config::ClientConfig& c) { connection::record_share(c, record, left.employee_id); }));
    return "info: finished an interrupted share of " + named(left) + ".";
}

// What finishing a note did, as the line that says so.
Outcome<std::string> settle(connection::Conn& conn, const runs::Note& left) {
    if (left.kind == runs::Note::Kind::Unshare) return settle_unshare(conn, left);
    return left.answered ? carry_share_through(conn, left) : take_back_share(conn, left);
}

// What the line says of a note that could not be used.
std::string set_aside_line(const runs::Run::SetAside& a) {
    const std::string why = text::printable(a.why, text::LineFeeds::Escape);
    if (a.to) return "info: set aside the unreadable note of an interrupted run (" + why + "): moved " +
                     text::printable(a.from) + " to " + text::printable(*a.to);
    return "info: removed the unreadable note of an interrupted run (" + why + "), since it could not be moved aside (" +
           text::printable(a.could_not_move, text::LineFeeds::Escape) + "): " + text::printable(a.from);
}

Outcome<void> finish_with(connection::Conn* conn, runs::Run& run, bool tell, bool keep_when_unreachable) {
    auto say = [&](const std::string& line) {
        if (tell) write_info(line);
    };
    auto aside = run.read_left();
    if (!aside) return bkf::fail(std::move(aside).error());
    if (*aside) say(set_aside_line(**aside));
    if (!run.left()) return {};
    const runs::Note left = *run.left();

    Outcome<std::string> settled = bkf::fail(Error::other("no session to finish it with"));
    if (conn) settled = settle(*conn, left);
    if (!settled) {
        const Error& e = settled.error();
        // A box or engine that does not answer at all, or a record that cannot be saved:
        // the next run can still do what this one could not.
        const bool out_of_reach = e.kind == Error::Kind::Network || syncthing::unreachable(e) ||
                                  e.kind == Error::Kind::Other;
        if (keep_when_unreachable && out_of_reach) return bkf::fail(std::move(settled).error());
    }
    BKF_TRY(run.clear());
    say(settled ? *settled
                : "info: could not finish an interrupted " + command_of(left) + " of " + named(left) + " (" +
                      why_of(settled.error()) + "); `list` shows what this computer keeps and `status` what the box "
                      "keeps.");
    return {};
}

}  // namespace

Outcome<void> finish(connection::Conn& conn, runs::Run& run, bool tell) { return finish_with(&conn, run, tell, true); }

Outcome<void> finish_before_pairing(runs::Run& run, const std::optional<config::ClientConfig>& previous,
                                    const std::string& local_url, const std::string& local_key, bool tell) {
    std::optional<connection::Conn> conn;
    if (previous && !previous->box_device_id.empty()) {
        auto secret = secret::load(secret::session_key(previous->server_host));
        if (secret && secret->has_value())
            conn.emplace(connection::Conn{*previous, std::move(**secret), provision::Provision(previous->provision_url),
                                          syncthing::Local(local_url, local_key)});
    }
    return finish_with(conn ? &*conn : nullptr, run, tell, false);
}

}  // namespace left_run
