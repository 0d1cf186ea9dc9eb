// A note of a killed run that cannot be read is set aside on every file system: where
// renames take no flags (NFS, FUSE) and where there are no hard links as well, never
// over anything already there. Where nothing can move it, it is removed and the command
// goes on. Other file systems are met through refuse-calls (a system-call filter), and a
// real FUSE mount where one can be made.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "peers.hpp"
#include "syscall_stops.hpp"

namespace clitest {
namespace {

namespace fs = std::filesystem;

const std::string kRefuseCalls = BKF_REFUSE_CALLS_PATH;
const std::string kNoteName = ".client-run.json";
const std::string kAsideMark = ".client-run.json.unreadable-";

// What the file system under the data folder refuses, as refuse-calls options.
struct FileSystem {
    std::string name;
    std::vector<std::string> refuses;  // none: the helper runs as it is

    bool refuses_rename_flags() const { return std::ranges::find(refuses, "--rename-flags") != refuses.end(); }
    bool refuses_links() const { return std::ranges::find(refuses, "--no-links") != refuses.end(); }
    // The program and arguments that run the helper with `args` on this file system.
    std::vector<std::string> argv(const std::vector<std::string>& args) const {
        if (refuses.empty()) return with({kHelper}, args);
        return with(with(with({kRefuseCalls}, refuses), {"--", kHelper}), args);
    }
};

const FileSystem kFileSystems[] = {
    {"Local", {}},
    {"NoRenameFlags", {"--rename-flags"}},
    {"NoRenameFlagsNoLinks", {"--rename-flags", "--no-links"}},
};

enum class Shape { File, Link, Fifo, Folder };

struct Unreadable {
    std::string name;
    Shape shape;
    std::string why;  // the reason the line gives; {note} stands for the note's path
};

std::ostream& operator<<(std::ostream& os, const Unreadable& u) { return os << u.name; }

const Unreadable kNotJson{"NotJson", Shape::File, "data format error: expected ident at line 1 column 2"};
const Unreadable kLink{"Link", Shape::Link, "Too many levels of symbolic links (os error 40)"};
const Unreadable kFifo{"Fifo", Shape::Fifo, "{note} is not a regular file"};
const Unreadable kFolder{"Folder", Shape::Folder, "Is a directory (os error 21)"};

// A note the helper would act on, but only by following a link.
const std::string kUnshareNote =
    R"({"command":"unshare","folderId":"bf-7-a","localPath":"","label":"Invoices","answered":false,"boxPath":"",)"
    R"("employeeId":0})";

struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return Identity{st.st_dev, st.st_ino};
}

std::int64_t unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class SetAside : public ::testing::Test, protected OneSharedFolder {
protected:
    void SetUp() override {
        seed();
        write_pairing();
    }

    std::string data() const { return sandbox.dir().file("data"); }
    std::string elsewhere() const { return sandbox.dir().file("elsewhere.json"); }

    std::vector<std::string> args_of(const std::string& command) const {
        return with(own_work(command), engine.options());
    }

    // A run in the sandbox with no session bus (the secret goes to the private file);
    // fails the test when a token, secret or key shows in its output.
    testsupport::Completed run_checked(const std::string& program, const std::vector<std::string>& args,
                                       std::map<std::string, std::string> env = {}) const {
        env.try_emplace("XDG_RUNTIME_DIR", sandbox.dir().file("no-runtime"));
        auto got = sandbox.run(args, env, program);
        for (const auto& s : {kEngineKey, kSessionSecret, kToken}) {
            EXPECT_EQ(got.out.find(s), std::string::npos) << "standard output shows a secret";
            EXPECT_EQ(got.err.find(s), std::string::npos) << "standard error shows a secret";
        }
        return got;
    }

    testsupport::Completed run_on(const FileSystem& f, const std::vector<std::string>& args) const {
        const auto argv = f.argv(args);
        return run_checked(argv[0], {argv.begin() + 1, argv.end()});
    }

    void place(Shape shape) const {
        switch (shape) {
            case Shape::File:
                write_file(note_path(), "not json");
                break;
            case Shape::Link:
                write_file(elsewhere(), kUnshareNote);
                fs::create_symlink(elsewhere(), note_path());
                break;
            case Shape::Fifo:
                ASSERT_EQ(::mkfifo(note_path().c_str(), 0600), 0);
                break;
            case Shape::Folder:
                fs::create_directory(note_path());
                break;
        }
    }

    // `path` holds what place() put at the note's name, the very entry and unchanged.
    void expect_placed(Shape shape, const std::string& path, const Identity& placed) const {
        EXPECT_EQ(identity(path), std::optional<Identity>(placed)) << path << " is not the placed entry";
        switch (shape) {
            case Shape::File:
                EXPECT_EQ(read_file(path), "not json");
                break;
            case Shape::Link:
                EXPECT_TRUE(fs::is_symlink(path));
                EXPECT_EQ(fs::read_symlink(path), elsewhere());
                break;
            case Shape::Fifo:
                EXPECT_TRUE(fs::is_fifo(fs::symlink_status(path)));
                break;
            case Shape::Folder:
                EXPECT_TRUE(fs::is_directory(fs::symlink_status(path)));
                EXPECT_TRUE(fs::is_empty(path));
                break;
        }
        // Linked to, never read or written through.
        if (shape == Shape::Link) {
            EXPECT_EQ(read_file(elsewhere()), kUnshareNote);
        }
    }

    // The names in the data folder that set-aside notes hold.
    std::set<std::string> aside_names() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(data()))
            if (e.path().filename().string().starts_with(kAsideMark)) out.insert(e.path().filename());
        return out;
    }

    std::string reason(const Unreadable& u, const std::string& note) const {
        std::string why = u.why;
        if (auto at = why.find("{note}"); at != std::string::npos) why.replace(at, 6, note);
        return why;
    }

    std::string moved_line(const Unreadable& u, const std::string& folder, const std::string& to) const {
        const std::string from = folder + "/" + kNoteName;
        return "info: set aside the unreadable note of an interrupted run (" + reason(u, from) + "): moved " + from +
               " to " + folder + "/" + to + "\n";
    }
};

