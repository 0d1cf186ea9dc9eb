// `list` answers every configuration file: records in both forms, and each fault with
// its text and exit code.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "case_names.hpp"
#include "helper_process.hpp"

namespace clitest {
namespace {

// Goes to standard error with exit code 10 when there is no record file at all. A file that exists
// but cannot be parsed gives exit code 1 instead.
const std::string kNotPaired =
    "This device isn't connected to Brackenfold yet. Open your invitation (or run `pair`) first, then try again.";

// The fields of a record without the outer braces, so a case can close it at once or append more
// fields. `employee_id` and `folders` are absent, and NoRecordsText shows that a record loads
// without them. The text is 164 characters long, and the column expected by EmployeeIdString
// depends on that length.
const std::string kHeader =
    R"("provision_url":"https://box:8443","server_host":"box","employee":"Ann","device_id":"D1","box_device_id":"","box_address":"tcp://box:22000","paired_at":"1700000000")";

struct ListCase {
    std::string name;
    std::optional<std::string> file;  // client-config.json content; absent: no file
    std::vector<std::string> args;
    Expected expected;
};

std::ostream& operator<<(std::ostream& os, const ListCase& c) { return os << c.name; }

std::vector<ListCase> cases() {
    const std::string two = "{" + kHeader +
                            R"(,"employee_id":7,"folders":[{"folder_id":"bf-7-a","label":"Invoices","local_path":"/home/ann/Invoices","box_path":"/srv/bf/7/a"},)"
                            R"({"box_path":"/srv/bf/7/b","local_path":"C:\\Data\\Caf\u00e9 \"x\"","label":"Caf\u00e9","folder_id":"bf-7-b","note":[1]}]})";
    // Error positions point at the end of the offending value. In EmployeeIdString that is 1 for
    // the brace, 164 for kHeader, 1 for the comma, 13 for the key, 1 for the colon and 3 for
    // `"7"`, which makes 183. FoldersNull starts a new line, so its column 15 does not depend on
    // kHeader.
    return {
        {"NoFileIsNotPaired", std::nullopt, {}, {"", failure(kNotPaired), 10}},
        {"NoFileIsNotPairedInJson", std::nullopt, {"--json"}, {"", failure(kNotPaired), 10}},
        {"NoRecordsText", "{" + kHeader + "}", {}, {"No shared folders yet. Use `share --path <folder>` to add one.\n", "", 0}},
        {"NoRecordsJson", "{" + kHeader + ",\"folders\":[]}", {"--json"}, {"[]\n", "", 0}},
        {"RecordsText",
         two,
         {"ignored", "--whatever", "x"},
         {"Shared folders (2):\n"
          "  \u2022 Invoices\n"
          "      on this computer: /home/ann/Invoices\n"
          "      on the team box:  /srv/bf/7/a\n"
          "  \u2022 Caf\u00e9\n"
          "      on this computer: C:\\Data\\Caf\u00e9 \"x\"\n"
          "      on the team box:  /srv/bf/7/b\n",
          "", 0}},
        {"RecordsJsonInFieldOrder",
         two,
         {"--json"},
         {R"([{"folder_id":"bf-7-a","label":"Invoices","local_path":"/home/ann/Invoices","box_path":"/srv/bf/7/a"},)"
          "{\"folder_id\":\"bf-7-b\",\"label\":\"Caf\u00e9\",\"local_path\":\"C:\\\\Data\\\\Caf\u00e9 \\\"x\\\"\",\"box_path\":\"/srv/bf/7/b\"}]\n",
          "", 0}},
        {"EmptyFile", "", {}, {"", failure("Something went wrong: data format error: EOF while parsing a value at line 1 column 0"), 1}},
        {"ByteOrderMark", "\xEF\xBB\xBF{" + kHeader + "}", {},
         {"", failure("Something went wrong: data format error: expected value at line 1 column 1"), 1}},
        {"MissingServerHost", "{\n  \"provision_url\": \"p\"\n}", {},
         {"", failure("Something went wrong: data format error: missing field `server_host` at line 3 column 1"), 1}},
        {"FoldersNull", "{" + kHeader + ",\n\"folders\": null}", {"--json"},
         {"", failure("Something went wrong: data format error: invalid type: null, expected a sequence at line 2 column 15"), 1}},
        {"EmployeeIdString", "{" + kHeader + ",\"employee_id\":\"7\"}", {},
         {"", failure("Something went wrong: data format error: invalid type: string \"7\", expected i64 at line 1 column 183"), 1}},
        {"NotUtf8", "{\"provision_url\":\"\xC3\x28\"}", {},
         {"", failure("Something went wrong: io error: stream did not contain valid UTF-8"), 1}},
        {"BadOptionComesFirst", std::nullopt, {"--label"}, {"", failure("`--label` needs a value"), 2}},
    };
}

