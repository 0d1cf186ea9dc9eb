#include "common/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace process {

namespace {

using platform::IoError;

// Owns a descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// A pipe whose ends are close-on-exec and above the standard descriptors, so that
// wiring them to 1 and 2 in the child can never collide with 0, 1 or 2 themselves
// (possible when the caller runs with a standard descriptor closed).
int pipe_above_std(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    for (int i = 0; i < 2; ++i) {
        if (fds[i] > STDERR_FILENO) continue;
        int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        int err = errno;
        ::close(fds[i]);
        fds[i] = moved;
        if (moved < 0) {
            if (fds[1 - i] >= 0) ::close(fds[1 - i]);
            return err;
        }
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return 0;
}

enum class Group { Caller, Own, Session };

class SpawnAttr {
public:
    explicit SpawnAttr(Group group) {
        ok_ = ::posix_spawnattr_init(&attr_) == 0;
        if (!ok_) return;
        sigset_t none;
        sigemptyset(&none);
        // Dispositions the caller set to "ignore" survive exec; children start clean.
        sigset_t all;
        sigfillset(&all);
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (group == Group::Session) flags = static_cast<short>(flags | POSIX_SPAWN_SETSID);
        if (group == Group::Own) flags = static_cast<short>(flags | POSIX_SPAWN_SETPGROUP);
        ok_ = ::posix_spawnattr_setsigmask(&attr_, &none) == 0 && ::posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
              ::posix_spawnattr_setpgroup(&attr_, 0) == 0 && ::posix_spawnattr_setflags(&attr_, flags) == 0;
    }
    ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    bool ok() const { return ok_; }
    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_{};
    bool ok_ = false;
};

class FileActions {
public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    void dup2(int from, int to) { ok_ = ok_ && ::posix_spawn_file_actions_adddup2(&fa_, from, to) == 0; }
    void open(int fd, const char* path, int flags) {
        ok_ = ok_ && ::posix_spawn_file_actions_addopen(&fa_, fd, path, flags, 0) == 0;
    }
    // Descriptors the caller opened without close-on-exec do not leak into the child.
    void close_from(int fd) { ok_ = ok_ && ::posix_spawn_file_actions_addclosefrom_np(&fa_, fd) == 0; }
    void chdir(const std::string& path) {
        ok_ = ok_ && ::posix_spawn_file_actions_addchdir_np(&fa_, path.c_str()) == 0;
    }
    bool ok() const { return ok_; }
    const posix_spawn_file_actions_t* get() const { return &fa_; }

private:
    posix_spawn_file_actions_t fa_{};
    bool ok_ = false;
};

std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

std::vector<std::string> environment_for(const RunOptions& options) {
    std::vector<std::string> env;
    for (char** e = environ; options.inherit_env && e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        std::string_view name = entry.substr(0, eq);
        bool dropped = std::find(options.unset.begin(), options.unset.end(), name) != options.unset.end();
        for (const auto& [n, v] : options.extra) dropped = dropped || n == name;
        if (!dropped) env.emplace_back(entry);
    }
    for (const auto& [name, value] : options.extra) env.push_back(name + "=" + value);
    return env;
}

int spawn(pid_t& pid, const std::string& program, const std::vector<std::string>& args, const FileActions& actions,
          const SpawnAttr& attr, std::vector<std::string> env) {
    if (!actions.ok() || !attr.ok()) return ENOMEM;
    std::vector<std::string> argv_strings;
    argv_strings.reserve(args.size() + 1);
    argv_strings.push_back(program);
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    auto argv = c_strings(argv_strings);
    auto envp = c_strings(env);
    return ::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), envp.data());
}

