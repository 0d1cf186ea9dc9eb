// Connection failures that need no SSH server. They run in a child process inside a
// network namespace of its own (loopback only, nothing listening), so no name lookup
// or connection attempt can leave the machine and no local server can answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "installer/ssh.hpp"
#include "bounded_child.hpp"
#include "private_network.hpp"
#include "scoped_env.hpp"

namespace {


constexpr int kNoNamespace = 77;

// Runs `body` in a child with fresh network (and, with `hosts`, mount) namespaces and
// answers the texts it reported, or nothing when namespaces are not available.
std::optional<std::vector<std::string>> in_namespace(const std::function<std::vector<std::string>()>& body,
                                                     const std::string& hosts = "") {
    auto end = testsupport::run_in_child([&](int fd) {
        if (!testsupport::enter_private_network(hosts)) return kNoNamespace;
        std::string out;
        for (const auto& text : body()) out += text + '\0';
        return testsupport::write_all(fd, out) ? 0 : 3;
    });
    if (end.timed_out) return std::vector<std::string>{"child did not finish in time"};
    if (end.exited_with(kNoNamespace)) return std::nullopt;
    if (!end.exited_with(0)) return std::vector<std::string>{"child failed"};
    std::vector<std::string> texts;
    for (std::size_t start = 0; start < end.out.size();) {
        auto stop = end.out.find('\0', start);
        texts.push_back(end.out.substr(start, stop - start));
        start = stop + 1;
    }
    return texts;
}

std::string connect_error(const std::string& host) {
    // An unknown kind: had the connection got as far as the login, the text would say so.
    auto c = installer::ssh_connect(host, "someone", installer::Auth{"Password", "pw"});
    return c.ok() ? "connected" : c.error();
}

// Nothing reaches the login, the host-key store is not touched, and the texts carry the
// host exactly as given.
TEST(InstallerConnect, FailuresBeforeTheServerAnswers) {
    testenv::TempDir data;
    testenv::ScopedEnv env;
    env.set("BKF_DATA_DIR", data.path());
    auto texts = in_namespace([] {
        return std::vector<std::string>{connect_error("127.0.0.1"), connect_error("::1"), connect_error("localhost"),
                                        connect_error("box.invalid"), connect_error("203.0.113.10:2222"),
                                        connect_error("user@127.0.0.1"), connect_error("")};
    });
    ASSERT_TRUE(texts) << "cannot make a network namespace: these tests run as root, as CI does";
    ASSERT_EQ(texts->size(), 7u) << (*texts)[0];
    const std::string refused = "Connection refused (os error 111)";
    EXPECT_EQ((*texts)[0], "can't reach 127.0.0.1:22 \u2014 " + refused);
    EXPECT_EQ((*texts)[1], "can't reach ::1:22 \u2014 " + refused);
    EXPECT_EQ((*texts)[2], "can't reach localhost:22 \u2014 " + refused);
    const std::pair<std::size_t, std::string> unresolved[] = {
        {3, "can't reach box.invalid:22 \u2014 "},
        {4, "can't reach 203.0.113.10:2222:22 \u2014 "},
        {5, "can't reach user@127.0.0.1:22 \u2014 "},
        {6, "can't reach :22 \u2014 "},
    };
    for (const auto& [i, prefix] : unresolved) {
        const std::string& t = (*texts)[i];
        EXPECT_EQ(t.rfind(prefix, 0), 0u) << t;
        EXPECT_GT(t.size(), prefix.size()) << t;
        EXPECT_EQ(t.find("refused"), std::string::npos) << "must not have connected anywhere: " << t;
    }
    EXPECT_FALSE(std::ifstream(data.path() + "/box-host-keys").good()) << "no key was presented, none stored";
}

// A name with several addresses: they are tried in the resolver's order, and when all
// fail the last attempt's error counts.
TEST(InstallerConnect, TriesEveryAddressOfANameInTheResolversOrder) {
    auto texts = in_namespace(
        [] {
            std::vector<std::string> out;
            // The resolver's order, as it will be given to the connection.
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* list = nullptr;
            if (::getaddrinfo("multi.test", "22", &hints, &list) != 0) return std::vector<std::string>{"no lookup"};
            std::vector<sockaddr_in> order;
            for (addrinfo* ai = list; ai; ai = ai->ai_next) order.push_back(*reinterpret_cast<sockaddr_in*>(ai->ai_addr));
            ::freeaddrinfo(list);
            if (order.size() != 2) return std::vector<std::string>{"expected two addresses"};

            auto all_refused = installer::tcp_connect("multi.test", 22);
            out.push_back(all_refused.ok() ? "connected" : all_refused.error());

            // Only the second address listens.
            int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (::bind(listener, reinterpret_cast<sockaddr*>(&order[1]), sizeof order[1]) != 0 ||
                ::listen(listener, 4) != 0)
                return std::vector<std::string>{"listen failed"};
            auto second = installer::tcp_connect("multi.test", 22);
            if (!second) {
                out.push_back(second.error());
            } else {
                sockaddr_in peer{};
                socklen_t len = sizeof peer;
                ::getpeername(*second, reinterpret_cast<sockaddr*>(&peer), &len);
                char text[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
                out.push_back(std::string("connected to ") + text);
                ::close(*second);
            }
            char expected[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &order[1].sin_addr, expected, sizeof expected);
            out.push_back(std::string("connected to ") + expected);
            ::close(listener);
            return out;
        },
        "127.0.0.1 multi.test\n127.0.0.2 multi.test\n");
    ASSERT_TRUE(texts) << "cannot make network and mount namespaces: these tests run as root, as CI does";
    ASSERT_EQ(texts->size(), 3u) << (*texts)[0];
    EXPECT_EQ((*texts)[0], "Connection refused (os error 111)");
    EXPECT_EQ((*texts)[1], (*texts)[2]);
}

}  // namespace
