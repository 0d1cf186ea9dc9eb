// A piece of a test run in a child process of its own with a deadline, so a fault that
// makes it block (a read that never returns, a lock never released) fails the test at
// the deadline instead of hanging it until ctest's limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace testsupport {

inline constexpr std::chrono::milliseconds kChildDeadline{60000};

struct ChildEnd {
    std::optional<int> exit_code;  // absent when a signal ended it
    bool timed_out = false;        // killed because the deadline passed
    std::string out;               // what the body wrote to the descriptor it was given

    bool exited_with(int code) const { return exit_code && *exit_code == code; }
};

// Forks; the child runs `body` with the write end of a pipe and exits with its answer.
// The parent collects the pipe until the child closes it, and kills the child once the
// deadline has passed.
ChildEnd run_in_child(const std::function<int(int out_fd)>& body,
                      std::chrono::milliseconds deadline = kChildDeadline);

// Waits for a child forked elsewhere, killing it once the deadline has passed. Its wait
// status, or nothing when it was killed at the deadline (or could not be waited for).
std::optional<int> wait_bounded(pid_t pid, std::chrono::milliseconds deadline = kChildDeadline);

// Writes all of `text` to `fd`; false when it could not.
bool write_all(int fd, const std::string& text);

}  // namespace testsupport
