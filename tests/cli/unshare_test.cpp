// `unshare` as a black box: how the key finds a record, what the box and the engine
// are asked, what is saved, and what each failure leaves.
#include <gtest/gtest.h>

#include "peers.hpp"

namespace clitest {
namespace {

using testsupport::RefusingPort;

// The fields are folder id, label, local path and box path. The entries are made to collide: the
// second id equals the first label except for case, the third label starts with a non-ASCII
// letter, and the last two share an id. The lookup cases depend on these clashes and on the order
// of the entries.
const std::vector<Record> kRecords = {
    {"bf-7-inv", "Invoices", "/home/ann/Invoices", "/srv/inv"},
    {"invoices", "Receipts", "/home/ann/Receipts", "/srv/rec"},
    {"bf-7-ar", "\u00c4rger", "/home/ann/\u00c4rger", "/srv/ar"},
    {"bf-7-dup", "Dup", "/p/dup1", "/srv/d1"},
    {"bf-7-dup", "Dup 2", "/p/dup2", "/srv/d2"},
};

// The label is the found record's, or the key as typed when no record matched. In that case the
// path is absent too, and the sentence names no location.
std::string stopped_text(const std::string& label, const std::optional<std::string>& path) {
    return "\u2713 Stopped sharing \"" + label + "\".\n" +
           (path ? "  Your files are kept at " + *path + "; they just no longer sync.\n"
                 : std::string("  Your local files are kept; they just no longer sync.\n"));
}

// ordered_json writes the keys in the order given here, which matters because the output is
// compared as text. `local` tells whether the engine removed the folder and `server` whether the
// box did. Dropping the saved record shows in neither: it can happen with both false.
std::string stopped_json(const std::string& id, bool local, bool server) {
    return nlohmann::ordered_json{{"folderId", id}, {"ok", true}, {"removedLocal", local}, {"removedServer", server}}
               .dump() +
           "\n";
}

class UnshareCommand : public ::testing::Test {
protected:
    void SetUp() override {
        config.provision_url = box.url();
        config.employee_id = 7;
        config.folders = kRecords;
        write_config(sandbox, config);
        write_file(secret_file(sandbox, "box.test"), kSessionSecret);
        // Each record's folder exists on both fakes, so a delete finds something to remove on
        // either side unless a test sets up a failure.
        for (const auto& r : kRecords) {
            box.add_folder(r.folder_id, r.label, r.box_path);
            engine.put_folder({{"id", r.folder_id}, {"path", r.local_path}});
        }
    }

    testsupport::Completed unshare(const std::vector<std::string>& args) {
        return run_checked(sandbox, with(with({"unshare"}, args), engine.options()));
    }

    // Drops every record with the id, so both "bf-7-dup" entries go together. An id that no record
    // has returns the full list, which is what the keys without a match expect.
    std::vector<Record> without(const std::string& id) const {
        std::vector<Record> out;
        for (const auto& r : kRecords)
            if (r.folder_id != id) out.push_back(r);
        return out;
    }

    // Compares the text of the whole file, so a change to another field or to the layout fails as
    // well. `config` must match what the test last wrote to the sandbox.
    void expect_records(const std::vector<Record>& folders) {
        Config want = config;
        want.folders = folders;
        EXPECT_EQ(config_text(sandbox), layout(want));
    }