class ListCommand : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListCommand, Answers) {
    const auto& c = GetParam();
    HelperSandbox sandbox;
    const std::string data = sandbox.dir().file("data");
    // Tests whether a file is given, not whether it has content: EmptyFile holds an empty string
    // and must still create a file of zero bytes.
    if (c.file) {
        std::filesystem::create_directories(data);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the helper starts. Binary mode keeps the byte order mark and the invalid UTF-8
        // exactly as the case gives them.
        std::ofstream(data + "/client-config.json", std::ios::binary) << *c.file;
    }
    std::vector<std::string> args = {"list"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    expect_run(sandbox.run(args), c.expected);
    // list never writes: the file is as it was, or still absent.
    if (c.file) {
        std::ifstream in(data + "/client-config.json", std::ios::binary);
        std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(now, *c.file);
    } else {
        EXPECT_FALSE(std::filesystem::exists(data + "/client-config.json"));
    }
}

INSTANTIATE_TEST_SUITE_P(Files, ListCommand, ::testing::ValuesIn(cases()),
                         testsupport::ParamName());

// The parameterised cases run under the name Files/ListCommand, so this plain test forms a suite
// of its own, and a filter on `ListCommand.*` does not select them.
TEST(ListCommand, DataFolderFaults) {
    HelperSandbox sandbox;
    // A regular file where the data folder should be makes creating the folder fail with error 17.
    std::ofstream(sandbox.dir().file("plain-file")) << "x";
    expect_run(sandbox.run({"list"}, {{"BKF_DATA_DIR", sandbox.dir().file("plain-file")}}),
               {"", failure("Something went wrong: cannot create data dir " + sandbox.dir().file("plain-file") +
                            ": File exists (os error 17)"),
                1});

    // An empty value names the working folder itself.
    std::ofstream(sandbox.dir().file("client-config.json")) << "{" << kHeader << "}";
    expect_run(sandbox.run({"list", "--json"}, {{"BKF_DATA_DIR", ""}}), {"[]\n", "", 0});
}

TEST(ListCommand, WithoutDataDirVariableUsesTheHomeConfigFolder) {
    HelperSandbox sandbox;
    std::string dir = sandbox.dir().file("home/.config/Brackenfold/Tidewell");
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/client-config.json") << "{" << kHeader << "}";
    // Built by hand because the variables must be absent here, not empty: an empty BKF_DATA_DIR
    // already has a meaning of its own, as the test above shows.
    testsupport::Command c;
    c.program = kHelper;
    c.args = {"list", "--json"};
    c.env_set = {{"HOME", sandbox.dir().file("home")}};
    // XDG_CONFIG_HOME is removed too, so the result cannot depend on the environment of whoever
    // runs the tests.
    c.env_unset = {"BKF_DATA_DIR", "XDG_CONFIG_HOME"};
    auto r = testsupport::run(c);
    ASSERT_TRUE(r.ok()) << r.error();
    expect_run(*r, {"[]\n", "", 0});

    // The second run reuses the command, so the two variables above stay unset. The HOME entry has
    // to leave `env_set` as well, or the command would ask for HOME to be both set and unset.
    c.env_unset.push_back("HOME");
    c.env_set.clear();
    auto no_home = testsupport::run(c);
    ASSERT_TRUE(no_home.ok()) << no_home.error();
    expect_run(*no_home, {"", failure("Something went wrong: HOME not set"), 1});
}

}  // namespace
}  // namespace clitest
