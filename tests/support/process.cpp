/*
 * Starts programs for tests in two ways: run waits for the program and hands back its captured
 * output, while Started spawns it and returns at once, leaving the output in two files. run finds
 * the program on PATH and passes the rest to process::run_with. Started takes its program path as
 * given, and its out and err read the files afresh at each call, so wait comes first when the
 * whole output matters.
 */
#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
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
    // Takes one directory per turn, and an empty entry means the current one: "/a::/b" tries /a,
    // then ., then /b.
    while (true) {
        auto colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        std::string candidate = platform::join_path(dir.empty() ? "." : dir, program);
        // Directories usually pass X_OK too, so the regular-file check keeps them out.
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

Started::Started(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string out_file)
    : out_file_(std::move(out_file)) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child opens both files before the program starts; standard input is left as the
    // caller's.
    posix_spawn_file_actions_addopen(&actions, 1, out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (out_file_ + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // These arrays only point into argv and env, and each ends with the null that posix_spawn
    // needs.
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, argv.at(0).c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0) throw std::runtime_error("cannot start " + argv.at(0) + ": " + std::strerror(rc));
}

// Signals this one process, not a group, and doesn't reap it; wait does that.
void Started::kill() const { ::kill(pid_, SIGKILL); }

std::optional<int> Started::wait() const {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return std::nullopt;
}

namespace {

// A file that cannot be opened reads as empty.
std::string whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

std::string Started::out() const { return whole_file(out_file_); }
std::string Started::err() const { return whole_file(out_file_ + ".err"); }

}  // namespace testsupport
