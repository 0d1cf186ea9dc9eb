// What another local user can leave in or do to the data folder: own it, open it for
// writing, put a pipe, socket or device where a file belongs, or a link where the lock
// belongs. Each is refused at once with the data folder's own texts, and nothing there
// changes. Also the order in which a save reaches the disk, from the system calls of a
// real save.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "peers.hpp"
#include "syscall_stops.hpp"

namespace clitest {
namespace {

namespace fs = std::filesystem;

class DataFolderGuard : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "these tests hand folders to another user: they run as root, as CI does";
        Config c;
        c.provision_url = box.url();
        c.employee_id = 7;
        c.folders = {{"bf-7-a", "Invoices", "/home/ann/Invoices", "/srv/brackenfold/ann/bf-7-a"}};
        write_config(sandbox, c);
        write_file(secret_file(sandbox, "box.test"), kSessionSecret);
        fs::permissions(data_file(sandbox, ""), fs::perms(0700));
        fs::permissions(data_file(sandbox, "secrets"), fs::perms(0700));
        box.add_folder("bf-7-a", "Invoices", "/srv/brackenfold/ann/bf-7-a");
        engine.put_folder({{"id", "bf-7-a"}, {"path", "/home/ann/Invoices"}});
        fs::create_directories(sandbox.dir().file("shares/Photos"));
    }

    testsupport::Completed run(const std::vector<std::string>& args) {
        return run_checked(sandbox, with(args, engine.options()));
    }

    HelperSandbox sandbox;
    FakeEngine engine;
    FakeBox box;
};

struct Handover {
    std::string name;
    std::string folder;  // "" for the data folder itself, or "secrets"
    bool to_nobody;      // else: opened for others to write
    unsigned mode;
};

void PrintTo(const Handover& h, std::ostream* os) { *os << h.name; }

class DataFolderRefused : public DataFolderGuard, public ::testing::WithParamInterface<Handover> {};

TEST_P(DataFolderRefused, BeforeAnythingInItIsReadOrChanged) {
    const Handover& h = GetParam();
    const std::string folder = data_file(sandbox, h.folder);
    const std::string shown = h.folder.empty() ? folder.substr(0, folder.size() - 1) : folder;
    ASSERT_EQ(::chmod(folder.c_str(), h.mode), 0);
    if (h.to_nobody) {
        ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    }
    const std::string refusal =
        h.to_nobody ? other_error("bad ownership or modes for " + shown +
                                  ": it belongs to user 65534, not to you (user 0), so nothing in it is used. Move it "
                                  "away, or have it handed to you (chown), then try again.")
                    : other_error("bad ownership or modes for " + shown +
                                  ": others may write to it, so nothing in it is used. Take their write access away "
                                  "(chmod go-w " + shown + "), then try again.");
    const auto before = snapshot(data_file(sandbox, ""));
    const std::string photos = fs::canonical(sandbox.dir().file("shares/Photos")).string();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list"}, {"list", "--json"}, {"status"}, {"share", photos}, {"unshare", "bf-7-a"},
          {"pair", kToken, "--provision-url", box.url()}}) {
        SCOPED_TRACE(args[0]);
        expect_run(run(args), {"", refusal, 1});
    }
    EXPECT_EQ(snapshot(data_file(sandbox, "")), before);
    EXPECT_TRUE(box.requests().empty());
    EXPECT_TRUE(engine.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Handovers, DataFolderRefused,
                         ::testing::Values(Handover{"FolderOfAnotherUser", "", true, 0700},
                                           Handover{"FolderOpenToAll", "", false, 0777},
                                           Handover{"FolderOpenToItsGroup", "", false, 0770},
                                           Handover{"SecretsOfAnotherUser", "secrets", true, 0700},
                                           Handover{"SecretsOpenToAll", "secrets", false, 01777}),
                         ParamName());

TEST_F(DataFolderGuard, AFolderOthersMayOnlyReadIsUsed) {
    fs::permissions(data_file(sandbox, ""), fs::perms(0755));
    fs::permissions(data_file(sandbox, "secrets"), fs::perms(0755));
    auto got = run({"unshare", "bf-7-a"});
    EXPECT_EQ(got.exit_code, 0) << got.err;
}