// --- set aside on every file system ---

struct MoveCase {
    std::string name;
    FileSystem file_system;
    Unreadable note;
    std::string command;
};

std::ostream& operator<<(std::ostream& os, const MoveCase& c) { return os << c.name; }

class SetAsideOn : public SetAside, public ::testing::WithParamInterface<MoveCase> {};

// Whatever stands at the note's name is moved, the very entry, to a name that says so,
// the line names both, and the command does its work.
TEST_P(SetAsideOn, EveryFileSystemMovesTheNoteAside) {
    const auto& c = GetParam();
    place(c.note.shape);
    const auto placed = identity(note_path());
    ASSERT_TRUE(placed);
    const auto since = unix_seconds();

    auto got = run_on(c.file_system, args_of(c.command));
    ASSERT_TRUE(got.exited_with(0)) << got.err;
    expect_only_own_box_call(c.command);

    const auto aside = aside_names();
    ASSERT_EQ(aside.size(), 1u) << got.err;
    const std::string to = *aside.begin();
    const auto stamp = std::stoll(to.substr(kAsideMark.size()));
    EXPECT_GE(stamp, since);
    EXPECT_LE(stamp, unix_seconds());
    EXPECT_EQ(to, kAsideMark + std::to_string(stamp));
    const std::string line = moved_line(c.note, data(), to);
    // pair adds a line of its own on pairing with the same box.
    if (c.command == "pair") EXPECT_EQ(got.err.substr(0, line.size()), line);
    else EXPECT_EQ(got.err, line);
    expect_placed(c.note.shape, data() + "/" + to, *placed);
    EXPECT_FALSE(fs::exists(fs::symlink_status(note_path())));
}

