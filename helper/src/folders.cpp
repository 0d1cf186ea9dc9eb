/*
 * Carries out the commands that share a folder, stop sharing it and show the state of all shares.
 * The two changing commands start a run, check their arguments, finish what a killed run left and
 * write a note before they touch the box, the engine or the record. The note is cleared as soon as
 * the changes return, whether they worked or not, and only then is a failure passed on. Results go
 * to standard output last, as JSON or as text, so a failed command prints no result there.
 */
#include "folders.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <limits>
#include <set>

#include "common/contract.hpp"
#include "common/json.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"
#include "connection.hpp"
#include "console.hpp"
#include "left_run.hpp"
#include "secret.hpp"

namespace folders {

namespace {

// Shorter labels are padded to this many characters so that the states line up; a longer one is
// kept whole and pushes its state to the right.
constexpr std::size_t kLabelColumn = 28;

// An optional sign, then decimal digits only, within the signed 64-bit range.
std::optional<std::int64_t> parse_employee_id(const std::string& s) {
    std::string_view v = s;
    bool negative = false;
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
        negative = v.front() == '-';
        v.remove_prefix(1);
    }
    // Covers both an empty text and a lone sign.
    if (v.empty()) return std::nullopt;
    for (char c : v)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), magnitude);
    if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
    // The negative range reaches one further than the positive: 9223372036854775808 is accepted
    // with a minus sign and refused without one.
    const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    if (magnitude > limit) return std::nullopt;
    // Negating while still unsigned keeps the lowest value free of signed overflow.
    return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

std::string label_from_folder_name(const std::string& canonical) {
    std::string name = std::filesystem::path(canonical).filename().string();
    // A path such as "/" has no last component.
    if (name.empty()) return "Shared folder";
    return text::from_utf8_lossy(name);
}

// The state goes through the same wording as the text output, so scripts see "up to date" rather
// than "idle".
json::Value status_folder_json(const provision::StatusFolder& f) {
    return {{"boxPath", f.box_path}, {"folderId", f.folder_id}, {"label", f.label}, {"state", plain_state(f.sync)}};
}

// The changes of a share whose note is written; the note follows the box's answer.
Outcome<provision::FolderResponse> share_noted(connection::Conn& conn, runs::Run& run, runs::Note note) {
    // Earlier shares of the same folder go first; their failures do not matter.
    connection::delete_box_folders_on(conn, note.local_path);
    // The engine is cleared by path, not by the record, so entries the record does not know go
    // too. If the lookup itself fails, the share goes on.
    if (auto engine_ids = conn.local.folder_ids_for_path(note.local_path))
        for (const auto& id : *engine_ids) (void)conn.local.remove_folder(id);

    auto created = conn.box.create_folder(conn.session_secret, note.label, note.folder_id);
    if (!created) return bkf::fail(std::move(created).error());
    // From here on the box's id counts, not the requested one: the engine, the record and the
    // command's output use it. The note is a copy, so the caller's stays as it was.
    note.folder_id = created->folder_id;
    note.answered = true;
    note.box_path = created->box_path;
    // Written before the engine is touched, so that a kill after this point leaves a note with the
    // box's id and path.
    BKF_TRY(run.note(note));
    BKF_TRY(conn.local.add_folder(created->folder_id, note.label, note.local_path, conn.config.device_id,
                                  conn.config.box_device_id));
    (void)conn.local.rescan(created->folder_id);

    config::FolderRecord record{created->folder_id, note.label, note.local_path, created->box_path};
    // The record changes last; a failure in the engine returns earlier and leaves it without the
    // new folder.
    BKF_TRY(connection::save_change(conn, [&](config::ClientConfig& c) { connection::record_share(c, record, note.employee_id); }));
    return std::move(created).value();
}

// What the box and the engine each answered to the removal; false is an answer, not a failure.
struct Removed {
    bool server = false;
    bool local = false;
};

// The changes of an unshare whose note is written: the box first, then the engine,
// then the record.
Outcome<Removed> unshare_noted(connection::Conn& conn, const std::string& id) {
    auto removed_server = conn.box.delete_folder(conn.session_secret, id);
    // A failure at the box stops here, with the engine and the record still holding the folder.
    if (!removed_server) return bkf::fail(std::move(removed_server).error());
    auto removed_local = conn.local.remove_folder(id);
    if (!removed_local) return bkf::fail(std::move(removed_local).error());
    BKF_TRY(connection::save_change(conn, [&](config::ClientConfig& c) { c.remove_folder(id); }));
    return Removed{*removed_server, *removed_local};
}

}  // namespace

