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
#include "console.hpp"
#include "secret.hpp"

namespace folders {

namespace {

constexpr std::size_t kLabelColumn = 28;

// An optional sign, then decimal digits only, within the signed 64-bit range.
std::optional<std::int64_t> parse_employee_id(const std::string& s) {
    std::string_view v = s;
    bool negative = false;
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
        negative = v.front() == '-';
        v.remove_prefix(1);
    }
    if (v.empty()) return std::nullopt;
    for (char c : v)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), magnitude);
    if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
    const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    if (magnitude > limit) return std::nullopt;
    return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

std::string label_from_folder_name(const std::string& canonical) {
    std::string name = std::filesystem::path(canonical).filename().string();
    if (name.empty()) return "Shared folder";
    return text::from_utf8_lossy(name);
}

std::vector<std::string> record_ids_for_path(const config::ClientConfig& c, const std::string& path) {
    std::vector<std::string> ids;
    for (const auto& f : c.folders)
        if (f.local_path == path) ids.push_back(f.folder_id);
    return ids;
}

json::Value status_folder_json(const provision::StatusFolder& f) {
    return {{"boxPath", f.box_path}, {"folderId", f.folder_id}, {"label", f.label}, {"state", plain_state(f.sync)}};
}

// Applies a change to a fresh read of the record, under the data folder's lock, and
// keeps what was saved.
Outcome<void> save_change(Conn& conn, const std::function<void(config::ClientConfig&)>& change) {
    auto r = config::ClientConfig::update([&](std::optional<config::ClientConfig>& current) -> Outcome<void> {
        if (!current) return bkf::fail(Error::not_paired());
        change(*current);
        return {};
    });
    if (!r) return bkf::fail(std::move(r).error());
    conn.config = std::move(**r);
    return {};
}

// The box folders of the path's records go; their failures do not matter.
void delete_box_folders_on(Conn& conn, const std::string& local_path, std::string_view keep = {}) {
    for (const auto& id : record_ids_for_path(conn.config, local_path))
        if (id != keep) (void)conn.box.delete_folder(conn.session_secret, id);
}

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

// Records the new folder as the path's only one.
void record_share(config::ClientConfig& c, const config::FolderRecord& record, std::int64_t employee_id) {
    config::drop_records_by_path(c.folders, record.local_path);
    c.employee_id = employee_id;
    c.upsert_folder(record);
}

// The changes of a share whose note is written; the note follows the box's answer.
Outcome<provision::FolderResponse> share_noted(Conn& conn, runs::Run& run, runs::Note note) {
    // Earlier shares of the same folder go first; their failures do not matter.
    delete_box_folders_on(conn, note.local_path);
    if (auto engine_ids = conn.local.folder_ids_for_path(note.local_path))
        for (const auto& id : *engine_ids) (void)conn.local.remove_folder(id);

    auto created = conn.box.create_folder(conn.session_secret, note.label, note.folder_id);
    if (!created) return bkf::fail(std::move(created).error());
    note.folder_id = created->folder_id;
    note.answered = true;
    note.box_path = created->box_path;
    BKF_TRY(run.note(note));
    BKF_TRY(conn.local.add_folder(created->folder_id, note.label, note.local_path, conn.config.device_id,
                                  conn.config.box_device_id));
    (void)conn.local.rescan(created->folder_id);

    config::FolderRecord record{created->folder_id, note.label, note.local_path, created->box_path};
    BKF_TRY(save_change(conn, [&](config::ClientConfig& c) { record_share(c, record, note.employee_id); }));
    return std::move(created).value();
}

struct Removed {
    bool server = false;
    bool local = false;
};

