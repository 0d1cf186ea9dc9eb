// Whether the client counts this computer as paired, and with which server: by the rules
// the helper opens its data folder by, so the page never shows a pairing the helper
// would refuse to use, nor misses one it would use. Each case runs the built helper on
// the same folder too: it must work exactly when the client counts the computer paired.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "core/page_commands.hpp"
#include "process.hpp"
#include "scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using client::page_commands::is_paired;
using client::page_commands::paired_server;

constexpr unsigned kNobody = 65534;

class Paired : public ::testing::Test {
protected:
    void SetUp() override {
        env.unset("BKF_DATA_DIR");
        env.unset("XDG_CONFIG_HOME");
        env.set("HOME", home());
        fs::create_directory(home());
    }

    std::string home() const { return tmp / "home"; }
    std::string default_data() const { return home() + "/.config/Brackenfold/Tidewell"; }

    // A data folder of the user's own holding a record of a pairing with box.test:8443.
    static void write_record(const std::string& folder) {
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
        std::ofstream(folder + "/client-config.json")
            << R"({"provision_url": "https://box.test:8443", "server_host": "box.test:8443", "employee": "Ann",)"
            << R"( "device_id": "D", "box_device_id": "B", "box_address": "tcp://box.test:22000", "paired_at": "1"})";
    }

    // The helper run on the same folder: `list` works exactly when the computer is paired
    // and the folder usable (10 is "not paired", 1 a refusal or a fault).
    static void expect_helper_agrees(bool paired, const std::string& why) {
        testsupport::Command list;
        list.program = BKF_HELPER_PATH;
        list.args = {"list", "--json"};
        auto got = testsupport::run(list);
        ASSERT_TRUE(got.ok()) << got.error();
        if (paired) EXPECT_TRUE(got->exited_with(0)) << why << ": the helper says " << got->err;
        else EXPECT_TRUE(got->exited_with(10) || got->exited_with(1)) << why << ": the helper says " << got->out;
    }

    static void expect_paired(const std::string& why) {
        EXPECT_TRUE(is_paired()) << why;
        EXPECT_EQ(paired_server(), std::optional<std::string>("box.test:8443")) << why;
        expect_helper_agrees(true, why);
    }

    // The helper makes a missing data folder, so `ask_helper` is off where the case must
    // show that the client creates nothing; the test asks it afterwards.
    static void expect_not_paired(const std::string& why, bool ask_helper = true) {
        EXPECT_FALSE(is_paired()) << why;
        EXPECT_EQ(paired_server(), std::nullopt) << why;
        if (ask_helper) expect_helper_agrees(false, why);
    }

    testenv::TempDir tmp;
    testenv::ScopedEnv env;
};

TEST_F(Paired, ALinkedDataFolderOfOnesOwnIsReadThroughTheLink) {
    write_record(tmp / "real");

    env.set("BKF_DATA_DIR", tmp / "link");
    fs::create_symlink(tmp / "real", tmp / "link");
    expect_paired("BKF_DATA_DIR names a link");

    env.unset("BKF_DATA_DIR");
    fs::create_directories(home() + "/.config/Brackenfold");
    fs::create_symlink(tmp / "real", default_data());
    expect_paired("the default location is a link");

    // A link to a link, relative to where it stands.
    fs::remove(default_data());
    fs::create_symlink("../../../link", default_data());
    expect_paired("a relative link to a link");
}

TEST_F(Paired, ADataFolderOthersMayWriteToIsNotPaired) {
    const std::string data = tmp / "data";
    write_record(data);
    env.set("BKF_DATA_DIR", data);
    expect_paired("the folder as the helper makes it");
    for (const unsigned mode : {0777u, 0770u, 0720u, 0702u, 01777u}) {
        ASSERT_EQ(::chmod(data.c_str(), mode), 0);
        std::ostringstream why;
        why << "mode " << std::oct << mode;
        expect_not_paired(why.str());
    }
    // Others may only read: the helper uses it.
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    expect_paired("mode 0755");

    // The same folder behind a link.
    ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
    fs::create_symlink(data, tmp / "link");
    env.set("BKF_DATA_DIR", tmp / "link");
    expect_not_paired("a link to a folder others may write to");
}

