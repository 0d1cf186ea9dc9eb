// The black-box runner itself: what the child sees and what comes back.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

#include "process.hpp"
#include "temp_dir.hpp"

namespace {

// Each test starts a small shell script through the runner and compares the captured output, exit
// code or signal with what the script must produce. This helper replaces the program and arguments
// of the given command and keeps its other settings, such as input, environment, folder and
// timeout. A failed start is recorded without ending the test, and an empty result goes back to
// the caller.
testsupport::Completed sh(const std::string& script, testsupport::Command c = {}) {
    c.program = "/bin/sh";
    c.args = {"-c", script, "sh"};
    auto r = testsupport::run(c);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? std::move(r).value() : testsupport::Completed{};
}

TEST(ProcessRunner, SeparatesStreamsAndKeepsExitCode) {
    auto r = sh("printf 'out\\0put'; printf 'err' >&2; exit 7");
    // The length is given because a plain literal would end at the zero byte: 3 + 1 + 3 = 7.
    EXPECT_EQ(r.out, std::string("out\0put", 7));
    EXPECT_EQ(r.err, "err");
    EXPECT_TRUE(r.exited_with(7));
    EXPECT_FALSE(r.timed_out);
}

TEST(ProcessRunner, PassesArgumentsUnchanged) {
    testsupport::Command c;
    c.program = "/bin/sh";
    // The "sh" after the script becomes $0, so the loop sees just the four values after it,
    // beginning with the empty one.
    c.args = {"-c", "for a in \"$@\"; do printf '[%s]' \"$a\"; done", "sh", "", "two words", "--x", "\u00e9"};
    auto r = testsupport::run(c);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->out, "[][two words][--x][\u00e9]");
}

TEST(ProcessRunner, FeedsStandardInputOrNothing) {
    testsupport::Command c;
    c.stdin_data = std::string(300000, 'x') + "end";  // more than a pipe holds
    // Searched for rather than compared, since wc may pad its count: 300000 + 3 = 300003.
    EXPECT_NE(sh("wc -c", c).out.find("300003"), std::string::npos);
    EXPECT_EQ(sh("cat").out, "");
}

TEST(ProcessRunner, ChildThatIgnoresInputDoesNotHurtTheCaller) {
    testsupport::Command c;
    c.stdin_data = std::string(1 << 20, 'x');
    // The shell closes its input before reading any of the 1048576 bytes, so they can't all be
    // delivered.
    auto r = sh("exec 0<&-; echo done", c);
    EXPECT_EQ(r.out, "done\n");
    EXPECT_TRUE(r.exited_with(0));
}

TEST(ProcessRunner, BuildsTheEnvironment) {
    ::setenv("BKF_RUNNER_KEEP", "kept", 1);
    ::setenv("BKF_RUNNER_DROP", "dropped", 1);
    ::setenv("BKF_RUNNER_OVER", "old", 1);
    testsupport::Command c;
    c.env_set = {{"BKF_RUNNER_OVER", "new"}, {"BKF_RUNNER_NEW", "a=b"}};
    c.env_unset = {"BKF_RUNNER_DROP"};
    // The form ${NAME-unset} falls back only when the name is absent; a variable left empty would
    // print nothing and fail.
    auto r = sh("printf '%s|%s|%s|%s' \"$BKF_RUNNER_KEEP\" \"${BKF_RUNNER_DROP-unset}\" \"$BKF_RUNNER_OVER\" "
                "\"$BKF_RUNNER_NEW\"",
                c);
    EXPECT_EQ(r.out, "kept|unset|new|a=b");

    c.inherit_env = false;
    r = sh("printf '%s' \"${BKF_RUNNER_KEEP-unset}\"", c);
    EXPECT_EQ(r.out, "unset");
    // setenv changed the test process itself, so later tests would inherit these.
    for (const char* n : {"BKF_RUNNER_KEEP", "BKF_RUNNER_DROP", "BKF_RUNNER_OVER"}) ::unsetenv(n);
}

TEST(ProcessRunner, RunsInTheGivenFolder) {
    testsupport::TempDir dir;
    testsupport::Command c;
    c.cwd = dir.path();
    EXPECT_EQ(sh("pwd -P", c).out, dir.path() + "\n");
}

TEST(ProcessRunner, ReportsTheSignalThatEndedTheChild) {
    auto r = sh("kill -TERM $$");
    EXPECT_FALSE(r.exit_code.has_value());
    EXPECT_EQ(r.signal, SIGTERM);
}

TEST(ProcessRunner, StopsAHangingChildAndWhatItStarted) {
    testsupport::TempDir dir;
    testsupport::Command c;
    c.timeout = std::chrono::milliseconds(1000);
    // The grandchild writes its id first, so the test can check it is gone too.
    auto r = sh("sleep 600 & echo $! > '" + dir.file("pid") + "'; wait", c);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.signal, SIGKILL);
    auto pid_text = sh("cat '" + dir.file("pid") + "'").out;
    ASSERT_FALSE(pid_text.empty());
    // The killed grandchild may linger briefly as a zombie until its new parent reaps it.
    const std::string status_file = "/proc/" + std::to_string(std::stol(pid_text)) + "/status";
    // Gone means no readable status file, or a state of Z (zombie).
    auto alive = [&] {
        std::ifstream in(status_file);
        std::string line;
        while (std::getline(in, line))
            if (line.starts_with("State:")) return line.find('Z') == std::string::npos;
        return false;
    };
    bool gone = !alive();
    // At most 100 waits of 20 ms, about 2 s.
    for (int i = 0; i < 100 && !gone; ++i) {
        ::usleep(20000);
        gone = !alive();
    }
    EXPECT_TRUE(gone);
}

TEST(ProcessRunner, ReportsAProgramThatCannotStart) {
    testsupport::Command c;
    c.program = "/nonexistent/program";
    auto r = testsupport::run(c);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("/nonexistent/program"), std::string::npos) << r.error();
}

}  // namespace
