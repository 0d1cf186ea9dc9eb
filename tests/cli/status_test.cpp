// `status` as a black box: the box's folders in plain words, the two link states, the
// label column, both output forms, and the failures that end it.
#include <gtest/gtest.h>

#include "peers.hpp"

namespace clitest {
namespace {

using testsupport::RefusingPort;

// A label padded to `chars` characters with `chars - shown` spaces.
std::string row(const std::string& label, std::size_t pad, const std::string& state) {
    // The caller counts the padding, so each expected row spells out the column by hand. Shown
    // label and padding add up to 28 characters: "Invoices" is 8 plus 20, "abc" is 3 plus 25. The
    // single space after the padding comes on top of that and keeps a label that fills the column
    // apart from its state.
    return "    \u2022 " + label + std::string(pad, ' ') + " " + state + "\n";
}

// Labels at and past the column width: 28 characters fill it exactly and 30 overrun it. Both are
// expected with no padding, and neither is cut.
const std::string kThirty = "123456789012345678901234567890";
const std::string kTwentyEight = "1234567890123456789012345678";

// Every sync-state rule once, with labels that test the column.
const std::string kManyFolders =
    R"({"employee":"Ann \"E\" \u00e9","extra":[1],"folders":[)"
    R"({"folderId":"f1","label":"Invoices","boxPath":"/srv/f1"},)"
    R"({"folderId":"f2","label":"Caf\u00e9 \u00dcn\u00efc\u00f8d\u00e9 \u00f1","boxPath":"/srv/f2","sync":{"state":"idle","needBytes":0}},)"
    R"({"folderId":"f3","label":"abc","boxPath":"/srv/f3","sync":{"state":"error","needBytes":5}},)"
    R"({"folderId":"f4","label":"123456789012345678901234567890","boxPath":"/srv/f4","sync":{"state":"Idle"}},)"
    R"({"folderId":"f5","label":"1234567890123456789012345678","boxPath":"/srv/f5","sync":{"state":"scanning"}},)"
    R"({"folderId":"f6","label":"\ud83d\udcc1 Docs","boxPath":"/srv/f6","sync":null},)"
    R"({"folderId":"f7","label":"","boxPath":"/srv/f7","sync":{"state":null,"needBytes":-1}},)"
    R"({"folderId":"f8","label":"y","boxPath":"/srv/f8","sync":{"state":"sync-preparing"}},)"
    R"({"folderId":"f9","label":"z","boxPath":"/srv/f9","sync":{"state":"syncing","needBytes":0}},)"
    R"({"folderId":"f10","label":"e","boxPath":"/srv/f10","sync":{"state":"error","other":true}},)"
    R"({"folderId":"f11","label":"w","boxPath":"/srv/f11","sync":{}},)"
    R"({"folderId":"f12","label":"p","boxPath":"/srv/f12","sync":{"state":"paused","needBytes":0}},)"
    R"({"folderId":"f13","label":"tab\there\u0001\u001f\u007f/","boxPath":"/srv/f13","sync":{"state":"","needBytes":null}})"
    R"(],"syncthing":{"reachable":true,"version":"x"}})";

class StatusCommand : public ::testing::Test {
protected:
    // Leaves a paired sandbox in which a run can succeed. A test still has to set the box's answer
    // before it runs the command.
    void SetUp() override {
        Config c;
        // The trailing slash must not reach the request path: the tests expect "GET /status", not
        // a doubled slash.
        c.provision_url = box.url() + "/";
        c.employee_id = 7;
        // Local records do not show: status is the box's view.
        c.folders = {{"local-only", "Local only", "/x", "/y"}};
        write_config(sandbox, c);
        write_file(secret_file(sandbox, "box.test"), kSessionSecret);
        // The list is keyed by device id. The link counts as connected only through the entry
        // under the box's own id, so the link tests replace this list.
        engine.set_connections({{kBoxId, {{"connected", true}, {"address", "x"}}}});
    }

    // Puts the fake engine's options after the test's own arguments. A test that needs another
    // engine address has to call run_checked itself.
    testsupport::Completed status(const std::vector<std::string>& args = {}) {
        return run_checked(sandbox, with(with({"status"}, args), engine.options()));
    }