std::string plain_state(const std::optional<provision::StatusSync>& sync) {
    if (!sync) return "starting\u2026";
    // Missing bytes outrank the state: a folder that reports "idle" with 5 bytes needed is shown
    // as syncing.
    if (sync->need_bytes && *sync->need_bytes > 0) return "syncing\u2026";
    if (!sync->state) return "up to date";
    const std::string& s = *sync->state;
    if (s == "idle") return "up to date";
    if (s == "scanning") return "checking\u2026";
    if (s == "syncing" || s == "sync-preparing") return "syncing\u2026";
    if (s == "error") return "error";
    // An unknown state is passed on as the box sent it, so text output must escape it.
    return s;
}

std::string rand_suffix() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    if (ns <= 0) return "0";
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    auto n = static_cast<std::uint64_t>(ns);
    std::string out;
    while (n > 0) {
        // Digits come out lowest first and are put in front: 36 gives "0", then "1", hence "10".
        out.insert(out.begin(), kDigits[n % 36]);
        n /= 36;
    }
    return out;
}

Outcome<void> share(const std::vector<std::string>& args) {
    auto flags = cli::parse_flags(args);
    if (!flags) return bkf::fail(std::move(flags).error());
    // Started before the record is loaded. Progress remarks are switched off for JSON output here
    // and in the finishing below.
    auto run = runs::Run::start(!flags->json);
    if (!run) return bkf::fail(std::move(run).error());
    auto conn = connection::load(*flags);
    if (!conn) return bkf::fail(std::move(conn).error());

    // The command's own arguments are checked before anything a killed run left is
    // touched, so that a usage error changes nothing.
    std::optional<std::string> given = flags->get("path");
    // The option wins over the first positional argument.
    if (!given && !flags->positional.empty()) given = flags->positional.front();
    if (!given) return bkf::fail(Error::usage("share needs --path <folder>"));
    auto canonical = platform::canonical_path(*given);
    if (!canonical) return bkf::fail(Error::usage("cannot open folder " + *given + ": " + canonical.error().text()));
    // The lossy text is what gets stored and shown, while the directory check uses the path as the
    // platform gave it.
    const std::string local_path = text::from_utf8_lossy(*canonical);
    if (!platform::is_directory(*canonical)) return bkf::fail(Error::usage("not a folder: " + local_path));

    std::string label = flags->get("label").value_or(label_from_folder_name(*canonical));

    std::int64_t employee_id = 0;
    // The option wins over the stored id, and a malformed one is an error rather than a reason to
    // fall back.
    if (auto opt = flags->get("employee-id")) {
        auto parsed = parse_employee_id(*opt);
        if (!parsed) return bkf::fail(Error::usage("--employee-id must be a number"));
        employee_id = *parsed;
    } else if (conn->config.employee_id) {
        employee_id = *conn->config.employee_id;
    } else {
        return bkf::fail(Error::usage(
            "this device's employee id is unknown \u2014 pass --employee-id <N>. (The provisioning service v0.5.0-s4 "
            "does not return it via /pair or /status; see docs/CONTRACTS.md \u2014 task #82 follow-up.)"));
    }
    BKF_TRY(left_run::finish(*conn, *run, !flags->json));
    // Employee 7 gets "bf-7-" and the clock's suffix, so sharing the same folder again asks for a
    // different id.
    const std::string requested_id = "bf-" + std::to_string(employee_id) + "-" + rand_suffix();

    // Unanswered and without a box path; share_noted fills these in once the box has replied.
    runs::Note note{runs::Note::Kind::Share, requested_id, label, local_path, false, {}, employee_id};
    BKF_TRY(run->note(note));
    auto created = share_noted(*conn, *run, note);
    // Finished or failed, the run has said what it left; a kill alone leaves the note.
    BKF_TRY(run->clear());
    if (!created) return bkf::fail(std::move(created).error());

    if (flags->json) {
        json::Value out = {{"boxPath", created->box_path},
                           {"folderId", created->folder_id},
                           {"label", label},
                           {"localPath", local_path},
                           {"ok", true}};
        write_stdout(json::write(out) + "\n");
    } else {
        write_stdout("\u2713 Sharing \"" + text::printable(label) + "\" with Brackenfold.\n  Folder: " +
                     text::printable(local_path) + "\n  It will sync with the team automatically.\n");
    }
    return {};
}

