// What a box that means harm can do to a helper run: hand an https request on to plain
// http, trickle its answer to hold the run, or send texts that would act on the terminal.
// None of it may store anything, hang, or reach the terminal raw.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "peers.hpp"
#include "test_box.hpp"

namespace clitest {
namespace {

using testsupport::RecordedRequest;
using testsupport::TestServer;

TEST(HostileBox, AnHttpsPairingRedirectedToPlainHttpIsRefusedAndNothingIsStored) {
    const std::string bundle = testsupport::system_ca_bundle();
    ASSERT_FALSE(bundle.empty()) << "libcurl names no default CA bundle to stand the box's certificate in for";
    HelperSandbox sandbox;
    FakeEngine engine;
    // The plain listener answers as a box would, with a device the engine must never trust.
    TestServer plain;
    plain.on([](const RecordedRequest&, httplib::Response& res) {
        auto answer = FakeBox::pair_answer();
        answer["boxDeviceId"] = "EVILBOX-1111111-2222222-3333333-4444444-5555555-6666666-EVILBOX";
        res.set_content(answer.dump(), "application/json");
    });
    TestServer tls(true);
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        tls.on([&](const RecordedRequest&, httplib::Response& res) {
            res.status = status;
            res.set_header("Location", plain.url() + "/pair");
        });
        // Over TLS the helper trusts the box's certificate through a private mount
        // namespace, as the product would trust a real box's.
        auto got = sandbox.run(testsupport::trust_box_command(tls.certificate_file(), bundle, kHelper,
                                                              with({"pair", kToken, "--provision-url", tls.url()},
                                                                   engine.options())),
                               {{"XDG_RUNTIME_DIR", sandbox.dir().file("no-runtime")}, {"HOSTNAME", "desk-1"}},
                               "unshare");
        // 307 and 308 keep a POST from being repeated at all; the others would turn it
        // into a GET to the plain listener.
        if (status == 307 || status == 308)
            expect_run(got, {"", server_error(200, "unexpected response shape: Failed to read JSON: EOF while "
                                                   "parsing a value at line 1 column 0"),
                             7});
        else
            expect_run(got, {"", network_error("InsecureRequestHttpsOnly"), 5});
    }
    EXPECT_EQ(tls.requests().size(), 5u) << "the https box was not asked";
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(data_file(sandbox, "client-config.json")));
    EXPECT_FALSE(std::filesystem::exists(data_file(sandbox, "secrets")));
    for (const auto& call : engine.calls()) EXPECT_EQ(call, "GET /rest/system/status");
    EXPECT_TRUE(engine.devices().empty());
}

class PairedRun : public ::testing::Test {
protected:
    void SetUp() override {
        Config c;
        c.provision_url = box.url();
        c.employee_id = 7;
        write_config(sandbox, c);
        write_file(secret_file(sandbox, "box.test"), kSessionSecret);
    }

    testsupport::Completed run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
        return run_checked(sandbox, with(args, engine.options()), std::move(env));
    }

    HelperSandbox sandbox;
    FakeEngine engine;
    FakeBox box;
};

// An answer that never ends but never pauses long enough for the read time-out either.
class TricklingBox {
public:
    TricklingBox() {
        server_.on([this](const RecordedRequest&, httplib::Response& res) {
            res.set_chunked_content_provider("application/json", [this](size_t offset, httplib::DataSink& sink) {
                // Bounded, so a helper without the limit ends the test with a wrong answer
                // rather than holding it.
                if (offset >= 300 || stopping_) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return sink.write(offset == 0 ? "{" : " ", 1);
            });
        });
    }
    ~TricklingBox() { stopping_ = true; }
    std::string url() const { return server_.url(); }

private:
    std::atomic<bool> stopping_ = false;
    TestServer server_;
};

