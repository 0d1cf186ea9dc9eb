// Child processes for the client: a long-running program started detached, a program
// run to completion with its output captured, and an immediate kill.
//
// The program path is used as given (no search of PATH) and every argument is passed
// as one argv entry; no shell is involved. Children get no descriptor of ours beyond
// the three standard ones, and start with the default signal dispositions and an
// empty signal mask.
#pragma once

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
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// Runs the program to completion: the caller's environment with `extra` added (an
// entry of `extra` replaces a variable of the same name), standard input empty,
// standard output and error read whole. No time-out. The error is the system's when
// the program cannot be started (a missing file gives "No such file or directory
// (os error 2)").
platform::IoResult<Output> run(const std::string& program, const std::vector<std::string>& args,
                               const Environment& extra = {});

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
