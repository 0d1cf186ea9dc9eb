// The helper runner against stand-in helpers: shell scripts placed beside a fake
// client executable, each playing one way the real helper can answer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "fake_host.hpp"
#include "core/helper_runner.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace helper = client::helper_runner;
using testshell::FakeHost;
using testshell::read_file;
using testshell::write_file;
using testshell::write_script;

namespace {

// The UTF-8 bytes of U+FFFD, the replacement character that stands in for bytes which are not
// valid UTF-8.
const std::string kFFFD = "\xEF\xBF\xBD";

// Flattens both outcomes into one string so a table row can expect either. The prefix keeps them
// apart: the JSON string "x" gives `value "x"` with its quotes, while an error of the same text
// gives `error x`.
std::string describe(const helper::CommandResult& r) {
    return r ? "value " + json::write(r.value()) : "error " + r.error();
}

// <root>/bin/tidewell (never run) with the helper beside it; the Syncthing home in
// <root>/data/syncthing-home holding a config.xml with an API key.
class HelperRunnerTest : public ::testing::Test {
protected:
    // Only the folders, the paths and the config are made here. No helper exists until a test
    // installs one, which is what lets the test of a missing helper start from this state.
    void SetUp() override {
        std::filesystem::create_directories(dir.file("bin"));
        std::filesystem::create_directories(home());
        shell.exe = dir.file("bin/tidewell");
        shell.data = dir.file("data");
        // The key has blanks around it and the XML breaks off before its closing tags. The tests
        // expect exactly "s3cret-key", so the key must be trimmed and found without a well-formed
        // document.
        write_file(config(), "<configuration>\n    <gui>\n        <apikey> s3cret-key </apikey>\n");
    }

    std::string helper_file() const { return dir.file("bin/bkf-redeem-helper"); }
    std::string home() const { return dir.file("data/syncthing-home"); }
    std::string config() const { return home() + "/config.xml"; }
    std::string started_marker() const { return dir.file("started"); }

    // The stand-in helper: notes that it ran, then runs `body`.
    void install_helper(const std::string& body) {
        // The marker is touched before the body, so it is left behind even when the body fails or
        // kills itself. Nothing removes it afterwards, so its absence proves something only while
        // no helper has run in the test.
        write_script(helper_file(), "touch '" + started_marker() + "'\n" + body);
    }
    bool helper_started() const { return std::filesystem::exists(started_marker()); }

    helper::CommandResult run(std::vector<std::string> args = {"status"}) { return helper::run_helper(app, args); }

