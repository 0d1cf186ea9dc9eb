// No descriptor the platform layer opens may outlive an exec: a program the helper or the
// client starts must never inherit an open data folder, a held lock or a file being read
// or written.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The descriptors of a process that point into the folder or at the folder itself, by
// number, with what they point to.
std::map<int, std::string> descriptors_into(const std::string& proc, const std::string& folder) {
    std::map<int, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(proc + "/fd", ec)) {
        const auto target = fs::read_symlink(e.path(), ec);
        if (ec) continue;  // closed meanwhile (the iterator's own descriptor)
        const std::string t = target.string();
        if (t == folder || t.starts_with(folder + "/")) out[std::stoi(e.path().filename().string())] = t;
    }
    return out;
}

// The open flags of a process's descriptor, from its fdinfo; nothing when it is gone.
std::optional<long> open_flags(const std::string& proc, int fd) {
    const std::string info = testsupport::read_file(proc + "/fdinfo/" + std::to_string(fd));
    const auto at = info.find("flags:");
    if (at == std::string::npos) return std::nullopt;
    return std::stol(info.substr(at + 6), nullptr, 8);
}

// Everything the platform layer opens on a folder and the files in it: each opener of
// folders, both ways of taking a lock, reads, atomic writes and the clearing of what
// killed writes left. Gives the objects it keeps open through `kept`.
struct Kept {
    std::vector<platform::Dir> dirs;
    std::vector<platform::FileLock> locks;
};

