/*
 * Runs a function in a forked child and collects its output through a pipe, with one deadline over
 * both the reading and the wait for the exit. run_in_child fixes that deadline as a point in time
 * before it forks, reads until end of file or that point, and hands the same point to wait_until,
 * which polls for the exit and kills a child that is late. wait_bounded gives children forked
 * elsewhere the same wait.
 */
#include "bounded_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative time-out as a wait without end.
int millis_until(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

std::optional<int> wait_until(pid_t pid, Clock::time_point end) {
    for (;;) {
        int status = 0;
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) return status;
        if (got < 0 && errno != EINTR) return std::nullopt;
        if (Clock::now() >= end) {
            ::kill(pid, SIGKILL);
            // Collects the killed child, which would otherwise remain as a zombie.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<int> wait_bounded(pid_t pid, std::chrono::milliseconds deadline) {
    return wait_until(pid, Clock::now() + deadline);
}

ChildEnd run_in_child(const std::function<int(int out_fd)>& body, std::chrono::milliseconds deadline) {
    ChildEnd end;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        end.out = "pipe failed";
        return end;
    }
    const auto until = Clock::now() + deadline;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        end.out = "fork failed";
        return end;
    }
    if (pid == 0) {
        ::close(fds[0]);
        ::_exit(body(fds[1]));
    }
    ::close(fds[1]);
    char buf[4096];
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        int ready = ::poll(&p, 1, millis_until(until));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;  // the deadline: the wait below kills the child
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of file comes once no process holds the write end, which is why the parent closes
        // its own copy before this loop.
        if (n <= 0) break;
        end.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    auto status = wait_until(pid, until);
    if (!status) {
        end.timed_out = true;
        return end;
    }
    if (WIFEXITED(*status)) end.exit_code = WEXITSTATUS(*status);
    return end;
}

}  // namespace testsupport