    // Declaration order matters: app is built from shell, so shell must come first. The tests
    // change shell after app exists and expect the next run to see the new values.
    testsupport::TempDir dir;
    FakeHost shell;
    client::App app{shell};
};

// After exit code 0 the whole of standard output must be one JSON value. After any other end the
// message is the trimmed standard error, else the trimmed standard output, else the exit code
// text. Trimming touches only the outer ends, so the second line of a message keeps its
// indentation.
TEST_F(HelperRunnerTest, TurnsTheHelpersOutputIntoTheResult) {
    struct Case {
        const char* name;
        std::string script;
        std::string expected;  // describe() of the result
    } cases[] = {
        {"one JSON line; standard error ignored", "echo 'Paired as \"pc\".' >&2\nprintf '{\"b\":1,\"a\":\"x\"}\\n'",
         R"(value {"a":"x","b":1})"},
        {"white space around the value", "printf ' \\n\\t[1, 2]\\n\\n'", "value [1,2]"},
        {"null", "printf 'null'", "value null"},
        {"empty output", "exit 0", "error unexpected response: EOF while parsing a value at line 1 column 0: "},
        {"two JSON lines", "printf '{\"a\":1}\\n{\"b\":2}\\n'",
         "error unexpected response: trailing characters at line 2 column 1: {\"a\":1}\n{\"b\":2}\n"},
        {"invalid UTF-8 replaced before parsing", "printf '\"a\\377\"'", "value \"a" + kFFFD + "\""},
        {"usage error on standard error", "printf 'missing --path\\n' >&2\nexit 2", "error missing --path"},
        {"two-line message keeps its inner indentation",
         "printf '  \\342\\234\\227 Can'\"'\"'t reach the box.\\n    connection refused\\n' >&2\nexit 5",
         "error \xE2\x9C\x97 Can't reach the box.\n    connection refused"},
        {"standard error wins over standard output", "echo out\necho err >&2\nexit 4", "error err"},
        {"standard output when standard error is blank", "printf ' \\n' >&2\nprintf '\\n unknown command \\n'\nexit 1",
         "error unknown command"},
        {"Unicode white space trimmed", "printf '\\302\\240oops\\342\\200\\250' >&2\nexit 1", "error oops"},
        {"white space only", "printf ' \\n\\t' >&2\nprintf '\\n\\n'\nexit 1", "error helper exit code Some(1)"},
        {"nothing at all", "exit 3", "error helper exit code Some(3)"},
        {"ended by a signal", "kill -9 $$", "error helper exit code None"},
    };
    for (const auto& c : cases) {
        // Each row overwrites the script of the row before, so one fixture serves them all.
        install_helper(c.script);
        EXPECT_EQ(describe(run()), c.expected) << c.name;
    }
}

TEST_F(HelperRunnerTest, KeyTravelsInTheEnvironmentOnly) {
    testenv::ScopedEnv env;
    // The stale value must be replaced by the key from config.xml, while the unrelated variable
    // has to reach the helper unchanged.
    env.set("BKF_LOCAL_API_KEY", "stale-key");
    env.set("TIDEWELL_TEST_INHERITED", "kept");
    // The script writes its arguments one per line and the two variables to files, then reads
    // standard input to its end. `cat` returns only at end of input, so an input left open would
    // block the run. The empty "stdin" in the reply shows that it ended at once.
    install_helper("printf '%s\\n' \"$@\" > '" + dir.file("argv") + "'\n" +
                   "printf '%s|%s' \"$BKF_LOCAL_API_KEY\" \"$TIDEWELL_TEST_INHERITED\" > '" + dir.file("env") +
                   "'\n"
                   "input=$(cat)\n"
                   "printf '{\"stdin\":\"%s\"}' \"$input\"\n");

    // The path with a space must arrive as one argument, which the line-by-line record shows.
    auto result = run({"share", "--path", "/home/a b/Docs"});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result.value(), json::parse(R"({"stdin":""})").value());
    // The caller's arguments come first and in order; the runner adds the API address and --json
    // behind them.
    EXPECT_EQ(read_file(dir.file("argv")),
              "share\n--path\n/home/a b/Docs\n--local-api-url\nhttp://127.0.0.1:8384\n--json\n");
    EXPECT_EQ(read_file(dir.file("env")), "s3cret-key|kept");
    // Command lines can commonly be read by other processes, so the key must not appear there.
    EXPECT_EQ(read_file(dir.file("argv")).find("s3cret"), std::string::npos);
}

TEST_F(HelperRunnerTest, KeyIsReadAfreshForEveryRun) {
    install_helper("printf '\"%s\"' \"$BKF_LOCAL_API_KEY\"");
    EXPECT_EQ(describe(run()), "value \"s3cret-key\"");
    write_file(config(), "<apikey>rotated</apikey>");
    EXPECT_EQ(describe(run()), "value \"rotated\"");
}

TEST_F(HelperRunnerTest, EmptyKeyStillRunsTheHelper) {
    write_file(config(), "<apikey></apikey>");
    // `${VAR-unset}` without a colon gives "unset" only when the variable is missing. The expected
    // empty string therefore proves that the variable is set, but empty.
    install_helper("printf '\"%s\"' \"${BKF_LOCAL_API_KEY-unset}\"");
    EXPECT_EQ(describe(run()), "value \"\"");
}

