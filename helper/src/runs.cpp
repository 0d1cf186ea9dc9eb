#include "runs.hpp"

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "common/json.hpp"
#include "config.hpp"
#include "console.hpp"
#include "paths.hpp"

namespace runs {

namespace {

constexpr const char* kLockName = ".client-run.lock";
constexpr const char* kNoteName = ".client-run.json";
constexpr const char* kWaitVariable = "BKF_RUN_WAIT_SECONDS";
// Far above a whole run, whose every request is bounded on its own.
constexpr std::chrono::seconds kDefaultWait{600};
constexpr std::chrono::seconds kSayWaiting{1};
constexpr std::chrono::milliseconds kPoll{20};

std::chrono::seconds wait_bound() { return platform::env_shortened(kWaitVariable, kDefaultWait); }

// Polls rather than blocks, so that the wait can be told and bounded without signals.
Outcome<platform::FileLock> lock_runs(const platform::Dir& dir, bool tell_waiting) {
    const auto bound = wait_bound();
    const auto since = std::chrono::steady_clock::now();
    bool said = !tell_waiting;
    for (;;) {
        auto got = platform::FileLock::try_acquire(dir, kLockName);
        if (!got) return bkf::fail(paths::cannot_lock(dir, kLockName, got.error()));
        if (*got) return std::move(**got);
        const auto waited = std::chrono::steady_clock::now() - since;
        if (waited >= bound)
            return bkf::fail(Error::other("another run is still changing the shared folders (waited " +
                                          std::to_string(bound.count()) + " s for " + dir.path_of(kLockName) +
                                          "); try again once it has finished"));
        if (!said && waited >= kSayWaiting) {
            write_info("info: waiting for another run to finish\u2026");
            said = true;
        }
        std::this_thread::sleep_for(kPoll);
    }
}

constexpr const char* kShare = "share";
constexpr const char* kUnshare = "unshare";

json::Status read_note(json::Decoder& d, Note& n) {
    static const json::Field<Note> fields[] = {
        {"command", true,
         [](json::Decoder& dd, Note& x) -> json::Status {
             std::string command;
             BKF_TRY(dd.string(command));
             if (command != kShare && command != kUnshare)
                 return bkf::fail(json::Error{"unknown command `" + command + "`"});
             x.kind = command == kShare ? Note::Kind::Share : Note::Kind::Unshare;
             return {};
         }},
        {"folderId", true, [](json::Decoder& dd, Note& x) { return dd.string(x.folder_id); }},
        {"localPath", true, [](json::Decoder& dd, Note& x) { return dd.string(x.local_path); }},
        {"label", true, [](json::Decoder& dd, Note& x) { return dd.string(x.label); }},
        {"answered", true, [](json::Decoder& dd, Note& x) { return dd.boolean(x.answered); }},
        {"boxPath", true, [](json::Decoder& dd, Note& x) { return dd.string(x.box_path); }},
        {"employeeId", true, [](json::Decoder& dd, Note& x) { return dd.i64(x.employee_id); }},
    };
    return d.record<Note>(n, "Note", fields);
}

std::string encode(const Note& n) {
    json::Value v = {{"command", n.kind == Note::Kind::Share ? kShare : kUnshare},
                     {"folderId", n.folder_id},
                     {"localPath", n.local_path},
                     {"label", n.label},
                     {"answered", n.answered},
                     {"boxPath", n.box_path},
                     {"employeeId", n.employee_id}};
    return json::write(v);
}

constexpr const char* kSetAsideMark = ".unreadable-";

// A note this build cannot act on, however well-formed its JSON.
std::optional<std::string> unusable(const Note& n) {
    if (n.folder_id.empty()) return "no folder id";
    if (n.kind == Note::Kind::Share && n.local_path.empty()) return "no folder path";
    return std::nullopt;
}

// Far above what a run writes (two ids, a label and two paths).
constexpr std::size_t kNoteLimit = platform::kMiB;

// Moves what is at the note's place to a free name beside it that says it could not be
// read, with the time it was found, never over anything; gives the new name's path, or
// nothing when it could only be removed.
Outcome<std::optional<std::string>> set_aside(const platform::Dir& dir, std::string& could_not_move) {
    const std::string stamp = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    for (int n = 1;; ++n) {
        std::string to = std::string(kNoteName) + kSetAsideMark + stamp + (n == 1 ? "" : "-" + std::to_string(n));
        auto moved = platform::rename_to_free_name(dir, kNoteName, to);
        if (moved) return std::optional<std::string>(dir.path_of(to));
        if (moved.error().code == EEXIST && n < 100) continue;
        // It must not block every later run: what cannot be moved goes.
        could_not_move = moved.error().text();
        if (auto removed = platform::remove_entry(dir, kNoteName); !removed)
            return bkf::fail(Error::other("cannot set aside " + dir.path_of(kNoteName) + ": " + could_not_move +
                                          "; nor remove it: " + removed.error().text()));
        return std::optional<std::string>();
    }
}

}  // namespace

Outcome<Run> Run::start(bool tell_waiting) {
    auto dir = paths::data_dir();
    if (!dir) return bkf::fail(std::move(dir).error());
    auto lock = lock_runs(*dir, tell_waiting);
    if (!lock) return bkf::fail(std::move(lock).error());
    return Run(std::move(lock).value(), std::move(dir).value());
}

Outcome<std::optional<Run::SetAside>> Run::read_left() {
    left_.reset();
    std::string why;
    if (auto bytes = platform::read_regular_file_no_link(dir_, kNoteName, kNoteLimit); !bytes) {
        if (bytes.error().not_found()) return std::optional<SetAside>{};
        why = bytes.error().text();
    } else if (auto decoded = json::decode<Note>(*bytes, read_note); !decoded) {
        why = Error::data_format(decoded.error()).message;
    } else if (auto bad = unusable(*decoded)) {
        why = *bad;
    } else {
        left_ = std::move(decoded).value();
        return std::optional<SetAside>{};
    }
    std::string could_not_move;
    auto to = set_aside(dir_, could_not_move);
    if (!to) return bkf::fail(std::move(to).error());
    return std::optional<SetAside>(
        SetAside{dir_.path_of(kNoteName), std::move(to).value(), std::move(why), std::move(could_not_move)});
}

Outcome<void> Run::note(const Note& note) {
    // Only the lock's holder writes the note, so no other write of it can be under way.
    platform::remove_stale_temporaries(dir_, kNoteName);
    if (auto w = platform::write_file_atomic(dir_, kNoteName, encode(note), 0600); !w)
        return bkf::fail(Error::other("cannot write " + dir_.path_of(kNoteName) + ": " + w.error().text()));
    left_.reset();
    return {};
}

Outcome<void> Run::clear() {
    if (auto r = platform::remove_file(dir_, kNoteName); !r && !r.error().not_found())
        return bkf::fail(Error::other("cannot remove " + dir_.path_of(kNoteName) + ": " + r.error().text()));
    left_.reset();
    return {};
}

}  // namespace runs