std::vector<MoveCase> move_cases() {
    std::vector<MoveCase> out;
    for (const auto& f : kFileSystems)
        for (const auto& n : {kNotJson, kLink, kFifo, kFolder})
            for (const char* command : {"share", "unshare", "pair"})
                out.push_back({f.name + "_" + n.name + "_" + command, f, n, command});
    return out;
}

INSTANTIATE_TEST_SUITE_P(, SetAsideOn, ::testing::ValuesIn(move_cases()), ParamName());

// --- never over anything ---

// What another run, or anyone, left at the names a note is set aside under: at each
// second's first name a file, at its second a link to nowhere, at its third an empty
// folder (which a plain rename of a folder would replace).
class Planted {
public:
    Planted(const std::string& folder, std::int64_t from, std::int64_t to) : folder_(folder), from_(from), to_(to) {
        for (auto s = from; s <= to; ++s) {
            const std::string name = kAsideMark + std::to_string(s);
            write_file(path(name), "planted " + name + "\n");
            fs::create_symlink("nowhere-" + std::to_string(s), path(name + "-2"));
            fs::create_directory(path(name + "-3"));
            for (const auto& n : {name, name + "-2", name + "-3"}) ids_[n] = identity(path(n)).value();
        }
    }

    // How many names of each second are taken.
    static constexpr int kTaken = 3;
    std::int64_t from() const { return from_; }
    std::int64_t to() const { return to_; }
    bool holds(const std::string& name) const { return ids_.contains(name); }

    // Every planted entry is still there, the same entry, unchanged.
    void expect_intact() const {
        for (const auto& [name, id] : ids_) EXPECT_EQ(identity(path(name)), std::optional<Identity>(id)) << name;
        for (auto s = from_; s <= to_; ++s) {
            const std::string name = kAsideMark + std::to_string(s);
            EXPECT_EQ(read_file(path(name)), "planted " + name + "\n");
            EXPECT_EQ(fs::read_symlink(path(name + "-2")).string(), "nowhere-" + std::to_string(s));
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(path(name + "-3"))));
            EXPECT_TRUE(fs::is_empty(path(name + "-3")));
        }
    }

private:
    std::string path(const std::string& name) const { return folder_ + "/" + name; }
    std::string folder_;
    std::int64_t from_, to_;
    std::map<std::string, Identity> ids_;
};

// From a little before the run to beyond the longest it may take (the runner's bound).
constexpr std::int64_t kBefore = 2;
constexpr std::int64_t kAfter = 70;

struct TakenCase {
    std::string name;
    FileSystem file_system;
    Unreadable note;
};

std::ostream& operator<<(std::ostream& os, const TakenCase& c) { return os << c.name; }

class NamesTaken : public SetAside, public ::testing::WithParamInterface<TakenCase> {};

// With every name of every second of the run taken up to a third, the note goes to the
// fourth, and nothing that held a name is replaced, moved or changed.
TEST_P(NamesTaken, TheNoteGoesToAFreeNameAndNothingIsReplaced) {
    const auto& c = GetParam();
    place(c.note.shape);
    const auto placed = identity(note_path());
    ASSERT_TRUE(placed);
    const auto now = unix_seconds();
    const Planted planted(data(), now - kBefore, now + kAfter);

    auto got = run_on(c.file_system, args_of("share"));
    const auto done = unix_seconds();
    ASSERT_LE(done, planted.to()) << "the run outlasted the planted names";
    ASSERT_TRUE(got.exited_with(0)) << got.err;
    expect_only_own_box_call("share");
    planted.expect_intact();

    std::vector<std::string> fresh;
    for (const auto& n : aside_names())
        if (!planted.holds(n)) fresh.push_back(n);
    ASSERT_EQ(fresh.size(), 1u) << got.err;
    const auto stamp = std::stoll(fresh[0].substr(kAsideMark.size()));
    EXPECT_GE(stamp, now);
    EXPECT_LE(stamp, done);
    EXPECT_EQ(fresh[0], kAsideMark + std::to_string(stamp) + "-" + std::to_string(Planted::kTaken + 1));
    EXPECT_EQ(got.err, moved_line(c.note, data(), fresh[0]));
    expect_placed(c.note.shape, data() + "/" + fresh[0], *placed);
    EXPECT_FALSE(fs::exists(fs::symlink_status(note_path())));
}