Outcome<void> status(const std::vector<std::string>& args) {
    auto flags = cli::parse_flags(args);
    if (!flags) return bkf::fail(std::move(flags).error());
    auto conn = connection::load(*flags);
    if (!conn) return bkf::fail(std::move(conn).error());
    auto answer = conn->box.status(conn->session_secret);
    if (!answer) return bkf::fail(std::move(answer).error());
    auto link = conn->local.box_connected(conn->config.box_device_id);
    // An engine that cannot be asked counts as not connected, so the command still reports what
    // the box said.
    const bool connected = link.ok() && *link;

    if (flags->json) {
        json::Value list = json::Value::array();
        for (const auto& f : answer->folders) list.push_back(status_folder_json(f));
        json::Value out = {{"boxConnected", connected},
                           {"boxReachable", answer->syncthing.reachable},
                           {"employee", answer->employee},
                           {"folders", std::move(list)}};
        write_stdout(json::write(out) + "\n");
        return {};
    }
    // The box's texts are shown with their control characters escaped.
    std::string out = "Brackenfold \u2014 connected as \"" + text::printable(answer->employee) + "\".\n";
    out += std::string("  Team box: ") + (answer->syncthing.reachable ? "online" : "offline") +
           "   \u00b7   This computer \u2194 box: " + (connected ? "connected" : "not connected") + "\n";
    if (answer->folders.empty()) {
        out += "  No shared folders yet.\n";
    } else {
        out += "  Folders (" + std::to_string(answer->folders.size()) + "):\n";
        for (const auto& f : answer->folders) {
            std::string label = text::printable(f.label);
            // Counted in characters, not bytes, after escaping: a label of 10 characters gets 18
            // spaces, even if it takes 20 bytes.
            std::size_t width = text::char_count(label);
            if (width < kLabelColumn) label.append(kLabelColumn - width, ' ');
            out += "    \u2022 " + label + " " + text::printable(plain_state(f.sync)) + "\n";
        }
    }
    write_stdout(out);
    return {};
}

Outcome<void> unshare(const std::vector<std::string>& args) {
    auto flags = cli::parse_flags(args);
    if (!flags) return bkf::fail(std::move(flags).error());
    auto run = runs::Run::start(!flags->json);
    if (!run) return bkf::fail(std::move(run).error());
    auto conn = connection::load(*flags);
    if (!conn) return bkf::fail(std::move(conn).error());

    // The id option comes first, then the label, then the first positional argument. The lookup
    // below gets only the text, not which of them it came from.
    std::optional<std::string> key = flags->get("folder-id");
    if (!key) key = flags->get("label");
    if (!key && !flags->positional.empty()) key = flags->positional.front();
    if (!key) return bkf::fail(Error::usage("unshare needs --folder-id <id> or --label <name>"));
    // The key is looked up once what a killed run left is finished, which may change
    // the record.
    BKF_TRY(left_run::finish(*conn, *run, !flags->json));

    // A key the record does not know is used as the folder id as it stands, so a folder missing
    // from the record can still be removed.
    std::string id = *key, label = *key;
    std::optional<std::string> local_path;
    if (const auto* found = conn->config.find_folder(*key)) {
        // Copied out because the record entry is removed further down, while the output still
        // needs its label and path.
        id = found->folder_id;
        label = found->label;
        local_path = found->local_path;
    }

    // An unshare needs only the id and label in its note; the remaining fields stay empty or zero.
    BKF_TRY(run->note({runs::Note::Kind::Unshare, id, label, {}, false, {}, 0}));
    auto removed = unshare_noted(*conn, id);
    BKF_TRY(run->clear());
    if (!removed) return bkf::fail(std::move(removed).error());
    const auto [removed_server, removed_local] = *removed;

    if (flags->json) {
        json::Value out = {
            {"folderId", id}, {"ok", true}, {"removedLocal", removed_local}, {"removedServer", removed_server}};
        write_stdout(json::write(out) + "\n");
    } else {
        std::string out = "\u2713 Stopped sharing \"" + text::printable(label) + "\".\n";
        // The place can be named only if the record knew the folder.
        out += local_path ? "  Your files are kept at " + text::printable(*local_path) + "; they just no longer sync.\n"
                          : std::string("  Your local files are kept; they just no longer sync.\n");
        write_stdout(out);
    }
    return {};
}

}  // namespace folders