// Makes a FIFO or a socket at the path.
enum class Special { Fifo, Socket };

void make_special(const std::string& path, Special kind) {
    fs::remove(path);
    switch (kind) {
        case Special::Fifo:
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            break;
        case Special::Socket: {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            ASSERT_LT(path.size(), sizeof addr.sun_path);
            path.copy(addr.sun_path, path.size());
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            ::close(fd);  // the socket file stays
            break;
        }
    }
}

struct SpecialCase {
    std::string name;
    std::string file;  // in the data folder
    Special kind;
    std::vector<std::string> args;
    // The failure, given the special file's full path and the record's.
    std::string (*expected)(const std::string& special, const std::string& config);
};

void PrintTo(const SpecialCase& c, std::ostream* os) { *os << c.name; }

class SpecialFile : public DataFolderGuard, public ::testing::WithParamInterface<SpecialCase> {};

TEST_P(SpecialFile, FailsAtOnceWithTheIoErrorText) {
    const SpecialCase& c = GetParam();
    const std::string path = data_file(sandbox, c.file);
    make_special(path, c.kind);
    // A run that waited on the file would be killed after the sandbox's time-out and fail.
    expect_run(run(c.args), {"", other_error(c.expected(path, data_file(sandbox, "client-config.json"))), 1});
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode)) << "the special file was replaced";
}

std::string not_regular(const std::string& special, const std::string&) {
    return "io error: " + special + " is not a regular file: move it away, then try again";
}
std::string socket_refused(const std::string& special, const std::string&) {
    return "io error: " + special + ": No such device or address (os error 6)";
}
std::string lock_not_regular(const std::string& special, const std::string&) {
    return "cannot lock " + special + ": " + special + " is not a regular file";
}

const std::string kSecret = "secrets/session__box_test.secret";

INSTANTIATE_TEST_SUITE_P(
    Paths, SpecialFile,
    ::testing::Values(
        SpecialCase{"FifoAtTheRecordOnList", "client-config.json", Special::Fifo, {"list"}, not_regular},
        SpecialCase{"FifoAtTheRecordOnStatus", "client-config.json", Special::Fifo, {"status"}, not_regular},
        SpecialCase{"SocketAtTheRecord", "client-config.json", Special::Socket, {"list"}, socket_refused},
        SpecialCase{"FifoAtTheSecretOnStatus", kSecret, Special::Fifo, {"status"}, not_regular},
        SpecialCase{"FifoAtTheLockOnUnshare", ".client-config.lock", Special::Fifo, {"unshare", "bf-7-a"},
                    lock_not_regular}),
    ParamName());

