/*
 * Prints the shared folders from the stored record alone, as text or as one compact JSON array,
 * without asking the box or the engine.
 */
#include "folders.hpp"

#include "common/text.hpp"
#include "console.hpp"

namespace folders {

namespace {

// Labels and paths are escaped here, since some of them come from outside this computer.
std::string list_text(const std::vector<config::FolderRecord>& folders) {
    if (folders.empty()) return "No shared folders yet. Use `share --path <folder>` to add one.\n";
    std::string out = "Shared folders (" + std::to_string(folders.size()) + "):\n";
    for (const auto& f : folders) {
        out += "  \u2022 " + text::printable(f.label) + "\n";
        out += "      on this computer: " + text::printable(f.local_path) + "\n";
        out += "      on the team box:  " + text::printable(f.box_path) + "\n";
    }
    return out;
}

std::string list_json(const std::vector<config::FolderRecord>& folders) {
    std::string out = "[";
    // A guess at the size that spares regrowth; longer records still fit.
    out.reserve(folders.size() * 160);
    for (std::size_t i = 0; i < folders.size(); ++i) {
        // A comma precedes all but the first, so an empty list gives "[]".
        if (i) out += ',';
        config::append_compact(out, folders[i]);
    }
    out += "]\n";
    return out;
}

}  // namespace

Outcome<void> list(const std::vector<std::string>& args) {
    auto flags = cli::parse_flags(args);
    if (!flags) return bkf::fail(std::move(flags).error());
    // Loading fails for an unpaired device before anything is written.
    auto config = config::ClientConfig::load_paired();
    if (!config) return bkf::fail(std::move(config).error());
    write_stdout(flags->json ? list_json(config->folders) : list_text(config->folders));
    return {};
}

}  // namespace folders
