// Child processes for the client: a long-running program started detached, a program
// run to completion with its output captured, and an immediate kill.
//
// The program path is used as given (no search of PATH) and every argument is passed
// as one argv entry; no shell is involved. Children get no descriptor of ours beyond
// the three standard ones, and start with the default signal dispositions and an
// empty signal mask.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/platform.hpp"

namespace process {

struct Output {
    std::optional<int> exit_code;  // absent when the child was ended by a signal
    int signal = 0;                // that signal, else 0
    std::string out;               // standard output, byte for byte
    std::string err;               // standard error, byte for byte
    bool timed_out = false;        // ended by run_with's time-out
};

using Environment = std::vector<std::pair<std::string, std::string>>;

struct RunOptions {
    // The child's environment: the caller's (unless inherit_env is off) without the
    // names in `unset`, plus `extra` (which replaces a variable of the same name).
    Environment extra;
    std::vector<std::string> unset;
    bool inherit_env = true;
    std::optional<std::string> cwd;    // the caller's when absent
    std::optional<std::string> input;  // written to standard input; empty when absent
    // When set, the child runs in a process group of its own, and the whole group is
    // killed (SIGKILL) once the time has passed without its end.
    std::optional<std::chrono::milliseconds> timeout;
};

// Runs the program to completion: the caller's environment with `extra` added (an
// entry of `extra` replaces a variable of the same name), standard input empty,
// standard output and error read whole. No time-out. The error is the system's when
// the program cannot be started (a missing file gives "No such file or directory
// (os error 2)").
platform::IoResult<Output> run(const std::string& program, const std::vector<std::string>& args,
                               const Environment& extra = {});

// Runs the program to completion as the options say. Output is read until the child
// has ended and closed both streams (or the time-out passed): a child that closes
// its input early just does not get the rest.
platform::IoResult<Output> run_with(const std::string& program, const std::vector<std::string>& args,
                                    const RunOptions& options);

// Starts the program and returns its process id without waiting: the caller's
// environment and standard handles, in a session of its own so that the terminal's
// job control and hang-up do not reach it. The child is reaped when it ends (a thread
// waits for it), so it never lingers as a zombie; until then its id stays reserved
// for kill_now.
platform::IoResult<int> spawn_detached(const std::string& program, const std::vector<std::string>& args);

// Kills the process at once (SIGKILL), and with it every process it started that is
// still its child or a child of those: the process is stopped first, so it cannot
// start more while its tree is collected. A child of spawn_detached that has already
// ended and been reaped is not signalled (its id may belong to someone else by now);
// the answer is then "No such process (os error 3)".
platform::IoResult<void> kill_now(int pid);

}  // namespace process