struct LockCase {
    std::string name;
    std::string lock;  // in the data folder
    std::vector<std::string> args;
    std::string before;  // what the run says before it reaches the lock
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

class LinkAtALock : public DataFolderGuard, public ::testing::WithParamInterface<LockCase> {};

// The refusal names the lock, not the record the lock is there for.
TEST_P(LinkAtALock, IsNotFollowedAndTheFailureNamesTheLock) {
    const LockCase& c = GetParam();
    const std::string lock = data_file(sandbox, c.lock);
    const std::string missing = sandbox.dir().file("created-through-the-link");
    const std::string victim = sandbox.dir().file("victim");
    write_file(victim, "keep me");
    ::chmod(victim.c_str(), 0644);
    const std::string refused =
        other_error("cannot lock " + lock + ": Too many levels of symbolic links (os error 40)");
    std::vector<std::string> args = c.args;
    if (args[0] == "pair") args.insert(args.end(), {"--provision-url", box.url()});
    for (const std::string& target : {missing, victim, lock}) {  // the last one: a link to itself
        SCOPED_TRACE(target);
        fs::remove(lock);
        fs::create_symlink(target, lock);
        const std::string record = *config_text(sandbox);
        expect_run(run(args), {"", c.before + refused, 1});
        EXPECT_EQ(config_text(sandbox), record);
    }
    EXPECT_FALSE(fs::exists(missing)) << "the lock was created through the link";
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_EQ(mode_of(victim), 0644u);
}

INSTANTIATE_TEST_SUITE_P(
    Locks, LinkAtALock,
    ::testing::Values(LockCase{"RunLockOnUnshare", ".client-run.lock", {"unshare", "bf-7-a"}, ""},
                      LockCase{"RunLockOnPair", ".client-run.lock", {"pair", kToken}, ""},
                      LockCase{"SaveLockOnUnshare", ".client-config.lock", {"unshare", "bf-7-a"}, ""},
                      LockCase{"SaveLockOnPairsSecretStore", ".client-config.lock", {"pair", kToken},
                               "info: device already paired with this box \u2014 refreshing session.\n"}),
    ParamName());

// The helper in a private mount namespace where the data folder is mounted read-only.
testsupport::Completed run_read_only(const HelperSandbox& sandbox, const std::vector<std::string>& args) {
    std::vector<std::string> wrapped = {
        "--mount", "--propagation", "private", "sh", "-c",
        "mount --bind -- \"$1\" \"$1\" && mount -o remount,bind,ro -- \"$1\" || exit 125; shift; exec \"$@\"",
        "read-only", data_file(sandbox, ""), kHelper};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return sandbox.run(wrapped, {{"XDG_RUNTIME_DIR", sandbox.dir().file("no-runtime")}}, "unshare");
}

TEST_F(DataFolderGuard, AReadOnlyDataFolderIsReadAndRefusesChangesNamingTheRunLock) {
    const std::string record = *config_text(sandbox);
    auto listed = run_read_only(sandbox, {"list", "--json"});
    ASSERT_NE(listed.exit_code, std::optional<int>(125)) << "cannot mount read-only here: " << listed.err;
    expect_run(listed, {R"([{"folder_id":"bf-7-a","label":"Invoices","local_path":"/home/ann/Invoices",)"
                        R"("box_path":"/srv/brackenfold/ann/bf-7-a"}])" "\n",
                        "", 0});
    expect_run(run_read_only(sandbox, with({"unshare", "bf-7-a"}, engine.options())),
               {"",
                other_error("cannot lock " + data_file(sandbox, ".client-run.lock") +
                            ": Read-only file system (os error 30)"),
                1});
    EXPECT_EQ(config_text(sandbox), record);
}

// The system calls of a real save, in order: the temporary file is written and flushed
// before it is renamed over the record, and the folder is flushed after the rename.
TEST_F(DataFolderGuard, ASaveFlushesTheFileRenamesItThenFlushesTheFolder) {
    const std::string trace = sandbox.dir().file("trace");
    auto got = sandbox.run(with({"-f", "-qq", "-y", "-s", "0", "-o", trace, "-e",
                                 "trace=write,fsync,fdatasync,rename,renameat,renameat2", kHelper, "unshare", "bf-7-a"},
                                engine.options()),
                           {{"XDG_RUNTIME_DIR", sandbox.dir().file("no-runtime")},
                            // LeakSanitizer cannot run under a tracer; the other suites look for leaks.
                            {"ASAN_OPTIONS", std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "") +
                                                 ":detect_leaks=0"}},
                           "strace");
    ASSERT_EQ(got.exit_code, std::optional<int>(0)) << got.err;
    // -y shows a descriptor's path resolved, so a rename within the data folder's
    // descriptor shows which folder it renamed in.
    const std::string data = fs::canonical(data_file(sandbox, "")).string();
    const std::string config = data + "/client-config.json";