    HelperSandbox sandbox;
    FakeEngine engine;
    FakeBox box;
    Config config;
};

// Which record a key finds.
struct Key {
    std::string name;
    std::vector<std::string> args;
    std::string id;       // the id removed, as text
    std::string encoded;  // the id in a request path
    // What the message names: the found record's label, or the key as typed when nothing matched.
    std::string label;
    std::optional<std::string> path;  // the found record's local path
};

std::ostream& operator<<(std::ostream& os, const Key& k) {
    return os << k.name;
}

class UnshareKey : public UnshareCommand, public ::testing::WithParamInterface<Key> {};

// Both peers get exactly one DELETE, by folder id, even when the key was a label or two records
// share the id.
TEST_P(UnshareKey, RemovesOnTheBoxInTheEngineAndInTheRecord) {
    const auto& c = GetParam();
    expect_run(unshare(c.args), {stopped_text(c.label, c.path), "", 0});
    auto sent = box.requests();
    ASSERT_EQ(calls_of(sent), std::vector<std::string>{"DELETE /folders/" + c.encoded});
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + kSessionSecret);
    EXPECT_EQ(sent[0].body, "");
    EXPECT_EQ(engine.calls(), std::vector<std::string>{"DELETE /rest/config/folders/" + c.encoded});
    expect_records(without(c.id));
}

// An exact id anywhere beats a label match: "invoices" fits the first record's label when case is
// ignored, but it is the second record's id, so Receipts goes. `--folder-id` wins over `--label`,
// which wins over the positional argument, and each is tried as id and as label. With a shared id
// the first record supplies label and path. Only ASCII letters ignore case, and spaces are not
// trimmed, so the last two keys match nothing and are sent as ids themselves, percent-encoded as
// UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Lookup, UnshareKey,
    ::testing::Values(
        Key{"FolderId", {"--folder-id", "bf-7-inv"}, "bf-7-inv", "bf-7-inv", "Invoices", "/home/ann/Invoices"},
        Key{"LabelIgnoringAsciiCase",
            {"--label", "INVOICES"},
            "bf-7-inv",
            "bf-7-inv",
            "Invoices",
            "/home/ann/Invoices"},
        Key{"ExactIdAnywhereBeatsAnEarlierLabel",
            {"--label", "invoices"},
            "invoices",
            "invoices",
            "Receipts",
            "/home/ann/Receipts"},
        Key{"FolderIdOptionAlsoMatchesLabels",
            {"--folder-id", "receipts"},
            "invoices",
            "invoices",
            "Receipts",
            "/home/ann/Receipts"},
        Key{"Positional", {"bf-7-ar"}, "bf-7-ar", "bf-7-ar", "\u00c4rger", "/home/ann/\u00c4rger"},
        Key{"FolderIdWinsOverLabel",
            {"--label", "Invoices", "--folder-id", "bf-7-ar"},
            "bf-7-ar",
            "bf-7-ar",
            "\u00c4rger",
            "/home/ann/\u00c4rger"},
        Key{"LabelWinsOverPositional",
            {"bf-7-ar", "--label", "receipts"},
            "invoices",
            "invoices",
            "Receipts",
            "/home/ann/Receipts"},
        Key{"EveryRecordWithTheIdGoes", {"--folder-id", "bf-7-dup"}, "bf-7-dup", "bf-7-dup", "Dup", "/p/dup1"},
        Key{"NonAsciiCaseIsNotFolded",
            {"--label", "\u00e4rger"},
            "\u00e4rger",
            "%C3%A4rger",
            "\u00e4rger",
            std::nullopt},
        Key{"LabelWithADifferentLengthIsNoMatch",
            {"--label", "Invoices "},
            "Invoices ",
            "Invoices%20",
            "Invoices ",
            std::nullopt}),
    ParamName());

TEST_F(UnshareCommand, JsonReportsWhatEachSideRemoved) {
    expect_run(unshare({"--folder-id", "bf-7-inv", "--json"}), {stopped_json("bf-7-inv", true, true), "", 0});
    expect_records(without("bf-7-inv"));
    // Gone on the box already, still in the engine.
    box.fail_delete(404, "{}");
    // A 404 from the box counts as already removed: the run goes on to the engine, reports
    // `removedServer` as false and still succeeds.
    expect_run(unshare({"--json", "--label", "receipts"}), {stopped_json("invoices", true, false), "", 0});
}

TEST_F(UnshareCommand, UnknownKeyIsAskedForOnBothSides) {
    // Stored in another layout: the record is written back in the fixed one even though
    // nothing was dropped.
    write_file(
        data_file(sandbox, "client-config.json"),
        R"({"note":"x","folders":[],"paired_at":"1700000000","employee_id":7,"box_address":"tcp://box.test:22000",)"
        R"("box_device_id":")" +
            kBoxId + R"(","device_id":")" + kLocalId +
            R"(","employee":"Ann Example","server_host":"box.test","provision_url":")" + box.url() + R"("})");
    // No record matches, so the key itself serves as the folder id. The space becomes %20 and the
    // slash %2F, which keeps the id a single path segment. Neither fake holds such a folder, hence
    // two false values with exit 0.
    expect_run(unshare({"My Docs/2", "--json"}), {stopped_json("My Docs/2", false, false), "", 0});
    EXPECT_EQ(box.calls(), std::vector<std::string>{"DELETE /folders/My%20Docs%2F2"});
    EXPECT_EQ(engine.calls(), std::vector<std::string>{"DELETE /rest/config/folders/My%20Docs%2F2"});
    // The file written above has no folders, unlike the fixture's config, so the expectation is
    // emptied to match. The comparison also shows that the extra `note` key does not survive the
    // rewrite.
    config.folders.clear();
    EXPECT_EQ(config_text(sandbox), layout(config));

    expect_run(unshare({"--label", "Gone"}), {stopped_text("Gone", std::nullopt), "", 0});
}

TEST_F(UnshareCommand, ALeftoverRecordIsDroppedWhenBothSidesAreGone) {
    box.fail_delete(404, R"({"detail":"no such folder"})");
    // The path stops before the id, so the failure applies to whichever folder the command asks
    // for.
    engine.fail("DELETE", "/rest/config/folders/", 404);
    // Nothing was removed on either side, yet the run succeeds and the record goes. A repeated run
    // can thus clear a record whose folder has already disappeared everywhere.
    expect_run(unshare({"--folder-id", "bf-7-inv", "--json"}), {stopped_json("bf-7-inv", false, false), "", 0});
    expect_records(without("bf-7-inv"));
}

