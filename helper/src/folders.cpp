#include "folders.hpp"

#include "cli.hpp"
#include "config.hpp"
#include "console.hpp"

namespace folders {

namespace {

Outcome<config::ClientConfig> load_paired_config() {
    auto loaded = config::ClientConfig::load();
    if (!loaded) return bkf::fail(std::move(loaded).error());
    if (!loaded->has_value()) return bkf::fail(Error::not_paired());
    return std::move(**loaded);
}

std::string list_text(const std::vector<config::FolderRecord>& folders) {
    if (folders.empty()) return "No shared folders yet. Use `share --path <folder>` to add one.\n";
    std::string out = "Shared folders (" + std::to_string(folders.size()) + "):\n";
    for (const auto& f : folders) {
        out += "  \u2022 " + f.label + "\n";
        out += "      on this computer: " + f.local_path + "\n";
        out += "      on the team box:  " + f.box_path + "\n";
    }
    return out;
}

std::string list_json(const std::vector<config::FolderRecord>& folders) {
    std::string out = "[";
    for (std::size_t i = 0; i < folders.size(); ++i) {
        if (i) out += ',';
        out += config::compact(folders[i]);
    }
    return out + "]\n";
}

Outcome<void> not_built(const std::vector<std::string>& args) {
    auto flags = cli::parse_flags(args);
    if (!flags) return bkf::fail(std::move(flags).error());
    return bkf::fail(Error::other("not available in this build"));
}

}  // namespace

Outcome<void> list(const std::vector<std::string>& args) {
    auto flags = cli::parse_flags(args);
    if (!flags) return bkf::fail(std::move(flags).error());
    auto config = load_paired_config();
    if (!config) return bkf::fail(std::move(config).error());
    write_stdout(flags->json ? list_json(config->folders) : list_text(config->folders));
    return {};
}

Outcome<void> share(const std::vector<std::string>& args) { return not_built(args); }
Outcome<void> status(const std::vector<std::string>& args) { return not_built(args); }
Outcome<void> unshare(const std::vector<std::string>& args) { return not_built(args); }

}  // namespace folders
