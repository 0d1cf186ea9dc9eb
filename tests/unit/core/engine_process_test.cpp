// The child-process layer under the engine supervisor and the helper runner: exact
// arguments and output, environment, descriptors and signals the child starts with,
// reaping of detached children, and the immediate kill of a process tree.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "fake_host.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

using testshell::read_file;
using testshell::write_script;

namespace {

// A failed start is recorded as a failure without stopping the test, and the caller gets an empty
// Output to compare.
process::Output must_run(const std::string& program, const std::vector<std::string>& args,
                         const process::Environment& extra = {}) {
    auto r = process::run(program, args, extra);
    EXPECT_TRUE(r) << r.error().text();
    return r ? std::move(r).value() : process::Output{};
}

// 'R', 'S', 'Z'…, or 0 when no such process exists any more.
char state_of(int pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The second field is the command name in parentheses, which may itself hold blanks or a ')',
    // so the search runs from the end. In "12 (a) b) S 1" the last ')' is the one before S, and
    // the state letter stands two characters after it. Text without a ')' gives 0.
    auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// A zombie counts as gone: it no longer runs, and an orphaned worker is reaped by whichever
// process inherits it. For the direct child the tests ask for state 0 instead, which demands
// reaping.
bool gone(int pid) {
    char s = state_of(pid);
    return s == 0 || s == 'Z' || s == 'X';
}

// Polls for about ten seconds (500 times 20 ms) and then checks a last time, so the condition must
// bear being called repeatedly.
template <class F>
bool eventually(F condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

TEST(ProcessRun, PassesEachArgumentAsItIsAndCapturesBothStreams) {
    // With -c, sh takes the first argument after the script as $0, so "zero" is missing from "$@"
    // and five arguments are printed. The octal \377 makes a byte that is not valid UTF-8, which
    // has to arrive unchanged.
    const std::vector<std::string> args = {"-c", "printf '[%s]' \"$@\"; printf 'e\\377rr\\n' >&2; exit 7", "zero",
                                           "a b", "", "$(id)", "'q\"", "*"};
    auto out = must_run("/bin/sh", args);
    EXPECT_EQ(out.out, "[a b][][$(id)]['q\"][*]");
    EXPECT_EQ(out.err, "e\xFFrr\n");
    EXPECT_EQ(out.exit_code, 7);
    EXPECT_EQ(out.signal, 0);
}

TEST(ProcessRun, ReadsLargeOutputOnBothStreamsWhole) {
    // More than a pipe holds on each stream at once: reading one after the other would
    // leave the child blocked on the other.
    auto out = must_run("/bin/sh", {"-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; "
                                          "head -c 1000000 /dev/zero"});
    // 3000000 bytes come before the child writes to standard error and 1000000 after it, so the
    // total is right only if both streams are drained together.
    EXPECT_EQ(out.out.size(), 4000000u);
    EXPECT_EQ(out.err.size(), 2000000u);
    EXPECT_EQ(out.exit_code, 0);
}

TEST(ProcessRun, ReportsASignalInsteadOfAnExitCode) {
    // $$ is the shell's own id, so the direct child itself dies of the signal.
    auto out = must_run("/bin/sh", {"-c", "kill -TERM $$"});
    EXPECT_FALSE(out.exit_code.has_value());
    EXPECT_EQ(out.signal, SIGTERM);
}

TEST(ProcessRun, StartFailuresGiveTheSystemText) {
    testsupport::TempDir dir;
    std::string script = dir.file("not-executable");
    testshell::write_file(script, "#!/bin/sh\n");
    struct Case {
        std::string program, text;
    } cases[] = {
        {dir.file("missing"), "No such file or directory (os error 2)"},
        {script, "Permission denied (os error 13)"},
        {dir.path(), "Permission denied (os error 13)"},
        // The program is not looked up on PATH.
        {"sh", "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto r = process::run(c.program, {});
        // A failed exec must come back as an error of run itself, not as an Output with an exit
        // code such as a shell's 127.
        ASSERT_FALSE(r) << c.program;
        EXPECT_EQ(r.error().text(), c.text) << c.program;
    }
}

TEST(ProcessRun, AddsToTheInheritedEnvironment) {
    testenv::ScopedEnv env;
    env.set("TIDEWELL_TEST_KEEP", "kept");
    env.set("TIDEWELL_TEST_OVERRIDE", "old");
    // The output is three values, a bar after each, then grep's count of the override entries. The
    // value "x=y" shows that an equals sign inside a value survives.
    auto out = must_run("/bin/sh", {"-c", "printf '%s|' \"$TIDEWELL_TEST_KEEP\" \"$TIDEWELL_TEST_OVERRIDE\" "
                                          "\"$TIDEWELL_TEST_NEW\"; env | grep -c '^TIDEWELL_TEST_OVERRIDE='"},
                        {{"TIDEWELL_TEST_OVERRIDE", "new"}, {"TIDEWELL_TEST_NEW", "x=y"}});
    EXPECT_EQ(out.out, "kept|new|x=y|1\n");
}

TEST(ProcessRun, ChildStartsWithEmptyInputOnlyTheStandardDescriptorsAndDefaultSignals) {
    // A descriptor opened without close-on-exec, and signals set to be ignored, as a
    // desktop toolkit might leave them.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    // Ignored signals and the signal mask both survive fork and exec, so a child would inherit
    // them. Dispositions belong to the whole test process, hence the old ones are kept and
    // restored before the results are checked.
    struct sigaction old_pipe {}, old_int {};
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    ::sigaction(SIGINT, &ignore, &old_int);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

    // cat ends at once on empty input and prints nothing ahead of the descriptor numbers. Were the
    // extra descriptor 3 inherited, the output would be "0 1 2 3 ". The last check in the loop is
    // meant to fail, so the exit code says nothing here.
    auto shell = must_run("/bin/sh", {"-c", "cat; for fd in 0 1 2 " + std::to_string(leaky) +
                                                "; do [ -e /proc/$$/fd/$fd ] && printf '%s ' $fd; done"});
    // grep reports on itself, as this layer started it.
    auto status = must_run("/bin/grep", {"-E", "^Sig(Ign|Blk)", "/proc/self/status"});

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::sigaction(SIGINT, &old_int, nullptr);
    ::close(leaky);

    EXPECT_EQ(shell.out, "0 1 2 ");
    // The line reads "SigBlk:", a tab and 16 hexadecimal digits, hence the name's length plus 2. A
    // missing line gives a mask with all bits set, which fails the comparisons below.
    auto mask_of = [&](const std::string& name) {
        auto at = status.out.find(name + ":\t");
        EXPECT_NE(at, std::string::npos) << status.out;
        return at == std::string::npos ? ~0ull : std::stoull(status.out.substr(at + name.size() + 2, 16), nullptr, 16);
    };
    // Signal n is bit n-1: SIGINT (2) is 0x2 and SIGPIPE (13) is 0x1000.
    auto bit = [](int sig) { return 1ull << (sig - 1); };
    EXPECT_EQ(mask_of("SigBlk"), 0u);
    EXPECT_EQ(mask_of("SigIgn") & (bit(SIGPIPE) | bit(SIGINT)), 0u);
}

TEST(ProcessDetached, RunsInItsOwnSessionAndIsReapedWhenItEnds) {
    testsupport::TempDir dir;
    std::string script = dir.file("child");
    write_script(script, "ps -o sid= -p $$ | tr -d ' ' > '" + dir.file("sid") + "'\n");
    auto pid = process::spawn_detached(script, {});
    ASSERT_TRUE(pid) << pid.error().text();
    // Reaped, not left as a zombie.
    EXPECT_TRUE(eventually([&] { return state_of(*pid) == 0; })) << "state " << state_of(*pid);
    // A session's id is the process id of its leader, so equality proves that the child leads a
    // new session. The script has ended by now, so the file is complete.
    EXPECT_EQ(read_file(dir.file("sid")), std::to_string(*pid) + "\n");
    // Its id is not signalled once reaped.
    auto killed = process::kill_now(*pid);
    // The kernel may give a reaped id to an unrelated process, so the call has to fail rather than
    // send a signal.
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error().text(), "No such process (os error 3)");
}

TEST(ProcessDetached, StartFailureGivesTheSystemText) {
    auto pid = process::spawn_detached("/nonexistent/syncthing", {"serve"});
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().text(), "No such file or directory (os error 2)");
}

TEST(ProcessKill, KillsTheProcessAndWhatItStartedInASessionOfItsOwn) {
    // Like Syncthing's monitor: a parent whose worker runs in a session of its own.
    testsupport::TempDir dir;
    std::string script = dir.file("monitor");
    // setsid takes the worker out of the monitor's session and process group, so a signal to that
    // group would miss it. The final wait keeps the monitor alive as the worker's parent.
    write_script(script, "setsid sleep 300 &\necho $! > '" + dir.file("worker") + "'\nwait\n");
    auto pid = process::spawn_detached(script, {});
    ASSERT_TRUE(pid) << pid.error().text();
    // The redirection creates the file before echo fills it, so the test waits for content, not
    // for existence.
    ASSERT_TRUE(eventually([&] { return !read_file(dir.file("worker")).empty(); }));
    int worker = std::stoi(read_file(dir.file("worker")));
    // setsid makes the new session before it becomes sleep. Once the command line starts with
    // "sleep", the worker has left the monitor's session.
    ASSERT_TRUE(eventually([&] {
        std::string cmd = read_file("/proc/" + std::to_string(worker) + "/cmdline");
        return cmd.rfind("sleep", 0) == 0;
    }));

    auto killed = process::kill_now(*pid);
    EXPECT_TRUE(killed) << killed.error().text();
    EXPECT_TRUE(eventually([&] { return gone(worker); })) << "worker state " << state_of(worker);
    EXPECT_TRUE(eventually([&] { return state_of(*pid) == 0; })) << "state " << state_of(*pid);
    // Keeps a failing run from leaving a sleep of 300 seconds behind.
    if (!gone(worker)) ::kill(worker, SIGKILL);
}

}  // namespace
