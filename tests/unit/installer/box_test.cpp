// What the box commands send and how they cut the install output into lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"
#include "installer/box.hpp"
#include "process.hpp"

namespace {

using installer::emit_install_lines;

// The quoting wraps the word in single quotes and writes each inner quote as '\'': close, an
// escaped quote, open again, so it's becomes 'it'\''s'. Other bytes, line feeds and non-ASCII text
// included, go through unchanged. An empty word still gives '' and so stays an argument.
TEST(InstallerShellQuote, OneWordForAPosixShell) {
    const std::pair<std::string, std::string> cases[] = {
        {"en", "'en'"},
        {"", "''"},
        {"it's", "'it'\\''s'"},
        {"''", "''\\'''\\'''"},
        {"new teammate", "'new teammate'"},
        {"$(rm -rf ~); `x` \"q\" \\ *", "'$(rm -rf ~); `x` \"q\" \\ *'"},
        {"two\nlines\r", "'two\nlines\r'"},
        {"Ана", "'Ана'"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(installer::shell_quote(in), out) << in;
}

// A POSIX shell reads the quoted text back as the one original word.
TEST(InstallerShellQuote, ThePosixShellReadsTheSameTextBack) {
    for (std::string word : {"it's", "'", "a b", "$HOME", "x\ny", "\\'\\", "", "--json"}) {
        testsupport::Command sh;
        sh.program = "sh";
        // The word is the argument of %s and not the format, so printf leaves its backslashes
        // alone. No line feed is added either, which lets the output be compared byte for byte.
        sh.args = {"-c", "printf %s " + installer::shell_quote(word)};
        auto r = testsupport::run(sh);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_TRUE(r->exited_with(0)) << word;
        EXPECT_EQ(r->out, word);
    }
}

TEST(InstallerCommandLines, InstallInviteAndResult) {
    const std::string url(installer::install_script_url());
    EXPECT_EQ(installer::install_command_line("en"),
              "BKF_NONINTERACTIVE=1 BKF_BOX_LANG='en' bash <(curl -fsSL " + url + ")");
    EXPECT_EQ(installer::install_command_line("r'u"),
              "BKF_NONINTERACTIVE=1 BKF_BOX_LANG='r'\\''u' bash <(curl -fsSL " + url + ")");
    EXPECT_EQ(installer::invite_command_line("new teammate"), "brackenfold-sync-invite 'new teammate' --json");
    // An empty name must keep its place as '', or the command would take --json as the first
    // argument.
    EXPECT_EQ(installer::invite_command_line(""), "brackenfold-sync-invite '' --json");
    EXPECT_STREQ(installer::kResultCommandLine, "cat /etc/brackenfold/install-result.json");
}

// The address goes into the command line unquoted.
TEST(InstallerCommandLines, TheScriptAddressIsHttpsToInstallShWithNothingShellSpecial) {
    const std::string url(installer::install_script_url());
    ASSERT_EQ(url.rfind("https://", 0), 0u) << url;
    // This is 19 characters with no host, so a longer address has room for one. It also keeps the
    // subtraction of 11 below from wrapping round on a short string.
    ASSERT_GT(url.size(), std::string("https:///install.sh").size());
    EXPECT_EQ(url.substr(url.size() - 11), "/install.sh");
    // A list of allowed characters, so a query string with ? or & fails here as surely as a space,
    // a quote or a dollar sign.
    EXPECT_EQ(url.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.:/"),
              std::string::npos)
        << url;
}

// Feeds chunks one by one, as they would arrive, and records what was emitted after each.
std::vector<std::vector<std::string>> feed(const std::vector<std::string>& chunks, std::string& buffer) {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : chunks) {
        // The buffer belongs to the caller and carries the unfinished tail from one chunk to the
        // next. An entry is recorded even when nothing was emitted, so entry i always belongs to
        // chunk i.
        buffer += c;
        std::vector<std::string> lines;
        emit_install_lines(buffer, [&](const std::string& l) { lines.push_back(l); });
        out.push_back(lines);
    }
    return out;
}

TEST(InstallerLines, CutsCompleteLinesAsTheyArrive) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        // An empty inner list means no line was complete yet, while {""} means one empty line was
        // emitted.
        std::vector<std::vector<std::string>> emitted;  // after each chunk
        std::string rest;
    };
    // Only a line feed ends a line; trailing white space, a CR included, is then cut and leading
    // white space kept. In "unfinished line kept", "a\nb" emits a and leaves b, "c" makes that bc,
    // and "d\ne" emits bcd and leaves e.
    const Case cases[] = {
        {"CR LF", {"a\r\nb"}, {{"a"}}, "b"},
        {"two line feeds", {"\n\n"}, {{"", ""}}, ""},
        {"trailing white space", {"x \t\r\n  indented  \n"}, {{"x", "  indented"}}, ""},
        {"white-space-only line", {" \t \r\n"}, {{""}}, ""},
        {"no-break space is white space", {"done\u00a0\u3000\n"}, {{"done"}}, ""},
        {"marker split over chunks", {"==> PHA", "SE 2/5: Installing\n"}, {{}, {"==> PHASE 2/5: Installing"}}, ""},
        {"unfinished line kept", {"a\nb", "c", "d\ne"}, {{"a"}, {}, {"bcd"}}, "e"},
        {"many lines in one chunk", {"1\n2\n3\n"}, {{"1", "2", "3"}}, ""},
        // "é" is C3 A9, "€" is E2 82 AC: a line is decoded only once it is whole.
        {"multi-byte split across chunks", {"caf\xC3", "\xA9 \xE2\x82", "\xAC\n"}, {{}, {}, {"café €"}}, ""},
        {"invalid bytes replaced", {"a\xFF" "b\n"}, {{"a\uFFFD" "b"}}, ""},
        {"bare CR is not a line end", {"50%\r60%\r\n"}, {{"50%\r60%"}}, ""},
    };
    for (const auto& c : cases) {
        std::string buffer;
        auto emitted = feed(c.chunks, buffer);
        EXPECT_EQ(emitted, c.emitted) << c.name;
        EXPECT_EQ(buffer, c.rest) << c.name;
    }
}

// Columns count from 1 within their line: in {"a":1} x the stray x is character 9, and after a
// line feed the count restarts. At the end of the text the column is that of the last character
// read, 18 for the cut-off object and 0 for an empty file.
TEST(InstallerResultJson, EmptyAndBrokenFilesNameTheFirstSyntaxError) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "bad result json: EOF while parsing a value at line 1 column 0"},
        {"{\"a\":1} x", "bad result json: trailing characters at line 1 column 9"},
        {"{\"a\":1}\n{}", "bad result json: trailing characters at line 2 column 1"},
        {"{\"admin_password\":", "bad result json: EOF while parsing a value at line 1 column 18"},
    };
    for (const auto& [text, expected] : cases) {
        auto parsed = json::parse(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_EQ(installer::map_result_json_error(parsed.error()), expected) << text;
    }
}

}  // namespace