    HelperSandbox sandbox;
    FakeEngine engine;
    FakeBox box;
};

TEST_F(StatusCommand, TextShowsEachFolderInPlainWords) {
    box.answer_status(200, kManyFolders);
    // A missing or null `sync` reads as starting (f1, f6). An error with 5 bytes still needed is
    // syncing (f3), one without `needBytes` stays an error (f10). A missing or null `state` is up
    // to date, even with -1 bytes (f7, f11). Names match by exact case, so "Idle" is shown as
    // sent, and so is the empty state of f13. Padding counts characters after escaping, not bytes:
    // f13 prints as 21, with the tab as one and three escapes of four, plus 7.
    expect_run(status(),
               {"Brackenfold \u2014 connected as \"Ann \"E\" \u00e9\".\n"
                "  Team box: online   \u00b7   This computer \u2194 box: connected\n"
                "  Folders (13):\n" +
                    row("Invoices", 20, "starting\u2026") +
                    row("Caf\u00e9 \u00dcn\u00efc\u00f8d\u00e9 \u00f1", 14, "up to date") +
                    row("abc", 25, "syncing\u2026") + row(kThirty, 0, "Idle") + row(kTwentyEight, 0, "checking\u2026") +
                    row("\U0001F4C1 Docs", 22, "starting\u2026") + row("", 28, "up to date") +
                    row("y", 27, "syncing\u2026") + row("z", 27, "syncing\u2026") + row("e", 27, "error") +
                    row("w", 27, "up to date") + row("p", 27, "paused") + row("tab\there\\x01\\x1f\\x7f/", 7, ""),
                "", 0});

    // One run sends one request to each side: the box gets the session secret, the engine its own
    // key. The size is asserted because the lines after it index the first request.
    auto sent = box.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(call_of(sent[0]), "GET /status");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + kSessionSecret);
    EXPECT_EQ(sent[0].body, "");
    EXPECT_EQ(engine.calls(), std::vector<std::string>{"GET /rest/system/connections"});
    EXPECT_EQ(engine.requests()[0].header("X-API-Key"), kEngineKey);
}

TEST_F(StatusCommand, JsonShowsEachFolderInPlainWords) {
    box.answer_status(200, kManyFolders);
    // Pastes its arguments into raw JSON without escaping, so a label has to arrive in JSON form
    // already. That shows in f13: the tab and the low control characters are JSON escapes here,
    // while the 0x7f byte stays as it is, unlike in the text output. The keys stand in
    // alphabetical order, and the order matters because the output is compared as text.
    auto f = [](const std::string& id, const std::string& label, const std::string& state) {
        return R"({"boxPath":"/srv/)" + id + R"(","folderId":")" + id + R"(","label":")" + label + R"(","state":")" +
               state + R"("})";
    };
    expect_run(status({"--json"}),
               {R"({"boxConnected":true,"boxReachable":true,"employee":"Ann \"E\" )"
                "\u00e9"
                R"(","folders":[)" +
                    f("f1", "Invoices", "starting\u2026") + "," +
                    f("f2", "Caf\u00e9 \u00dcn\u00efc\u00f8d\u00e9 \u00f1", "up to date") + "," +
                    f("f3", "abc", "syncing\u2026") + "," + f("f4", kThirty, "Idle") + "," +
                    f("f5", kTwentyEight, "checking\u2026") + "," + f("f6", "\U0001F4C1 Docs", "starting\u2026") + "," +
                    f("f7", "", "up to date") + "," + f("f8", "y", "syncing\u2026") + "," +
                    f("f9", "z", "syncing\u2026") + "," + f("f10", "e", "error") + "," + f("f11", "w", "up to date") +
                    "," + f("f12", "p", "paused") + "," + f("f13", "tab\\there\\u0001\\u001f\x7f/", "") + "]}\n",
                "", 0});
}

// An absent and an empty folder list both mean no folders, and an absent `reachable` counts as
// false. The link stays "connected" throughout because it comes from the local engine, which SetUp
// left connected; the box's answer has no say in it.
TEST_F(StatusCommand, NoFoldersAndAnUnreachableBoxEngine) {
    box.answer_status(200, R"({"employee":"Ann","syncthing":{}})");
    expect_run(status(), {"Brackenfold \u2014 connected as \"Ann\".\n"
                          "  Team box: offline   \u00b7   This computer \u2194 box: connected\n"
                          "  No shared folders yet.\n",
                          "", 0});
    box.answer_status(200, R"({"employee":"Ann","folders":[],"syncthing":{"reachable":false}})");
    expect_run(status({"--json"}), {R"({"boxConnected":true,"boxReachable":false,"employee":"Ann","folders":[]})"
                                    "\n",
                                    "", 0});
}

