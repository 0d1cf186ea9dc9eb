// The helper's command line: the help text and the option parsers of the commands.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/contract.hpp"
#include "error.hpp"

namespace cli {

// The helper's own name and version; its texts use these, never argv[0].
inline constexpr std::string_view kProgramName = contract::kHelperFileName;
inline constexpr std::string_view kVersion = "0.1.0";

// The full help text, every line ending with a line feed.
std::string help_text();
// "bkf-redeem-helper 0.1.0" and a line feed.
std::string version_line();
// The dispatcher's message for an unknown command word, with its line feed.
std::string unknown_command_message(std::string_view command);

// The options of `pair`; each is absent unless given.
struct PairArgs {
    std::optional<std::string> token;
    std::optional<std::string> link;
    std::optional<std::string> server;
    std::optional<std::string> provision_url;
    std::optional<std::string> device_name;
    std::optional<std::string> local_api_url;
    std::optional<std::string> local_api_key;
    std::optional<std::string> local_api_key_file;
    std::optional<std::string> box_address_override;
    bool json = false;

    bool operator==(const PairArgs&) const = default;
};

// Parses the arguments that follow `pair`: an optional leading positional token, then
// `--json` and the value options, each taking the next argument whatever it looks like.
Outcome<PairArgs> parse_pair(const std::vector<std::string>& args);

// The arguments of a folder command. Any `--name value` pair is accepted here; each
// command asks only for the names it knows, so others have no effect.
struct Flags {
    std::vector<std::string> positional;
    std::map<std::string, std::string, std::less<>> options;  // name without "--"
    bool json = false;

    // The value given for the option (name without its dashes), or nothing.
    std::optional<std::string> get(std::string_view name) const;
};

// Parses the arguments that follow a folder command word.
Outcome<Flags> parse_flags(const std::vector<std::string>& args);

// The local sync engine's API key: the given key (even empty), else the trimmed
// content of the key file, else a non-empty BKF_LOCAL_API_KEY.
Outcome<std::string> resolve_local_key(const std::optional<std::string>& key,
                                       const std::optional<std::string>& key_file);

// What an invitation link carries; a later piece with the same key wins.
struct DeepLink {
    std::optional<std::string> token;
    std::optional<std::string> server;

    bool operator==(const DeepLink&) const = default;
};

inline constexpr std::string_view kDeepLinkPrefix = contract::kLinkPrefix;

// Reads "brackenfold-sync://…?token=…&server=…" with form-decoded values.
Outcome<DeepLink> parse_deep_link(std::string_view link);

// The first of HOSTNAME, COMPUTERNAME and NAME that holds non-blank text, untrimmed;
// else "Bracken Sync Client".
std::string default_device_name();

// The text after "://" up to the first ":" or "/" (a user part stays in).
std::string host_of(std::string_view url);

}  // namespace cli
