// Another local user who may rename entries in the folder above the data folder (open to
// everyone, without the sticky bit) swaps the data folder with a folder of theirs again
// and again, each time in one atomic step, while the owner runs status, share and
// unshare. Their folder holds a record naming their own server and a link back to the
// owner's secrets. Whatever moment a swap hits, no run sends them anything or saves a
// record of theirs: a run works on the owner's folder, or fails with the ownership text.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "exchange_loop.hpp"
#include "peers.hpp"
#include "test_user.hpp"

namespace clitest {
namespace {

namespace fs = std::filesystem;

// A helper that checks the folder by its name and then opens each file by name again is
// caught within a dozen rounds (about one run in eight goes wrong); this many make a miss
// practically impossible.
constexpr int kRounds = 40;

// The inode and bytes of a file.
std::string identity(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "gone";
    return std::to_string(st.st_ino) + " " + read_file(path).value_or("?");
}

std::map<std::string, std::string> listing(const std::string& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out[e.path().filename().string()] = identity(e.path().string());
    return out;
}

class DataFolderSwap : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::TestUser::can_create())
            GTEST_SKIP() << "needs root and useradd to make the other local user (CI runs as root)";
        other.emplace();

        owner.provision_url = box.url();
        owner.employee_id = 7;
        owner.folders = {{"bf-7-a", "Invoices", "/home/ann/Invoices", "/srv/brackenfold/ann/bf-7-a"}};
        write_config(sandbox, owner);
        write_file(secret_file(sandbox, "box.test"), kSessionSecret);
        fs::permissions(data_file(sandbox, ""), fs::perms(0700));
        fs::permissions(data_file(sandbox, "secrets"), fs::perms(0700));
        box.add_folder("bf-7-a", "Invoices", "/srv/brackenfold/ann/bf-7-a");
        engine.put_folder({{"id", "bf-7-a"}, {"path", "/home/ann/Invoices"}});
        fs::create_directories(sandbox.dir().file("shares/Photos"));
        photos = fs::canonical(sandbox.dir().file("shares/Photos")).string();

        // The folder above the data folder: anyone may add, remove and rename entries.
        ASSERT_EQ(::chmod(sandbox.dir().path().c_str(), 0777), 0);

        // Theirs: a record naming their server, and while it stands at the data folder's
        // place, a link to the owner's secrets, which then stand at theirs.
        Config trap = owner;
        trap.provision_url = theirs_box.url();
        write_file(theirs("client-config.json"), layout(trap));
        fs::create_symlink("../theirs/secrets", theirs("secrets"));
        for (const std::string& path : {theirs(""), theirs("client-config.json")})
            ASSERT_EQ(::lchown(path.c_str(), other->uid(), other->gid()), 0);
        ASSERT_EQ(::lchown(theirs("secrets").c_str(), other->uid(), other->gid()), 0);
        ASSERT_EQ(::chmod(theirs("").c_str(), 0755), 0);
    }

    std::string theirs(const std::string& name) const { return sandbox.dir().file("theirs/" + name); }

    testsupport::Completed run(const std::vector<std::string>& args) {
        return run_checked(sandbox, with(args, engine.options()));
    }

    // A run that worked, or that found their folder at the data folder's place.
    void expect_done_or_refused(const testsupport::Completed& got, const std::vector<std::string>& args) {
        const std::string refused = other_error(
            "bad ownership or modes for " + data_file(sandbox, "").substr(0, data_file(sandbox, "").size() - 1) +
            ": it belongs to user " + std::to_string(other->uid()) +
            ", not to you (user 0), so nothing in it is used. Move it away, or have it handed to you (chown), then "
            "try again.");
        const bool done = got.exit_code == std::optional<int>(0) && got.err.empty();
        const bool was_refused = got.exit_code == std::optional<int>(1) && got.err == refused && got.out.empty();
        EXPECT_TRUE(done || was_refused) << args[0] << " ended with " << got.exit_code.value_or(-got.signal) << ": "
                                         << got.err;
        if (done) ++worked[args[0]];
    }

    HelperSandbox sandbox;
    FakeEngine engine;
    FakeBox box;
    FakeBox theirs_box;
    Config owner;
    std::string photos;
    std::optional<testsupport::TestUser> other;
    std::map<std::string, int> worked;
};

TEST_F(DataFolderSwap, NeitherSendsTheSecretToTheOtherUserNorSavesTheirRecord) {
    const auto their_files = listing(theirs(""));
    {
        ExchangeLoop loop(*other, sandbox.dir().path(), "data", "theirs");
        for (int round = 0; round < kRounds; ++round) {
            for (const std::vector<std::string>& args :
                 {std::vector<std::string>{"status", "--json"}, {"share", "--path", photos, "--json"},
                  {"unshare", "--label", "Photos", "--json"}})
                expect_done_or_refused(run(args), args);
            if (HasFailure()) break;
        }
        auto exchanges = loop.stop();
        ASSERT_TRUE(exchanges.has_value()) << "the other user's loop failed";
        EXPECT_GT(*exchanges, 0u);
    }
    EXPECT_TRUE(theirs_box.requests().empty()) << "their server was sent: " << testing::PrintToString(theirs_box.calls());
    EXPECT_EQ(listing(theirs("")), their_files) << "their folder was written";
    for (const char* command : {"status", "share", "unshare"})
        EXPECT_GT(worked[command], 0) << command << " never worked while the folders were swapped";

    // With the folders left alone, one more unshare leaves the owner's record as it was:
    // their record never replaced it.
    auto last = run({"unshare", "--label", "Photos"});
    EXPECT_EQ(last.exit_code, 0) << last.err;
    EXPECT_EQ(config_text(sandbox), layout(owner));
    EXPECT_TRUE(theirs_box.requests().empty());
}

}  // namespace
}  // namespace clitest
