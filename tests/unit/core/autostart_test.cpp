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
    env.set("XDG_CONFIG_HOME", tmp.path());
    auto path = client::autostart::entry_path();
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, tmp / "autostart/com.brackenfold.tidewell.desktop");
    EXPECT_FALSE(client::autostart::is_enabled());

    ASSERT_TRUE(client::autostart::enable("/opt/my apps/tide\"well").ok());
    EXPECT_TRUE(client::autostart::is_enabled());
    std::ifstream in(*path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Exec=\"/opt/my apps/tide\\\"well\" --background\n"), std::string::npos) << text;

    for (const char* off : {"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n", "Hidden=True\n"}) {
        std::ofstream(*path, std::ios::app) << off;
        EXPECT_FALSE(client::autostart::is_enabled()) << off;
        ASSERT_TRUE(client::autostart::enable("/usr/bin/tidewell").ok());
        EXPECT_TRUE(client::autostart::is_enabled()) << off;
    }

    ASSERT_TRUE(client::autostart::disable().ok());
    EXPECT_FALSE(std::filesystem::exists(*path));
    EXPECT_TRUE(client::autostart::disable().ok());
}

TEST(ClientCommands, IsPairedNeedsARegularConfigFile) {
    testenv::TempDir tmp;
    testenv::ScopedEnv env;
    env.set("BKF_DATA_DIR", tmp.path());
    EXPECT_FALSE(client::page_commands::is_paired());
    std::filesystem::create_directory(tmp / "client-config.json");
    EXPECT_FALSE(client::page_commands::is_paired());
    std::filesystem::remove(tmp / "client-config.json");
    std::ofstream(tmp / "client-config.json") << "{}";
    EXPECT_TRUE(client::page_commands::is_paired());
    // Links are followed: to a regular file counts, to nothing or to a folder does not.
    std::filesystem::create_directory(tmp / "linked");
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
    env.unset("BKF_DATA_DIR");
    env.unset("HOME");
    env.unset("XDG_CONFIG_HOME");
    EXPECT_FALSE(client::page_commands::is_paired());
}

TEST(ClientCommands, LinkAndFolderIdChecks) {
    using client::page_commands::checked_folder_id;
    using client::page_commands::checked_link;
    EXPECT_EQ(*checked_link("  brackenfold-sync://pair?token=t \n"), "brackenfold-sync://pair?token=t");
    EXPECT_EQ(*checked_link("brackenfold-sync://"), "brackenfold-sync://");
    for (const char* bad : {"https://x", "BRACKENFOLD-SYNC://pair", "brackenfold-sync:pair", "", "\xC2\xA0"}) {
        auto r = checked_link(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error(), "Paste a link like brackenfold-sync://pair?token=\u2026");
    }
    EXPECT_EQ(std::string(client::page_commands::kPasteLink).size(), 51u);
    EXPECT_EQ(*checked_folder_id("  bf-7-x \t"), "bf-7-x");
    EXPECT_EQ(checked_folder_id(" \t\xE3\x80\x80").error(), "missing folder id");
}

}  // namespace
