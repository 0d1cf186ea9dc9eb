#include "process.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "common/platform.hpp"
#include "common/process.hpp"

namespace testsupport {

namespace {

// A bare name is looked up on the caller's PATH, as a shell would; what is not found
// is left as given, so starting it fails with the system's answer.
std::string resolve(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
    while (true) {
        auto colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        std::string candidate = platform::join_path(dir.empty() ? "." : dir, program);
        if (platform::is_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) return program;
        dirs.remove_prefix(colon + 1);
    }
}

}  // namespace

bkf::Result<Completed, std::string> run(const Command& command) {
    process::RunOptions options;
    options.extra.assign(command.env_set.begin(), command.env_set.end());
    options.unset = command.env_unset;
    options.inherit_env = command.inherit_env;
    options.cwd = command.cwd;
    options.input = command.stdin_data;
    options.timeout = command.timeout;
    auto done = process::run_with(resolve(command.program), command.args, options);
    if (!done) return bkf::fail("cannot start " + command.program + ": " + done.error().text());
    Completed result;
    result.out = std::move(done->out);
    result.err = std::move(done->err);
    result.exit_code = done->exit_code;
    result.signal = done->signal;
    result.timed_out = done->timed_out;
    return result;
}

}  // namespace testsupport
