// Runs that change the data folder wait for one another: while another run holds the
// run lock, pair, share and unshare say that they wait and give up after the bound
// (shortened here); list and status never wait for it.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "peers.hpp"

namespace clitest {
namespace {

namespace fs = std::filesystem;

const std::string kWaiting = "info: waiting for another run to finish\u2026\n";

// The run lock, taken as another run of the helper takes it.
class HeldLock {
public:
    explicit HeldLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) ADD_FAILURE() << "cannot take " << path;
    }
    ~HeldLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    int fd_;
};

class RunLock : public ::testing::Test, protected OneSharedFolder {
protected:
    void SetUp() override {
        seed();
        write_pairing();
    }

    testsupport::Completed run(const std::vector<std::string>& args, const std::string& wait_seconds) const {
        return run_checked(sandbox, with(args, engine.options()), {{"BKF_RUN_WAIT_SECONDS", wait_seconds}});
    }

    std::string lock_path() const { return data_file(sandbox, ".client-run.lock"); }
};

struct Changing {
    std::string name;
    std::vector<std::string> args;
};

class ChangingRun : public RunLock, public ::testing::WithParamInterface<Changing> {};

TEST_P(ChangingRun, WaitsSaysSoAndGivesUpUntouched) {
    const auto before = config_text(sandbox);
    HeldLock held(lock_path());
    auto args = GetParam().args;
    for (auto& a : args)
        if (a == "{photos}") a = sandbox.dir().file("shares/Photos");
    // With --json the caller reads standard error as the error text alone.
    const bool json = std::find(args.begin(), args.end(), "--json") != args.end();
    expect_run(run(args, "2"),
               {"",
                (json ? "" : kWaiting) + other_error("another run is still changing the shared folders (waited 2 s for " +
                                       lock_path() + "); try again once it has finished"),
                1});
    EXPECT_TRUE(box.calls().empty());
    EXPECT_TRUE(engine.calls().empty());
    EXPECT_EQ(config_text(sandbox), before);
}

INSTANTIATE_TEST_SUITE_P(, ChangingRun,
                         ::testing::Values(Changing{"share", {"share", "--path", "{photos}"}},
                                           Changing{"unshare", {"unshare", "--label", "Invoices"}},
                                           Changing{"pair", {"pair", kToken, "--provision-url", "http://127.0.0.1:9"}},
                                           Changing{"share_json", {"share", "--path", "{photos}", "--json"}},
                                           Changing{"unshare_json", {"unshare", "--label", "Invoices", "--json"}},
                                           Changing{"pair_json",
                                                    {"pair", kToken, "--provision-url", "http://127.0.0.1:9", "--json"}}),
                         ParamName());

// A bound of one second: a run that took the lock would fail with the give-up text.
TEST_F(RunLock, ListAndStatusDoNotWait) {
    HeldLock held(lock_path());
    auto listed = run({"list", "--json"}, "1");
    EXPECT_TRUE(listed.exited_with(0)) << listed.err;
    EXPECT_EQ(listed.err, "");
    auto status = run({"status", "--json"}, "1");
    EXPECT_TRUE(status.exited_with(0)) << status.err;
    EXPECT_EQ(status.err, "");
}

TEST_F(RunLock, ARunGoesOnOnceTheLockIsFree) {
    {
        HeldLock held(lock_path());
    }
    auto shared = run({"share", "--path", sandbox.dir().file("shares/Photos"), "--json"}, "1");
    EXPECT_TRUE(shared.exited_with(0)) << shared.err;
    EXPECT_EQ(shared.err, "");
    // Nothing is left for a later run to finish.
    EXPECT_FALSE(fs::exists(data_file(sandbox, ".client-run.json")));
}

}  // namespace
}  // namespace clitest
