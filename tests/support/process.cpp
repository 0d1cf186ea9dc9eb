#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

std::string sys_error(const char* what, int code) { return std::string(what) + ": " + std::strerror(code); }

// Owns a file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

bkf::Result<Pipe, std::string> make_pipe() {
    int fds[2];
    // Close-on-exec, so children started meanwhile by other threads do not hold them.
    if (::pipe2(fds, O_CLOEXEC) != 0) return bkf::fail(sys_error("pipe2", errno));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

std::vector<std::string> child_environment(const Command& c) {
    std::vector<std::string> out;
    std::set<std::string, std::less<>> dropped(c.env_unset.begin(), c.env_unset.end());
    for (const auto& [name, value] : c.env_set) dropped.insert(name);
    if (c.inherit_env) {
        for (char** e = environ; *e != nullptr; ++e) {
            std::string_view entry(*e);
            auto eq = entry.find('=');
            if (dropped.contains(entry.substr(0, eq))) continue;
            out.emplace_back(entry);
        }
    }
    for (const auto& [name, value] : c.env_set) out.push_back(name + "=" + value);
    return out;
}

std::vector<char*> c_strings(std::vector<std::string>& items) {
    std::vector<char*> out;
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Keeps SIGPIPE from killing the caller while it writes to a child that stopped
// reading, and swallows the signal such a write raises.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
    }
    ~SigpipeGuard() {
        if (!was_pending_) {
            sigset_t pipe_only;
            sigemptyset(&pipe_only);
            sigaddset(&pipe_only, SIGPIPE);
            const timespec zero{0, 0};
            while (sigtimedwait(&pipe_only, nullptr, &zero) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t old_{};
    bool was_pending_ = false;
};

// Reads what is available; false at end of file or on an error.
bool drain(Fd& fd, std::string& into) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        fd.reset();
        return false;
    }
}

void set_nonblocking(const Fd& fd) { ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK); }

void fill_status(Completed& out, int status) {
    if (WIFEXITED(status)) {
        out.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        out.signal = WTERMSIG(status);
    }
}

// Kills and reaps the child on an early return, so no run leaves a process behind.
struct ChildGuard {
    pid_t pid;
    bool reaped = false;
    ~ChildGuard() {
        if (reaped) return;
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
};

}  // namespace

bkf::Result<Completed, std::string> run(const Command& command) {
    auto out_pipe = make_pipe();
    if (!out_pipe) return bkf::fail(out_pipe.error());
    auto err_pipe = make_pipe();
    if (!err_pipe) return bkf::fail(err_pipe.error());
    std::optional<Pipe> in_pipe;
    if (command.stdin_data) {
        auto p = make_pipe();
        if (!p) return bkf::fail(p.error());
        in_pipe = std::move(*p);
    }

    SpawnSetup setup;
    auto* fa = &setup.actions;
    if (in_pipe) {
        posix_spawn_file_actions_adddup2(fa, in_pipe->read.get(), STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(fa, out_pipe->write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(fa, err_pipe->write.get(), STDERR_FILENO);
    if (command.cwd) posix_spawn_file_actions_addchdir_np(fa, command.cwd->c_str());

    // Own process group, so a timeout ends whatever the child started too; default
    // signal handling and an empty mask, whatever the test runner set for itself.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_text;
    argv_text.push_back(command.program);
    argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
    std::vector<std::string> env_text = child_environment(command);
    auto argv = c_strings(argv_text);
    auto envp = c_strings(env_text);

    pid_t pid = -1;
    bool search_path = command.program.find('/') == std::string::npos;
    int rc = search_path ? posix_spawnp(&pid, command.program.c_str(), fa, &setup.attr, argv.data(), envp.data())
                         : posix_spawn(&pid, command.program.c_str(), fa, &setup.attr, argv.data(), envp.data());
    if (rc != 0) return bkf::fail(sys_error(("cannot start " + command.program).c_str(), rc));

    ChildGuard child{pid};

    // Only the child keeps these ends; our copies would hide its end of file.
    out_pipe->write.reset();
    err_pipe->write.reset();
    Fd in_write;
    if (in_pipe) {
        in_pipe->read.reset();
        in_write = std::move(in_pipe->write);
        set_nonblocking(in_write);
    }
    Fd out_read = std::move(out_pipe->read);
    Fd err_read = std::move(err_pipe->read);
    set_nonblocking(out_read);
    set_nonblocking(err_read);

    SigpipeGuard sigpipe_guard;
    Completed result;
    std::string_view to_write = command.stdin_data ? std::string_view(*command.stdin_data) : std::string_view();
    if (in_write.open() && to_write.empty()) in_write.reset();

    const auto deadline = Clock::now() + command.timeout;
    bool& reaped = child.reaped;
    int status = 0;
    // The child is polled as well as its pipes: a grandchild that keeps them open must
    // not hide the child's end.
    constexpr auto kTick = std::chrono::milliseconds(20);
    while (!(reaped && !out_read.open() && !err_read.open())) {
        auto now = Clock::now();
        if (now >= deadline) {
            ::kill(-pid, SIGKILL);
            if (!reaped) ::waitpid(pid, &status, 0);
            result.timed_out = true;
            reaped = true;
            break;
        }
        if (!reaped) {
            pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) reaped = true;
            else if (w < 0 && errno != EINTR) return bkf::fail(sys_error("waitpid", errno));
        }

        pollfd fds[3];
        nfds_t n = 0;
        if (out_read.open()) fds[n++] = {out_read.get(), POLLIN, 0};
        if (err_read.open()) fds[n++] = {err_read.get(), POLLIN, 0};
        if (in_write.open()) fds[n++] = {in_write.get(), POLLOUT, 0};
        auto wait = std::min<std::chrono::milliseconds>(
            kTick, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1));
        if (n == 0) {
            std::this_thread::sleep_for(wait);
            continue;
        }
        int ready = ::poll(fds, n, static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR) return bkf::fail(sys_error("poll", errno));
        if (ready <= 0) continue;
        for (nfds_t k = 0; k < n; ++k) {
            if (fds[k].revents == 0) continue;
            if (fds[k].fd == out_read.get()) {
                drain(out_read, result.out);
            } else if (fds[k].fd == err_read.get()) {
                drain(err_read, result.err);
            } else if (fds[k].fd == in_write.get()) {
                ssize_t w = ::write(in_write.get(), to_write.data(), to_write.size());
                if (w > 0) to_write.remove_prefix(static_cast<std::size_t>(w));
                // A child that closed its input just does not get the rest.
                if (to_write.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) in_write.reset();
            }
        }
    }
    fill_status(result, status);
    return result;
}

}  // namespace testsupport
