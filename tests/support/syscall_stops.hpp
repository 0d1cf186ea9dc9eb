// Runs a program under ptrace and stops it at each system call of its main thread, so a
// test can end it at an exact point of its work (a file created, a rename done), or make
// exactly the calls it picks fail, however fast or slow the build and the machine are.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace testsupport {

// One stop: the entry of a system call (number and arguments) or its exit (number and
// result). `index` counts the entries since the program was executed, from 1.
struct SyscallStop {
    pid_t pid = -1;
    bool entry = true;
    long number = -1;
    std::array<std::uint64_t, 6> args{};
    std::int64_t result = 0;  // at the exit: the return value, or -errno
    std::size_t index = 0;

    // The NUL-terminated text at `address` in the stopped program (at most 4096 bytes).
    std::string text_at(std::uint64_t address) const;
};

enum class AtStop {
    Continue,  // on to the next stop
    Kill,      // SIGKILL while it is stopped here
    Release,   // no more stops: the program runs on untraced
    Refuse,    // at an entry: the call is not made and returns EPERM (its exit stop shows so)
};

// Whether AtStop::Refuse works on this processor; where it does not, a run that answers
// it fails.
bool can_refuse_calls();

struct TracedEnd {
    std::optional<int> exit_code;  // absent when a signal ended it
    int signal = 0;
    bool killed = false;     // by an AtStop::Kill
    bool timed_out = false;  // killed because the run's deadline passed
};

// Starts `argv` (argv[0] a path) with exactly `env`, standard output and error to the
// two files, and hands every stop to `at_stop` until it answers Kill or Release. Blocks
// until the program has ended, or is killed at the run's deadline. ptrace ties the
// program to the calling thread, so run several at once from threads of their own. The
// error names a failed system call.
struct TracedRun {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::string out_file;
    std::string err_file;
    std::chrono::milliseconds deadline{120000};
};
bkf::Result<TracedEnd, std::string> run_traced(const TracedRun& run,
                                               const std::function<AtStop(const SyscallStop&)>& at_stop);

}  // namespace testsupport
