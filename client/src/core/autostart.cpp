#include "autostart.hpp"

#include <sstream>
#include <string_view>

#include "common/text.hpp"
#include "core/app_config.hpp"

namespace client::autostart {

namespace {

// Desktop entry Exec, in its two layers: an argument holding a reserved character goes
// in double quotes with ", `, $ and \ escaped (others stay bare, which every launcher
// reads), "%" is doubled so that no field code is read into it; then the whole value is
// written as a string value, where each \ is doubled again.
std::string exec_quote(const std::string& arg) {
    constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
    const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
    std::string quoted = quote ? "\"" : "";
    for (char c : arg) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
        quoted += c;
        if (c == '%') quoted += '%';
    }
    if (quote) quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// A desktop entry is UTF-8 text whose values hold no control characters; a path that
// does not fit would be read back as another program, or not at all.
bool writable_in_entry(const std::string& path) {
    if (!text::is_valid_utf8(path)) return false;
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

}  // namespace

bkf::Result<std::string, std::string> entry_path() {
    auto base = platform::config_home();
    if (!base) return bkf::fail(base.error());
    return platform::join_path(platform::join_path(*base, "autostart"),
                               std::string(app_config::kIdentifier) + ".desktop");
}

bkf::Result<std::string, std::string> entry_text(const std::string& executable) {
    if (!writable_in_entry(executable))
        return bkf::fail("cannot start " + text::from_utf8_lossy(executable) +
                         " at log-on: a desktop entry cannot hold its path");
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" + std::string(app_config::kProductName) + "\n"
           "Exec=" + exec_quote(executable) + " --background\n"
           "Icon=tidewell\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bkf::Result<void, std::string> enable(const std::string& executable) {
    auto text = entry_text(executable);
    if (!text) return bkf::fail(text.error());
    auto path = entry_path();
    if (!path) return bkf::fail(path.error());
    if (auto made = platform::create_dir_all(platform::parent_dir(*path).value_or("")); !made) return bkf::fail(made.error().text());
    auto file = platform::locate_file(*path);
    if (!file) return bkf::fail(file.error().text());
    if (auto w = platform::write_file_atomic(file->dir, file->name, *text, 0644); !w)
        return bkf::fail(w.error().text());
    return {};
}

bkf::Result<void, std::string> disable() {
    auto path = entry_path();
    if (!path) return bkf::fail(path.error());
    auto file = platform::locate_file(*path);
    if (!file) return file.error().not_found() ? bkf::Result<void, std::string>() : bkf::fail(file.error().text());
    if (auto removed = platform::remove_file(file->dir, file->name); !removed && !removed.error().not_found())
        return bkf::fail(removed.error().text());
    return {};
}

bool is_enabled() {
    auto path = entry_path();
    if (!path) return false;
    auto text = platform::read_file(*path, platform::kMiB);  // a few lines
    if (!text) return false;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = lower(line.substr(eq + 1));
        while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.pop_back();
        if (key == "Hidden" && value == "true") return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    }
    return true;
}

}  // namespace client::autostart
