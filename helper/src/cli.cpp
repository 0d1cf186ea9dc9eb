/*
 * Turns the helper's argument lists into option values and builds its fixed texts. parse_pair
 * accepts a closed set of options, while parse_flags collects whatever `--name value` pairs it
 * meets; both hand a usage error back to the caller instead of printing it. resolve_local_key then
 * chooses the API key from the parsed options or the environment, and parse_deep_link takes an
 * invitation link apart. Nothing is remembered between calls, so the order of calls matters only
 * where one result feeds the next.
 */
#include "cli.hpp"

#include <array>
#include <utility>

#include "common/invitation.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"

namespace cli {

std::string help_text() {
    const std::string name(kProgramName);
    const std::string version(kVersion);
    // Fixed byte for byte; the client and people's scripts may quote it.
    return name + " " + version + " \u2014 Bracken Sync Client redeem/provisioning helper\n"
           "\n"
           "USAGE:\n"
           "    " + name + " <command> [options]\n"
           "\n"
           "COMMANDS:\n"
           "    pair        Redeem a pairing token and configure the local Syncthing\n"
           "    share       Share a local folder with the box via provisioning\n"
           "    list        List shared folders from the local store\n"
           "    status      Show sync status in plain words\n"
           "    unshare     Stop sharing a folder and remove it locally\n"
           "    help        Show this help\n"
           "    version     Print version\n"
           "\n"
           "SHARE OPTIONS:\n"
           "    --path <DIR>                folder to share (or pass it positionally)\n"
           "    --label <name>              folder label (default: folder name)\n"
           "    --employee-id <N>           numeric employee id for the folder id\n"
           "                                (see docs/CONTRACTS.md \u2014 provisioning gap)\n"
           "LIST/STATUS/UNSHARE:\n"
           "    list                        (reads the local store)\n"
           "    status                      pair + per-folder sync state in plain words\n"
           "    unshare --folder-id <ID> | --label <name>\n"
           "ALL FOLDER COMMANDS share the local Syncthing connection options:\n"
           "    --local-api-url <URL>  --local-api-key <KEY> | --local-api-key-file <P>  (or BKF_LOCAL_API_KEY)\n"
           "\n"
           "PAIR OPTIONS:\n"
           "    --token <T>                 pairing token (or pass it positionally)\n"
           "    --link <brackenfold-sync://\u2026>  deep link containing token + server\n"
           "    --server <host>             sync server host (derives https://<host> for provisioning)\n"
           "    --provision-url <URL>       provisioning base URL (overrides --server; use for polygon)\n"
           "    --device-name <name>        device label shown on the box (default: hostname)\n"
           "    --local-api-url <URL>       local Syncthing REST (default http://127.0.0.1:8384)\n"
           "    --local-api-key <KEY>       local Syncthing API key \u2026\n"
           "    --local-api-key-file <P>    \u2026 or read it from a file \u2026\n"
           "                                \u2026 or set BKF_LOCAL_API_KEY\n"
           "    --box-address-override <A>  test-rig only (DECISIONS D6); prod uses the server address\n"
           "    --json                      machine-readable result (no secrets)\n"
           "\n"
           "No secrets (tokens, session secrets, API keys) are ever printed or logged.\n"
           "Contracts: docs/CONTRACTS.md.\n";
}

std::string version_line() { return std::string(kProgramName) + " " + std::string(kVersion) + "\n"; }

std::string unknown_command_message(std::string_view command) {
    const std::string name(kProgramName);
    return name + ": unknown command `" + std::string(command) + "`. Try `" + name + " --help`.\n";
}

namespace {

// Both parsers use this, so a missing value reads the same for `pair` and the folder commands.
Error needs_value(std::string_view option) { return Error::usage("`" + std::string(option) + "` needs a value"); }

}  // namespace

Outcome<PairArgs> parse_pair(const std::vector<std::string>& args) {
    PairArgs out;
    // Each row ties an option name to the member of PairArgs it fills, so the loop below needs no
    // branch per option. A new option needs a member, a row here and a larger array length.
    const std::array<std::pair<std::string_view, std::optional<std::string> PairArgs::*>, 9> options{{
        {"--token", &PairArgs::token},
        {"--link", &PairArgs::link},
        {"--server", &PairArgs::server},
        {"--provision-url", &PairArgs::provision_url},
        {"--device-name", &PairArgs::device_name},
        {"--local-api-url", &PairArgs::local_api_url},
        {"--local-api-key", &PairArgs::local_api_key},
        {"--local-api-key-file", &PairArgs::local_api_key_file},
        {"--box-address-override", &PairArgs::box_address_override},
    }};

    std::size_t i = 0;
    // Only the first argument may be the positional token.
    if (!args.empty() && (args[0].empty() || args[0][0] != '-')) {
        out.token = args[0];
        i = 1;
    }
    while (i < args.size()) {
        const std::string& arg = args[i];
        // Handled before the table because it takes no value and moves on by one argument, not
        // two.
        if (arg == "--json") {
            out.json = true;
            ++i;
            continue;
        }
        std::optional<std::string> PairArgs::*field = nullptr;
        for (const auto& [name, member] : options) {
            if (arg == name) {
                field = member;
                break;
            }
        }
        // A second positional word ends up here as well: `pair abc def` fails with an unknown
        // option `def`.
        if (field == nullptr) return bkf::fail(Error::usage("unknown option `" + arg + "` for `pair`"));
        if (i + 1 >= args.size()) return bkf::fail(needs_value(arg));
        // The value is not examined: `--token --json` stores "--json" as the token and leaves
        // `json` false. A repeated option overwrites the earlier value, and `--token` likewise
        // replaces a positional token.
        out.*field = args[i + 1];
        i += 2;
    }
    return out;
}

std::optional<std::string> Flags::get(std::string_view name) const {
    // The map's std::less<> comparator lets find take the string_view without building a
    // std::string.
    if (auto it = options.find(name); it != options.end()) return it->second;
    return std::nullopt;
}

// Unlike parse_pair, this takes positional words anywhere among the options, and a word with a
// single dash is positional too. Names are not checked, so a misspelt option still consumes the
// argument after it.
Outcome<Flags> parse_flags(const std::vector<std::string>& args) {
    Flags out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--json") {
            out.json = true;
        } else if (arg.starts_with("--")) {
            if (i + 1 >= args.size()) return bkf::fail(needs_value(arg));
            // The key loses its two dashes, so `--label Docs` is stored as "label" with "Docs" and
            // get must be asked for "label". The last of several equal options wins.
            out.options.insert_or_assign(arg.substr(2), args[i + 1]);
            // Steps over the value, which would otherwise be parsed as an argument of its own.
            ++i;
        } else {
            out.positional.push_back(arg);
        }
    }
    return out;
}

