// What the client is built with: identity, package information, its single window, the
// deep-link schemes, the shipped helper and the default window icon. Nothing here is
// read at run time. The icon files themselves are listed where they are installed
// (packaging/linux/install.cmake).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/contract.hpp"

namespace client::app_config {

// A semantic version; pre-release and build identifiers are kept as written.
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string_view pre_release;  // empty when none
    std::string_view build;        // empty when none
    bool operator==(const SemVer&) const = default;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" with numbers without leading zeros and identifiers
// of [0-9A-Za-z-]; nothing for anything else. The parts view into the text.
constexpr std::optional<SemVer> parse_semver(std::string_view s);

inline constexpr std::string_view kProductName = "Brackenfold Sync Client";
inline constexpr std::string_view kVersionText = "0.3.4";
// Names the per-user application data folder that holds syncthing-home.
inline constexpr std::string_view kIdentifier = "com.brackenfold.tidewell";

struct PackageInfo {
    std::string_view name;
    SemVer version;
    std::string_view authors;
    std::string_view description;
    std::string_view package_name;
};

// What the window "main" is built with. Its other traits are fixed in the Qt shell's
// MainWindow (centred, fixed size, never destroyed: closing hides it) and its first page
// is the asset scheme's start address, so they are not configuration.
struct WindowConfig {
    std::string_view label;
    std::string_view title;
    double width;  // inner size, logical pixels
    double height;
};

// The page's own background (the body of styles.css), which the web view paints before
// the page has: the window shows no other colour while the page loads. 0xRRGGBB.
inline constexpr std::uint32_t kPageBackground = 0x0f1729;

inline constexpr WindowConfig kMainWindow{
    .label = "main",
    .title = kProductName,
    .width = 460.0,
    .height = 600.0,
};

inline constexpr std::array<std::string_view, 1> kDeepLinkSchemes{contract::kLinkScheme};

// The shipped helper, installed beside the client's executable.
inline constexpr std::string_view kExternalHelper = "binaries/bkf-redeem-helper";
// The package information, with the version parsed from kVersionText.
const PackageInfo& package_info();

// The default window icon (also the tray icon): 32 x 32 pixels, 8-bit RGBA row by row,
// fully opaque. Written by the build.
inline constexpr int kIconSize = 32;
std::span<const std::uint8_t, kIconSize * kIconSize * 4> default_icon_rgba();

// ---------------------------------------------------------------------------------------

namespace detail {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A number without a leading zero; advances pos.
constexpr std::optional<std::uint64_t> number(std::string_view s, std::size_t& pos) {
    std::size_t start = pos;
    std::uint64_t v = 0;
    while (pos < s.size() && is_digit(s[pos])) {
        std::uint64_t d = static_cast<std::uint64_t>(s[pos] - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
        ++pos;
    }
    if (pos == start || (pos - start > 1 && s[start] == '0')) return std::nullopt;
    return v;
}

// Dot-separated non-empty identifiers; numeric ones without leading zeros when asked.
constexpr bool identifiers(std::string_view s, bool numeric_without_leading_zero) {
    if (s.empty()) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t end = s.find('.', start);
        std::string_view id = s.substr(start, end == std::string_view::npos ? end : end - start);
        if (id.empty()) return false;
        bool all_digits = true;
        for (char c : id) {
            if (!is_ident_char(c)) return false;
            all_digits = all_digits && is_digit(c);
        }
        if (numeric_without_leading_zero && all_digits && id.size() > 1 && id[0] == '0')
            return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

}  // namespace detail

constexpr std::optional<SemVer> parse_semver(std::string_view s) {
    SemVer v;
    std::size_t pos = 0;
    auto major = detail::number(s, pos);
    if (!major || pos >= s.size() || s[pos++] != '.') return std::nullopt;
    auto minor = detail::number(s, pos);
    if (!minor || pos >= s.size() || s[pos++] != '.') return std::nullopt;
    auto patch = detail::number(s, pos);
    if (!patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    std::string_view rest = s.substr(pos);
    std::size_t plus = rest.find('+');
    if (plus != std::string_view::npos) {
        v.build = rest.substr(plus + 1);
        if (!detail::identifiers(v.build, false)) return std::nullopt;
        rest = rest.substr(0, plus);
    }
    if (!rest.empty()) {
        if (rest[0] != '-') return std::nullopt;
        v.pre_release = rest.substr(1);
        if (!detail::identifiers(v.pre_release, true)) return std::nullopt;
    }
    return v;
}

static_assert(parse_semver(kVersionText).has_value(), "the version text must be a semantic version");

}  // namespace client::app_config