    // Each call on a descriptor is shown with its path, as -y writes it: "fsync(3</path>)".
    std::vector<std::string> steps;
    std::string tmp;
    std::istringstream lines(*read_file(trace));
    const std::regex on_fd(R"(^\d+ +(write|fsync|fdatasync)\(\d+<([^>]*)>)");
    const std::regex renamed(R"re(^\d+ +renameat2?\(\d+<([^>]*)>, "([^"/]*)", \d+<([^>]*)>, "([^"/]*)")re");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, on_fd)) {
            const std::string call = m[1] == "fdatasync" ? "fsync" : m[1].str();
            const std::string path = m[2];
            if (path.starts_with(config + ".tmp-")) {
                tmp = path;
                if (steps.empty() || steps.back() != call + " tmp") steps.push_back(call + " tmp");
            } else if (path == data && call == "fsync" && !tmp.empty()) {  // the record's save only
                steps.push_back("fsync folder");
            }
        } else if (std::regex_search(line, m, renamed)) {
            const std::string from = m[1].str() + "/" + m[2].str();
            if (m[3].str() + "/" + m[4].str() == config) steps.push_back(from == tmp ? "rename tmp" : "rename " + from);
        }
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"write tmp", "fsync tmp", "rename tmp", "fsync folder"}))
        << *read_file(trace);
}

// The save creates its temporary file only where nothing is yet. Whatever another user
// put at the first name the save picks (planted while the helper is stopped at that very
// open) stays as it was, and the save goes on under another name.
TEST_F(DataFolderGuard, ASaveNeverWritesIntoAFileAlreadyAtItsTemporaryName) {
    const std::string temp_prefix = data_file(sandbox, "client-config.json.tmp-");
    const std::string planted_bytes = "another user's file\n";
    std::string planted;
    std::vector<std::pair<std::string, std::int64_t>> opens;  // temporary names tried, with the result
    std::string opening;
    auto at_stop = [&](const testsupport::SyscallStop& s) {
        const bool is_openat = s.number == SYS_openat;
        if (!is_openat && s.number != SYS_open) return testsupport::AtStop::Continue;
        if (s.entry) {
            // The save opens its temporary file in the data folder's descriptor, by name.
            opening = s.text_at(s.args[is_openat ? 1 : 0]);
            if (opening.find('/') == std::string::npos) opening = data_file(sandbox, opening);
            const auto flags = s.args[is_openat ? 2 : 1];
            if (opening.rfind(temp_prefix, 0) == 0 && (flags & O_CREAT) != 0 && planted.empty()) {
                planted = opening;
                write_file(planted, planted_bytes);
                ::chmod(planted.c_str(), 0644);
            }
        } else if (opening.rfind(temp_prefix, 0) == 0) {
            opens.emplace_back(opening, s.result);
        }
        return testsupport::AtStop::Continue;
    };
    std::vector<std::string> argv = with({kHelper, "unshare", "bf-7-a"}, engine.options());
    testsupport::TracedRun traced{argv, sandbox.traced_env(), sandbox.dir().file("traced.out"),
                                  sandbox.dir().file("traced.err")};
    traced.deadline = std::chrono::seconds(60);
    auto end = testsupport::run_traced(traced, at_stop);
    ASSERT_TRUE(end.ok()) << end.error();
    ASSERT_FALSE(end->timed_out) << "the helper did not finish";
    ASSERT_EQ(end->exit_code, std::optional<int>(0)) << read_file(sandbox.dir().file("traced.err")).value_or("");
    ASSERT_FALSE(planted.empty()) << "the save never opened a temporary file";

    EXPECT_EQ(read_file(planted), planted_bytes) << "the planted file was written to";
    EXPECT_EQ(mode_of(planted), 0644u);
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].first, planted);
    EXPECT_EQ(opens[0].second, -EEXIST);
    EXPECT_NE(opens[1].first, planted);
    EXPECT_GE(opens[1].second, 0);
    // The save went through, and left nothing behind but what was not its own.
    EXPECT_EQ(config_text(sandbox)->find("bf-7-a"), std::string::npos) << *config_text(sandbox);
    for (const auto& e : fs::directory_iterator(data_file(sandbox, ""))) {
        if (e.path().string().rfind(temp_prefix, 0) == 0) {
            EXPECT_EQ(e.path().string(), planted);
        }
    }
}

}  // namespace
}  // namespace clitest