std::vector<TakenCase> taken_cases() {
    std::vector<TakenCase> out;
    // A folder cannot be hard-linked: where rename flags are refused it is renamed once
    // its new name is seen free, as a file is where there are no links either.
    for (const auto& f : kFileSystems)
        for (const auto& n : {kNotJson, kFolder}) out.push_back({f.name + "_" + n.name, f, n});
    return out;
}

INSTANTIATE_TEST_SUITE_P(, NamesTaken, ::testing::ValuesIn(taken_cases()), ParamName());

// --- when nothing can move it ---

// One attempt to move the note, and what it gave back.
struct Move {
    long number = -1;
    std::uint64_t flags = 0;  // renameat2's
    std::int64_t result = 0;
};

std::string describe(const std::vector<Move>& moves) {
    std::string out;
    for (const auto& m : moves)
        out += "[call " + std::to_string(m.number) + " flags " + std::to_string(m.flags) + " -> " +
               std::to_string(m.result) + "] ";
    return out;
}

// The name a call moves or links from, when it is one that does.
std::optional<std::string> old_name_of(const testsupport::SyscallStop& s) {
    switch (s.number) {
#ifdef SYS_rename
        case SYS_rename:
#endif
#ifdef SYS_link
        case SYS_link:
#endif
            return s.text_at(s.args[0]);
#ifdef SYS_renameat
        case SYS_renameat:
#endif
        case SYS_renameat2:
        case SYS_linkat:
            return s.text_at(s.args[1]);
        default:
            return std::nullopt;
    }
}

bool is_plain_rename(const Move& m) {
#ifdef SYS_rename
    if (m.number == SYS_rename) return true;
#endif
#ifdef SYS_renameat
    if (m.number == SYS_renameat) return true;
#endif
    return m.number == SYS_renameat2 && (m.flags & 0xffffffffu) == 0;
}

struct StuckCase {
    std::string name;
    FileSystem file_system;
    Unreadable note;
    std::string command;
};

std::ostream& operator<<(std::ostream& os, const StuckCase& c) { return os << c.name; }

class NothingMoves : public SetAside, public ::testing::WithParamInterface<StuckCase> {
protected:
    struct Traced {
        testsupport::TracedEnd end;
        std::string out, err;
        std::vector<Move> moves;
    };

    // Runs the helper under a tracer that makes every move of the note fail with EPERM,
    // each one the file system itself would have let through (so the file system's own
    // answers, through refuse-calls, still come first); the note's writes, which rename
    // a temporary TO its name, go through.
    std::optional<Traced> run_stuck(const FileSystem& f, const std::vector<std::string>& args) const {
        Traced t;
        bool in_move = false;
        auto at_stop = [&](const testsupport::SyscallStop& s) {
            if (!s.entry) {
                if (in_move) t.moves.back().result = s.result;
                in_move = false;
                return testsupport::AtStop::Continue;
            }
            const auto old = old_name_of(s);
            if (!old || (*old != kNoteName && *old != note_path())) return testsupport::AtStop::Continue;
            Move m{s.number, s.number == SYS_renameat2 ? s.args[4] : 0, 0};
            t.moves.push_back(m);
            in_move = true;
            const bool file_system_refuses =
                (f.refuses_rename_flags() && m.number == SYS_renameat2 && (m.flags & 0xffffffffu) != 0) ||
                (f.refuses_links() && (m.number == SYS_linkat
#ifdef SYS_link
                                       || m.number == SYS_link
#endif
                                       ));
            return file_system_refuses ? testsupport::AtStop::Continue : testsupport::AtStop::Refuse;
        };
        testsupport::TracedRun traced{f.argv(args), sandbox.traced_env(), sandbox.dir().file("traced.out"),
                                      sandbox.dir().file("traced.err")};
        traced.deadline = std::chrono::seconds(60);
        auto end = testsupport::run_traced(traced, at_stop);
        if (!end.ok()) {
            ADD_FAILURE() << end.error();
            return std::nullopt;
        }
        t.end = *end;
        t.out = read_file(traced.out_file).value_or("");
        t.err = read_file(traced.err_file).value_or("");
        return t;
    }

