// `share` as a black box against a scripted engine and a scripted box: which failure
// comes first, the path and label rules, the folder id, the clean-up of earlier shares,
// what each failure leaves behind, and both output forms.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "peers.hpp"

namespace clitest {
namespace {

namespace fs = std::filesystem;
using testsupport::RefusingPort;

std::string sharing_text(const std::string& label, const std::string& path) {
    return "\u2713 Sharing \"" + label + "\" with Brackenfold.\n  Folder: " + path +
           "\n  It will sync with the team automatically.\n";
}

std::string sharing_json(const std::string& id, const std::string& label, const std::string& path) {
    return nlohmann::ordered_json{{"boxPath", "/srv/brackenfold/ann/" + id},
                                  {"folderId", id},
                                  {"label", label},
                                  {"localPath", path},
                                  {"ok", true}}
               .dump() +
           "\n";
}

std::string engine_folder_body(const std::string& id, const std::string& label, const std::string& path) {
    return nlohmann::ordered_json{{"devices", {{{"deviceID", kLocalId}}, {{"deviceID", kBoxId}}}},
                                  {"fsWatcherEnabled", true},
                                  {"id", id},
                                  {"label", label},
                                  {"path", path},
                                  {"type", "sendreceive"}}
        .dump();
}

// The nanoseconds since the epoch that a folder-id suffix stands for (base 36).
long double suffix_value(const std::string& suffix) {
    long double v = 0;
    for (char c : suffix) v = v * 36 + (c <= '9' ? c - '0' : c - 'a' + 10);
    return v;
}

long double now_ns() {
    return static_cast<long double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

const std::string kNoEmployeeId =
    "this device's employee id is unknown \u2014 pass --employee-id <N>. (The provisioning service v0.5.0-s4 does "
    "not return it via /pair or /status; see docs/CONTRACTS.md \u2014 task #82 follow-up.)";

class ShareCommand : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::canonical(sandbox.dir().path()).string();
        for (const char* d : {"shares/Invoices", "shares/Photos", "shares/Caf\u00e9"})
            fs::create_directories(sandbox.dir().file(d));
        write_file(sandbox.dir().file("shares/file.txt"), "x");
        fs::create_directory_symlink(sandbox.dir().file("shares/Photos"), sandbox.dir().file("shares/link-to-photos"));
        fs::create_directory_symlink(sandbox.dir().file("nowhere"), sandbox.dir().file("shares/dangling"));
        fs::create_symlink("loop", sandbox.dir().file("shares/loop"));
        config.provision_url = box.url();
        config.employee_id = 7;
        config.folders = {{"bf-7-other", "Other", "/elsewhere/Other", "/srv/o"}};
        write_config(sandbox, config);
        write_file(secret_file(sandbox, "box.test"), kSessionSecret);
    }

    // The canonical path of a name under the sandbox.
    std::string at(const std::string& name) const { return root_ + "/" + name; }

    testsupport::Completed share(const std::vector<std::string>& args, const std::vector<std::string>& secrets = {}) {
        return run_checked(sandbox, with(with({"share"}, args), engine.options()), {}, secrets);
    }

    // The folder id the box was asked for by the last create request.
    std::string requested_id() const {
        auto sent = box.requests();
        for (auto it = sent.rbegin(); it != sent.rend(); ++it)
            if (call_of(*it) == "POST /folders") return nlohmann::json::parse(it->body)["folderId"];
        ADD_FAILURE() << "no create request";
        return {};
    }

    // The requests of one successful share with no earlier shares of the path.
    void expect_plain_share(const std::string& id, const std::string& label, const std::string& path) {
        auto sent = box.requests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(call_of(sent[0]), "POST /folders");
        EXPECT_EQ(sent[0].body, nlohmann::ordered_json({{"folderId", id}, {"label", label}}).dump());
        EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + kSessionSecret);
        EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
        auto local = engine.requests();
        ASSERT_EQ(calls_of(local),
                  (std::vector<std::string>{"GET /rest/config/folders", "PUT /rest/config/folders/" + id,
                                            "POST /rest/db/scan?folder=" + id}));
        EXPECT_EQ(local[1].body, engine_folder_body(id, label, path));
    }