// The three states are a config without the tag, one whose tag is never closed, and no config file
// at all. An unclosed tag must not yield "abc" as a key.
TEST_F(HelperRunnerTest, NoKeyMeansNotReadyAndNoHelperRun) {
    install_helper("printf 'null'");
    for (const std::optional<std::string>& content :
         {std::optional<std::string>("<gui></gui>"), std::optional<std::string>("<apikey>abc"),
          std::optional<std::string>()}) {
        if (content) write_file(config(), *content);
        else std::filesystem::remove(config());
        EXPECT_EQ(describe(run()), "error Syncthing is not ready yet");
        // The helper is installed and would have succeeded, so the missing marker shows that the
        // key is checked before anything is started.
        EXPECT_FALSE(helper_started());
    }
}

TEST_F(HelperRunnerTest, LocatingTheHelperFails) {
    // SetUp installs no helper, so this is the plain missing file, reported with the full path
    // that was tried.
    EXPECT_EQ(describe(run()), "error engine not found: " + helper_file());

    // A file that exists but cannot be executed is reported by the system.
    write_file(helper_file(), "#!/bin/sh\n");
    ::chmod(helper_file().c_str(), 0644);
    // Mode 0644 has no execute bit for anyone, so starting the file is refused even when the tests
    // run as root.
    EXPECT_EQ(describe(run()), "error Permission denied (os error 13)");

    // The root folder has no parent, so there is no place beside it to look for the helper.
    shell.exe = std::string("/");
    EXPECT_EQ(describe(run()), "error no executable directory");
    shell.exe = bkf::fail(std::string("No such file or directory (os error 2)"));
    EXPECT_EQ(describe(run()), "error No such file or directory (os error 2)");

    // shell.exe still holds the failure set above, yet the answer is the data folder's error: the
    // key is looked up before the helper is located.
    shell.data = bkf::fail(std::string("HOME not set"));
    EXPECT_EQ(describe(run()), "error HOME not set");
}

TEST_F(HelperRunnerTest, HelperPathIsBesideTheExecutable) {
    EXPECT_EQ(helper::helper_path(app).value(), helper_file());
    // A bare name has an empty parent, which is not an error as it is for "/"; the helper's path
    // is then a bare name too.
    shell.exe = std::string("tidewell");
    EXPECT_EQ(helper::helper_path(app).value(), "bkf-redeem-helper");
}

// The unsigned code is shown as the signed number with the same 32 bits: from 2147483648 up,
// 4294967296 is subtracted. So 3221225477 becomes -1073741819 and 4294967295 becomes -1.
TEST(HelperExitCodeText, ShowsTheCodeAsASigned32BitOption) {
    struct Case {
        std::optional<std::uint32_t> code;
        std::string text;
    } cases[] = {
        {0u, "helper exit code Some(0)"},
        {3u, "helper exit code Some(3)"},
        {255u, "helper exit code Some(255)"},
        {2147483647u, "helper exit code Some(2147483647)"},
        {2147483648u, "helper exit code Some(-2147483648)"},
        {3221225477u, "helper exit code Some(-1073741819)"},
        {4294967295u, "helper exit code Some(-1)"},
        {std::nullopt, "helper exit code None"},
    };
    for (const auto& c : cases) EXPECT_EQ(helper::helper_exit_code_text(c.code), c.text);
}

// Keys are sorted at every level, so "alpha" comes before "zeta" although it was given second. A
// null result still carries its "data" key, which keeps it distinct from a failure; line feeds and
// quotes in an error are escaped.
TEST(ReplyJson, WritesTheEnvelopeWithSortedKeys) {
    EXPECT_EQ(json::write(helper::reply_json(bkf::fail(std::string("Syncthing is not ready yet")))),
              R"({"error":"Syncthing is not ready yet","ok":false})");
    helper::CommandResult ok = json::parse(R"({"zeta":1,"alpha":{"y":null,"x":[true]}})").value();
    EXPECT_EQ(json::write(helper::reply_json(ok)), R"({"data":{"alpha":{"x":[true],"y":null},"zeta":1},"ok":true})");
    EXPECT_EQ(json::write(helper::reply_json(json::Value(nullptr))), R"({"data":null,"ok":true})");
    EXPECT_EQ(json::write(helper::reply_json(bkf::fail(std::string("line one\n  \"two\"")))),
              R"({"error":"line one\n  \"two\"","ok":false})");
}

}  // namespace