    // Every way to move the note was tried and refused: where the file system takes no
    // rename flags, it got that answer and went on to a plain rename.
    void expect_all_refused(const FileSystem& f, const std::vector<Move>& moves) const {
        ASSERT_FALSE(moves.empty()) << "the note was never moved";
        for (const auto& m : moves) EXPECT_LT(m.result, 0) << describe(moves);
        EXPECT_EQ(moves.back().result, -EPERM) << describe(moves);
        if (f.refuses_rename_flags()) {
            EXPECT_EQ(moves.front().number, SYS_renameat2) << describe(moves);
            EXPECT_EQ(moves.front().result, -EINVAL) << describe(moves);
            EXPECT_TRUE(is_plain_rename(moves.back())) << describe(moves);
        }
    }

    std::string removed_line(const Unreadable& u) const {
        return "info: removed the unreadable note of an interrupted run (" + reason(u, note_path()) +
               "), since it could not be moved aside (Operation not permitted (os error 1)): " + note_path() + "\n";
    }
};

// What cannot be moved aside must not block every later run: it goes, said so, and the
// command does its work. A link goes, never what it points at.
TEST_P(NothingMoves, TheNoteIsRemovedAndTheCommandGoesOn) {
    if (!testsupport::can_refuse_calls()) GTEST_SKIP() << "the tracer cannot make calls fail on this processor";
    const auto& c = GetParam();
    place(c.note.shape);

    auto got = run_stuck(c.file_system, args_of(c.command));
    ASSERT_TRUE(got);
    ASSERT_FALSE(got->end.timed_out) << "the helper did not finish";
    ASSERT_EQ(got->end.exit_code, std::optional<int>(0)) << got->err;
    expect_only_own_box_call(c.command);
    expect_all_refused(c.file_system, got->moves);
    const std::string line = removed_line(c.note);
    if (c.command == "pair") EXPECT_EQ(got->err.substr(0, line.size()), line);
    else EXPECT_EQ(got->err, line);
    EXPECT_FALSE(fs::exists(fs::symlink_status(note_path())));
    EXPECT_TRUE(aside_names().empty());
    if (c.note.shape == Shape::Link) {
        EXPECT_EQ(read_file(elsewhere()), kUnshareNote);
    }
}

std::vector<StuckCase> stuck_cases() {
    std::vector<StuckCase> out;
    for (const auto& f : kFileSystems)
        for (const auto& n : {kNotJson, kLink, kFifo, kFolder})
            out.push_back({f.name + "_" + n.name + "_share", f, n, "share"});
    // The other commands that read the note take the same way.
    for (const char* command : {"unshare", "pair"})
        out.push_back({kFileSystems[2].name + "_" + kNotJson.name + "_" + command, kFileSystems[2], kNotJson, command});
    return out;
}

INSTANTIATE_TEST_SUITE_P(, NothingMoves, ::testing::ValuesIn(stuck_cases()), ParamName());

