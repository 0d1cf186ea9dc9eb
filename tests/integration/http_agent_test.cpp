// The HTTP agent against servers on loopback: what goes out, how answers, redirects
// and failures come back.
#include <gtest/gtest.h>

#include "case_names.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <thread>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "growing_timeouts.hpp"
#include "http.hpp"
#include "private_network.hpp"
#include "test_server.hpp"

using testsupport::RawServer;
using testsupport::RecordedRequest;
using testsupport::RefusingPort;
using testsupport::StalledPort;
using testsupport::TestServer;

namespace {

// Reduces an outcome to one string that tests can compare in a single check: an answered GET gives
// "success 200", a failure with an answer gives "status 404", and a failure without one gives the
// kind's name, such as "Dns". The transport check must come before the last line, because
// `transport` is dereferenced just when `is_transport()` holds.
std::string kind_of(const http::Outcome& r) {
    if (r.ok()) return "success " + std::to_string(r->status);
    if (r.error().is_transport()) return std::string(http::kind_name(*r.error().transport));
    return "status " + std::to_string(r.error().status());
}

// Sets the read and write time-outs alone. The connect time-out and the overall limit keep their
// defaults, so a `limit` at or above the overall limit would no longer be what ends a stalled
// request.
http::Settings timeouts_of(std::chrono::milliseconds limit) {
    http::Settings s;
    s.read_timeout = limit;
    s.write_timeout = limit;
    return s;
}

TEST(HttpAgent, SendsTheFixedHeadersAndNothingElseOnGet) {
    TestServer server;
    auto agent = http::agent();
    // The key is the one header the caller passes. The remaining three come from the agent or
    // libcurl, which is why they are compared literally below.
    auto r = agent.send("GET", server.url() + "/rest/system/status", {{"X-API-Key", "k1"}});
    ASSERT_TRUE(r.ok()) << kind_of(r);

    auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "GET");
    EXPECT_EQ(got[0].target, "/rest/system/status");
    EXPECT_EQ(got[0].header("User-Agent"), "bkf-redeem-helper/0.1.0");
    EXPECT_EQ(got[0].header("Accept"), "*/*");
    EXPECT_EQ(got[0].header("X-API-Key"), "k1");
    EXPECT_EQ(got[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_FALSE(got[0].has_header("Content-Type"));
    EXPECT_FALSE(got[0].has_header("Content-Length"));
    EXPECT_FALSE(got[0].has_header("Expect"));
    EXPECT_FALSE(got[0].has_header("Accept-Encoding"));
    // The total closes the list: Host, User-Agent, Accept and X-API-Key make four. A header that a
    // new libcurl option adds fails here even if no line above names it.
    EXPECT_EQ(got[0].headers.size(), 4u);
    EXPECT_EQ(got[0].body, "");
}

TEST(HttpAgent, SendsAJsonBodyAsGiven) {
    TestServer server;
    auto agent = http::agent();
    // Long enough that libcurl would otherwise ask for "100-continue".
    std::string body = "{\"a\":\"" + std::string(3000, 'x') + "\"}";
    // The body is 3008 bytes: six for the opening `{"a":"`, 3000 of filler and two for the end.
    // Content-Length must therefore read "3008", and the Content-Type has to come from the agent,
    // since the caller's header list is empty.
    auto r = agent.send("PUT", server.url() + "/x", {}, body);
    ASSERT_TRUE(r.ok()) << kind_of(r);

    auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "PUT");
    EXPECT_EQ(got[0].body, body);
    EXPECT_EQ(got[0].header("Content-Type"), "application/json");
    EXPECT_EQ(got[0].header("Content-Length"), std::to_string(body.size()));
    EXPECT_FALSE(got[0].has_header("Expect"));
}

TEST(HttpAgent, PostWithoutBodySendsNoContentType) {
    TestServer server;
    auto agent = http::agent();
    // The query is already escaped. The target must arrive with `%20` intact: decoding it would
    // put a bare space in the request line, and escaping again would turn it into `%2520`.
    auto r = agent.send("POST", server.url() + "/rest/db/scan?folder=a%20b", {});
    ASSERT_TRUE(r.ok()) << kind_of(r);
    auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].target, "/rest/db/scan?folder=a%20b");
    EXPECT_EQ(got[0].body, "");
    EXPECT_FALSE(got[0].has_header("Content-Type"));
}

TEST(HttpAgent, StatusesFrom400AreFailuresCarryingTheAnswer) {
    struct Case {
        int status;
        std::string expected;
    };
    // The boundary lies between 399 and 400. The 3xx rows count as successes because no redirect
    // is followed here: the handler sends no "Location".
    const Case cases[] = {
        {200, "success 200"}, {201, "success 201"}, {204, "success 204"}, {304, "success 304"},
        {399, "success 399"}, {400, "status 400"},  {404, "status 404"},  {500, "status 500"},
        {503, "status 503"},
    };
    TestServer server;
    auto agent = http::agent();
    for (const auto& c : cases) {
        // 204 and 304 answers carry no body in HTTP, so the handler leaves the content out for
        // them. Capturing `c` by reference works because `send` returns before the loop moves on,
        // and the next pass installs its own handler.
        server.on([&](const RecordedRequest&, httplib::Response& res) {
            res.status = c.status;
            if (c.status != 204 && c.status != 304) res.set_content("body " + std::to_string(c.status), "text/plain");
        });
        auto r = agent.send("GET", server.url() + "/s", {});
        EXPECT_EQ(kind_of(r), c.expected) << c.status;
        // `error().response` is read just for failures that carry an answer. The body must survive
        // there too, so that a caller can report what the server said with, say, its 503.
        if (!r.ok() && !r.error().is_transport()) {
            EXPECT_EQ(r.error().response.body, "body " + std::to_string(c.status));
        }
    }
}

