// Runs the built helper as a black box, in a sandbox of its own.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.hpp"
#include "temp_dir.hpp"

namespace clitest {

inline const std::string kHelper = BKF_HELPER_PATH;

// The user that tests which need the helper not to be root run it as.
inline constexpr unsigned kNobody = 65534;

// The command line that runs the helper as `uid` (its group alike, no other groups): a
// copy of the helper that any user may run, since the build tree may lie in a folder only
// its owner may enter (a clone in root's home). Adds to `env` the sanitizer settings that
// copy reads.
std::vector<std::string> helper_as(unsigned uid, std::map<std::string, std::string>& env);

// One run of the helper with a fresh data folder and home, and no API key in the
// environment, so nothing reaches the real user's files or the caller's settings.
class HelperSandbox {
public:
    HelperSandbox();

    testsupport::Completed run(const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env = {},
                               const std::string& program = kHelper) const;

    // The whole environment run() gives the helper, with no session bus and no leak
    // check (LeakSanitizer cannot work under a tracer), for testsupport::run_traced.
    std::vector<std::string> traced_env() const;

    const testsupport::TempDir& dir() const { return dir_; }

    // How long a run may take before it is ended as hung: the runner's default, unless a
    // case sets longer (many runs at once, which wait for one another's run lock).
    void set_run_limit(std::chrono::milliseconds limit) { run_limit_ = limit; }

private:
    testsupport::TempDir dir_;
    std::chrono::milliseconds run_limit_ = testsupport::Command{}.timeout;
};

// What a run must print and return, byte for byte.
struct Expected {
    std::string out;
    std::string err;
    int exit_code = 0;
};

// A named row of a table of runs.
struct Case {
    std::string name;
    std::vector<std::string> args;
    Expected expected;
};

std::ostream& operator<<(std::ostream& os, const Case& c);

// Checks all three parts of a run and reports each difference.
void expect_run(const testsupport::Completed& got, const Expected& want);

// The message printed for an unknown command word.
std::string unknown_command(const std::string& command);

// A failure line as run prints it.
std::string failure(const std::string& display);

}  // namespace clitest