std::optional<std::string> open_everything(const std::string& folder, Kept& kept) {
    auto keep_dir = [&](platform::IoResult<platform::Dir> d, const char* what) -> std::optional<std::string> {
        if (!d) return std::string(what) + ": " + d.error().text();
        kept.dirs.push_back(std::move(d).value());
        return std::nullopt;
    };
    if (auto e = keep_dir(platform::Dir::open(folder), "Dir::open")) return e;
    if (auto e = keep_dir(platform::Dir::create_private(folder + "/made/deeper"), "Dir::create_private")) return e;
    const platform::Dir top = kept.dirs.front();
    if (auto e = keep_dir(top.create_private_dir("private"), "create_private_dir")) return e;
    if (auto e = keep_dir(top.open_dir("private"), "open_dir")) return e;
    auto located = platform::locate_file(folder + "/made/record.json");
    if (!located) return "locate_file: " + located.error().text();
    kept.dirs.push_back(located->dir);

    auto lock = platform::FileLock::acquire(top, "run.lock");
    if (!lock) return "FileLock::acquire: " + lock.error().text();
    kept.locks.push_back(std::move(lock).value());
    auto tried = platform::FileLock::try_acquire(top, "other.lock");
    if (!tried || !*tried) return std::string("FileLock::try_acquire");
    kept.locks.push_back(std::move(**tried));

    if (auto w = platform::write_file_atomic(top, "record.json", "{}", 0600); !w)
        return "write_file_atomic: " + w.error().text();
    if (auto w = platform::write_file_atomic(located->dir, located->name, "{}", 0600); !w)
        return "write_file_atomic: " + w.error().text();
    // Left behind by killed writes, for the clearing to find.
    for (const char* name : {"record.json.tmp-1", "a.secret.tmp-2"}) {
        const int fd = ::openat(top.fd(), name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return std::string("a temporary file");
        ::close(fd);
    }
    platform::remove_stale_temporaries(top, "record.json");
    platform::remove_stale_temporaries_in(top, ".secret");
    if (auto r = platform::read_file(folder + "/record.json", platform::kMiB); !r)
        return "read_file: " + r.error().text();
    if (auto r = platform::read_regular_file(top, "record.json", platform::kMiB); !r)
        return "read_regular_file: " + r.error().text();
    if (auto r = platform::read_regular_file_no_link(top, "record.json", platform::kMiB); !r)
        return "read_regular_file_no_link: " + r.error().text();
    return std::nullopt;
}

// The folder as the system names it in /proc.
std::string canonical(const testsupport::TempDir& dir) { return fs::canonical(dir.path()).string(); }

// What stays open (folders and locks) is closed on exec, while it is held.
TEST(CloseOnExec, HeldFoldersAndLocksAreNotInherited) {
    testsupport::TempDir dir;
    const std::string folder = canonical(dir);
    Kept kept;
    auto failed = open_everything(folder, kept);
    ASSERT_FALSE(failed) << *failed;

    const auto open = descriptors_into("/proc/self", folder);
    std::set<std::string> targets;
    for (const auto& [fd, target] : open) {
        SCOPED_TRACE(target);
        const int flags = ::fcntl(fd, F_GETFD);
        ASSERT_GE(flags, 0);
        EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd;
        targets.insert(target);
    }
    // Each folder opener and each lock holds a descriptor of its own; reads and writes
    // keep none.
    const std::set<std::string> held = {folder,
                                        folder + "/made/deeper",
                                        folder + "/private",
                                        folder + "/made",
                                        folder + "/run.lock",
                                        folder + "/other.lock"};
    EXPECT_EQ(targets, held);
    EXPECT_EQ(open.size(), 7u);  // "private" is opened twice
}

// Set in the traced copy of this program: the folder to work in.
constexpr const char* kTracedFolder = "BKF_CLOEXEC_TRACED_FOLDER";
constexpr const char* kTracedTest = "CloseOnExec.NoDescriptorIsInheritableEvenForAMoment";

// Descriptors a call opens and closes again are only open inside it, so the calls run in a
// fresh copy of this program stopped at each of its system calls, and its descriptors are
// examined at every stop. (A fresh program rather than a fork: a fork of a process with
// other threads may find a lock of theirs taken for good.)
TEST(CloseOnExec, NoDescriptorIsInheritableEvenForAMoment) {
    if (const char* traced = std::getenv(kTracedFolder)) {
        Kept kept;
        ::_exit(open_everything(traced, kept) ? 1 : 0);
    }
    testsupport::TempDir dir, logs;
    const std::string folder = canonical(dir);
    auto self = platform::executable_path();
    ASSERT_TRUE(self.ok()) << self.error().text();
    // Only the one test, whatever slice of the tests this run is.
    std::vector<std::string> args = {*self, std::string("--gtest_filter=") + kTracedTest};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (!std::string_view(*e).starts_with("GTEST_")) env.emplace_back(*e);
    env.push_back(std::string(kTracedFolder) + "=" + folder);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string log = logs.file("traced.log");

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls until the exec.
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
        // Ends the child should the tracing ever stall; it outlives the exec.
        ::alarm(120);
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
        ::raise(SIGSTOP);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }

    const std::string proc = "/proc/" + std::to_string(child);
    std::set<std::string> seen, inheritable;
    int status = 0;
    auto wait = [&] {
        while (::waitpid(child, &status, __WALL) < 0)
            if (errno != EINTR) return false;
        return true;
    };
    ASSERT_TRUE(wait());
    ASSERT_TRUE(WIFSTOPPED(status));
    const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    ASSERT_EQ(::ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(options)), 0);
    int deliver = 0;
    for (;;) {
        if (::ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver))) != 0) break;
        deliver = 0;
        ASSERT_TRUE(wait());
        if (WIFEXITED(status) || WIFSIGNALED(status)) break;
        if (!WIFSTOPPED(status) || status >> 16 != 0) continue;  // the exec's own stop
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            deliver = WSTOPSIG(status);  // the child's own signal, passed on
            continue;
        }
        for (const auto& [fd, target] : descriptors_into(proc, folder)) {
            seen.insert(target);
            const auto flags = open_flags(proc, fd);
            if (flags && (*flags & O_CLOEXEC) == 0) inheritable.insert(target);
        }
    }
    if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
        ::kill(child, SIGKILL);
        while (::waitpid(child, &status, __WALL) >= 0 && !WIFEXITED(status) && !WIFSIGNALED(status)) {
        }
    }
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n"
                                   << testsupport::read_file(log);
    ASSERT_EQ(WEXITSTATUS(status), 0) << "a call failed in the traced run\n" << testsupport::read_file(log);

    EXPECT_EQ(inheritable, std::set<std::string>{});
    // The examination saw the short-lived ones too: the file read, and a temporary file
    // being written.
    EXPECT_TRUE(seen.contains(folder + "/record.json"));
    const std::string marker = folder + "/record.json.tmp-";
    bool temporary = false;
    for (const auto& s : seen) temporary = temporary || (s.starts_with(marker) && s.size() == marker.size() + 16);
    EXPECT_TRUE(temporary);
}

}  // namespace