// What the local engine says about the box's connection.
struct Link {
    std::string name;
    std::optional<nlohmann::json> connections;  // absent: the engine is down
    // Any value but 200 makes the engine answer the connections request with that status, whatever
    // `connections` holds.
    int engine_status = 200;
};

// GoogleTest prints the parameter through this operator when a case fails; without it the struct
// would be shown as raw bytes.
std::ostream& operator<<(std::ostream& os, const Link& l) {
    return os << l.name;
}

// StatusCommand already derives from Test, so only the parameter interface is added. TestWithParam
// would bring in a second Test base.
class StatusLink : public StatusCommand, public ::testing::WithParamInterface<Link> {};

// All parameters share one expected output with exit code 0: trouble on the engine's side is
// reported as a link state and does not fail the command.
TEST_P(StatusLink, AnythingButALiveConnectionIsNotConnected) {
    const auto& c = GetParam();
    box.answer_status(200, R"({"employee":"Ann","syncthing":{"reachable":true}})");
    RefusingPort down;
    // A copy, so that the engine's address at index 1 can be swapped for the refusing port. This
    // relies on the order in which options() lists its entries.
    std::vector<std::string> engine_options = engine.options();
    if (!c.connections)
        engine_options[1] = "http://127.0.0.1:" + std::to_string(down.port());
    else
        engine.set_connections(*c.connections);
    if (c.engine_status != 200) engine.fail("GET", "/rest/system/connections", c.engine_status);

    expect_run(run_checked(sandbox, with({"status"}, engine_options)),
               {"Brackenfold \u2014 connected as \"Ann\".\n"
                "  Team box: online   \u00b7   This computer \u2194 box: not connected\n"
                "  No shared folders yet.\n",
                "", 0});
    expect_run(run_checked(sandbox, with({"status", "--json"}, engine_options)),
               {R"({"boxConnected":false,"boxReachable":true,"employee":"Ann","folders":[]})"
                "\n",
                "", 0});
}

// Only a boolean true under the box's exact device id counts as connected. A null, the text
// "true", an entry of another device and the id in another letter case all give "not connected"
// instead of an error about the answer's shape.
INSTANTIATE_TEST_SUITE_P(
    Engine, StatusLink,
    ::testing::Values(Link{"EngineDown", std::nullopt}, Link{"EngineError", nlohmann::json::object(), 500},
                      Link{"NoSuchDevice", nlohmann::json{{"OTHER", {{"connected", true}}}}},
                      Link{"NotConnected", nlohmann::json{{kBoxId, {{"connected", false}}}}},
                      Link{"ConnectedNull", nlohmann::json{{kBoxId, {{"connected", nullptr}}}}},
                      Link{"ConnectedAsText", nlohmann::json{{kBoxId, {{"connected", "true"}}}}},
                      Link{"DeviceIdDiffersInCase",
                           nlohmann::json{{"boxboxa-1111111-2222222-3333333-4444444-5555555-6666666-boxboxz",
                                           {{"connected", true}}}}}),
    ParamName());

// Failures of the box's status: the command ends before the engine is asked.
struct BoxFailure {
    std::string name;
    int status;  // 0: the box is down
    std::string body;
    Expected expected;
};

std::ostream& operator<<(std::ostream& os, const BoxFailure& b) {
    return os << b.name;
}

class StatusBoxFails : public StatusCommand, public ::testing::WithParamInterface<BoxFailure> {};

// The cases run with `--json` and still expect an empty stdout: a failure goes to stderr in this
// mode too.
TEST_P(StatusBoxFails, EndsTheCommand) {
    const auto& c = GetParam();
    RefusingPort down;
    // A box that is down needs a record pointing at the refusing port, so the one from SetUp is
    // replaced. The secret stays in place, which lets the run get as far as the connection.
    if (c.status == 0) {
        Config cfg;
        cfg.provision_url = "http://127.0.0.1:" + std::to_string(down.port());
        write_config(sandbox, cfg);
    } else {
        box.answer_status(c.status, c.body);
    }
    // Taken after the branch, which may rewrite the record; an earlier snapshot would make the
    // last comparison fail for BoxDown.
    auto before = config_text(sandbox);
    expect_run(status({"--json"}), c.expected);
    EXPECT_TRUE(engine.requests().empty());
    EXPECT_EQ(config_text(sandbox), before);
}

