// A later start's hand-over over the plain local socket, without the toolkit.
#include "core/single_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "scoped_env.hpp"

namespace {

using client::single_instance::hand_over_or_become_first;
using client::single_instance::socket_path;
using client::single_instance::Start;

// A running client's listener: accepts one connection and reads it to its end.
class Listener {
public:
    explicit Listener(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0)
            ADD_FAILURE() << "cannot listen on " << path << ": " << std::strerror(errno);
    }
    ~Listener() { ::close(fd_); }
    // "" when nobody connects: a failing test ends instead of hanging.
    std::string receive_one() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) return "";
        int c = ::accept(fd_, nullptr, nullptr);
        std::string bytes;
        char buf[256];
        for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<std::size_t>(n));
        ::close(c);
        return bytes;
    }

private:
    int fd_ = -1;
};

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(runtime_.path().c_str(), 0700);
        env_.set("XDG_RUNTIME_DIR", runtime_.path());
    }
    testenv::TempDir runtime_;
    testenv::ScopedEnv env_;
};

TEST_F(SingleInstanceTest, SocketLivesInTheRuntimeFolderWhenThereIsOne) {
    EXPECT_EQ(socket_path(), runtime_ / "com.brackenfold.tidewell.sock");
}

TEST_F(SingleInstanceTest, WithoutRuntimeFolderOnlyAPrivateFolderOfTheUserServes) {
    testenv::TempDir tmp;
    env_.unset("XDG_RUNTIME_DIR");
    env_.set("TMPDIR", tmp.path());
    const std::string dir = tmp / ("com.brackenfold.tidewell-" + std::to_string(::getuid()));
    EXPECT_EQ(socket_path(), dir + "/instance.sock");
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A folder others can enter (made first by someone else, say) is not used.
    ::chmod(dir.c_str(), 0755);
    EXPECT_EQ(socket_path(), "");
}

TEST_F(SingleInstanceTest, ArgumentsAndWorkingFolderReachTheRunningClient) {
    Listener running(socket_path());
    auto received = std::async(std::launch::async, [&] { return running.receive_one(); });
    const std::vector<std::string> args{"tidewell", "brackenfold-sync://pair?token=a b&server=\"x\"", "\xff"};
    EXPECT_EQ(hand_over_or_become_first(args, "/home/ana/Docs"), Start::HandedOver);

    auto message = json::parse(received.get());
    ASSERT_TRUE(message.ok());
    EXPECT_EQ((*message)["args"], json::Value::array({"tidewell", args[1], "\xef\xbf\xbd"}));
    EXPECT_EQ((*message)["cwd"], "/home/ana/Docs");
}

TEST_F(SingleInstanceTest, FirstStartTakesTheLockAndALaterOneWaitsForItToListen) {
    // A stale socket file from a client that ended is no running client.
    { Listener gone(socket_path()); }
    EXPECT_EQ(hand_over_or_become_first({"tidewell"}, "/"), Start::First);

    // Another start at the same moment finds the lock taken, so it hands over once the
    // first start listens instead of becoming a second client.
    auto later = std::async(std::launch::async, [] { return hand_over_or_become_first({"tidewell", "x"}, "/"); });
    ::unlink(socket_path().c_str());
    Listener running(socket_path());
    EXPECT_EQ(later.get(), Start::HandedOver);
    auto message = json::parse(running.receive_one());
    ASSERT_TRUE(message.ok());
    EXPECT_EQ((*message)["args"], json::Value::array({"tidewell", "x"}));
}

}  // namespace