// Waits for the child's end; a signal handler's interruption is not an end.
int wait_for(pid_t pid, int& status) {
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// Keeps SIGPIPE from killing the caller while it writes to a child that stopped
// reading, and swallows the signal such a write raised on this thread.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&pipe_only_);
        sigaddset(&pipe_only_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_only_, &old_);
    }
    ~SigpipeGuard() {
        if (!was_pending_) {
            const timespec zero{0, 0};
            while (sigtimedwait(&pipe_only_, nullptr, &zero) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t pipe_only_{};
    sigset_t old_{};
    bool was_pending_ = false;
};

// One run's streams and end: feeds the input, reads both outputs to their end and
// waits for the child's end (through a pidfd, so that a child that closed its output
// but runs on still meets the deadline), all until the deadline.
struct Exchange {
    Fd out;
    Fd err;
    Fd in;  // open while input is left to write
    Fd child;  // the child's pidfd; absent on kernels without one
    std::string_view input;
    std::optional<std::chrono::steady_clock::time_point> deadline;

    // 0, or the errno that stopped the exchange; result.timed_out when the deadline passed.
    int run(Output& result) {
        using Clock = std::chrono::steady_clock;
        if (in.get() >= 0 && input.empty()) in.reset();
        bool child_ended = child.get() < 0;  // without a pidfd, the end is found by waiting
        char buf[65536];
        // Input left unread when the child has ended and closed its output is dropped.
        while (out.get() >= 0 || err.get() >= 0 || !child_ended) {
            int wait_ms = -1;
            if (deadline) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
                if (left.count() <= 0) {
                    result.timed_out = true;
                    return 0;
                }
                wait_ms = static_cast<int>(std::min<long long>(left.count(), 60000));
            }
            pollfd fds[4] = {{out.get(), POLLIN, 0},
                             {err.get(), POLLIN, 0},
                             {in.get(), POLLOUT, 0},
                             {child_ended ? -1 : child.get(), POLLIN, 0}};
            int ready = ::poll(fds, 4, wait_ms);
            if (ready < 0 && errno != EINTR) return errno;
            if (ready <= 0) continue;
            if (fds[3].revents != 0) child_ended = true;
            if (fds[2].revents != 0) {
                ssize_t w = ::write(in.get(), input.data(), input.size());
                if (w > 0) input.remove_prefix(static_cast<std::size_t>(w));
                if (input.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) in.reset();
            }
            Fd* sources[2] = {&out, &err};
            std::string* sinks[2] = {&result.out, &result.err};
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    sinks[i]->append(buf, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    int e = n == 0 ? 0 : errno;
                    sources[i]->reset();
                    if (e != 0) return e;
                }
            }
        }
        return 0;
    }
};

// Detached children: whether each is still unreaped. An unreaped child's id cannot be
// taken by another process, so it is safe to signal while its entry says so and the
// lock is held; the reaper takes the same lock before it reaps.
struct Registry {
    std::mutex mutex;
    std::map<int, bool> alive;
};

Registry& registry() {
    // Never destroyed: reaper threads may still use it while the program exits.
    static Registry* r = new Registry;
    return *r;
}

void reap_when_ended(int pid) {
    siginfo_t info{};
    // Waits for the end without reaping, so the id stays reserved until the lock is held.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    int status = 0;
    ::waitpid(pid, &status, WNOHANG);
    r.alive[pid] = false;
}

// The parent's id from /proc/<pid>/stat, or -1.
int parent_of(const char* pid_text) {
    std::string path = std::string("/proc/") + pid_text + "/stat";
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return -1;
    char buf[512];
    ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) return -1;
    buf[n] = '\0';
    // "pid (comm) state ppid ...": the command name may hold blanks and parentheses.
    const char* close = std::strrchr(buf, ')');
    if (close == nullptr) return -1;
    char state = 0;
    int ppid = -1;
    if (std::sscanf(close + 1, " %c %d", &state, &ppid) != 2) return -1;
    return ppid;
}

// Every process below `root`, each stopped as it is found so the tree holds still.
std::vector<int> stop_descendants(int root) {
    std::set<int> tree{root};
    std::vector<int> found;
    for (bool grew = true; grew;) {
        grew = false;
        DIR* dir = ::opendir("/proc");
        if (dir == nullptr) break;
        while (dirent* e = ::readdir(dir)) {
            char* end = nullptr;
            long id = std::strtol(e->d_name, &end, 10);
            if (end == e->d_name || *end != '\0' || tree.count(static_cast<int>(id)) != 0) continue;
            if (tree.count(parent_of(e->d_name)) == 0) continue;
            ::kill(static_cast<pid_t>(id), SIGSTOP);
            tree.insert(static_cast<int>(id));
            found.push_back(static_cast<int>(id));
            grew = true;
        }
        ::closedir(dir);
    }
    return found;
}

