/*
 * Exercises the client's autostart entry and the checks behind its page commands against real
 * files in a temporary folder. Environment variables steer both: XDG_CONFIG_HOME decides where the
 * entry is written and BKF_DATA_DIR where the pairing config is looked for, so they must be set
 * before the calls they affect. The autostart tests go from the file on disk to the exact quoting
 * of its Exec line and to refused paths. The command tests cover pairing, pasted links, folder ids
 * and the question asked before changing servers.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/autostart.hpp"
#include "core/page_commands.hpp"
#include "scoped_env.hpp"

namespace {

TEST(Autostart, EntryIsWrittenEnabledAgainOverOneSwitchedOff) {
    testenv::TempDir tmp;
    testenv::ScopedEnv env;
    // Has to come before the first autostart call, or the test would write into the autostart
    // folder of whoever runs it.
    env.set("XDG_CONFIG_HOME", tmp.path());
    auto path = client::autostart::entry_path();
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, tmp / "autostart/com.brackenfold.tidewell.desktop");
    EXPECT_FALSE(client::autostart::is_enabled());

    ASSERT_TRUE(client::autostart::enable("/opt/my apps/tide\"well").ok());
    EXPECT_TRUE(client::autostart::is_enabled());
    std::ifstream in(*path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The quote in the path becomes \" when the argument is quoted and \\" once the string layer
    // doubles the backslash.
    EXPECT_NE(text.find(R"(Exec="/opt/my apps/tide\\"well" --background)" "\n"), std::string::npos) << text;

    // The line is appended to a valid entry, as a desktop tool might switch it off; True with a
    // capital counts too. The unnamed stream closes at the end of its statement, so the line is on
    // disk before is_enabled reads it. Enabling afterwards must not leave that line in force.
    for (const char* off : {"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n", "Hidden=True\n"}) {
        std::ofstream(*path, std::ios::app) << off;
        EXPECT_FALSE(client::autostart::is_enabled()) << off;
        ASSERT_TRUE(client::autostart::enable("/usr/bin/tidewell").ok());
        EXPECT_TRUE(client::autostart::is_enabled()) << off;
    }

    ASSERT_TRUE(client::autostart::disable().ok());
    EXPECT_FALSE(std::filesystem::exists(*path));
    // Removing an entry that is already gone counts as success, so disabling can be repeated.
    EXPECT_TRUE(client::autostart::disable().ok());
}

// The Exec value in its two layers: an argument with a reserved character quoted (", `,
// $, \ escaped), % doubled; then string escaping, which doubles each backslash again.
TEST(Autostart, ExecQuotesAndEscapesAsTheDesktopEntryFormatSays) {
    // In the $HOME row, $ becomes \$ and then \\$. A single backslash in the path is doubled twice
    // and ends up as four. An apostrophe calls for quotes but is not escaped itself, and a percent
    // sign is doubled without calling for quotes.
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/bin/tidewell", R"(Exec=/usr/bin/tidewell --background)"},
        {"/opt/my apps/tidewell", R"(Exec="/opt/my apps/tidewell" --background)"},
        {"/opt/100%u/tidewell", R"(Exec=/opt/100%%u/tidewell --background)"},
        {"/opt/100%u/my tidewell", R"(Exec="/opt/100%%u/my tidewell" --background)"},
        {"/opt/it's/tidewell", R"(Exec="/opt/it's/tidewell" --background)"},
        {"/opt/a\\b/tidewell", R"(Exec="/opt/a\\\\b/tidewell" --background)"},
        {"/opt/$HOME/`id`/tidewell", R"(Exec="/opt/\\$HOME/\\`id\\`/tidewell" --background)"},
        {"/opt/\u00e9t\u00e9/tidewell", "Exec=/opt/\u00e9t\u00e9/tidewell --background"},
    };
    for (const auto& [path, line] : cases) {
        auto text = client::autostart::entry_text(path);
        ASSERT_TRUE(text.ok()) << path;
        // The added line feed makes the match reach the end of the line, so extra text after
        // --background would fail.
        EXPECT_NE(text->find(std::string(line) + "\n"), std::string::npos) << path << "\n" << *text;
    }
}

TEST(Autostart, RefusesAPathTheEntryCannotHoldAndWritesNothing) {
    testenv::TempDir tmp;
    testenv::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", tmp.path());
    // A line feed, a tab, a byte that is not UTF-8 and the DEL character.
    for (const char* path : {"/opt/a\nb/tidewell", "/opt/a\tb/tidewell", "/opt/\xff/tidewell", "/opt/\x7f"}) {
        auto written = client::autostart::enable(path);
        ASSERT_FALSE(written.ok()) << path;
        EXPECT_NE(written.error().find("a desktop entry cannot hold its path"), std::string::npos) << written.error();
        // Not even the folder may appear, so the path has to be checked before anything is
        // created.
        EXPECT_FALSE(std::filesystem::exists(tmp / "autostart")) << path;
    }
}

TEST(ClientCommands, IsPairedNeedsARegularConfigFile) {
    testenv::TempDir tmp;
    testenv::ScopedEnv env;
    env.set("BKF_DATA_DIR", tmp.path());
    EXPECT_FALSE(client::page_commands::is_paired());
    // A folder with the config's name exists but is no config, so testing for existence alone
    // would give the wrong answer here.
    std::filesystem::create_directory(tmp / "client-config.json");
    EXPECT_FALSE(client::page_commands::is_paired());
    std::filesystem::remove(tmp / "client-config.json");
    std::ofstream(tmp / "client-config.json") << "{}";
    EXPECT_TRUE(client::page_commands::is_paired());
    // Links are followed: to a regular file counts, to nothing or to a folder does not.
    std::filesystem::create_directory(tmp / "linked");
    // From here on the answer depends on the link, while its target outside this folder is removed
    // and then replaced by a folder.
    env.set("BKF_DATA_DIR", tmp / "linked");
    std::filesystem::create_symlink(tmp / "client-config.json", tmp / "linked/client-config.json");
    EXPECT_TRUE(client::page_commands::is_paired());
    std::filesystem::remove(tmp / "client-config.json");
    EXPECT_FALSE(client::page_commands::is_paired()) << "a dangling link";
    std::filesystem::create_directory(tmp / "client-config.json");
    EXPECT_FALSE(client::page_commands::is_paired()) << "a link to a folder";
    env.set("BKF_DATA_DIR", tmp / "missing");
    EXPECT_FALSE(client::page_commands::is_paired());
    EXPECT_FALSE(std::filesystem::exists(tmp / "missing"));  // nothing is created
    // With none of the three variables set, the answer is a plain "not paired".
    env.unset("BKF_DATA_DIR");
    env.unset("HOME");
    env.unset("XDG_CONFIG_HOME");
    EXPECT_FALSE(client::page_commands::is_paired());
}

TEST(ClientCommands, LinkAndFolderIdChecks) {
    using client::page_commands::checked_folder_id;
    using client::page_commands::checked_link;
    // Surrounding white space is trimmed before the prefix is compared. The scheme has to match in
    // case and include both slashes, but what follows is not examined, so the bare prefix passes.
    // A lone no-break space trims to nothing and is refused.
    EXPECT_EQ(*checked_link("  brackenfold-sync://pair?token=t \n"), "brackenfold-sync://pair?token=t");
    EXPECT_EQ(*checked_link("brackenfold-sync://"), "brackenfold-sync://");
    for (const char* bad : {"https://x", "BRACKENFOLD-SYNC://pair", "brackenfold-sync:pair", "", "\xC2\xA0"}) {
        auto r = checked_link(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error(), "Paste a link like brackenfold-sync://pair?token=\u2026");
    }
    // The length is in bytes: 48 ASCII characters and three for the ellipsis.
    EXPECT_EQ(std::string(client::page_commands::kPasteLink).size(), 51u);
    EXPECT_EQ(*checked_folder_id("  bf-7-x \t"), "bf-7-x");
    EXPECT_EQ(checked_folder_id(" \t\xE3\x80\x80").error(), "missing folder id");
}

// Which links would move a paired computer to another server: read as the helper reads
// them, so a link cannot show the client one server and the helper another.
TEST(ClientCommands, ServerSwitchOnlyForALinkToAnotherServerWhilePaired) {
    testenv::TempDir tmp;
    testenv::ScopedEnv env;
    env.set("BKF_DATA_DIR", tmp.path());
    using client::page_commands::server_switch;
    // Without a config there is no server to leave, so even a foreign address raises no question.
    EXPECT_FALSE(server_switch("brackenfold-sync://pair?token=t&server=other:8443"));  // first pairing

    std::ofstream(tmp / "client-config.json") << R"({"provision_url": "https://box:8443", "server_host": "box:8443"})";
    struct Case {
        const char* link;
        const char* next;  // nullptr: no question
    };
    // The last server parameter decides, so box:8443 followed by evil asks about evil, and the
    // reverse order asks nothing. Values are decoded before comparison: %3A is a colon and + a
    // space. A link without the parameter changes nothing, but an empty one counts as a change to
    // "".
    const Case cases[] = {
        {"brackenfold-sync://pair?token=t&server=box:8443", nullptr},
        {"brackenfold-sync://pair?token=t&server=box%3A8443", nullptr},
        {"brackenfold-sync://pair?token=t", nullptr},
        {"brackenfold-sync://pair?token=t&server=other:8443", "other:8443"},
        {"brackenfold-sync://pair?server=box:8443&token=t&server=evil", "evil"},
        {"brackenfold-sync://pair?token=t&server=evil&server=box:8443", nullptr},
        {"brackenfold-sync://pair?token=t&server=bo+x:8443", "bo x:8443"},
        {"brackenfold-sync://pair?token=t&server=", ""},
    };
    for (const auto& c : cases) {
        auto change = server_switch(c.link);
        // The pointer is compared, not the text, because an empty next server is an expected
        // answer of its own.
        if (c.next == nullptr) {
            EXPECT_FALSE(change) << c.link;
            continue;
        }
        ASSERT_TRUE(change) << c.link;
        EXPECT_EQ(change->current, "box:8443");
        EXPECT_EQ(change->next, c.next);
    }

    // Paired, but the server cannot be read: asked, naming no current server.
    std::ofstream(tmp / "client-config.json") << "{";
    // The link names the same server as before, yet the question comes up: with the config
    // unreadable, nothing shows that they match.
    auto change = server_switch("brackenfold-sync://pair?token=t&server=box:8443");
    ASSERT_TRUE(change);
    EXPECT_EQ(change->current, "");
}

}  // namespace