// Failures: the order of the early ones, and what the later ones leave behind.
TEST_F(UnshareCommand, EarlyFailuresComeInOrder) {
    // Each setup gets one check further: no record gives 10, no secret 9, no engine key 2. These
    // runs name no folder either, so that error has to come last.
    HelperSandbox unpaired;
    expect_run(run_checked(unpaired, {"unshare"}), {"", failure(kNotPaired), 10});
    HelperSandbox no_secret;
    write_config(no_secret, config);
    expect_run(run_checked(no_secret, {"unshare"}), {"", failure(kSessionExpired), 9});
    expect_run(run_checked(sandbox, {"unshare"}), {"", failure(kNeedKey), 2});
    // The parser accepts `--path`, but it does not say which folder to remove, so the missing key
    // is what gets reported.
    expect_run(unshare({"--path", "x", "--json"}),
               {"", failure("unshare needs --folder-id <id> or --label <name>"), 2});
    EXPECT_TRUE(box.requests().empty());
    EXPECT_TRUE(engine.requests().empty());
    expect_records(kRecords);
}

TEST_F(UnshareCommand, BoxDownKeepsEverything) {
    RefusingPort down;
    config.provision_url = "http://127.0.0.1:" + std::to_string(down.port());
    write_config(sandbox, config);
    auto before = config_text(sandbox);
    expect_run(unshare({"--label", "Invoices"}), {"", network_error("connection refused/failed"), 5});
    // The box is asked first. When it cannot be reached the engine is left alone and the record
    // stays, so the same command can be run again.
    EXPECT_TRUE(engine.requests().empty());
    EXPECT_EQ(config_text(sandbox), before);
    auto listed = run_checked(sandbox, {"list", "--json"});
    EXPECT_NE(listed.out.find(R"("folder_id":"bf-7-inv")"), std::string::npos) << listed.out;
}

// status_test.cpp has a struct of the same name with a special status 0. The unnamed namespace
// keeps the two types apart when both files are linked into one program.
struct BoxFailure {
    std::string name;
    int status;
    std::string body;
    Expected expected;
};

std::ostream& operator<<(std::ostream& os, const BoxFailure& b) {
    return os << b.name;
}

class UnshareBoxFails : public UnshareCommand, public ::testing::WithParamInterface<BoxFailure> {};

// Unlike a 404, these refusals stop the command before the engine or the record is touched.
TEST_P(UnshareBoxFails, KeepsEverything) {
    const auto& c = GetParam();
    box.fail_delete(c.status, c.body);
    expect_run(unshare({"--folder-id", "bf-7-inv"}), c.expected);
    EXPECT_TRUE(engine.requests().empty());
    expect_records(kRecords);
}

// A `detail` that is text is shown as it is, and another JSON value is printed in JSON form, so
// the empty array gives "[]". A body that is not JSON, like "oops", gets a fixed wording instead.
INSTANTIATE_TEST_SUITE_P(
    Answers, UnshareBoxFails,
    ::testing::Values(
        BoxFailure{"Unauthorized", 401, "{}", {"", failure(kSessionExpired), 9}},
        BoxFailure{"Conflict", 409, R"({"detail":"folder busy"})", {"", server_error(409, "folder busy"), 7}},
        BoxFailure{"PlainError", 500, "oops", {"", server_error(500, "error while removing the folder"), 7}},
        BoxFailure{"EmptyArrayDetail", 400, R"({"detail":[]})", {"", server_error(400, "[]"), 7}}),
    ParamName());

// The box comes first, so an engine failure leaves the work half done: the folder is gone on the
// box but still recorded here. The record is dropped only after the engine has answered as well. A
// second run can then still find the folder by id or label, and the box's 404 no longer stops it.
TEST_F(UnshareCommand, EngineFailureAfterTheBoxDeleteKeepsTheRecord) {
    engine.fail("DELETE", "/rest/config/folders/", 500);
    expect_run(unshare({"--folder-id", "bf-7-inv", "--json"}),
               {"", engine_error("local Syncthing returned status 500 while removing the local folder"), 6});
    EXPECT_EQ(box.calls(), std::vector<std::string>{"DELETE /folders/bf-7-inv"});
    EXPECT_FALSE(box.folder_ids().count("bf-7-inv"));
    expect_records(kRecords);
}

TEST_F(UnshareCommand, EngineDownAfterTheBoxDeleteKeepsTheRecord) {
    RefusingPort down;
    // Called directly because the fixture's helper would add the fake engine's options, and this
    // run needs the refusing port as the engine address.
    auto got = run_checked(sandbox, {"unshare", "Invoices", "--local-api-url",
                                     "http://127.0.0.1:" + std::to_string(down.port()), "--local-api-key", kEngineKey});
    expect_run(got, {"", engine_error("local Syncthing not reachable while removing the local folder"), 6});
    EXPECT_FALSE(box.folder_ids().count("bf-7-inv"));
    expect_records(kRecords);
}

}  // namespace
}  // namespace clitest