// A folder with something in it can be neither moved nor removed: nothing in it is
// deleted, the command stops and says why, and the box is not asked.
TEST_F(NothingMoves, AFolderWithContentIsKeptWhole) {
    if (!testsupport::can_refuse_calls()) GTEST_SKIP() << "the tracer cannot make calls fail on this processor";
    for (const auto& f : kFileSystems) {
        SCOPED_TRACE(f.name);
        write_file(note_path() + "/kept", "someone's file");

        auto got = run_stuck(f, args_of("share"));
        ASSERT_TRUE(got);
        ASSERT_FALSE(got->end.timed_out) << "the helper did not finish";
        EXPECT_EQ(got->end.exit_code, std::optional<int>(1));
        expect_all_refused(f, got->moves);
        EXPECT_EQ(got->err, other_error("cannot set aside " + note_path() +
                                        ": Operation not permitted (os error 1); nor remove it: Directory not empty "
                                        "(os error 39)"));
        EXPECT_EQ(got->out, "");
        EXPECT_TRUE(box.calls().empty());
        EXPECT_EQ(read_file(note_path() + "/kept"), "someone's file");
        EXPECT_TRUE(aside_names().empty());
    }
}

// --- a real file system that takes no rename flags ---

class OnFuse : public SetAside, public ::testing::WithParamInterface<Unreadable> {};

// bindfs mirrors the data folder at another path through FUSE, which refuses rename
// flags. The mount lives in a private mount namespace whose only other process is the
// helper, so it goes when the run ends, however the run ends.
TEST_P(OnFuse, AShareSetsTheNoteAsideThere) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a FUSE file system here needs root";
    if (const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC); fd < 0)
        GTEST_SKIP() << "FUSE cannot mount here: /dev/fuse: " << std::strerror(errno);
    else
        ::close(fd);
    ASSERT_TRUE(fs::exists("/usr/bin/bindfs")) << "bindfs is missing (scripts/setup installs it)";

    const std::string mount = sandbox.dir().file("fuse-data");
    fs::create_directory(mount);
    // unshare's last child is the namespaces' first process: when it ends, bindfs goes
    // with it and so does the mount.
    auto in_mount = [&](std::vector<std::string> argv) {
        std::vector<std::string> args = {"--mount", "--propagation", "private", "--pid", "--fork", "--kill-child",
                                         "sh", "-c", "bindfs \"$1\" \"$2\" || exit 99; shift 2; exec \"$@\"",
                                         "sh", data(), mount};
        args.insert(args.end(), argv.begin(), argv.end());
        return run_checked("unshare", args, {{"BKF_DATA_DIR", mount}});
    };
    const auto probe = in_mount({"/bin/true"});
    if (!probe.exited_with(0)) GTEST_SKIP() << "FUSE cannot mount here: " << probe.err;

    place(GetParam().shape);
    const auto placed = identity(note_path());
    ASSERT_TRUE(placed);
    const auto now = unix_seconds();
    std::set<std::string> taken;
    for (auto s = now - kBefore; s <= now + kAfter; ++s) {
        const std::string name = kAsideMark + std::to_string(s);
        write_file(data() + "/" + name, "planted\n");
        taken.insert(name);
    }

    auto got = in_mount(with({kHelper}, args_of("share")));
    const auto done = unix_seconds();
    ASSERT_LE(done, now + kAfter) << "the run outlasted the planted names";
    ASSERT_TRUE(got.exited_with(0)) << got.err;
    expect_only_own_box_call("share");
    std::vector<std::string> fresh;
    for (const auto& n : aside_names()) {
        if (taken.contains(n)) {
            EXPECT_EQ(read_file(data() + "/" + n), "planted\n") << n;
        } else {
            fresh.push_back(n);
        }
    }
    ASSERT_EQ(fresh.size(), 1u) << got.err;
    const auto stamp = std::stoll(fresh[0].substr(kAsideMark.size()));
    EXPECT_EQ(fresh[0], kAsideMark + std::to_string(stamp) + "-2");
    EXPECT_EQ(got.err, moved_line(GetParam(), mount, fresh[0]));
    expect_placed(GetParam().shape, data() + "/" + fresh[0], *placed);
    EXPECT_FALSE(fs::exists(fs::symlink_status(note_path())));
}

INSTANTIATE_TEST_SUITE_P(, OnFuse, ::testing::Values(kNotJson, kFolder), ParamName());

}  // namespace
}  // namespace clitest
