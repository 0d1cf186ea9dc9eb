// The helper's option parsers and the local API key lookup.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "scoped_env.hpp"

#include "cli.hpp"
#include "temp_dir.hpp"

namespace cli {
// Readable failure output for the tables below.
void PrintTo(const PairArgs& a, std::ostream* os) {
    // Prints a field only when it holds a value, so a failure tells an absent option from an empty
    // one: an unset token prints nothing, while a token of "" prints as token=[].
    auto field = [&](const char* name, const std::optional<std::string>& v) {
        if (v) *os << name << "=[" << *v << "] ";
    };
    field("token", a.token);
    field("link", a.link);
    field("server", a.server);
    field("provision_url", a.provision_url);
    field("device_name", a.device_name);
    field("local_api_url", a.local_api_url);
    field("local_api_key", a.local_api_key);
    field("local_api_key_file", a.local_api_key_file);
    field("box_address_override", a.box_address_override);
    *os << "json=" << a.json;
}
}  // namespace cli

namespace {

using Args = std::vector<std::string>;

// The brackets keep empty words and words with spaces visible in a failure trace: {"", "a b"}
// becomes [][a b], while an empty command line gives an empty string.
std::string describe(const Args& args) {
    std::string out;
    for (const auto& a : args) out += "[" + a + "]";
    return out;
}

// Checks the exact message text, so a changed wording in the parsers must be changed in the tables
// too. Callers first assert that the result failed, since there is no error to pass in otherwise.
void expect_usage(const Error& e, const std::string& message) {
    EXPECT_EQ(e.kind, Error::Kind::Usage);
    EXPECT_EQ(e.message, message);
    EXPECT_EQ(e.exit_code(), 2);
}

// ---- pair ----

cli::PairArgs pair_with(void (*fill)(cli::PairArgs&)) {
    // Starts from a default PairArgs, so each row states only the fields it expects to differ, and
    // a field the parser sets by mistake still breaks the comparison. The parameter is a plain
    // function pointer: the lambdas in the table convert to it only because they capture nothing.
    cli::PairArgs a;
    fill(a);
    return a;
}

struct PairCase {
    Args args;
    cli::PairArgs want;
};

// The rows pin three rules. A token without an option name counts only as the first word, and an
// empty word is still a token. An option takes the next word whatever it looks like, so
// {"--token", "--json"} gives the token "--json" and leaves json false. A repeated option keeps
// its last value, and --token also replaces a leading token: {"tok", "--token", "second"} ends
// with "second".
TEST(ParsePair, AcceptedLines) {
    const std::vector<PairCase> cases = {
        {{}, {}},
        {{"tok"}, pair_with([](auto& a) { a.token = "tok"; })},
        {{""}, pair_with([](auto& a) { a.token = ""; })},
        {{"--json"}, pair_with([](auto& a) { a.json = true; })},
        {{"tok", "--json", "--json"}, pair_with([](auto& a) { a.token = "tok"; a.json = true; })},
        {{"tok", "--token", "second"}, pair_with([](auto& a) { a.token = "second"; })},
        {{"--token", "--json"}, pair_with([](auto& a) { a.token = "--json"; })},
        {{"--token", ""}, pair_with([](auto& a) { a.token = ""; })},
        {{"--device-name", "-h"}, pair_with([](auto& a) { a.device_name = "-h"; })},
        {{"--server", "a", "--server", "b"}, pair_with([](auto& a) { a.server = "b"; })},
        {{"--local-api-key", "--local-api-key-file"}, pair_with([](auto& a) { a.local_api_key = "--local-api-key-file"; })},
        {{"t", "--link", "L", "--server", "S", "--provision-url", "P", "--device-name", "D", "--local-api-url", "U",
          "--local-api-key", "K", "--local-api-key-file", "F", "--box-address-override", "B", "--json"},
         pair_with([](auto& a) {
             a.token = "t";
             a.link = "L";
             a.server = "S";
             a.provision_url = "P";
             a.device_name = "D";
             a.local_api_url = "U";
             a.local_api_key = "K";
             a.local_api_key_file = "F";
             a.box_address_override = "B";
             a.json = true;
         })},
        {{"--json", "--link", "brackenfold-sync://pair?token=a&server=b"},
         pair_with([](auto& a) { a.json = true; a.link = "brackenfold-sync://pair?token=a&server=b"; })},
        {{"caf\u00e9", "--device-name", "\u00e9quipe \u2713"},
         pair_with([](auto& a) { a.token = "caf\u00e9"; a.device_name = "\u00e9quipe \u2713"; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.args));
        auto r = cli::parse_pair(c.args);
        // A fatal check, because the next line reads the value, which exists only on success. It
        // ends the whole test, so the rows after a failing one don't run.
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(*r, c.want);
    }
}

// Words are judged from left to right and the first problem is reported: {"--bogus", "--token"}
// names the unknown option, not the missing value. In {"--token", "--json", "--link"} the word
// --json is used up as the token, which leaves --link as the one without a value. A token after
// --json is refused, since only the first word may be one.
TEST(ParsePair, RejectedLines) {
    const std::vector<std::pair<Args, std::string>> cases = {
        {{"--help"}, "unknown option `--help` for `pair`"},
        {{"-h"}, "unknown option `-h` for `pair`"},
        {{"-"}, "unknown option `-` for `pair`"},
        {{"--json", "tok"}, "unknown option `tok` for `pair`"},
        {{"tok", "tok2"}, "unknown option `tok2` for `pair`"},
        {{"", ""}, "unknown option `` for `pair`"},
        {{"--Token", "x"}, "unknown option `--Token` for `pair`"},
        {{"--token=x"}, "unknown option `--token=x` for `pair`"},
        {{"--token"}, "`--token` needs a value"},
        {{"tok", "--box-address-override"}, "`--box-address-override` needs a value"},
        {{"--token", "--json", "--link"}, "`--link` needs a value"},
        {{"--bogus", "--token"}, "unknown option `--bogus` for `pair`"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(describe(args));
        auto r = cli::parse_pair(args);
        ASSERT_FALSE(r.ok());
        expect_usage(r.error(), message);
    }
}

// ---- folder commands ----

struct FlagsCase {
    Args args;
    Args positional;
    // The comparator is part of the map's type, and two maps compare with == only when their types
    // match, so this has to stay the same type as the parsed options.
    std::map<std::string, std::string, std::less<>> options;
    bool json;
};

// Unlike the pair parser, this one accepts option names it doesn't know. Apart from --json, a word
// that starts with two dashes loses just those two and takes the next word as its value, so "---x"
// is stored as "-x" and "--" under the empty name. Words with one dash or none are positional and
// keep their order, even between options.
TEST(ParseFlags, AcceptedLines) {
    const std::vector<FlagsCase> cases = {
        {{}, {}, {}, false},
        {{"a", "b"}, {"a", "b"}, {}, false},
        {{"-x", "", "-"}, {"-x", "", "-"}, {}, false},
        {{"--", "v"}, {}, {{"", "v"}}, false},
        {{"--path", "a", "--path", "b"}, {}, {{"path", "b"}}, false},
        {{"--json", "p", "--json"}, {"p"}, {}, true},
        {{"--path", "--json"}, {}, {{"path", "--json"}}, false},
        {{"--help", "x"}, {}, {{"help", "x"}}, false},
        {{"---x", "v"}, {}, {{"-x", "v"}}, false},
        {{"--label", ""}, {}, {{"label", ""}}, false},
        {{"one", "--label", "L", "two", "--json", "--folder-id", "F"},
         {"one", "two"},
         {{"label", "L"}, {"folder-id", "F"}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.args));
        auto r = cli::parse_flags(c.args);
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(r->positional, c.positional);
        EXPECT_EQ(r->options, c.options);
        EXPECT_EQ(r->json, c.json);
    }
}

// A missing value is the error in each row. There is no splitting at "=", so "--path=a" is one
// long name that still wants a next word. In the last row the second --json is the value of
// --path, which leaves --label with nothing.
TEST(ParseFlags, RejectedLines) {
    const std::vector<std::pair<Args, std::string>> cases = {
        {{"--help"}, "`--help` needs a value"},
        {{"a", "--"}, "`--` needs a value"},
        {{"--x", "1", "--y"}, "`--y` needs a value"},
        {{"--path=a"}, "`--path=a` needs a value"},
        {{"--json", "--path", "--json", "--label"}, "`--label` needs a value"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(describe(args));
        auto r = cli::parse_flags(args);
        ASSERT_FALSE(r.ok());
        expect_usage(r.error(), message);
    }
}

// Lookup takes the name without its dashes and respects case, so "--Folder-Id" is not found as
// "folder-id". An option given as "" returns an empty string, which callers can tell from the
// nullopt of an option that was not given.
TEST(FlagsGet, ExactNamesOnly) {
    auto r = cli::parse_flags({"--path", "p", "--label", "", "--Folder-Id", "F", "--", "e"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->get("path"), std::optional<std::string>("p"));
    EXPECT_EQ(r->get("label"), std::optional<std::string>(""));
    EXPECT_EQ(r->get(""), std::optional<std::string>("e"));
    EXPECT_EQ(r->get("folder-id"), std::nullopt);
    EXPECT_EQ(r->get("--path"), std::nullopt);
    EXPECT_EQ(r->get("employee-id"), std::nullopt);
}

// ---- local API key ----

const char* const kKeyVar = "BKF_LOCAL_API_KEY";
const std::string kNeedKey =
    "need the local Syncthing API key (--local-api-key, --local-api-key-file, or BKF_LOCAL_API_KEY)";

// Sets or clears BKF_LOCAL_API_KEY for one test and restores it afterwards.
class LocalKey : public ::testing::Test {
protected:
    // Each test starts with the variable cleared, so a key set in the developer's shell can't
    // change a result. The value is copied into a string first, because the pointer from getenv
    // may not outlive a change to the environment.
    void SetUp() override {
        if (const char* v = std::getenv(kKeyVar)) saved_ = v;
        ::unsetenv(kKeyVar);
    }
    // Runs even when a fatal assertion ended the test body early, so the original state comes back
    // in either case.
    void TearDown() override {
        if (saved_) ::setenv(kKeyVar, saved_->c_str(), 1);
        else ::unsetenv(kKeyVar);
    }
    // Each call gets a new file name, so one test can hold several key files at once. The
    // temporary stream is destroyed at the end of its statement, which writes and closes the file
    // before the path is returned. Binary mode keeps line ends and invalid bytes as given.
    std::string key_file(const std::string& content) {
        std::string path = dir_.file("key-" + std::to_string(count_++));
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    testsupport::TempDir dir_;

private:
    // nullopt means the variable was not set at all, which is restored differently from a variable
    // set to an empty string.
    std::optional<std::string> saved_;
    int count_ = 0;
};

TEST_F(LocalKey, ResolvedKeys) {
    struct Case {
        const char* what;
        // nullopt stands for an option that was not given. An empty string is a given key and wins
        // over the other sources.
        std::optional<std::string> key;
        std::optional<std::string> file_content;  // a key file with this content
        std::optional<std::string> env;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"given key wins over file and environment", "abc", "from-file", "from-env", "abc"},
        {"empty given key is used as it is", "", "from-file", "from-env", ""},
        {"file content trimmed of blanks and line feed", std::nullopt, "  key-1\n", "from-env", "key-1"},
        {"file trimmed of Unicode white space", std::nullopt, "\u00a0\u2003\tk e y\u3000\r\n\u2029", std::nullopt,
         "k e y"},
        {"characters outside White_Space are kept", std::nullopt, "\ufeff\u200bk\u200b\u0085\n", std::nullopt,
         "\ufeff\u200bk\u200b"},
        {"file that trims to nothing gives an empty key", std::nullopt, " \n", "from-env", ""},
        {"empty file gives an empty key", std::nullopt, "", "from-env", ""},
        {"non-ASCII key kept", std::nullopt, "cl\u00e9\n", std::nullopt, "cl\u00e9"},
        {"environment used untrimmed", std::nullopt, std::nullopt, " env key \n", " env key \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Set or cleared for every row, so that a value from the row before can't leak into this
        // one.
        if (c.env) ::setenv(kKeyVar, c.env->c_str(), 1);
        else ::unsetenv(kKeyVar);
        std::optional<std::string> file;
        if (c.file_content) file = key_file(*c.file_content);
        auto r = cli::resolve_local_key(c.key, file);
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(*r, c.want);
    }
}

// The named file does not exist, so any attempt to read it would turn this into an error.
TEST_F(LocalKey, GivenKeyDoesNotReadTheFile) {
    auto r = cli::resolve_local_key(std::string("k"), dir_.file("missing"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "k");
}

TEST_F(LocalKey, UnreadableFiles) {
    ::setenv(kKeyVar, "from-env", 1);  // never a fallback for a named file
    const std::string missing = dir_.file("missing");
    // The bytes FF and FE never occur in UTF-8.
    const std::string bad_utf8 = key_file("key\xff\xfe\n");
    // E2 opens a three-byte sequence, and the file ends after its second byte.
    const std::string truncated = key_file("key\xe2\x9c");
    std::filesystem::create_directory(dir_.file("a-folder"));
    // The numbers are Linux errno values. The third path uses a regular file as if it were a
    // folder, which is a different failure from a missing file.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {missing, "No such file or directory (os error 2)"},
        {dir_.file("a-folder"), "Is a directory (os error 21)"},
        {key_file("") + "/below-a-file", "Not a directory (os error 20)"},
        {bad_utf8, "stream did not contain valid UTF-8"},
        {truncated, "stream did not contain valid UTF-8"},
    };
    for (const auto& [path, error] : cases) {
        SCOPED_TRACE(path);
        auto r = cli::resolve_local_key(std::nullopt, path);
        ASSERT_FALSE(r.ok());
        expect_usage(r.error(), "cannot read local API key file " + path + ": " + error);
    }
}

TEST_F(LocalKey, NothingUsableGiven) {
    // An empty variable and one that is not valid UTF-8 count as not set, so all three rows end in
    // the same message. An empty key given as an option is accepted instead.
    const std::vector<std::optional<std::string>> envs = {std::nullopt, "", "\xff\xfe"};
    for (const auto& env : envs) {
        SCOPED_TRACE(env ? "[" + *env + "]" : "unset");
        if (env) ::setenv(kKeyVar, env->c_str(), 1);
        else ::unsetenv(kKeyVar);
        auto r = cli::resolve_local_key(std::nullopt, std::nullopt);
        ASSERT_FALSE(r.ok());
        expect_usage(r.error(), kNeedKey);
    }
}

// ---- texts ----

TEST(HelpText, ShapeAndFixedName) {
    const std::string help = cli::help_text();
    // Counts line feeds, so adding or removing a line of help text means changing this number as
    // well.
    EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 41);
    EXPECT_EQ(help.back(), '\n');
    EXPECT_TRUE(help.starts_with("bkf-redeem-helper 0.1.0 \u2014 "));
    EXPECT_EQ(cli::version_line(), "bkf-redeem-helper 0.1.0\n");
    EXPECT_EQ(cli::unknown_command_message("x"), "bkf-redeem-helper: unknown command `x`. Try `bkf-redeem-helper --help`.\n");
}

}  // namespace

namespace {

struct LinkCase {
    std::string link;
    // nullopt means the link gave no value for that name, while "" means the name was followed by
    // "=" and nothing else.
    std::optional<std::string> token, server;
};

// The query starts after the first "?", is split at "&", and each piece at its first "=", so
// "token=a=b#frag" gives "a=b#frag". Names are compared as written, neither decoded nor
// case-folded, which is why "tok%65n=y" sets nothing. In values "+" becomes a space and %2B a plus
// sign, an incomplete or non-hex escape stays as text, and bytes that aren't valid UTF-8 become
// U+FFFD. The last duplicate wins.
TEST(DeepLink, DecodesFormEncodedValues) {
    const LinkCase cases[] = {
        {"brackenfold-sync://pair?token=abc&server=box.example:8443", "abc", "box.example:8443"},
        {"brackenfold-sync://", std::nullopt, std::nullopt},
        {"brackenfold-sync://pair", std::nullopt, std::nullopt},
        {"brackenfold-sync://pair?token=", "", std::nullopt},
        {"brackenfold-sync://pair?server=a%2Bb+c", std::nullopt, "a+b c"},
        {"brackenfold-sync://pair?server=%zz", std::nullopt, "%zz"},
        {"brackenfold-sync://pair?server=x%4", std::nullopt, "x%4"},
        {"brackenfold-sync://pair?server=100%", std::nullopt, "100%"},
        {"brackenfold-sync://pair?server=%C3%a9", std::nullopt, "\xC3\xA9"},
        {"brackenfold-sync://pair?server=%FF", std::nullopt, "\xEF\xBF\xBD"},
        {"brackenfold-sync://pair?server=a&server=b", std::nullopt, "b"},
        {"brackenfold-sync://pair?Token=x&tok%65n=y&token", std::nullopt, std::nullopt},
        {"brackenfold-sync://pair?token=a=b#frag&&x", "a=b#frag", std::nullopt},
        {"brackenfold-sync://p?x?token=t", std::nullopt, std::nullopt},  // key "x?token"
    };
    for (const auto& c : cases) {
        auto r = cli::parse_deep_link(c.link);
        ASSERT_TRUE(r.ok()) << c.link;
        EXPECT_EQ(r->token, c.token) << c.link;
        EXPECT_EQ(r->server, c.server) << c.link;
    }
    // The prefix must match exactly, in lower case and with both slashes.
    for (const char* bad : {"BRACKENFOLD-SYNC://pair?token=x", "brackenfold-sync:/pair", "https://x", "brackenfold-sync:/"}) {
        auto r = cli::parse_deep_link(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().display(), "link must start with brackenfold-sync://");
        EXPECT_EQ(r.error().exit_code(), 2);
    }
}

TEST(HostOf, TakesTheTextBeforePortOrPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://box.example.com:8443/api", "box.example.com"},
        {"box.example.com", "box.example.com"},
        {"https://user@box", "user@box"},
        {"https://[::1]:8443", "["},
        {"", ""},
        {"https://p.example/api/", "p.example"},
    };
    for (const auto& [url, host] : cases) EXPECT_EQ(cli::host_of(url), host) << url;
}

// The steps build on each other: each one makes another variable unusable while the earlier ones
// stay that way, so their order matters. Blanks decide only whether a value is skipped; a value
// that is used keeps them, as " PC-7 " does.
TEST(DefaultDeviceName, FirstNonBlankVariableUntrimmed) {
    testenv::ScopedEnv env;
    env.unset("HOSTNAME");
    env.set("COMPUTERNAME", " PC-7 ");
    env.set("NAME", "n");
    EXPECT_EQ(cli::default_device_name(), " PC-7 ");
    env.set("HOSTNAME", "\xff");  // not valid text: skipped
    EXPECT_EQ(cli::default_device_name(), " PC-7 ");
    // C2 A0 is a no-break space in UTF-8, so a value made up only of Unicode white space counts as
    // blank too.
    env.set("COMPUTERNAME", " \t\xC2\xA0");
    EXPECT_EQ(cli::default_device_name(), "n");
    // No variable is usable from here on, which leaves the fixed name.
    env.set("NAME", "");
    EXPECT_EQ(cli::default_device_name(), "Bracken Sync Client");
}

}  // namespace
