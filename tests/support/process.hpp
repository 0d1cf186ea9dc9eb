// Runs a program to completion as a black box and captures what it printed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace testsupport {

struct Command {
    std::string program;  // a path; a bare name is looked up on the caller's PATH
    std::vector<std::string> args;

    // The child's environment: the caller's (unless inherit_env is off), minus the
    // names in env_unset, plus env_set (which wins over both).
    bool inherit_env = true;
    std::map<std::string, std::string> env_set;
    std::vector<std::string> env_unset;

    std::optional<std::string> cwd;           // the caller's when absent
    std::optional<std::string> stdin_data;    // standard input reads /dev/null when absent
    std::chrono::milliseconds timeout{60000};  // after it the child's process group is killed
};

struct Completed {
    std::string out;  // standard output, byte for byte
    std::string err;  // standard error, byte for byte
    std::optional<int> exit_code;  // absent when the child ended by a signal
    int signal = 0;                // the terminating signal, or 0
    bool timed_out = false;        // the child was killed because the timeout passed

    bool exited_with(int code) const { return exit_code && *exit_code == code; }
};

// Starts the command in its own process group and waits for it to end and close its
// output. The error names a failure to start it (or of the system calls around it).
bkf::Result<Completed, std::string> run(const Command& command);

// A program started in the background with the environment given whole, its standard
// output and error going to `{out_file}` and `{out_file}.err`.
class Started {
public:
    Started(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string out_file);
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    void kill() const;
    // Waits for the run to end; its exit code, or nothing when a signal ended it.
    std::optional<int> wait() const;
    std::string out() const;
    std::string err() const;

private:
    pid_t pid_ = -1;
    std::string out_file_;
};

}  // namespace testsupport