platform::IoResult<void> kill_tree(int pid) {
    if (::kill(pid, SIGSTOP) != 0) return bkf::fail(IoError::from_errno(errno));
    for (int child : stop_descendants(pid)) ::kill(child, SIGKILL);
    if (::kill(pid, SIGKILL) != 0) return bkf::fail(IoError::from_errno(errno));
    return {};
}

}  // namespace

platform::IoResult<Output> run(const std::string& program, const std::vector<std::string>& args,
                               const Environment& extra) {
    RunOptions options;
    options.extra = extra;
    return run_with(program, args, options);
}

platform::IoResult<Output> run_with(const std::string& program, const std::vector<std::string>& args,
                                    const RunOptions& options) {
    Exchange io;
    Fd out_w, err_w, in_r;
    if (int e = pipe_above_std(io.out, out_w); e != 0) return bkf::fail(IoError::from_errno(e));
    if (int e = pipe_above_std(io.err, err_w); e != 0) return bkf::fail(IoError::from_errno(e));
    if (options.input) {
        if (int e = pipe_above_std(in_r, io.in); e != 0) return bkf::fail(IoError::from_errno(e));
        ::fcntl(io.in.get(), F_SETFL, ::fcntl(io.in.get(), F_GETFL) | O_NONBLOCK);
        io.input = *options.input;
    }

    FileActions actions;
    if (options.input) {
        actions.dup2(in_r.get(), STDIN_FILENO);
    } else {
        actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    }
    actions.dup2(out_w.get(), STDOUT_FILENO);
    actions.dup2(err_w.get(), STDERR_FILENO);
    actions.close_from(STDERR_FILENO + 1);
    if (options.cwd) actions.chdir(*options.cwd);
    // A time-out ends the child's own group, and with it whatever the child started.
    const bool own_group = options.timeout.has_value();
    SpawnAttr attr(own_group ? Group::Own : Group::Caller);

    pid_t pid = -1;
    if (int e = spawn(pid, program, args, actions, attr, environment_for(options)); e != 0)
        return bkf::fail(IoError::from_errno(e));
    // Only the child holds the write ends now, so the reads end when it closes them.
    out_w.reset();
    err_w.reset();
    in_r.reset();
    io.child.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (options.timeout) io.deadline = std::chrono::steady_clock::now() + *options.timeout;

    Output result;
    int io_error = 0;
    {
        SigpipeGuard sigpipe_guard;
        io_error = io.run(result);
    }
    if (result.timed_out) ::kill(own_group ? -pid : pid, SIGKILL);
    int status = 0;
    if (int e = wait_for(pid, status); e != 0) return bkf::fail(IoError::from_errno(e));
    if (io_error != 0) return bkf::fail(IoError::from_errno(io_error));
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

platform::IoResult<int> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
    FileActions actions;
    actions.close_from(STDERR_FILENO + 1);
    SpawnAttr attr(Group::Session);
    Registry& r = registry();
    pid_t pid = -1;
    {
        // Registered before the reaper can run, so kill_now never misses it.
        std::lock_guard lock(r.mutex);
        if (int e = spawn(pid, program, args, actions, attr, environment_for(RunOptions{})); e != 0)
            return bkf::fail(IoError::from_errno(e));
        r.alive[pid] = true;
    }
    try {
        std::thread(reap_when_ended, static_cast<int>(pid)).detach();
    } catch (const std::system_error&) {
        // Without a reaper the child still runs and can be killed; once ended it stays
        // a zombie until this program exits.
    }
    return static_cast<int>(pid);
}

platform::IoResult<void> kill_now(int pid) {
    if (pid <= 0) return bkf::fail(IoError::from_errno(ESRCH));
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.alive.find(pid); it != r.alive.end() && !it->second) return bkf::fail(IoError::from_errno(ESRCH));
    return kill_tree(pid);
}

}  // namespace process