    void expect_config(const std::vector<Record>& folders, std::optional<std::int64_t> employee_id) {
        Config want = config;
        want.folders = folders;
        want.employee_id = employee_id;
        EXPECT_EQ(config_text(sandbox), layout(want));
    }

    HelperSandbox sandbox;
    FakeEngine engine;
    FakeBox box;
    Config config;
    std::string root_;
};

TEST_F(ShareCommand, SharesRecordsAndPrints) {
    long double before = now_ns();
    auto got = share({"--path", "shares/Invoices"});
    long double after = now_ns();
    const std::string id = requested_id();
    expect_run(got, {sharing_text("Invoices", at("shares/Invoices")), "", 0});

    std::smatch m;
    ASSERT_TRUE(std::regex_match(id, m, std::regex("bf-7-([0-9a-z]{12})"))) << id;
    // The suffix is the clock in nanoseconds, in base 36.
    EXPECT_GE(suffix_value(m[1]), before - 1e9);
    EXPECT_LE(suffix_value(m[1]), after + 1e9);

    expect_plain_share(id, "Invoices", at("shares/Invoices"));
    expect_config({config.folders[0], {id, "Invoices", at("shares/Invoices"), "/srv/brackenfold/ann/" + id}}, 7);
}

TEST_F(ShareCommand, JsonEscapesLikeTheRecord) {
    const std::string label = "Q1 \"B\u00fcro\" \\ x\t/";
    auto got = share({"--json", "shares/Caf\u00e9", "--label", label});
    const std::string id = requested_id();
    expect_run(got, {sharing_json(id, label, at("shares/Caf\u00e9")), "", 0});
    EXPECT_NE(got.out.find(R"("label":"Q1 \"Büro\" \\ x\t/")"), std::string::npos) << got.out;
    expect_plain_share(id, label, at("shares/Caf\u00e9"));

    expect_run(run_checked(sandbox, {"list", "--json"}),
               {"[" +
                    nlohmann::ordered_json{{"folder_id", "bf-7-other"},
                                           {"label", "Other"},
                                           {"local_path", "/elsewhere/Other"},
                                           {"box_path", "/srv/o"}}
                        .dump() +
                    "," +
                    nlohmann::ordered_json{{"folder_id", id},
                                           {"label", label},
                                           {"local_path", at("shares/Caf\u00e9")},
                                           {"box_path", "/srv/brackenfold/ann/" + id}}
                        .dump() +
                    "]\n",
                "", 0});
}

// Failures found before any request, in the order a person meets them.
enum class Setup { Unpaired, NoBoxDevice, NoSecret, NoKey, Paired, NoEmployeeId };

struct Early {
    std::string name;
    Setup setup;
    std::vector<std::string> args;
    Expected expected;  // "{root}" in the error stands for the sandbox's canonical path
};

std::ostream& operator<<(std::ostream& os, const Early& e) {
    return os << e.name;
}

class ShareEarly : public ShareCommand, public ::testing::WithParamInterface<Early> {};

TEST_P(ShareEarly, ChangesNothing) {
    const auto& c = GetParam();
    switch (c.setup) {
        case Setup::Unpaired:
            fs::remove(data_file(sandbox, "client-config.json"));
            break;
        case Setup::NoBoxDevice:
            config.box_device_id = "";
            break;
        case Setup::NoSecret:
            fs::remove(secret_file(sandbox, "box.test"));
            break;
        case Setup::NoEmployeeId:
            config.employee_id.reset();
            break;
        default:
            break;
    }
    if (c.setup != Setup::Unpaired) write_config(sandbox, config);
    auto before = config_text(sandbox);

    std::vector<std::string> args = with({"share"}, c.args);
    if (c.setup != Setup::NoKey) args = with(args, engine.options());
    Expected want = c.expected;
    if (auto p = want.err.find("{root}"); p != std::string::npos) want.err.replace(p, 6, root_);
    expect_run(run_checked(sandbox, args), want);

    EXPECT_TRUE(engine.requests().empty());
    EXPECT_TRUE(box.requests().empty());
    EXPECT_EQ(config_text(sandbox), before);
}

Expected usage(const std::string& m) {
    return {"", failure(m), 2};
}
const Expected kBadId = usage("--employee-id must be a number");

INSTANTIATE_TEST_SUITE_P(
    Inputs, ShareEarly,
    ::testing::Values(
        Early{"NeverPairedBeatsMissingPath", Setup::Unpaired, {}, {"", failure(kNotPaired), 10}},
        Early{"EmptyBoxDeviceIsNotPaired", Setup::NoBoxDevice, {"shares/Invoices"}, {"", failure(kNotPaired), 10}},
        Early{"NoSecretBeatsMissingPath", Setup::NoSecret, {}, {"", failure(kSessionExpired), 9}},
        Early{"NoKeyBeatsMissingPath", Setup::NoKey, {}, usage(kNeedKey)},
        Early{"NoPath", Setup::Paired, {"--label", "x", "--employee-id", "x"}, usage("share needs --path <folder>")},
        Early{"MissingFolder",
              Setup::Paired,
              {"--path", "no/such/../dir", "--employee-id", "x"},
              usage("cannot open folder no/such/../dir: No such file or directory (os error 2)")},
        Early{"PathOptionWinsOverAGoodPositional",
              Setup::Paired,
              {"shares/Invoices", "--path", "missing"},
              usage("cannot open folder missing: No such file or directory (os error 2)")},
        Early{"EmptyPath",
              Setup::Paired,
              {"--path", ""},
              usage("cannot open folder : No such file or directory (os error 2)")},
        Early{"ThroughAFile",
              Setup::Paired,
              {"shares/file.txt/x"},
              usage("cannot open folder shares/file.txt/x: Not a directory (os error 20)")},
        Early{"LinkLoop",
              Setup::Paired,
              {"shares/loop"},
              usage("cannot open folder shares/loop: Too many levels of symbolic links (os error 40)")},
        Early{"DanglingLink",
              Setup::Paired,
              {"shares/dangling"},
              usage("cannot open folder shares/dangling: No such file or directory (os error 2)")},
        Early{"File",
              Setup::Paired,
              {"--path", "shares/./file.txt", "--employee-id", "x"},
              usage("not a folder: {root}/shares/file.txt")},
        Early{"NoEmployeeId", Setup::NoEmployeeId, {"shares/Invoices"}, usage(kNoEmployeeId)},
        Early{"IdTooLarge", Setup::Paired, {"shares/Invoices", "--employee-id", "9223372036854775808"}, kBadId},
        Early{"IdTooSmall", Setup::Paired, {"shares/Invoices", "--employee-id", "-9223372036854775809"}, kBadId},
        Early{"IdTrailingSpace", Setup::Paired, {"shares/Invoices", "--employee-id", "7 "}, kBadId},
        Early{"IdLeadingSpace", Setup::Paired, {"shares/Invoices", "--employee-id", " 7"}, kBadId},
        Early{"IdHex", Setup::NoEmployeeId, {"shares/Invoices", "--employee-id", "0x7"}, kBadId},
        Early{"IdLonePlus", Setup::Paired, {"shares/Invoices", "--employee-id", "+"}, kBadId},
        Early{"IdLoneMinus", Setup::Paired, {"shares/Invoices", "--employee-id", "-"}, kBadId},
        Early{"IdEmpty", Setup::Paired, {"shares/Invoices", "--employee-id", ""}, kBadId},
        Early{"IdDoubleSign", Setup::Paired, {"shares/Invoices", "--employee-id", "+-7"}, kBadId},
        Early{"IdExponent", Setup::Paired, {"shares/Invoices", "--employee-id", "1e3"}, kBadId},
        Early{"IdFullwidthDigit", Setup::Paired, {"shares/Invoices", "--employee-id", "\uff17"}, kBadId}),
    ParamName());

// Which folder is shared, and under which label.
struct Target {
    std::string name;
    std::vector<std::string> args;
    std::string path;  // relative to the sandbox, canonical; "/" for the root
    std::string label;
};

std::ostream& operator<<(std::ostream& os, const Target& t) {
    return os << t.name;
}

class ShareTarget : public ShareCommand, public ::testing::WithParamInterface<Target> {};

TEST_P(ShareTarget, RecordsTheCanonicalPath) {
    const auto& c = GetParam();
    if (c.name == "InvalidUtf8Name") fs::create_directories(sandbox.dir().file("shares/bad\xFFname"));
    const std::string path = c.path == "/" ? "/" : at(c.path);
    std::vector<std::string> args;
    for (auto a : c.args) {
        if (a.starts_with("{abs}")) a.replace(0, 5, sandbox.dir().path());
        args.push_back(a);
    }
    auto got = share(with(args, {"--json"}));
    const std::string id = requested_id();
    expect_run(got, {sharing_json(id, c.label, path), "", 0});
    expect_plain_share(id, c.label, path);
    expect_config({config.folders[0], {id, c.label, path, "/srv/brackenfold/ann/" + id}}, 7);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ShareTarget,
    ::testing::Values(
        Target{"Positional", {"shares/Invoices"}, "shares/Invoices", "Invoices"},
        Target{"PathOptionWinsOverPositional",
               {"shares/Photos", "--path", "shares/Invoices"},
               "shares/Invoices",
               "Invoices"},
        Target{"FurtherPositionalsAndUnknownOptionsAreIgnored",
               {"shares/Invoices", "shares/Photos", "--bogus", "x", "--folder-id", "y"},
               "shares/Invoices",
               "Invoices"},
        Target{"DotsAndTrailingSlash", {"--path", "shares/./Photos/../Invoices/"}, "shares/Invoices", "Invoices"},
        Target{"AbsolutePathThroughALink", {"--path", "{abs}/shares/link-to-photos"}, "shares/Photos", "Photos"},
        Target{"LinkGivesTheTargetsName", {"shares/link-to-photos"}, "shares/Photos", "Photos"},
        Target{"EmptyLabel", {"shares/Invoices", "--label", ""}, "shares/Invoices", ""},
        Target{"GivenLabel", {"shares/Invoices", "--label", "  Team \u00c9 "}, "shares/Invoices", "  Team \u00c9 "},
        Target{"NonAsciiName", {"shares/Caf\u00e9"}, "shares/Caf\u00e9", "Caf\u00e9"},
        Target{"InvalidUtf8Name", {"shares/bad\xFFname"}, "shares/bad\uFFFDname", "bad\uFFFDname"},
        Target{"RootHasNoName", {"/"}, "/", "Shared folder"}),
    ParamName());

TEST_F(ShareCommand, DotDotAfterALinkLeavesItsTarget) {
    const std::string given = sandbox.dir().file("shares/link-to-photos/../Invoices");  // ".." after the link
    auto got = share({"--path", given});
    const std::string id = requested_id();
    expect_run(got, {sharing_text("Invoices", at("shares/Invoices")), "", 0});
    expect_plain_share(id, "Invoices", at("shares/Invoices"));
}

// Employee ids given with the option: the folder id's prefix, and what is stored.
struct IdCase {
    std::string given;
    std::string prefix;
    std::int64_t stored;
};

std::ostream& operator<<(std::ostream& os, const IdCase& c) {
    return os << c.given;
}

class ShareEmployeeId : public ShareCommand, public ::testing::WithParamInterface<IdCase> {};

TEST_P(ShareEmployeeId, PrefixesTheFolderIdAndIsRemembered) {
    const auto& c = GetParam();
    config.employee_id.reset();
    write_config(sandbox, config);
    auto got = share({"shares/Invoices", "--employee-id", c.given});
    std::string id = requested_id();
    expect_run(got, {sharing_text("Invoices", at("shares/Invoices")), "", 0});
    EXPECT_TRUE(id.starts_with(c.prefix)) << id;
    EXPECT_EQ(id.size(), c.prefix.size() + 12) << id;
    expect_config({config.folders[0], {id, "Invoices", at("shares/Invoices"), "/srv/brackenfold/ann/" + id}}, c.stored);

    // The next share without the option uses the remembered id.
    expect_run(share({"shares/Photos"}), {sharing_text("Photos", at("shares/Photos")), "", 0});
    EXPECT_TRUE(requested_id().starts_with(c.prefix)) << requested_id();
}

INSTANTIATE_TEST_SUITE_P(Values, ShareEmployeeId,
                         ::testing::Values(IdCase{"+7", "bf-7-", 7}, IdCase{"-3", "bf--3-", -3},
                                           IdCase{"007", "bf-7-", 7}, IdCase{"-0", "bf-0-", 0},
                                           IdCase{"9223372036854775807", "bf-9223372036854775807-", INT64_MAX},
                                           IdCase{"-9223372036854775808", "bf--9223372036854775808-", INT64_MIN}),
                         testsupport::named_by([](const IdCase& c) {
                             std::string words;  // the signs matter here: "-3" as "minus_3"
                             for (char ch : c.given)
                                 words += ch == '-' ? "minus " : ch == '+' ? "plus " : std::string(1, ch);
                             return words;
                         }));

TEST_F(ShareCommand, OptionReplacesTheStoredEmployeeId) {
    expect_run(share({"shares/Invoices", "--employee-id", "12"}),
               {sharing_text("Invoices", at("shares/Invoices")), "", 0});
    EXPECT_TRUE(requested_id().starts_with("bf-12-"));
    EXPECT_EQ(nlohmann::json::parse(*config_text(sandbox))["employee_id"], 12);
}

// Sharing a path again removes every earlier share of it, on the box, in the engine
// (whoever made the engine folder) and in the record.
TEST_F(ShareCommand, EarlierSharesOfThePathGoFirst) {
    const std::string path = at("shares/Invoices");
    config.folders = {{"bf-7-old1", "Invoices", path, "/srv/old1"},
                      {"bf-7-other", "Other", "/elsewhere/Other", "/srv/o"},
                      {"bf-7-old2", "Invoices again", path, "/srv/old2"},
                      {"bf-7-case", "Upper", at("shares/INVOICES"), "/srv/case"}};
    write_config(sandbox, config);
    box.add_folder("bf-7-old1", "Invoices", "/srv/old1");  // bf-7-old2 is already gone: 404
    box.add_folder("bf-7-other", "Other", "/srv/o");
    engine.put_folder({{"id", "bf-7-old1"}, {"path", path}});
    engine.put_folder({{"id", "not ours/1"}, {"path", path + "//"}});
    engine.put_folder({{"id", "elsewhere"}, {"path", "/elsewhere/Other"}});
    engine.put_folder({{"id", "case"}, {"path", at("shares/INVOICES")}});
    engine.put_folder({{"id", "backslash"}, {"path", path + "\\"}});
    engine.put_folder({{"path", path}});             // no id: skipped
    engine.put_folder({{"id", 5}, {"path", path}});  // id not a text: skipped
    engine.put_folder("not an object");

    auto got = share({"--json", "--path", "shares/Invoices"});
    const std::string id = requested_id();
    expect_run(got, {sharing_json(id, "Invoices", path), "", 0});

    EXPECT_EQ(box.calls(),
              (std::vector<std::string>{"DELETE /folders/bf-7-old1", "DELETE /folders/bf-7-old2", "POST /folders"}));
    for (const auto& r : box.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer " + kSessionSecret);
    EXPECT_EQ(box.folder_ids(), (std::set<std::string>{"bf-7-other", id}));
    EXPECT_EQ(engine.calls(),
              (std::vector<std::string>{"GET /rest/config/folders", "DELETE /rest/config/folders/bf-7-old1",
                                        "DELETE /rest/config/folders/not%20ours%2F1", "PUT /rest/config/folders/" + id,
                                        "POST /rest/db/scan?folder=" + id}));
    std::vector<std::string> left;
    for (const auto& f : engine.folders())
        if (f.is_object() && f.contains("id") && f["id"].is_string()) left.push_back(f["id"]);
    EXPECT_EQ(left, (std::vector<std::string>{"elsewhere", "case", "backslash", id}));
    expect_config({config.folders[1], config.folders[3], {id, "Invoices", path, "/srv/brackenfold/ann/" + id}}, 7);

    auto listed = run_checked(sandbox, {"list", "--json"});
    EXPECT_EQ(nlohmann::json::parse(listed.out).size(), 3u);
}

TEST_F(ShareCommand, CleanupFailuresAreIgnored) {
    const std::string path = at("shares/Invoices");
    config.folders = {{"bf-7-old1", "Invoices", path, "/srv/old1"}};
    write_config(sandbox, config);
    box.fail_delete(500, R"({"detail":"boom"})");
    engine.fail("GET", "/rest/config/folders", 500);
    engine.put_folder({{"id", "bf-7-old1"}, {"path", path}});

    auto got = share({"shares/Invoices"});
    const std::string id = requested_id();
    expect_run(got, {sharing_text("Invoices", path), "", 0});
    EXPECT_EQ(box.calls(), (std::vector<std::string>{"DELETE /folders/bf-7-old1", "POST /folders"}));
    // Without the folder list no engine folder is removed.
    EXPECT_EQ(engine.calls(), (std::vector<std::string>{"GET /rest/config/folders", "PUT /rest/config/folders/" + id,
                                                        "POST /rest/db/scan?folder=" + id}));
    expect_config({{id, "Invoices", path, "/srv/brackenfold/ann/" + id}}, 7);
}

TEST_F(ShareCommand, EngineDeleteFailureIsIgnored) {
    const std::string path = at("shares/Invoices");
    engine.put_folder({{"id", "stuck"}, {"path", path}});
    engine.fail("DELETE", "/rest/config/folders/stuck", 500);
    engine.fail("POST", "/rest/db/scan", 500);  // the rescan's failure is ignored as well
    auto got = share({"shares/Invoices", "--json"});
    const std::string id = requested_id();
    expect_run(got, {sharing_json(id, "Invoices", path), "", 0});
    EXPECT_EQ(engine.calls(),
              (std::vector<std::string>{"GET /rest/config/folders", "DELETE /rest/config/folders/stuck",
                                        "PUT /rest/config/folders/" + id, "POST /rest/db/scan?folder=" + id}));
}

TEST_F(ShareCommand, TheBoxsFolderIdIsUsedEverywhere) {
    box.rename_created("srv 99/\u00e9");
    auto got = share({"shares/Invoices", "--json"});
    const std::string asked = requested_id();
    const std::string id = "srv 99/\u00e9";
    EXPECT_NE(asked, id);
    expect_run(got, {sharing_json(id, "Invoices", at("shares/Invoices")), "", 0});
    const std::string enc = "srv%2099%2F%C3%A9";
    EXPECT_EQ(engine.calls(), (std::vector<std::string>{"GET /rest/config/folders", "PUT /rest/config/folders/" + enc,
                                                        "POST /rest/db/scan?folder=" + enc}));
    EXPECT_EQ(engine.requests()[1].body, engine_folder_body(id, "Invoices", at("shares/Invoices")));
    expect_config({config.folders[0], {id, "Invoices", at("shares/Invoices"), "/srv/brackenfold/ann/" + id}}, 7);
}

// The box refuses or fails to create the folder: the clean-up has happened, the
// record file is as it was and the engine got no folder.
struct CreateFailure {
    std::string name;
    int status;  // 0: the box is down
    std::string body;
    Expected expected;
};

std::ostream& operator<<(std::ostream& os, const CreateFailure& c) {
    return os << c.name;
}

class ShareCreateFails : public ShareCommand, public ::testing::WithParamInterface<CreateFailure> {};

TEST_P(ShareCreateFails, LeavesTheRecordFile) {
    const auto& c = GetParam();
    RefusingPort down;
    const std::string path = at("shares/Invoices");
    config.folders = {{"bf-7-old", "Invoices", path, "/srv/old"}};
    if (c.status == 0) config.provision_url = "http://127.0.0.1:" + std::to_string(down.port());
    write_config(sandbox, config);
    auto before = config_text(sandbox);
    box.add_folder("bf-7-old", "Invoices", "/srv/old");
    engine.put_folder({{"id", "bf-7-old"}, {"path", path}});
    if (c.status != 0) box.answer_create(c.status, c.body);

    expect_run(share({"--path", "shares/Invoices", "--json"}), c.expected);
    EXPECT_EQ(config_text(sandbox), before);
    EXPECT_EQ(engine.calls(),
              (std::vector<std::string>{"GET /rest/config/folders", "DELETE /rest/config/folders/bf-7-old"}));
    if (c.status != 0) {
        EXPECT_EQ(box.calls(), (std::vector<std::string>{"DELETE /folders/bf-7-old", "POST /folders"}));
        EXPECT_TRUE(box.folder_ids().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ShareCreateFails,
    ::testing::Values(
        CreateFailure{"BoxDown", 0, "", {"", network_error("connection refused/failed"), 5}},
        CreateFailure{"Unauthorized", 401, R"({"detail":"whatever"})", {"", failure(kSessionExpired), 9}},
        CreateFailure{
            "ServerErrorWithDetail", 500, R"({"detail":"disk full"})", {"", server_error(500, "disk full"), 7}},
        CreateFailure{"ValidationError",
                      422,
                      R"({"detail":[{"loc":["body"],"msg":"label too long"},{"msg":"second"}]})",
                      {"", server_error(422, "label too long"), 7}},
        CreateFailure{
            "ConflictWithObjectDetail", 409, R"({"detail":{"a":1}})", {"", server_error(409, R"({"a":1})"), 7}},
        CreateFailure{"HtmlError",
                      502,
                      "<html>bad gateway</html>",
                      {"", server_error(502, "error while creating the folder"), 7}},
        CreateFailure{
            "AnswerWithoutBoxPath",
            201,
            R"({"folderId":"x"})",
            {"",
             server_error(
                 200, "unexpected response shape: Failed to read JSON: missing field `boxPath` at line 1 column 16"),
             7}}),
    ParamName());

TEST_F(ShareCommand, EngineRefusingTheFolderLeavesTheBoxFolderAndNoRecord) {
    auto before = config_text(sandbox);
    engine.fail("PUT", "/rest/config/folders/", 500);
    auto got = share({"shares/Invoices"});
    expect_run(got, {"", engine_error("local Syncthing returned status 500 while creating the local folder"), 6});
    const std::string id = requested_id();
    EXPECT_EQ(box.folder_ids(), std::set<std::string>{id});
    EXPECT_EQ(engine.calls(), (std::vector<std::string>{"GET /rest/config/folders", "PUT /rest/config/folders/" + id}));
    EXPECT_EQ(config_text(sandbox), before);
}

TEST_F(ShareCommand, EngineDownLeavesTheBoxFolderAndNoRecord) {
    RefusingPort down;
    auto before = config_text(sandbox);
    auto got = run_checked(sandbox, {"share", "shares/Invoices", "--json", "--local-api-url",
                                     "http://127.0.0.1:" + std::to_string(down.port()), "--local-api-key", kEngineKey});
    expect_run(got, {"", engine_error("local Syncthing not reachable while creating the local folder"), 6});
    EXPECT_EQ(box.calls(), std::vector<std::string>{"POST /folders"});
    EXPECT_EQ(box.folder_ids().size(), 1u);
    EXPECT_EQ(config_text(sandbox), before);
}

TEST_F(ShareCommand, SecretThatCannotBeAHeaderIsNeverSent) {
    const std::string secret = "s\u00e9cret-value";
    write_file(secret_file(sandbox, "box.test"), secret);
    const std::string path = at("shares/Invoices");
    config.folders = {{"bf-7-old", "Invoices", path, "/srv/old"}};
    write_config(sandbox, config);
    auto before = config_text(sandbox);
    expect_run(share({"shares/Invoices"}, {secret}), {"", network_error("BadHeader"), 5});
    EXPECT_TRUE(box.requests().empty());
    EXPECT_EQ(config_text(sandbox), before);
}

}  // namespace
}  // namespace clitest