TEST_F(PairedRun, ATricklingAnswerEndsAtTheRequestLimitAsATimeOut) {
    TricklingBox trickling;
    Config c;
    c.provision_url = trickling.url();
    c.employee_id = 7;
    write_config(sandbox, c);
    const auto started = std::chrono::steady_clock::now();
    expect_run(run({"status"}, {{"BKF_REQUEST_TIME_LIMIT", "2"}}),
               {"", server_error(200, "unexpected response shape: Connection timed out (os error 110)"), 7});
    // Each byte came well within the 20-second read time-out: only the limit ended it.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

// Texts that would clear the screen, set the terminal's title, or move the cursor with
// an 8-bit control (U+009B), and line breaks that would pass for lines of the helper's own.
const std::string kClear = "\x1b[2J";
const std::string kTitle = "\x1b]0;owned\x07";
const std::string kCsi8 = "\xc2\x9b" "31m";

TEST_F(PairedRun, StatusTextShowsTheBoxsControlCharactersEscapedAndJsonAsItCame) {
    nlohmann::json answer = {
        {"employee", "Ann" + kTitle},
        {"folders",
         {{{"folderId", "f1"}, {"label", kClear + "Invoices"}, {"boxPath", "/srv/f1"}, {"sync", {{"state", kCsi8}}}},
          {{"folderId", "f2"}, {"label", "two\nlines\r\x7f"}, {"boxPath", "/srv/f2"}}}},
        {"syncthing", {{"reachable", true}}}};
    box.answer_status(200, answer.dump());
    expect_run(run({"status"}), {"Brackenfold \u2014 connected as \"Ann\\x1b]0;owned\\x07\".\n"
                                 "  Team box: online   \u00b7   This computer \u2194 box: not connected\n"
                                 "  Folders (2):\n"
                                 "    \u2022 \\x1b[2JInvoices" + std::string(13, ' ') + " \\x9b31m\n"
                                 "    \u2022 two\nlines\\x0d\\x7f" + std::string(11, ' ') + " starting\u2026\n",
                                 "", 0});
    expect_run(run({"status", "--json"}),
               {R"({"boxConnected":false,"boxReachable":true,"employee":"Ann\u001b]0;owned\u0007","folders":[)"
                R"({"boxPath":"/srv/f1","folderId":"f1","label":"\u001b[2JInvoices","state":")" + kCsi8 + R"("},)"
                R"({"boxPath":"/srv/f2","folderId":"f2","label":"two\nlines\r)" "\x7f" R"(","state":"starting…"}]})"
                "\n",
                "", 0});
}

TEST_F(PairedRun, AnErrorDetailStaysWithinItsTwoLines) {
    box.answer_status(500, nlohmann::json{{"detail", "first\nsecond\r\n  (details: forged)" + kClear}}.dump());
    for (const std::vector<std::string>& args : {std::vector<std::string>{"status"}, {"status", "--json"}})
        expect_run(run(args), {"", server_error(500, "first\\x0asecond\\x0d\\x0a  (details: forged)\\x1b[2J"), 7});
}

TEST(HostileBox, PairPrintsTheEmployeeAndBoxDeviceEscaped) {
    HelperSandbox sandbox;
    FakeEngine engine;
    FakeBox box;
    auto answer = FakeBox::pair_answer();
    answer["employee"] = "Ann" + kTitle;
    answer["boxDeviceId"] = kClear + "BOXBOXA-1111111-2222222-3333333-4444444-5555555-6666666-BOXBO" + kCsi8;
    box.answer_pair(200, answer.dump());
    auto got = run_checked(sandbox, with({"pair", kToken, "--provision-url", box.url()}, engine.options()),
                           {{"HOSTNAME", "desk-1"}});
    expect_run(got, {"\u2713 Connected to Brackenfold as \"Ann\\x1b]0;owned\\x07\".\n"
                     "  This device is paired; the box is now trusted for syncing.\n"
                     "  Box device: \\x1b[2JBOX\u2026XBO\\x9b31m\n"
                     "  Session saved to private file (0600).\n"
                     "Next: share a folder to start syncing.\n",
                     "", 0});
}

}  // namespace
}  // namespace clitest