// The changes of an unshare whose note is written: the box first, then the engine,
// then the record.
Outcome<Removed> unshare_noted(Conn& conn, const std::string& id) {
    auto removed_server = conn.box.delete_folder(conn.session_secret, id);
    if (!removed_server) return bkf::fail(std::move(removed_server).error());
    auto removed_local = conn.local.remove_folder(id);
    if (!removed_local) return bkf::fail(std::move(removed_local).error());
    BKF_TRY(save_change(conn, [&](config::ClientConfig& c) { c.remove_folder(id); }));
    return Removed{*removed_server, *removed_local};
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
Outcome<std::string> settle_unshare(Conn& conn, const runs::Note& left) {
    auto on_box = conn.box.status(conn.session_secret);
    if (!on_box) return bkf::fail(std::move(on_box).error());
    if (std::ranges::any_of(on_box->folders, [&](const auto& f) { return f.folder_id == left.folder_id; }))
        return "info: dropped an interrupted unshare of " + named(left) + ": the box still has it, so it stays shared.";
    auto removed = conn.local.remove_folder(left.folder_id);
    if (!removed) return bkf::fail(std::move(removed).error());
    BKF_TRY(save_change(conn, [&](config::ClientConfig& c) { c.remove_folder(left.folder_id); }));
    return "info: finished an interrupted unshare of " + named(left) + ".";
}

// A killed share whose note never got the box's answer is taken back as far as the box
// made it: a folder under the requested id goes, and the path's earlier folders that
// the run had not yet taken apart stay shared; the rest of them go.
Outcome<std::string> take_back_share(Conn& conn, const runs::Note& left) {
    auto removed = conn.box.delete_folder(conn.session_secret, left.folder_id);
    if (!removed) return bkf::fail(std::move(removed).error());
    auto on_box = conn.box.status(conn.session_secret);
    if (!on_box) return bkf::fail(std::move(on_box).error());
    auto on_engine = conn.local.folder_ids_for_path(left.local_path);
    if (!on_engine) return bkf::fail(std::move(on_engine).error());
    std::set<std::string> intact;
    for (const auto& id : record_ids_for_path(conn.config, left.local_path)) {
        const bool boxed = std::ranges::any_of(on_box->folders, [&](const auto& f) { return f.folder_id == id; });
        if (boxed && std::ranges::find(*on_engine, id) != on_engine->end()) intact.insert(id);
    }
    for (const auto& id : record_ids_for_path(conn.config, left.local_path))
        if (!intact.contains(id)) (void)conn.box.delete_folder(conn.session_secret, id);
    auto kept = settle_engine(conn.local, left.local_path, intact);
    if (!kept) return bkf::fail(std::move(kept).error());
    BKF_TRY(save_change(conn, [&](config::ClientConfig& c) {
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
Outcome<std::string> carry_share_through(Conn& conn, const runs::Note& left) {
    config::FolderRecord record{left.folder_id, left.label, left.local_path, left.box_path};
    delete_box_folders_on(conn, left.local_path, left.folder_id);
    auto kept = settle_engine(conn.local, left.local_path, {left.folder_id});
    if (!kept) return bkf::fail(std::move(kept).error());
    if (kept->empty()) {
        BKF_TRY(conn.local.add_folder(record.folder_id, record.label, record.local_path, conn.config.device_id,
                                      conn.config.box_device_id));
        (void)conn.local.rescan(record.folder_id);
    }
    BKF_TRY(save_change(conn, [&](config::ClientConfig& c) { record_share(c, record, left.employee_id); }));
    return "info: finished an interrupted share of " + named(left) + ".";
}

// What finishing a note did, as the line that says so.
Outcome<std::string> settle(Conn& conn, const runs::Note& left) {
    if (left.kind == runs::Note::Kind::Unshare) return settle_unshare(conn, left);
    return left.answered ? carry_share_through(conn, left) : take_back_share(conn, left);
}

}  // namespace

Outcome<Conn> load_conn(const cli::Flags& flags) {
    auto c = load_paired_config();
    if (!c) return bkf::fail(std::move(c).error());
    if (c->box_device_id.empty()) return bkf::fail(Error::not_paired());
    auto secret = secret::load(secret::session_key(c->server_host));
    if (!secret) return bkf::fail(std::move(secret).error());
    if (!secret->has_value()) return bkf::fail(Error::session_expired());
    std::string url = flags.get("local-api-url").value_or(contract::kEngineUrl);
    auto key = cli::resolve_local_key(flags.get("local-api-key"), flags.get("local-api-key-file"));
    if (!key) return bkf::fail(std::move(key).error());
    provision::Provision box(c->provision_url);
    syncthing::Local local(url, std::move(key).value());
    return Conn{std::move(c).value(), std::move(**secret), std::move(box), std::move(local)};
}

Outcome<void> finish_left_run(Conn* conn, runs::Run& run, bool tell, bool keep_when_unreachable) {
    auto say = [&](const std::string& line) {
        if (tell) write_info(line);
    };
    auto aside = run.read_left();
    if (!aside) return bkf::fail(std::move(aside).error());
    if (*aside)
        say("info: set aside the unreadable note of an interrupted run (" +
            text::printable((*aside)->why, text::LineFeeds::Escape) + "): moved " + text::printable((*aside)->from) +
            " to " + text::printable((*aside)->to));
    if (!run.left()) return {};
    const runs::Note left = *run.left();

    Outcome<std::string> settled = bkf::fail(Error::other("no session to finish it with"));
    if (conn) settled = settle(*conn, left);
    if (!settled) {
        const Error& e = settled.error();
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

std::string plain_state(const std::optional<provision::StatusSync>& sync) {
    if (!sync) return "starting\u2026";
    if (sync->need_bytes && *sync->need_bytes > 0) return "syncing\u2026";
    if (!sync->state) return "up to date";
    const std::string& s = *sync->state;
    if (s == "idle") return "up to date";
    if (s == "scanning") return "checking\u2026";
    if (s == "syncing" || s == "sync-preparing") return "syncing\u2026";
    if (s == "error") return "error";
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
        out.insert(out.begin(), kDigits[n % 36]);
        n /= 36;
    }
    return out;
}

Outcome<void> share(const std::vector<std::string>& args) {
    auto flags = cli::parse_flags(args);
    if (!flags) return bkf::fail(std::move(flags).error());
    auto run = runs::Run::start(!flags->json);
    if (!run) return bkf::fail(std::move(run).error());
    auto conn = load_conn(*flags);
    if (!conn) return bkf::fail(std::move(conn).error());

    // The command's own arguments are checked before anything a killed run left is
    // touched, so that a usage error changes nothing.
    std::optional<std::string> given = flags->get("path");
    if (!given && !flags->positional.empty()) given = flags->positional.front();
    if (!given) return bkf::fail(Error::usage("share needs --path <folder>"));
    auto canonical = platform::canonical_path(*given);
    if (!canonical) return bkf::fail(Error::usage("cannot open folder " + *given + ": " + canonical.error().text()));
    const std::string local_path = text::from_utf8_lossy(*canonical);
    if (!platform::is_directory(*canonical)) return bkf::fail(Error::usage("not a folder: " + local_path));

    std::string label = flags->get("label").value_or(label_from_folder_name(*canonical));

    std::int64_t employee_id = 0;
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
    BKF_TRY(finish_left_run(&*conn, *run, !flags->json, true));
    const std::string requested_id = "bf-" + std::to_string(employee_id) + "-" + rand_suffix();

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
    auto conn = load_conn(*flags);
    if (!conn) return bkf::fail(std::move(conn).error());
    auto answer = conn->box.status(conn->session_secret);
    if (!answer) return bkf::fail(std::move(answer).error());
    auto link = conn->local.box_connected(conn->config.box_device_id);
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
    auto conn = load_conn(*flags);
    if (!conn) return bkf::fail(std::move(conn).error());

    std::optional<std::string> key = flags->get("folder-id");
    if (!key) key = flags->get("label");
    if (!key && !flags->positional.empty()) key = flags->positional.front();
    if (!key) return bkf::fail(Error::usage("unshare needs --folder-id <id> or --label <name>"));
    // The key is looked up once what a killed run left is finished, which may change
    // the record.
    BKF_TRY(finish_left_run(&*conn, *run, !flags->json, true));

    std::string id = *key, label = *key;
    std::optional<std::string> local_path;
    if (const auto* found = conn->config.find_folder(*key)) {
        id = found->folder_id;
        label = found->label;
        local_path = found->local_path;
    }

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
        out += local_path ? "  Your files are kept at " + text::printable(*local_path) + "; they just no longer sync.\n"
                          : std::string("  Your local files are kept; they just no longer sync.\n");
        write_stdout(out);
    }
    return {};
}

}  // namespace folders
