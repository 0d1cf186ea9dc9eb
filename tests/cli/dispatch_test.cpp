// The dispatcher: help, version and unknown command words.
#include <gtest/gtest.h>

#include <filesystem>

#include "case_names.hpp"
#include "helper_process.hpp"

namespace clitest {
namespace {

// The expected help screen, built as one string and compared byte for byte, so a change of even a
// space in the helper's text must be made here too. Empty entries become blank lines.
std::string help_text() {
    static const char* const kLines[] = {
        "bkf-redeem-helper 0.1.0 \u2014 Bracken Sync Client redeem/provisioning helper",
        "",
        "USAGE:",
        "    bkf-redeem-helper <command> [options]",
        "",
        "COMMANDS:",
        "    pair        Redeem a pairing token and configure the local Syncthing",
        "    share       Share a local folder with the box via provisioning",
        "    list        List shared folders from the local store",
        "    status      Show sync status in plain words",
        "    unshare     Stop sharing a folder and remove it locally",
        "    help        Show this help",
        "    version     Print version",
        "",
        "SHARE OPTIONS:",
        "    --path <DIR>                folder to share (or pass it positionally)",
        "    --label <name>              folder label (default: folder name)",
        "    --employee-id <N>           numeric employee id for the folder id",
        "                                (see docs/CONTRACTS.md \u2014 provisioning gap)",
        "LIST/STATUS/UNSHARE:",
        "    list                        (reads the local store)",
        "    status                      pair + per-folder sync state in plain words",
        "    unshare --folder-id <ID> | --label <name>",
        "ALL FOLDER COMMANDS share the local Syncthing connection options:",
        "    --local-api-url <URL>  --local-api-key <KEY> | --local-api-key-file <P>  (or BKF_LOCAL_API_KEY)",
        "",
        "PAIR OPTIONS:",
        "    --token <T>                 pairing token (or pass it positionally)",
        "    --link <brackenfold-sync://\u2026>  deep link containing token + server",
        "    --server <host>             sync server host (derives https://<host> for provisioning)",
        "    --provision-url <URL>       provisioning base URL (overrides --server; use for polygon)",
        "    --device-name <name>        device label shown on the box (default: hostname)",
        "    --local-api-url <URL>       local Syncthing REST (default http://127.0.0.1:8384)",
        "    --local-api-key <KEY>       local Syncthing API key \u2026",
        "    --local-api-key-file <P>    \u2026 or read it from a file \u2026",
        "                                \u2026 or set BKF_LOCAL_API_KEY",
        "    --box-address-override <A>  test-rig only (DECISIONS D6); prod uses the server address",
        "    --json                      machine-readable result (no secrets)",
        "",
        "No secrets (tokens, session secrets, API keys) are ever printed or logged.",
        "Contracts: docs/CONTRACTS.md.",
    };
    // Catches a line lost or added by mistake at compile time: whoever changes the list must
    // change this count as well. A missing comma between two entries would join them into one and
    // be caught the same way.
    static_assert(std::size(kLines) == 41);
    std::string out;
    // Each entry gets its own line break, the last one included, so the text ends with exactly
    // one.
    for (const char* line : kLines) out += std::string(line) + "\n";
    return out;
}

// The same name and number also open the help text above, written out there separately, so a new
// version number means changing both.
const std::string kVersion = "bkf-redeem-helper 0.1.0\n";

// The rows cover three outcomes. No word, or an empty first word, gives the help even when more
// arguments follow; a help or version word wins over whatever comes after it; other words are
// refused. The refused rows fix that matching is exact: case, a suffix, a trailing space or a
// missing dash each make a different word.
std::vector<Case> dispatch_cases() {
    const Expected help{help_text(), "", 0};
    const Expected version{kVersion, "", 0};
    // A refusal leaves standard output empty and exits with 2. The word is quoted just as it was
    // given, so "list " appears with its trailing space between the backquotes.
    auto unknown = [](const std::string& word) { return Expected{"", unknown_command(word), 2}; };
    return {
        {"NoArguments", {}, help},
        {"EmptyArgument", {""}, help},
        {"EmptyArgumentThenMore", {"", "pair", "--bogus"}, help},
        {"HelpWord", {"help"}, help},
        {"ShortHelp", {"-h"}, help},
        {"LongHelp", {"--help"}, help},
        {"HelpIgnoresFurtherArguments", {"help", "pair", "--token"}, help},
        {"LongHelpIgnoresFurtherArguments", {"--help", "--version"}, help},
        {"VersionWord", {"version"}, version},
        {"ShortVersion", {"-V"}, version},
        {"LongVersion", {"--version"}, version},
        {"VersionIgnoresFurtherArguments", {"version", "--help", "x"}, version},
        {"UpperCaseHelp", {"HELP"}, unknown("HELP")},
        {"LowerCaseShortV", {"-v"}, unknown("-v")},
        {"CapitalisedCommand", {"Pair"}, unknown("Pair")},
        {"CommandWithSuffix", {"pair2"}, unknown("pair2")},
        {"CommandWithTrailingSpace", {"list "}, unknown("list ")},
        {"JsonFirst", {"--json", "list"}, unknown("--json")},
        {"UpperCaseVersion", {"VERSION"}, unknown("VERSION")},
        {"SingleDashHelp", {"-help"}, unknown("-help")},
        {"UnknownWithFurtherArguments", {"sync", "--help"}, unknown("sync")},
        {"NonAsciiWord", {"\u00e9tat"}, unknown("\u00e9tat")},
    };
}

// Holds nothing itself; the row arrives through GetParam().
class Dispatch : public ::testing::TestWithParam<Case> {};

// Each row runs in a new sandbox, so no row can see files left by another.
TEST_P(Dispatch, PrintsExactlyAndExits) {
    HelperSandbox sandbox;
    expect_run(sandbox.run(GetParam().args), GetParam().expected);
}

// GoogleTest needs the generated names to be unique and made of letters, digits and underscores,
// which a new row's name should respect.
INSTANTIATE_TEST_SUITE_P(Words, Dispatch, ::testing::ValuesIn(dispatch_cases()),
                         testsupport::ParamName());

// The texts name the program by its fixed name, not by the path it was started under.
TEST(DispatchUnderAnotherName, TextsKeepTheFixedName) {
    // One sandbox serves all three runs, since the link made in it must outlast them.
    HelperSandbox sandbox;
    const std::string alias = sandbox.dir().file("renamed-tool");
    // A link rather than a copy: the same program is started, and only the path it is started
    // under differs.
    std::filesystem::create_symlink(kHelper, alias);

    // The second argument adds nothing to the environment; it is there only to reach the third,
    // which replaces the default program with the link.
    expect_run(sandbox.run({}, {}, alias), {help_text(), "", 0});
    expect_run(sandbox.run({"--version"}, {}, alias), {kVersion, "", 0});
    // The refusal names the program twice, and both must stay the fixed name.
    expect_run(sandbox.run({"nope"}, {}, alias), {"", unknown_command("nope"), 2});
}

}  // namespace
}  // namespace clitest