TEST_F(Paired, AnotherUsersDataFolderIsNotPaired) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user (CI runs as root)";
    const std::string data = tmp / "data";
    write_record(data);
    for (const std::string& path : {data, data + "/client-config.json"})
        ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    env.set("BKF_DATA_DIR", data);
    expect_not_paired("the folder named");
    fs::create_symlink(data, tmp / "link");
    env.set("BKF_DATA_DIR", tmp / "link");
    expect_not_paired("a link to it");
}

TEST_F(Paired, NoDataFolderIsNotPairedAndNothingIsCreated) {
    env.set("BKF_DATA_DIR", tmp / "a/b/data");
    expect_not_paired("missing with its parents", false);
    EXPECT_FALSE(fs::exists(tmp / "a"));
    expect_helper_agrees(false, "missing with its parents");

    env.unset("BKF_DATA_DIR");
    expect_not_paired("the default location", false);
    EXPECT_FALSE(fs::exists(home() + "/.config"));
    expect_helper_agrees(false, "the default location");
    fs::remove_all(home() + "/.config");

    // An empty data folder is not a pairing either, and stays empty.
    fs::create_directories(default_data());
    ::chmod(default_data().c_str(), 0700);
    expect_not_paired("an empty data folder");
    EXPECT_TRUE(fs::is_empty(default_data()));
}

// What a check gave, or nothing when it did not end in time.
struct Answer {
    bool paired;
    std::optional<std::string> server;
};

// Asks on a thread of its own and waits a bounded time: a check that opened the FIFO
// would wait for a writer for ever. Such a wait is then ended (a writer opens the FIFO
// and closes it again), so the test fails instead of hanging.
std::optional<Answer> ask_beside(const std::string& fifo) {
    std::packaged_task<Answer()> task([] { return Answer{is_paired(), paired_server()}; });
    auto answer = task.get_future();
    std::thread(std::move(task)).detach();
    if (answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return answer.get();
    for (int attempt = 0; attempt < 100 && answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready;
         ++attempt) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
    return std::nullopt;
}

TEST_F(Paired, ARecordThatIsNotARegularFileIsNotPaired) {
    const std::string data = tmp / "data";
    const std::string record = data + "/client-config.json";
    write_record(data);
    env.set("BKF_DATA_DIR", data);

    fs::remove(record);
    fs::create_directory(record);
    expect_not_paired("a folder");

    fs::remove(record);
    ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
    auto answer = ask_beside(record);
    ASSERT_TRUE(answer.has_value()) << "the check waited on the FIFO";
    EXPECT_FALSE(answer->paired);
    EXPECT_EQ(answer->server, std::nullopt);

    // A link to a FIFO is no better.
    fs::remove(record);
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    fs::create_symlink(tmp / "fifo", record);
    answer = ask_beside(tmp / "fifo");
    ASSERT_TRUE(answer.has_value()) << "the check waited on the linked FIFO";
    EXPECT_FALSE(answer->paired);
    EXPECT_EQ(answer->server, std::nullopt);
}

// A "secrets" the helper would not use: the pairing is not counted, so the page offers to
// pair again, and the helper then says what to move away before it asks the box.
TEST_F(Paired, ASecretsFolderTheHelperWouldNotUseIsNotPaired) {
    const std::string data = tmp / "data";
    const std::string secrets = data + "/secrets";
    write_record(data);
    env.set("BKF_DATA_DIR", data);
    fs::create_directory(secrets);
    ::chmod(secrets.c_str(), 0700);
    expect_paired("secrets as the helper makes it");

    ASSERT_EQ(::chmod(secrets.c_str(), 0777), 0);
    expect_not_paired("secrets others may write to");
    if (::geteuid() == 0) {
        ASSERT_EQ(::chmod(secrets.c_str(), 0700), 0);
        ASSERT_EQ(::chown(secrets.c_str(), kNobody, kNobody), 0);
        expect_not_paired("another user's secrets");
    }
    fs::remove(secrets);
    std::ofstream(secrets) << "not a folder";
    expect_not_paired("a file at secrets");
    fs::remove(secrets);
    fs::create_symlink(tmp / "nowhere", secrets);
    expect_not_paired("a link at secrets that leads nowhere");
}

}  // namespace
