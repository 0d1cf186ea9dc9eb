/*
 * Runs a program under ptrace and lets a callback decide at its system calls. run_traced forks a
 * child that redirects its output, asks to be traced and stops itself; follow then resumes it from
 * stop to stop and carries out the callback's answers. ptrace requests must come from the tracing
 * thread, so follow and the callback stay on the caller's thread, while the Watchdog thread only
 * sends SIGKILL, which follow sees as the program's end. Refusing a call spans two stops:
 * cancelled at the entry, given its result at the exit.
 */
#include "syscall_stops.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace testsupport {

namespace {

// Reads errno, so it has to be called before any clean-up that could change it.
std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Waits for the next change of the traced child; false when waitpid failed.
bool wait_for(pid_t pid, int& status) {
    // __WALL waits for children of every kind; a wait interrupted by a signal is simply repeated.
    while (::waitpid(pid, &status, __WALL) < 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Exit code 3 gives exit_code 3 and signal 0; death by SIGKILL gives no exit code and signal 9.
TracedEnd ended(int status, bool killed) {
    TracedEnd end;
    end.killed = killed;
    if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
    return end;
}

// Waits until the child has ended, whatever stops come before.
TracedEnd reap(pid_t pid, bool killed) {
    int status = 0;
    // Stops are skipped but not resumed, so the caller must have killed or detached the child, or
    // found it gone.
    while (wait_for(pid, status) && !WIFEXITED(status) && !WIFSIGNALED(status)) {
    }
    return ended(status, killed);
}

// Kills the program once the deadline has passed, through a descriptor of the process
// itself, so a number the system has handed on since can never be hit.
class Watchdog {
public:
    Watchdog(pid_t pid, std::chrono::milliseconds deadline)
        : pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {
        // Started in the body, when the mutex, the condition and the flags it uses already exist.
        thread_ = std::thread([this, pid, deadline] {
            std::unique_lock lock(mutex_);
            // True means the destructor set done_ in time; false means the deadline passed, and
            // fired_ is then set with the lock held.
            if (cv_.wait_for(lock, deadline, [this] { return done_; })) return;
            fired_ = true;
            if (pidfd_ >= 0) ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
            else ::kill(pid, SIGKILL);
        });
    }
    // The thread is joined before the descriptor is closed, so it can never signal through a
    // closed or reused number.
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
        if (pidfd_ >= 0) ::close(pidfd_);
    }
    bool fired() {
        std::lock_guard lock(mutex_);
        return fired_;
    }

private:
    int pidfd_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    bool fired_ = false;
    std::thread thread_;
};

bkf::Result<TracedEnd, std::string> follow(pid_t pid, const std::function<AtStop(const SyscallStop&)>& at_stop);

#if defined(__x86_64__)
// At an entry stop: no call is made (the kernel leaves -ENOSYS as its result).
bool cancel_call(pid_t pid) {
    // The registers are read in full and written back with one changed, so the program keeps all
    // the others.
    user_regs_struct regs{};
    if (::ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) return false;
    regs.orig_rax = static_cast<unsigned long long>(-1LL);
    return ::ptrace(PTRACE_SETREGS, pid, nullptr, &regs) == 0;
}

// At an exit stop: what the call gives back.
bool set_result(pid_t pid, std::int64_t result) {
    user_regs_struct regs{};
    if (::ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) return false;
    regs.rax = static_cast<unsigned long long>(result);
    return ::ptrace(PTRACE_SETREGS, pid, nullptr, &regs) == 0;
}
#else
// Setting errno gives the caller's error message a meaningful reason on other processors.
bool cancel_call(pid_t) {
    errno = ENOTSUP;
    return false;
}
bool set_result(pid_t, std::int64_t) {
    errno = ENOTSUP;
    return false;
}
#endif

}  // namespace

bool can_refuse_calls() {
#if defined(__x86_64__)
    return true;
#else
    return false;
#endif
}

// Returns what was read before an unreadable address, so a bad pointer gives "".
std::string SyscallStop::text_at(std::uint64_t address) const {
    std::string out;
    constexpr std::size_t kPage = 4096;
    while (out.size() < kPage) {
        // Page by page: a read must not run into an unmapped page after the text.
        char buf[kPage];
        // Bytes left in the page: at 0x1ff0 the offset is 4080, so 16 bytes are read first, and
        // the next round starts at 0x2000 with a full page.
        const std::size_t room = kPage - (address % kPage);
        iovec local{buf, room};
        iovec remote{reinterpret_cast<void*>(address), room};
        ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (n <= 0) break;
        const std::size_t got = static_cast<std::size_t>(n);
        const void* nul = std::memchr(buf, '\0', got);
        if (nul != nullptr) return out.append(buf, static_cast<const char*>(nul) - buf);
        out.append(buf, got);
        address += got;
    }
    return out;
}

bkf::Result<TracedEnd, std::string> run_traced(const TracedRun& run,
                                               const std::function<AtStop(const SyscallStop&)>& at_stop) {
    // Built before the fork, since the child may not allocate. The pointers refer to the strings
    // in `run`, which execve does not modify.
    std::vector<char*> args, envp;
    for (const auto& a : run.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : run.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) return bkf::fail(failed("fork"));
    if (pid == 0) {
        // Only async-signal-safe calls until exec: the parent has other threads.
        int out = ::open(run.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int err = ::open(run.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // The caller sees a failed set-up as exit code 126 and a failed exec as 127. dup2 copies
        // do not inherit O_CLOEXEC, so the program keeps just descriptors 1 and 2 of these.
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
        // Stopped here until the parent has set its options, so no system call of the
        // program goes by unseen.
        ::raise(SIGSTOP);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }

    Watchdog watchdog(pid, run.deadline);
    auto end = follow(pid, at_stop);
    // A time-out leaves `killed` false, as that flag stands for an answer of Kill.
    if (end && watchdog.fired()) end->timed_out = true;
    return end;
}

namespace {

bkf::Result<TracedEnd, std::string> follow(pid_t pid, const std::function<AtStop(const SyscallStop&)>& at_stop) {
    int status = 0;
    if (!wait_for(pid, status)) return bkf::fail(failed("waitpid"));
    // The child ended during its set-up, before it could stop itself.
    if (!WIFSTOPPED(status)) return ended(status, false);
    // TRACESYSGOOD adds 0x80 to the signal of a system call stop, which tells it from a real
    // SIGTRAP. TRACEEXEC reports the exec as an event, and EXITKILL kills the program if the
    // tracer ends.
    const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (::ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(options)) != 0) {
        std::string e = failed("PTRACE_SETOPTIONS");
        ::kill(pid, SIGKILL);
        reap(pid, true);
        return bkf::fail(e);
    }

    bool executed = false;  // stops before the exec are the child's own set-up
    bool refused = false;   // the call under way was cancelled at its entry
    // Reused for all stops, so an exit stop still carries the number and arguments stored at its
    // entry.
    SyscallStop stop;
    stop.pid = pid;
    int deliver = 0;
    for (;;) {
        // The last argument is the signal to deliver, 0 for none. The first round passes 0, which
        // drops the SIGSTOP the child raised for itself.
        if (::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver))) != 0)
            return reap(pid, false);  // it is gone already
        deliver = 0;
        if (!wait_for(pid, status)) return bkf::fail(failed("waitpid"));
        if (WIFEXITED(status) || WIFSIGNALED(status)) return ended(status, false);
        if (!WIFSTOPPED(status)) continue;
        const int sig = WSTOPSIG(status);
        // With SIGTRAP 5 and the exec event 4 this compares with 0x405. The exit of the execve
        // itself still follows, so the callback first gets that stop, with index 0.
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
            executed = true;
            continue;
        }
        if (sig != (SIGTRAP | 0x80)) {
            deliver = sig;  // a signal for the program: passed on
            continue;
        }
        if (!executed) continue;
        __ptrace_syscall_info info{};
        // The kernel itself says whether this is an entry or an exit, so no alternating flag can
        // get out of step.
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) <= 0)
            return bkf::fail(failed("PTRACE_GET_SYSCALL_INFO"));
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
            stop.entry = true;
            stop.number = static_cast<long>(info.entry.nr);
            std::memcpy(stop.args.data(), info.entry.args, sizeof info.entry.args);
            ++stop.index;
        } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
            stop.entry = false;
            stop.result = info.exit.rval;
            if (refused) {
                refused = false;
                // The kernel left -ENOSYS for the cancelled call; the program and the callback
                // both get -EPERM instead.
                if (!set_result(pid, -EPERM)) {
                    std::string e = failed("setting a refused call's result");
                    ::kill(pid, SIGKILL);
                    reap(pid, true);
                    return bkf::fail(e);
                }
                stop.result = -EPERM;
            }
        } else {
            continue;
        }
        switch (at_stop(stop)) {
            case AtStop::Continue:
                break;
            case AtStop::Kill:
                ::kill(pid, SIGKILL);
                return reap(pid, true);
            case AtStop::Release:
                // Detaching needs a stopped program, as it is here. The wait goes on afterwards,
                // and the watchdog still applies.
                if (::ptrace(PTRACE_DETACH, pid, nullptr, nullptr) != 0) return bkf::fail(failed("PTRACE_DETACH"));
                return reap(pid, false);
            case AtStop::Refuse: {
                std::string e;
                if (!stop.entry) e = "a call can only be refused at its entry";
                else if (!cancel_call(pid)) e = failed("refusing a call");
                if (!e.empty()) {
                    ::kill(pid, SIGKILL);
                    reap(pid, true);
                    return bkf::fail(e);
                }
                // Remembered until the next exit stop, where the result is replaced.
                refused = true;
                break;
            }
        }
    }
}

}  // namespace

}  // namespace testsupport
