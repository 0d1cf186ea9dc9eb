/*
 * Holds the client's built-in identity to fixed values and checks the version parser behind it.
 * Name, version, description, icon and window title are compared with literals, so a release that
 * changes one has to change the test too. The page colour is instead compared with the embedded
 * stylesheet, which ties two separate definitions together.
 */
#include "core/app_config.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <tuple>

#include "core/assets.hpp"

namespace {

namespace cfg = client::app_config;
using cfg::SemVer;

TEST(AppConfig, PackageVersionIsSemVer034WithoutPreRelease) {
    const auto& v = cfg::package_info().version;
    EXPECT_EQ(v, (SemVer{0, 3, 4, {}, {}}));
    EXPECT_TRUE(v.pre_release.empty());
    EXPECT_TRUE(v.build.empty());
    // Equality has to take in the pre-release part, or a release candidate would pass for the
    // release.
    EXPECT_NE(v, (SemVer{0, 3, 4, "rc.1", {}}));
    EXPECT_NE(v, (SemVer{0, 4, 3, {}, {}}));
}

TEST(AppConfig, ParsesSemanticVersions) {
    struct Case {
        const char* text;
        SemVer want;
    };
    // Leading zeros are allowed in build metadata, as in build.05, but not in a numeric
    // pre-release part, so 1.2.3-01 is among the refused. The largest 64-bit number parses, and
    // one more is refused rather than wrapping to 0.
    const Case good[] = {
        {"0.3.4", {0, 3, 4, {}, {}}},
        {"0.0.0", {0, 0, 0, {}, {}}},
        {"10.20.30", {10, 20, 30, {}, {}}},
        {"1.2.3-alpha.1", {1, 2, 3, "alpha.1", {}}},
        {"1.2.3-0.x-y", {1, 2, 3, "0.x-y", {}}},
        {"1.2.3+build.05", {1, 2, 3, {}, "build.05"}},
        {"1.2.3-rc.1+sha.abc", {1, 2, 3, "rc.1", "sha.abc"}},
        {"18446744073709551615.0.0", {18446744073709551615ULL, 0, 0, {}, {}}},
    };
    for (const auto& c : good) {
        auto v = cfg::parse_semver(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(*v, c.want) << c.text;
    }
    for (const char* bad : {"", "0.3", "0.3.4.5", "01.2.3", "1.02.3", "1.2.03", "v1.2.3",
                            " 1.2.3", "1.2.3 ", "1.2.-3", "1.2.3-", "1.2.3+", "1.2.3-01",
                            "1.2.3-a..b", "1.2.3-a_b", "1.2.3+b+c", "1..3",
                            "18446744073709551616.0.0"})
        EXPECT_FALSE(cfg::parse_semver(bad)) << '"' << bad << '"';
}

TEST(AppConfig, PackageInformation) {
    const auto& p = cfg::package_info();
    EXPECT_EQ(p.name, "Brackenfold Sync Client");
    EXPECT_EQ(p.name.size(), 23u);
    EXPECT_EQ(p.authors, "Brackenfold");
    EXPECT_EQ(p.description,
              "Bracken Sync Client \xE2\x80\x94 pair a device and share folders with the Brackenfold box");
    EXPECT_EQ(p.package_name, "tidewell");
    EXPECT_EQ(cfg::kMainWindow.title, p.name);
}

TEST(AppConfig, DefaultIconIs32By32OpaqueRgba) {
    auto px = cfg::default_icon_rgba();
    // 32 by 32 pixels of four bytes each make 4096, with alpha as the last byte of each group.
    ASSERT_EQ(px.size(), 4096u);
    std::set<std::tuple<int, int, int>> colours;
    for (std::size_t i = 0; i < px.size(); i += 4) {
        ASSERT_EQ(px[i + 3], 255) << "pixel " << i / 4;
        colours.insert({px[i], px[i + 1], px[i + 2]});
    }
    // A drawing, not a flat fill.
    EXPECT_GT(colours.size(), 8u);
}

// The web view paints the window in this colour until the page does: it has to be the
// colour the shipped stylesheet gives the page (the body, through its custom property),
// or the window flashes another one at every load.
TEST(AppConfig, PageBackgroundIsTheStylesheetsBodyBackground) {
    auto css = client::assets::AssetSet().get("/styles.css");
    ASSERT_TRUE(css);
    std::smatch body;
    // Group 3 is the value, and its last character class drops trailing blanks. The rule must
    // start a line, so a selector that merely ends in "body" does not match.
    ASSERT_TRUE(std::regex_search(*css, body, std::regex(R"((^|\n)body\s*\{[^}]*\bbackground(-color)?\s*:\s*([^;}]*[^;}\s]))")))
        << "no background in the body rule of styles.css";
    std::string value = body[3];
    std::smatch var;
    if (std::regex_match(value, var, std::regex(R"(var\(\s*(--[\w-]+)\s*\))"))) {
        std::smatch decl;
        // One level of var() is followed, to the first declaration of that property in the sheet.
        ASSERT_TRUE(std::regex_search(*css, decl, std::regex(var[1].str() + R"(\s*:\s*([^;}]*[^;}\s]))")))
            << "styles.css does not define " << var[1];
        value = decl[1];
    }
    // Room for '#', six digits and the terminator. The comparison is textual, so the stylesheet
    // has to write the colour as six lower-case hex digits; a short form such as #fff would fail.
    char want[8];
    std::snprintf(want, sizeof want, "#%06x", static_cast<unsigned>(cfg::kPageBackground));
    EXPECT_EQ(value, want);
}

}  // namespace