Outcome<std::string> resolve_local_key(const std::optional<std::string>& key,
                                       const std::optional<std::string>& key_file) {
    if (key) return *key;
    // Once a key file is named, its failure is final: the environment variable is not tried, so
    // the user learns that the file could not be used.
    if (key_file) {
        auto fail_read = [&](const std::string& error) {
            return Error::usage("cannot read local API key file " + *key_file + ": " + error);
        };
        auto content = platform::read_file(*key_file, platform::kMiB);  // a key of a few dozen bytes
        if (!content) return bkf::fail(fail_read(content.error().text()));
        if (!text::is_valid_utf8(*content)) return bkf::fail(fail_read("stream did not contain valid UTF-8"));
        // Trimming removes the line feed that usually ends a text file. A file of white space
        // alone gives an empty key, not an error.
        return std::string(text::trim(*content));
    }
    // A variable that is set but empty counts as not set and leads to the usage error below.
    if (auto env = platform::env_text(contract::kApiKeyVariable); env && !env->empty()) return *env;
    return bkf::fail(Error::usage(
        "need the local Syncthing API key (--local-api-key, --local-api-key-file, or BKF_LOCAL_API_KEY)"));
}

Outcome<DeepLink> parse_deep_link(std::string_view link) {
    // substr shortens its count to what is there, so a link shorter than the prefix simply
    // compares unequal. The comparison is case-sensitive.
    if (link.substr(0, kDeepLinkPrefix.size()) != kDeepLinkPrefix)
        return bkf::fail(Error::usage("link must start with brackenfold-sync://"));
    // Only the prefix is required here. A link without a token or server is not refused, so the
    // caller must look at which fields it received.
    auto fields = invitation::read_fields(link);
    return DeepLink{std::move(fields.token), std::move(fields.server)};
}

std::string default_device_name() {
    for (const char* name : {"HOSTNAME", "COMPUTERNAME", "NAME"}) {
        auto v = platform::env_text(name);
        if (v && !text::trim(*v).empty()) return *v;
    }
    return "Bracken Sync Client";
}

std::string host_of(std::string_view url) {
    if (auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
    // If "box:8443/api" is left after the scheme, the search stops at index 3 and "box" is
    // returned. With neither sign present the search gives npos, and substr keeps the whole rest.
    return std::string(url.substr(0, url.find_first_of(":/")));
}

}  // namespace cli
