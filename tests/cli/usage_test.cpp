// Malformed command lines of `pair` and the folder commands: usage errors, exit 2.
#include <gtest/gtest.h>

#include <filesystem>

#include "case_names.hpp"
#include "helper_process.hpp"

namespace clitest {
namespace {

// Nothing on stdout, the message on stderr. Exit 2 sets these faults apart from the exit 10 of a
// computer that is not paired.
Expected usage(const std::string& message) { return {"", failure(message), 2}; }

// Each option listed here adds two cases to pair_cases: one where it stands alone, one where it is
// repeated without a value.
const std::vector<std::string> kPairValueOptions = {
    "--token",         "--link",          "--server",
    "--provision-url", "--device-name",   "--local-api-url",
    "--local-api-key", "--local-api-key-file", "--box-address-override",
};

// The parser goes from left to right and stops at the first fault. A bare token is accepted only
// as the first argument: after `--json` it is unknown, and an empty first argument uses up the
// place too. A value option takes the next argument whatever it looks like: in `--token --json
// --server`, `--json` becomes the token and `--server` is left without a value.
std::vector<Case> pair_cases() {
    auto unknown = [](const std::string& arg) { return usage("unknown option `" + arg + "` for `pair`"); };
    auto needs = [](const std::string& opt) { return usage("`" + opt + "` needs a value"); };
    std::vector<Case> cases = {
        {"LongHelp", {"--help"}, unknown("--help")},
        {"ShortHelp", {"-h"}, unknown("-h")},
        {"LoneDash", {"-"}, unknown("-")},
        {"DoubleDash", {"--"}, unknown("--")},
        {"TokenAfterJson", {"--json", "tok123"}, unknown("tok123")},
        {"SecondPositional", {"tok123", "second"}, unknown("second")},
        {"SecondPositionalAfterEmptyToken", {"", "second"}, unknown("second")},
        {"OptionNameIsCaseSensitive", {"--Token", "x"}, unknown("--Token")},
        {"OptionWithEqualsSign", {"--token=x"}, unknown("--token=x")},
        {"SingleDashOption", {"-token", "x"}, unknown("-token")},
        {"FolderOptionIsUnknown", {"tok", "--path", "x"}, unknown("--path")},
        {"FirstFaultWins", {"--bogus", "--token"}, unknown("--bogus")},
        {"ValueOptionAfterToken", {"tok", "--link"}, needs("--link")},
        {"JsonTakenAsValueThenMissingValue", {"--token", "--json", "--server"}, needs("--server")},
        {"JsonWithUnknownOption", {"--json", "--bogus"}, unknown("--bogus")},
    };
    for (const auto& opt : kPairValueOptions) {
        // Dashes are not allowed in GoogleTest's parameter names, so they are dropped:
        // `--box-address-override` gives `Missingboxaddressoverride`. The names must also stay
        // unique within the suite.
        std::string name = "Missing";
        for (char c : opt.substr(2))
            if (c != '-') name += c;
        cases.push_back({name + "Value", {opt}, needs(opt)});
        // The option is complete the first time and lacks its value the second. Repeating it is
        // not the fault, only the missing value is.
        cases.push_back({name + "ValueAfterValidOptions", {"tok", "--json", opt, "v", opt}, needs(opt)});
    }
    // Done last, so that the fixed and the generated cases all get the command name in front.
    for (auto& c : cases) c.args.insert(c.args.begin(), "pair");
    return cases;
}

class PairUsage : public ::testing::TestWithParam<Case> {};

TEST_P(PairUsage, FailsWithUsageMessage) {
    HelperSandbox sandbox;
    expect_run(sandbox.run(GetParam().args), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Arguments, PairUsage, ::testing::ValuesIn(pair_cases()),
                         testsupport::ParamName());

// Each command runs the whole list in folder_cases: 4 commands with 8 cases make 32.
const std::vector<std::string> kFolderCommands = {"list", "share", "status", "unshare"};

// The option parser runs first in every folder command, before anything is loaded.
std::vector<Case> folder_cases() {
    auto needs = [](const std::string& opt) { return usage("`" + opt + "` needs a value"); };
    // Unlike `pair`, these commands accept unknown names: anything that starts with two dashes,
    // except `--json`, takes the next argument as its value. The fault in each case is therefore a
    // name at the very end. `-x` and an empty argument are positional, and `--path=x` is one whole
    // name with no value of its own.
    const std::vector<Case> per_command = {
        {"HelpLast", {"--help"}, needs("--help")},
        {"KnownOptionLast", {"--json", "--path"}, needs("--path")},
        {"BareDoubleDashLast", {"x", "--"}, needs("--")},
        {"RepeatedOptionLast", {"--label", "a", "--label"}, needs("--label")},
        {"JsonTakenAsValueThenMissingValue", {"--path", "--json", "--folder-id"}, needs("--folder-id")},
        {"EqualsFormIsANameLast", {"--path=x"}, needs("--path=x")},
        {"AfterPositionals", {"-x", "", "--local-api-key"}, needs("--local-api-key")},
        {"NonAsciiName", {"--\u00e9tiquette"}, needs("--\u00e9tiquette")},
    };
    std::vector<Case> cases;
    for (const auto& command : kFolderCommands) {
        // Copied by value, because the list is used again for the next command. The prefix keeps
        // the case names unique.
        for (auto c : per_command) {
            c.name = command + "_" + c.name;
            c.args.insert(c.args.begin(), command);
            cases.push_back(std::move(c));
        }
    }
    return cases;
}

class FolderUsage : public ::testing::TestWithParam<Case> {};

// The sandbox is never paired, so getting exit 2 and not 10 shows that parsing comes before the
// record is checked.
TEST_P(FolderUsage, FailsWithUsageMessage) {
    HelperSandbox sandbox;
    expect_run(sandbox.run(GetParam().args), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Arguments, FolderUsage, ::testing::ValuesIn(folder_cases()),
                         testsupport::ParamName());

// The helper copied alone into a folder, as in an install that lacks its modules.
const std::string& helper_without_modules() {
    // Static, so that the parameters share one copy per test process. It is created before `path`
    // and lives until the process ends, which keeps the copied program available to later tests.
    static testsupport::TempDir dir;
    // The copy must run only once, as copy_file fails when the target already exists.
    static const std::string path = [] {
        std::string p = dir.file("bkf-redeem-helper");
        std::filesystem::copy_file(kHelper, p);
        return p;
    }();
    return path;
}

// Every malformed command line of the network commands, answered without their module.
std::vector<Case> network_command_cases() {
    std::vector<Case> out;
    for (auto c : pair_cases()) out.push_back(std::move(c));
    // The filter reads the first argument, where folder_cases puts the command name. With `list`
    // left out, 24 folder cases join the 33 for `pair`.
    for (auto c : folder_cases())
        if (c.args[0] != "list") out.push_back(std::move(c));
    // The command line itself is complete here. The fault lies in the link's value, and it too
    // must be found without the module.
    out.push_back({"MalformedLink", {"pair", "--link", "https://box.example/pair?token=t"},
                   usage("link must start with brackenfold-sync://")});
    return out;
}

class UsageWithoutModules : public ::testing::TestWithParam<Case> {};

TEST_P(UsageWithoutModules, FailsWithUsageMessage) {
    HelperSandbox sandbox;
    // The third argument replaces the program to run with the lone copy.
    expect_run(sandbox.run(GetParam().args, {}, helper_without_modules()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Arguments, UsageWithoutModules, ::testing::ValuesIn(network_command_cases()),
                         testsupport::ParamName());

// A well-formed command that needs the module still says it cannot load it.
TEST(UsageWithoutModules, AWellFormedCommandReportsTheMissingModule) {
    // The contrast to the cases above: exit 1 and not 2. The path is expected with its "/../" left
    // in place, so the helper has to report it unresolved. Only this part of the message is
    // compared.
    HelperSandbox sandbox;
    auto got = sandbox.run({"status"}, {}, helper_without_modules());
    EXPECT_EQ(got.exit_code, 1);
    EXPECT_NE(got.err.find("cannot load " + std::filesystem::path(helper_without_modules()).parent_path().string() +
                           "/../lib/tidewell/bkf-redeem-helper-commands.so"),
              std::string::npos)
        << got.err;
}

// Arguments the folder parser accepts reach the command: on a computer that was never
// paired, `list` then reports that, whatever else was on the line.
std::vector<Case> accepted_folder_cases() {
    const Expected not_paired{"",
                              failure("This device isn't connected to Brackenfold yet. Open your invitation "
                                      "(or run `pair`) first, then try again."),
                              10};
    // The counterpart of the missing-value cases: here each name has a value, even an unknown one
    // or the bare `--`, so parsing succeeds and the pairing check answers.
    return {
        {"HelpWithValue", {"list", "--help", "x"}, not_paired},
        {"DashAndEmptyArePositional", {"list", "-x", ""}, not_paired},
        {"EmptyNameWithValue", {"list", "--", "v"}, not_paired},
        {"JsonRepeatedAnywhere", {"list", "--json", "a", "--json", "--label", "l", "--json"}, not_paired},
        {"JsonAsAValue", {"list", "--label", "--json"}, not_paired},
    };
}

class FolderAccepted : public ::testing::TestWithParam<Case> {};

TEST_P(FolderAccepted, ReachesTheCommand) {
    HelperSandbox sandbox;
    expect_run(sandbox.run(GetParam().args), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Arguments, FolderAccepted, ::testing::ValuesIn(accepted_folder_cases()),
                         testsupport::ParamName());

}  // namespace
}  // namespace clitest