// Beyond the 16 MiB limit an answer is a broken connection, whatever it holds.
TEST_F(StatusCommand, AnAnswerBeyondTheSizeLimitIsANetworkError) {
    // 16u << 20 is 16,777,216 bytes, the limit itself. The JSON around the filler takes the answer
    // over it, by 46 bytes in the first body and 13 in the second.
    const std::string filler(16u << 20, 'A');
    box.answer_status(200, R"({"employee":")" + filler + R"(","syncthing":{"reachable":true}})");
    expect_run(status(), {"", network_error("network I/O error"), 5});
    // A 500 with a readable detail would normally end with exit 7. The size limit takes precedence
    // over the status, so the network error is expected again.
    box.answer_status(500, R"({"detail":")" + filler + R"("})");
    expect_run(status(), {"", network_error("network I/O error"), 5});
}

// Exit 5 means no usable connection, 9 a rejected session, 7 an answer that cannot be used,
// including a 200 of the wrong shape. Columns count from 1 to the last character of the offending
// value: in FoldersNull, `null` fills columns 27 to 30. Editing a body therefore moves its column.
// A null `folders` is an error although an absent one is fine. A `detail` that is not text is
// printed as JSON, hence "null", and a body that is not JSON gets a fixed wording.
INSTANTIATE_TEST_SUITE_P(
    Answers, StatusBoxFails,
    ::testing::Values(
        BoxFailure{"BoxDown", 0, "", {"", network_error("connection refused/failed"), 5}},
        BoxFailure{"Unauthorized", 401, "{}", {"", failure(kSessionExpired), 9}},
        BoxFailure{
            "HtmlError", 503, "<html>maintenance</html>", {"", server_error(503, "error while reading status"), 7}},
        BoxFailure{"DetailNull", 500, R"({"detail":null})", {"", server_error(500, "null"), 7}},
        BoxFailure{"FoldersNull",
                   200,
                   R"({"employee":"A","folders":null,"syncthing":{}})",
                   {"",
                    server_error(200,
                                 "unexpected response shape: Failed to read JSON: invalid type: null, expected a "
                                 "sequence at line 1 column 30"),
                    7}},
        BoxFailure{"ReachableNull",
                   200,
                   R"({"employee":"A","syncthing":{"reachable":null}})",
                   {"",
                    server_error(200,
                                 "unexpected response shape: Failed to read JSON: invalid type: null, expected a "
                                 "boolean at line 1 column 45"),
                    7}},
        BoxFailure{
            "NoSyncthing",
            200,
            R"({"employee":"A"})",
            {"",
             server_error(
                 200, "unexpected response shape: Failed to read JSON: missing field `syncthing` at line 1 column 16"),
             7}},
        BoxFailure{
            "FractionalNeedBytes",
            200,
            R"({"employee":"A","folders":[{"folderId":"f","label":"l","boxPath":"b","sync":{"needBytes":1.5}}],"syncthing":{}})",
            {"",
             server_error(200,
                          "unexpected response shape: Failed to read JSON: invalid type: floating point `1.5`, "
                          "expected i64 at line 1 column 92"),
             7}}),
    ParamName());

// Each run adds what the one before lacked, so the failure moves on: no record gives 10, a record
// without a secret 9, a secret without an engine key 2. The steps share one sandbox and depend on
// their order.
TEST(StatusOrder, NotPairedThenSessionExpiredThenKey) {
    HelperSandbox sandbox;
    expect_run(run_checked(sandbox, {"status", "--json"}), {"", failure(kNotPaired), 10});
    Config c;
    // No fake box stands behind this address. The last run still ends with the key error and not a
    // network error, so the key is required before the box is asked.
    c.provision_url = "http://127.0.0.1:9";
    write_config(sandbox, c);
    expect_run(run_checked(sandbox, {"status"}), {"", failure(kSessionExpired), 9});
    write_file(secret_file(sandbox, "box.test"), "");  // an empty secret is still a secret
    expect_run(run_checked(sandbox, {"status"}), {"", failure(kNeedKey), 2});
}

}  // namespace
}  // namespace clitest
