// Which of the desktop shell's own commands the page may call, from where, and with
// what; resolved when the client is built. The program's own page commands are not in
// the table: they need no grant.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"

namespace client::permissions {

// Where the calling content must come from.
enum class Context {
    Local,   // served from the application's own origin
    Remote,  // any other origin
};

struct Grant {
    std::string_view command;                   // "plugin:<group>|<command>"
    std::span<const std::string_view> windows;  // label patterns ('*' and '?' wildcards)
    std::span<const std::string_view> webviews;
    Context context;
    std::optional<std::uint64_t> scope_id;
};

// One rule of the execute command's scope: a program by name, whether it must be the
// shipped external program (resolved beside the executable) and whether it may take
// any arguments (otherwise none).
struct ExecuteRule {
    std::string_view name;
    bool sidecar;
    bool any_args;
};

struct CommandScope {
    std::uint64_t id;
    std::span<const ExecuteRule> allow;
    std::span<const ExecuteRule> deny;
};

inline constexpr std::string_view kShellExecute = "plugin:shell|execute";
inline constexpr std::string_view kShellOpen = "plugin:shell|open";

// Every grant, in ascending order of the command.
std::span<const Grant> grants();
// The grant for exactly this command, or nothing.
const Grant* find_grant(std::string_view command);
std::span<const CommandScope> command_scopes();
const CommandScope* find_scope(std::uint64_t id);

// The program's own page commands.
std::span<const std::string_view> own_commands();
bool is_own_command(std::string_view command);

// The shell open command's built-in rule: mailto:, tel:, http and https addresses only.
inline constexpr std::string_view kOpenRule = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
bool open_rule_matches(std::string_view target);

// What a scoped or ruled command is asked to act on.
struct ExecuteTarget {
    std::string_view program;
    bool sidecar = false;  // run as the shipped external program
    std::span<const std::string> args;
};
struct OpenTarget {
    std::string_view path;
};
using Target = std::variant<std::monostate, ExecuteTarget, OpenTarget>;

// Allowed, or the error text with which the page's call is rejected. The shell execute
// command needs an ExecuteTarget and the shell open command an OpenTarget; other
// commands ignore the target.
bkf::Result<void, std::string> decide(std::string_view command, std::string_view window_label,
                                      bool origin_is_local, const Target& target = {});

// Glob match of a window label pattern: '*' any run of characters, '?' one byte.
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace client::permissions