TEST(HttpAgent, SendsPostAndPutOnANewConnectionSoTheyAreNeverSentTwice) {
    TestServer server;
    auto agent = http::agent();
    ASSERT_TRUE(agent.send("GET", server.url() + "/a", {}).ok());
    ASSERT_TRUE(agent.send("POST", server.url() + "/b", {}, "{}").ok());
    ASSERT_TRUE(agent.send("PUT", server.url() + "/c", {}, "{}").ok());
    auto got = server.requests();
    ASSERT_EQ(got.size(), 3u);
    // The remote port is the agent's own source port, so it identifies the connection. The GET
    // leaves a connection that could be reused, and libcurl may repeat a request when a reused
    // connection turns out to be dead; a fresh port shows that POST and PUT did not take that
    // path.
    EXPECT_NE(got[0].remote_port, got[1].remote_port);
    EXPECT_NE(got[1].remote_port, got[2].remote_port);
}

TEST(HttpAgent, IgnoresProxySettingsInTheEnvironment) {
    // Nothing accepts connections on this port, so a request that went through the proxy would
    // come back as "ConnectionFailed" instead of reaching its server.
    RefusingPort proxy;
    std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    const char* names[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
    for (const char* n : names) ::setenv(n, proxy_url.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");

    TestServer plain;
    TestServer tls(true);
    http::Settings trusting;
    trusting.ca_file = tls.certificate_file();
    auto agent = http::agent(trusting);
    auto a = agent.send("GET", plain.url() + "/p", {});
    auto b = agent.send("GET", tls.url() + "/t", {});
    // The environment belongs to the whole process, so the names are removed as soon as both
    // answers are in, before later tests can inherit them.
    for (const char* n : names) ::unsetenv(n);

    EXPECT_EQ(kind_of(a), "success 200");
    EXPECT_EQ(kind_of(b), "success 200");
    EXPECT_EQ(plain.requests().size(), 1u);
    EXPECT_EQ(tls.requests().size(), 1u);
}

// --- redirects ---

struct RedirectCase {
    int status;
    std::string method;
    std::optional<std::string> follow_method;  // nothing: the redirect answer is final
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// `RedirectCase`. Without it a failing row would be printed as raw bytes.
void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.status << " " << c.method; }

class RedirectMethod : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(RedirectMethod, FollowsWithTheMethodRulesAndDropsTheBody) {
    const auto& c = GetParam();
    TestServer server;
    // Just "/from" redirects. The target falls through to the server's default answer, a 200, so a
    // followed redirect ends there and does not loop.
    server.on([&](const RecordedRequest& req, httplib::Response& res) {
        if (req.path == "/from") {
            res.status = c.status;
            res.set_header("Location", "/to?x=1");
        }
    });
    auto agent = http::agent();
    std::optional<std::string> body;
    // The other methods go out without a body, so their rows test the method rule alone. A DELETE
    // answered with 308 stays final even though it has no body to repeat.
    if (c.method == "POST" || c.method == "PUT") body = "{\"k\":1}";
    auto r = agent.send(c.method, server.url() + "/from", {}, body);
    auto got = server.requests();
    // A redirect that is not followed is still an answer below 400, hence a success carrying its
    // own status. One recorded request shows that "/to" was not contacted, although "Location" was
    // present.
    if (!c.follow_method) {
        EXPECT_EQ(kind_of(r), "success " + std::to_string(c.status));
        EXPECT_EQ(got.size(), 1u);
        return;
    }
    EXPECT_EQ(kind_of(r), "success 200");
    ASSERT_EQ(got.size(), 2u);
    // For a PUT answered with 302, the second request must be a GET for "/to?x=1" with neither the
    // seven-byte body nor a length announcing it.
    EXPECT_EQ(got[1].method, *c.follow_method);
    EXPECT_EQ(got[1].target, "/to?x=1");
    EXPECT_EQ(got[1].body, "");
    EXPECT_FALSE(got[1].has_header("Content-Length"));
}

// 301, 302 and 303 turn POST, PUT and DELETE into GET and leave GET and HEAD alone. 307 and 308
// keep the method, so they are followed for GET and OPTIONS but are final for POST, PUT and
// DELETE. The last four rows hold 3xx statuses that are not followed at all. A new row needs a
// status and method pair not yet listed, since the pair forms the test's name and GoogleTest wants
// names to be unique.
INSTANTIATE_TEST_SUITE_P(Rules, RedirectMethod,
                         ::testing::Values(RedirectCase{301, "GET", "GET"}, RedirectCase{301, "POST", "GET"},
                                           RedirectCase{302, "PUT", "GET"}, RedirectCase{302, "HEAD", "HEAD"},
                                           RedirectCase{303, "DELETE", "GET"}, RedirectCase{303, "POST", "GET"},
                                           RedirectCase{307, "GET", "GET"}, RedirectCase{308, "GET", "GET"},
                                           RedirectCase{307, "OPTIONS", "OPTIONS"},
                                           RedirectCase{307, "POST", std::nullopt},
                                           RedirectCase{308, "POST", std::nullopt},
                                           RedirectCase{307, "PUT", std::nullopt},
                                           RedirectCase{308, "PUT", std::nullopt},
                                           RedirectCase{308, "DELETE", std::nullopt},
                                           RedirectCase{300, "GET", std::nullopt},
                                           RedirectCase{304, "GET", std::nullopt},
                                           RedirectCase{305, "GET", std::nullopt},
                                           RedirectCase{399, "GET", std::nullopt}),
                         testsupport::named_by(
                             [](const RedirectCase& c) { return std::to_string(c.status) + " " + c.method; }));

TEST(HttpAgentRedirect, CarriesHeadersExceptAuthorizationCookieAndContentLength) {
    TestServer server;
    server.on([&](const RecordedRequest& req, httplib::Response& res) {
        if (req.path == "/from") {
            res.status = 303;
            res.set_header("Location", "/to");
        }
    });
    auto agent = http::agent();
    auto r = agent.send("POST", server.url() + "/from",
                        {{"Authorization", "Bearer s3cret"}, {"Cookie", "a=b"}, {"X-API-Key", "key"}}, "{}");
    ASSERT_EQ(kind_of(r), "success 200");
    auto got = server.requests();
    ASSERT_EQ(got.size(), 2u);
    // Proves that the header did go out on the first hop; without this check its absence on the
    // second could simply mean that it was never sent.
    EXPECT_EQ(got[0].header("Authorization"), "Bearer s3cret");
    EXPECT_EQ(got[1].method, "GET");
    EXPECT_FALSE(got[1].has_header("Authorization"));
    EXPECT_FALSE(got[1].has_header("Cookie"));
    EXPECT_FALSE(got[1].has_header("Content-Length"));
    EXPECT_EQ(got[1].header("X-API-Key"), "key");
    // The body is gone after the 303, but its Content-Type stays on the GET: just the three
    // headers in the test's name are dropped when the redirect remains on the same server.
    EXPECT_EQ(got[1].header("Content-Type"), "application/json");
    EXPECT_EQ(got[1].header("User-Agent"), "bkf-redeem-helper/0.1.0");
}

TEST(HttpAgentRedirect, ResolvesLocationAgainstTheCurrentAddress) {
    struct Case {
        std::string location;
        std::string expected_target;
    };
    // The base is "/dir/from?q=1". A leading slash replaces the whole path, "sibling" replaces the
    // last segment, "../up" climbs out of "/dir", and "?q=2" keeps the path and swaps the query.
    const Case cases[] = {
        {"/abs/path", "/abs/path"},
        {"sibling", "/dir/sibling"},
        {"../up", "/up"},
        {"?q=2", "/dir/from?q=2"},
    };
    for (const auto& c : cases) {
        TestServer server;
        server.on([&](const RecordedRequest& req, httplib::Response& res) {
            // Compares the full target, not the path. In the last row the redirect leads to
            // "/dir/from?q=2", and a match on the path alone would send that request round again
            // until the redirect limit.
            if (req.target == "/dir/from?q=1") {
                res.status = 302;
                res.set_header("Location", c.location);
            }
        });
        auto agent = http::agent();
        auto r = agent.send("GET", server.url() + "/dir/from?q=1", {});
        EXPECT_EQ(kind_of(r), "success 200") << c.location;
        auto got = server.requests();
        ASSERT_EQ(got.size(), 2u) << c.location;
        EXPECT_EQ(got[1].target, c.expected_target) << c.location;
    }
}

TEST(HttpAgentRedirect, FollowsToAnotherServer) {
    // Declared before `origin`, whose handler refers to it, so it is destroyed after it. Both
    // servers sit on the same loopback address and differ in their port, which is enough to count
    // as another origin.
    TestServer target;
    TestServer origin;
    origin.on([&](const RecordedRequest&, httplib::Response& res) {
        res.status = 301;
        res.set_header("Location", target.url() + "/landed");
    });
    auto agent = http::agent();
    EXPECT_EQ(kind_of(agent.send("GET", origin.url() + "/start", {{"X-API-Key", "key"}, {"X-Other", "o"}})),
              "success 200");
    ASSERT_EQ(target.requests().size(), 1u);
    EXPECT_EQ(target.requests()[0].target, "/landed");
    // The engine's key stays with the origin it was meant for; other headers follow.
    EXPECT_FALSE(target.requests()[0].has_header("X-API-Key"));
    EXPECT_EQ(target.requests()[0].header("X-Other"), "o");
}

// With 4 hops the requests are /0 to /4 and the last one answers 200. With 5 or 6, "/4" answers
// with the fifth redirect, which is refused before "/5" is requested. Both ways the server sees
// five requests, so the count alone cannot tell the cases apart and the outcome is checked too.
TEST(HttpAgentRedirect, FollowsFourAndRefusesTheFifth) {
    for (int hops : {4, 5, 6}) {
        TestServer server;
        server.on([&](const RecordedRequest& req, httplib::Response& res) {
            // The path is the hop counter: "/3" gives 3 and redirects to "/4" as long as 3 is
            // below `hops`. The server thus needs no state between requests.
            int n = std::atoi(req.path.substr(1).c_str());
            if (n < hops) {
                res.status = 302;
                res.set_header("Location", "/" + std::to_string(n + 1));
            }
        });
        auto agent = http::agent();
        auto r = agent.send("GET", server.url() + "/0", {});
        if (hops == 4) {
            EXPECT_EQ(kind_of(r), "success 200");
        } else {
            EXPECT_EQ(kind_of(r), "TooManyRedirects") << hops;
        }
        EXPECT_EQ(server.requests().size(), 5u) << hops;
    }
}

TEST(HttpAgentRedirect, TheLimitComesBeforeTheOtherRedirectRules) {
    // A fifth redirect answer ends in TooManyRedirects even without "Location" or when
    // its method rule would make it final.
    for (bool with_location : {false, true}) {
        TestServer server;
        server.on([&](const RecordedRequest& req, httplib::Response& res) {
            int n = std::atoi(req.path.substr(1).c_str());
            // "/0" to "/3" answer with ordinary 302 redirects and use up the four that are
            // allowed. "/4" is the fifth redirect answer, a 307 whose "Location" is present in
            // just one of the two passes.
            res.status = n < 4 ? 302 : 307;
            if (n < 4 || with_location) res.set_header("Location", "/" + std::to_string(n + 1));
        });
        auto agent = http::agent();
        EXPECT_EQ(kind_of(agent.send("GET", server.url() + "/0", {})), "TooManyRedirects");
    }
}

TEST(HttpAgentRedirect, UnusableTargets) {
    struct Case {
        std::string location;
        std::string expected;
    };
    // The first row lacks the closing bracket of its IPv6 address and the second has no host at
    // all. The third parses well but names a scheme outside http and https, hence its different
    // kind.
    const Case cases[] = {
        {"http://[::1", "InvalidUrl"},
        {"http://", "InvalidUrl"},
        {"ftp://127.0.0.1/file", "UnknownScheme"},
    };
    for (const auto& c : cases) {
        TestServer server;
        server.on([&](const RecordedRequest&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", c.location);
        });
        auto agent = http::agent();
        EXPECT_EQ(kind_of(agent.send("GET", server.url() + "/r", {})), c.expected) << c.location;
        // The single request is the one that got the redirect: a bad target fails the whole
        // request, and the 302 is not handed back as a success.
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

// Only https to http is the downgrade; a scheme the agent does not speak is unknown,
// wherever the redirect comes from.
TEST(HttpAgentRedirect, NeverHandsAnHttpsRequestOnToPlainHttp) {
    TestServer plain;
    TestServer tls(true);
    http::Settings trusting;
    // Without this the https rows would fail in the handshake, and the redirect rule would not be
    // reached.
    trusting.ca_file = tls.certificate_file();
    struct Case {
        std::string from, to, expected;
    };
    // The second row spells the scheme in capitals, since URL schemes ignore case and a plain
    // string comparison with "http" would let the downgrade through. The last two rows show that
    // moving up to https, or staying on it, is allowed.
    const Case cases[] = {
        {tls.url(), plain.url(), "InsecureRequestHttpsOnly"},
        {tls.url(), "HTTP://127.0.0.1:" + std::to_string(plain.port()), "InsecureRequestHttpsOnly"},
        {tls.url(), "ftp://127.0.0.1:" + std::to_string(plain.port()), "UnknownScheme"},
        {tls.url(), "gopher://127.0.0.1:" + std::to_string(tls.port()), "UnknownScheme"},
        {plain.url(), "ftp://127.0.0.1:" + std::to_string(plain.port()), "UnknownScheme"},
        {plain.url(), tls.url(), "success 200"},
        {tls.url(), tls.url(), "success 200"},
    };
    for (int status : {301, 302, 303, 307, 308}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(status) + " " + c.from + " -> " + c.to);
            // Both servers live through all 35 combinations and keep their records, so arrivals
            // are measured as the difference from this figure.
            const std::size_t landed_before = plain.requests().size() + tls.requests().size();
            // Refers to `status` and `c` of the current pass, so an empty handler replaces it
            // before the pass ends. The early return gives "/to" the default answer, which matters
            // when an https server redirects to itself.
            auto redirect = [&](const RecordedRequest& req, httplib::Response& res) {
                if (req.path != "/from") return;
                res.status = status;
                res.set_header("Location", c.to + "/to");
            };
            (c.from == tls.url() ? tls : plain).on(redirect);
            auto agent = http::agent(trusting);
            EXPECT_EQ(kind_of(agent.send("GET", c.from + "/from", {{"X-Seen", "1"}})), c.expected);
            const std::size_t landed = plain.requests().size() + tls.requests().size() - landed_before;
            // Two arrivals are the redirecting request and the one that landed. One means that the
            // refusal came before anything was sent to the new address, which the error kind alone
            // would not show.
            EXPECT_EQ(landed, c.expected == "success 200" ? 2u : 1u) << "requests that arrived";
            (c.from == tls.url() ? tls : plain).on([](const RecordedRequest&, httplib::Response&) {});
        }
    }
}

// --- transport failures ---

TEST(HttpAgentTransport, AddressesThatCannotBeUsed) {
    struct Case {
        std::string url;
        std::string expected;
    };
    // 99999 is above 65535, the highest port, so that row is an invalid address and not a failed
    // connection. libcurl can be built to speak ftp and file itself, so the last two rows also
    // check that the agent does not pass such addresses on.
    const Case cases[] = {
        {"", "InvalidUrl"},
        {"/rest/system/status", "InvalidUrl"},
        {"http://", "InvalidUrl"},
        {"127.0.0.1:1/rest", "InvalidUrl"},
        {"http://127.0.0.1:99999/", "InvalidUrl"},
        {"ftp://127.0.0.1:1/", "UnknownScheme"},
        {"file:///etc/hostname", "UnknownScheme"},
    };
    auto agent = http::agent();
    for (const auto& c : cases) EXPECT_EQ(kind_of(agent.send("GET", c.url, {})), c.expected) << c.url;
}

// Name lookups would leave this machine, so this one runs in a child process inside a
// network namespace of its own, where the lookup fails without sending anything.
TEST(HttpAgentTransport, AHostNameThatDoesNotResolve) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through `_exit` on both paths. Returning would let it go on with the
    // remaining tests as a second copy of the test program, and a normal exit would flush output
    // buffers inherited from the parent.
    if (pid == 0) {
        // Exit code 77 sets a missing privilege apart from a wrong result, which is 1. The parent
        // checks for it first, so that the message names the real obstacle.
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
        auto agent = http::agent();
        auto r = agent.send("GET", "http://box.invalid/status", {});
        ::_exit(kind_of(r) == "Dns" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // An exit code exists just when the child ended by itself. A child killed by a signal has to
    // fail here, before `WEXITSTATUS` is read.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 77) << "cannot make a network namespace: these tests run as root, as CI does";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the lookup failure was not reported as Dns";
}

// A name with two addresses needs a hosts file of our own, so these run in a child
// process with its own network and mount namespaces. The first address refuses or never
// answers the connection attempt; the agent must go on to the second.
int first_address_fails(bool stalled, std::chrono::milliseconds connect_timeout) {
    pid_t pid = ::fork();
    if (pid < 0) return 2;
    if (pid == 0) {
        if (!testsupport::enter_private_network("127.0.0.1 multi.test\n127.0.0.2 multi.test\n")) ::_exit(77);
        // One of the two is built, depending on `stalled`, and both are declared in the child's
        // outer block so that the chosen port stays occupied until the request is over.
        std::optional<StalledPort> stalled_port;
        std::optional<RefusingPort> refusing_port;
        int port = 0;
        if (stalled) port = stalled_port.emplace().port();
        else port = refusing_port.emplace().port();
        RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "127.0.0.2", port);
        http::Settings settings;
        settings.connect_timeout = connect_timeout;
        auto agent = http::agent(settings);
        auto r = agent.send("GET", "http://multi.test:" + std::to_string(port) + "/", {});
        ::_exit(kind_of(r) == "success 200" && server.connections() == 1 ? 0 : 1);
    }
    int status = 0;
    pid_t waited = ::waitpid(pid, &status, 0);
    if (waited != pid || !WIFEXITED(status)) return 2;
    return WEXITSTATUS(status);
}

// The second address must take the connection within the connect time-out too.
TEST(HttpAgentTransport, TriesEachAddressOfANameInTurn) {
    for (bool stalled : {false, true}) {
        // The first function makes one attempt with the given limit, and the second says whether
        // its result settles the matter. A result of 1 may just mean that the machine was slow, so
        // it calls for a longer limit; 0, 2 and 77 would not change with more time.
        int outcome = testsupport::with_growing_timeouts(
            [&](std::chrono::milliseconds limit) { return first_address_fails(stalled, limit); },
            [](int o) { return o != 1; });
        ASSERT_NE(outcome, 77) << "cannot make network and mount namespaces: these tests run as root, as CI does";
        EXPECT_EQ(outcome, 0) << (stalled ? "after a connect time-out" : "after a refusal")
                              << " the second address was not tried";
    }
}

TEST(HttpAgentTransport, AConnectionNotTakenInTimeFails) {
    StalledPort port;
    http::Settings settings;
    // Short, as the port does not complete connections and the test waits out the full time.
    // Running out of time while connecting is reported as "ConnectionFailed", like a refusal, and
    // not as the "Io" of later stages.
    settings.connect_timeout = std::chrono::milliseconds(300);
    auto agent = http::agent(settings);
    EXPECT_EQ(kind_of(agent.send("GET", "http://127.0.0.1:" + std::to_string(port.port()) + "/", {})),
              "ConnectionFailed");
}

TEST(HttpAgentTransport, RefusedConnection) {
    RefusingPort port;
    auto agent = http::agent();
    auto r = agent.send("GET", "http://127.0.0.1:" + std::to_string(port.port()) + "/", {});
    EXPECT_EQ(kind_of(r), "ConnectionFailed");
}

TEST(HttpAgentTransport, RejectsACertificateNoTrustedAuthoritySigned) {
    TestServer server(true);
    // No `ca_file` is set, so the test server's certificate has no authority behind it. The empty
    // record at the end shows that the handshake failed before the request, with its headers, was
    // sent.
    auto agent = http::agent();
    for (std::string host : {"127.0.0.1", "localhost"}) {
        auto r = agent.send("GET", "https://" + host + ":" + std::to_string(server.port()) + "/", {});
        EXPECT_EQ(kind_of(r), "ConnectionFailed") << host;
    }
    EXPECT_TRUE(server.requests().empty());
}

// The certificate has to be valid both for the numeric address and for "localhost", because
// trusting the authority does not switch off the check of the name.
TEST(HttpAgentTransport, AcceptsTheCertificateOfATrustedAuthorityForTheRightName) {
    TestServer server(true);
    http::Settings s;
    s.ca_file = server.certificate_file();
    auto agent = http::agent(s);
    EXPECT_EQ(kind_of(agent.send("GET", server.url() + "/ok", {})), "success 200");
    EXPECT_EQ(kind_of(agent.send("GET", "https://localhost:" + std::to_string(server.port()) + "/ok", {})),
              "success 200");
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpAgentTransport, RefusesHeaderValuesWithBytesOutsideVisibleAscii) {
    struct Case {
        std::string value;
        bool sent;
    };
    // Tab and the range from space to "~" pass; other control bytes, DEL and anything from 0x80 up
    // do not. The NUL row is joined from pieces because a plain literal would end at the NUL and
    // test nothing but "nul".
    const Case cases[] = {
        {"line\r\nX-Injected: 1", false},
        {"line\nbreak", false},
        {"carriage\rreturn", false},
        {"caf\xC3\xA9", false},
        {std::string("nul") + '\0' + "byte", false},
        {"del\x7F", false},
        {"bell\x07", false},
        {"tab\tand space ok", true},
        {"!~ visible", true},
    };
    for (const auto& c : cases) {
        // A new server for each value keeps `requests()` limited to that value, so an empty record
        // really means that a refused value was not sent, not even in part.
        TestServer server;
        auto agent = http::agent();
        auto r = agent.send("GET", server.url() + "/h", {{"X-API-Key", c.value}});
        if (c.sent) {
            EXPECT_EQ(kind_of(r), "success 200");
            ASSERT_EQ(server.requests().size(), 1u);
            EXPECT_EQ(server.requests()[0].header("X-API-Key"), c.value);
        } else {
            EXPECT_EQ(kind_of(r), "BadHeader");
            EXPECT_TRUE(server.requests().empty());
        }
    }
}

TEST(HttpAgent, SendsAnEmptyHeaderValueAsEmpty) {
    // A raw server is used because the exact bytes matter here. libcurl takes "Name:" with nothing
    // after it as an order to leave the header out, so an empty value needs its special form, and
    // a parsed header could not show how the line ended.
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    auto agent = http::agent();
    ASSERT_EQ(kind_of(agent.send("GET", server.url() + "/", {{"X-API-Key", ""}})), "success 200");
    auto heads = server.heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_NE(heads[0].find("\r\nX-API-Key:\r\n"), std::string::npos) << heads[0];
}

TEST(HttpAgentTransport, MalformedAnswers) {
    struct Case {
        std::string answer;
        std::string expected;
    };
    // An answer without a single byte is a failed read. The next two have a first line from which
    // no status can be taken, and the last has a good status but a header line without a colon.
    // "BadHeader" is also the kind for a refused request header, so it does not tell which side
    // the header came from.
    const Case cases[] = {
        {"", "Io"},
        {"garbage\r\n\r\n", "BadStatus"},
        {"HTTP/1.1 abc OK\r\n\r\n", "BadStatus"},
        {"HTTP/1.1 200 OK\r\nX-Broken\r\nContent-Length: 0\r\n\r\n", "BadHeader"},
    };
    for (const auto& c : cases) {
        RawServer server(c.answer);
        auto agent = http::agent();
        auto r = agent.send("GET", server.url() + "/", {});
        EXPECT_EQ(kind_of(r), c.expected) << c.answer;
    }
}

TEST(HttpAgentTransport, AShortBodyIsAReadingErrorOfTheAnswer) {
    // Ten bytes are announced and five arrive. The head was complete, so the request counts as
    // answered and the problem is kept in `body_fault`, from where `read_json` turns it into its
    // message.
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"a\":");
    auto agent = http::agent();
    auto r = agent.send("GET", server.url() + "/", {});
    ASSERT_TRUE(r.ok()) << kind_of(r);
    ASSERT_TRUE(r->body_fault.has_value());
    EXPECT_FALSE(r->body_fault->timed_out);
    auto json = http::read_json(*r);
    ASSERT_FALSE(json.ok());
    EXPECT_TRUE(json.error().starts_with("Failed to read JSON: ")) << json.error();
}

TEST(HttpAgentTransport, NoAnswerWithinTheReadTimeOutIsAnIoFailure) {
    TestServer server;
    // The handler stalls before the head goes out, so there is no answer that could carry a fault.
    // That makes it a transport failure, unlike a stall in the middle of the body.
    server.on([&](const RecordedRequest&, httplib::Response&) { server.hold(); });
    auto agent = http::agent(timeouts_of(std::chrono::milliseconds(300)));
    EXPECT_EQ(kind_of(agent.send("GET", server.url() + "/slow", {})), "Io");
}

// The head must come within the read time-out for the body to stop after it, hence a
// longer one where the server was too late.
TEST(HttpAgentTransport, ABodyThatStopsComingIsAReadTimeOutOfTheAnswer) {
    auto r = testsupport::with_growing_timeouts(
        [](std::chrono::milliseconds limit) {
            TestServer server;
            server.on([&](const RecordedRequest&, httplib::Response& res) {
                res.set_chunked_content_provider("application/json", [&](size_t offset, httplib::DataSink& sink) {
                    // The first call gets offset 0 and sends eight bytes, which also brings the
                    // head to the agent. The second call arrives with offset 8 and stalls, so the
                    // read time-out runs out within the body.
                    if (offset == 0) return sink.write("{\"myID\":", 8);
                    server.hold();
                    return false;
                });
            });
            auto agent = http::agent(timeouts_of(limit));
            return agent.send("GET", server.url() + "/stall", {});
        },
        [](const http::Outcome& o) { return o.ok(); });
    ASSERT_TRUE(r.ok()) << kind_of(r);
    ASSERT_TRUE(r->body_fault.has_value());
    EXPECT_TRUE(r->body_fault->timed_out);
    auto json = http::read_json(*r);
    ASSERT_FALSE(json.ok());
    // A body that timed out gives this text as it stands, without the "Failed to read JSON: "
    // prefix of a body that was cut short. 110 is the number of ETIMEDOUT on Linux.
    EXPECT_EQ(json.error(), "Connection timed out (os error 110)");
}

// A loopback listener whose connections a test scripts byte by byte.
class ScriptedPeer {
public:
    using Script = std::function<void(ScriptedPeer&)>;

    // The port stays 0 for `bind`, so the kernel picks a free one and `getsockname` reads it back.
    // Listening starts before the thread does: a client may connect as soon as the constructor
    // returns, even if the script has not reached `accept` yet.
    explicit ScriptedPeer(Script script) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, script = std::move(script)] { script(*this); });
    }
    // The script has to be joined before the descriptors are closed. Otherwise it could go on
    // using numbers that the system has meanwhile given to something else.
    ~ScriptedPeer() {
        finish();
        for (int c : open_) ::close(c);
        ::close(fd_);
    }
    // The thread holds `this`, and the object owns its descriptors, so a copy would leave two
    // owners closing the same sockets.
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // The next connection, or -1 once the peer is going away.
    int accept() {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Accepted connections stay open until the destructor, even after the script has returned.
        // A client therefore sees a connection end early just when the script shuts it down
        // itself.
        if (c >= 0) open_.push_back(c);
        return c;
    }
    // One request head; empty when the connection closed first.
    std::string read_head(int c) {
        // Reads one byte at a time so that nothing after the blank line is taken from the socket;
        // with a larger buffer the start of a body or of the next request could be lost. A head
        // cut off halfway gives an empty result and is not recorded.
        std::string head;
        char ch;
        while (head.find("\r\n\r\n") == std::string::npos && ::read(c, &ch, 1) == 1) head += ch;
        if (head.find("\r\n\r\n") == std::string::npos) return {};
        heads_.push_back(head.substr(0, head.find("\r\n")));
        return head;
    }
    void write(int c, const std::string& bytes) {
        EXPECT_EQ(::write(c, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Blocks until the peer goes away.
    void idle() { (void)::accept(fd_, nullptr, nullptr); }

    // Ends the script (a pending accept fails) and gives the request lines it read.
    std::vector<std::string> finish() {
        // The test makes `finish` return the lines and the destructor calls it again, so the
        // second call must skip the join. Shutting down the listener wakes a waiting `accept`, but
        // not a read on an accepted connection: a script that may be reading needs its client
        // closed first, or the join waits on. `heads_` has no lock and is read here once the
        // thread is gone.
        if (thread_.joinable()) {
            ::shutdown(fd_, SHUT_RDWR);
            thread_.join();
        }
        return heads_;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> open_;
    std::vector<std::string> heads_;
    std::thread thread_;
};

// The length matches the two-byte body, so the client knows where the answer ends without a close,
// and the connection can be used again.
const std::string kSmallAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// The peer answers on its first connection only and never closes it, so however long
// the client waits between requests, only the agent decides to take it again.
TEST(HttpAgent, ReusesItsConnectionForLaterRequests) {
    // The script accepts once. A request on a second connection would sit in the listen queue
    // without an answer and fail, so three successes need a single connection.
    ScriptedPeer peer([](ScriptedPeer& p) {
        int c = p.accept();
        while (c >= 0 && !p.read_head(c).empty()) p.write(c, kSmallAnswer);
    });
    {
        auto agent = http::agent();
        ASSERT_TRUE(agent.send("GET", peer.url() + "/a", {}).ok());
        // DELETE shares the connection with GET, whereas POST and PUT get one of their own.
        ASSERT_TRUE(agent.send("DELETE", peer.url() + "/b", {}).ok());
        ASSERT_TRUE(agent.send("GET", peer.url() + "/c", {}).ok());
    }  // the agent's connection closes, so the script ends
    EXPECT_EQ(peer.finish(), (std::vector<std::string>{"GET /a HTTP/1.1", "DELETE /b HTTP/1.1", "GET /c HTTP/1.1"}));
}

// The server closes an idle kept-alive connection just as the next request arrives on
// it: GET and DELETE go out once more on a new connection, and succeed.
TEST(HttpAgentResend, GetAndDeleteAreSentAgainWhenAnIdleConnectionClosesBeforeTheAnswer) {
    for (const char* method : {"GET", "DELETE"}) {
        SCOPED_TRACE(method);
        std::optional<http::Outcome> second;
        std::vector<std::string> heads;
        {
            ScriptedPeer peer([](ScriptedPeer& p) {
                int first = p.accept();
                p.read_head(first);
                p.write(first, kSmallAnswer);
                // Reading the request before shutting down records its line, which proves that it
                // arrived on the old connection. The later lines then serve the repeat; if none
                // comes, the pending accept fails and the script returns.
                p.read_head(first);  // the reused connection's request, never answered
                ::shutdown(first, SHUT_RDWR);
                int again = p.accept();
                if (again < 0) return;
                p.read_head(again);
                p.write(again, kSmallAnswer);
            });
            {
                auto agent = http::agent();
                ASSERT_TRUE(agent.send("GET", peer.url() + "/first", {}).ok());
                second = agent.send(method, peer.url() + "/second", {});
            }  // the agent's connections close, so a script still reading ends
            heads = peer.finish();
        }
        ASSERT_TRUE(second->ok()) << kind_of(*second);
        EXPECT_EQ((*second)->body, "ok");
        const std::string line = std::string(method) + " /second HTTP/1.1";
        // The same line twice means one repeat and no more: the first copy came on the closing
        // connection, the second on the new one.
        EXPECT_EQ(heads, (std::vector<std::string>{"GET /first HTTP/1.1", line, line}));
    }
}

TEST(HttpAgentTransport, APeerThatStopsTakingTheRequestIsAWriteTimeOut) {
    ScriptedPeer peer([](ScriptedPeer& p) {
        // The connection remains open because the peer keeps its descriptor, so the agent sees
        // full buffers and not a closed socket. The stall is then reported as "Io", the same kind
        // as a missing answer.
        p.accept();  // and never reads
        p.idle();
    });
    http::Settings s;
    s.read_timeout = std::chrono::minutes(10);  // only the write time-out can end this
    s.write_timeout = std::chrono::milliseconds(300);
    auto agent = http::agent(s);
    // Far more than the kernel buffers on both sides hold.
    std::string body(64u * 1024 * 1024, ' ');
    EXPECT_EQ(kind_of(agent.send("PUT", peer.url() + "/big", {}, std::move(body))), "Io");
}

// A body that keeps coming, a byte well within the read time-out each time, ends at the
// request's overall limit as a read time-out of the answer. The head must come within
// that limit, hence a longer one where the server was too late.
TEST(HttpAgentTransport, ATricklingBodyEndsAtTheOverallLimit) {
    auto r = testsupport::with_growing_timeouts(
        [](std::chrono::milliseconds limit) {
            // Atomic because the provider runs on a server thread, and declared before the server
            // so that it outlives the provider's reference to it.
            std::atomic<bool> stopping = false;
            TestServer server;
            server.on([&](const RecordedRequest&, httplib::Response& res) {
                res.set_chunked_content_provider("application/json", [&](size_t offset, httplib::DataSink& sink) {
                    // 60 s at the least: far beyond the longest limit.
                    if (offset >= 600 || stopping) return false;
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    return sink.write(" ", 1);
                });
            });
            http::Settings s;
            // Just the overall limit is changed. With a byte every 100 ms the default read
            // time-out keeps starting afresh and would not end the body.
            s.overall_limit = limit;
            auto agent = http::agent(s);
            auto outcome = agent.send("GET", server.url() + "/trickle", {});
            // Tells the provider to stop at its next call, so that shutting the server down does
            // not wait for the rest of the trickle.
            stopping = true;
            return outcome;
        },
        [](const http::Outcome& o) { return o.ok(); });
    ASSERT_TRUE(r.ok()) << kind_of(r);
    ASSERT_TRUE(r->body_fault.has_value()) << "the whole body arrived: the limit did not end it";
    EXPECT_TRUE(r->body_fault->timed_out);
    EXPECT_EQ(http::read_json(*r).error(), "Connection timed out (os error 110)");
}

// The same for a head that trickles in, and for a limit that a chain of redirects uses
// up: it covers the whole request, not each hop.
TEST(HttpAgentTransport, ATricklingHeadAndSlowRedirectsEndAtTheOverallLimit) {
    ScriptedPeer trickling([](ScriptedPeer& p) {
        int c = p.accept();
        if (c < 0) return;
        p.read_head(c);
        std::string head = "HTTP/1.1 200 OK\r\nX-Slow: ";
        // The first send carries the status line and an unfinished header, and each later one adds
        // a single "x", for about 30 seconds at most. Once the agent gives up, sending fails and
        // the loop ends; `MSG_NOSIGNAL` keeps that failure from raising SIGPIPE, which would end
        // the whole test program.
        for (int i = 0; i < 300 && ::send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0; ++i) {
            head = "x";
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    TestServer redirecting;
    redirecting.on([&](const RecordedRequest& req, httplib::Response& res) {
        // Each hop takes 0.4 s: four of them pass a 1-second limit, none alone does.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        // Four redirects are within the allowed number, so without the limit the chain would reach
        // "/4" and succeed after five waits, about 2 seconds. With it, "/0" and "/1" take 0.8 s
        // and the limit falls within the wait for "/2".
        int n = std::atoi(req.path.substr(1).c_str());
        if (n < 4) {
            res.status = 302;
            res.set_header("Location", "/" + std::to_string(n + 1));
        }
    });
    http::Settings s;
    s.overall_limit = std::chrono::seconds(1);
    auto agent = http::agent(s);
    EXPECT_EQ(kind_of(agent.send("GET", trickling.url() + "/", {})), "Io");
    auto chained = http::agent(s);
    // The limit passes while the third hop waits for its answer, or before it connects.
    const std::string chain = kind_of(chained.send("GET", redirecting.url() + "/0", {}));
    EXPECT_TRUE(chain == "Io" || chain == "ConnectionFailed") << chain;
    EXPECT_LT(redirecting.requests().size(), 5u);
}

TEST(HttpAgentSettings, TheOverallLimitIsTwoMinutesUnlessTheEnvironmentShortensIt) {
    // Plain digits from 1 to 119 shorten the limit, and 120 equals it. Larger numbers do not
    // extend it, and zero, a sign, a unit, an empty value or a number too large for 64 bits leave
    // the two minutes in place.
    const std::pair<std::optional<std::string>, std::chrono::milliseconds> cases[] = {
        {std::nullopt, std::chrono::minutes(2)},
        {"5", std::chrono::seconds(5)},
        {"119", std::chrono::seconds(119)},
        {"120", std::chrono::minutes(2)},
        {"121", std::chrono::minutes(2)},
        {"600", std::chrono::minutes(2)},
        {"0", std::chrono::minutes(2)},
        {"-3", std::chrono::minutes(2)},
        {"+3", std::chrono::minutes(2)},
        {"3s", std::chrono::minutes(2)},
        {"", std::chrono::minutes(2)},
        {"99999999999999999999", std::chrono::minutes(2)},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.value_or("(unset)"));
        if (value) ::setenv("BKF_REQUEST_TIME_LIMIT", value->c_str(), 1);
        else ::unsetenv("BKF_REQUEST_TIME_LIMIT");
        // The variable is read when a `Settings` object is made, so the check needs a new object
        // after each change of the environment.
        EXPECT_EQ(http::Settings{}.overall_limit, expected);
    }
    ::unsetenv("BKF_REQUEST_TIME_LIMIT");
}

// An answer of `size` bytes, streamed in pieces without a length and without pauses;
// `reached_end` is set before the last piece goes out.
void stream_answers(TestServer& server, int status, std::atomic<bool>& reached_end) {
    // The path names the size in bytes, so "/16777217" asks for one byte more than 16 MiB.
    // `reached_end` is held by reference and has to outlive the server.
    server.on([status, &reached_end](const RecordedRequest& r, httplib::Response& res) {
        const std::size_t size = std::stoull(r.path.substr(1));
        res.status = status;
        // `size` is copied because the provider is called after this handler has returned, when
        // its local variables no longer exist.
        res.set_chunked_content_provider("application/json", [size, &reached_end](size_t offset,
                                                                                   httplib::DataSink& sink) {
            static const std::string piece(64 * 1024, 'x');
            if (offset >= size) {
                sink.done();
                return true;
            }
            // Trims the last piece. For 16777217 bytes, 256 full pieces of 64 KiB go out and then
            // a single byte; the call after that finds nothing left and ends the stream.
            std::size_t n = std::min(piece.size(), size - offset);
            if (offset + n == size) reached_end = true;
            return sink.write(piece.data(), n);
        });
    });
}

// The agent keeps the product's time-outs, which no stall of a busy machine reaches, and
// every answer ends by itself: only the size limit can make one a failure.
TEST(HttpAgentTransport, AnAnswerBeyondTheSizeLimitIsAnIoFailure) {
    for (int status : {200, 500}) {
        SCOPED_TRACE(status);
        std::atomic<bool> reached_end = false;
        TestServer server;
        stream_answers(server, status, reached_end);
        auto agent = http::agent();
        // Written out: 16 MiB exactly is accepted, one byte more is not.
        auto at_limit = agent.send("GET", server.url() + "/16777216", {});
        // A 500 is a failure, but its answer hangs on the error, so the same size checks serve
        // both statuses. The limit must not depend on whether the status is a success.
        const http::Response& answer = at_limit.ok() ? *at_limit : at_limit.error().response;
        EXPECT_EQ(answer.body.size(), 16777216u);
        EXPECT_FALSE(answer.body_fault.has_value());
        EXPECT_EQ(kind_of(agent.send("GET", server.url() + "/16777217", {})), "Io");
        // Far beyond: refused while it arrives, so the server never gets to its end.
        reached_end = false;
        // 256 MiB is sixteen times the limit, far more than socket buffers take in. If the agent
        // stops reading early, the server therefore gets stuck or fails long before its last
        // piece.
        EXPECT_EQ(kind_of(agent.send("GET", server.url() + "/268435456", {})), "Io");
        EXPECT_FALSE(reached_end) << "the agent took in the whole answer before refusing it";
    }
}

// libcurl bounds the head itself; this keeps it so. The head ends, far beyond any bound,
// so nothing but that bound makes it a failure.
TEST(HttpAgentTransport, EndlessHeadersAreCutOffAsWell) {
    ScriptedPeer peer([](ScriptedPeer& p) {
        int c = p.accept();
        p.read_head(c);
        const std::string line = "X-Filler: " + std::string(8000, 'y') + "\r\n";
        std::string answer = "HTTP/1.1 200 OK\r\n";
        // The first pass sends the status line and the others one filler line of 8012 bytes. A
        // send that fails or falls short means that the agent has closed the connection, and the
        // script returns.
        for (int i = 0; i < 8192; ++i) {  // 64 MiB
            if (::send(c, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size()))
                return;
            answer = line;
        }
        // Completes the head properly, so an agent that read all of it would report "success 200"
        // and the expectation of "Io" would fail.
        answer = "Content-Length: 0\r\n\r\n";
        (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    });
    auto agent = http::agent();
    EXPECT_EQ(kind_of(agent.send("GET", peer.url() + "/", {})), "Io");
}

}  // namespace
