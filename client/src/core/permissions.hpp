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

#include "common/json.hpp"
#include "common/result.hpp"
#include "installer/auth.hpp"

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

// The page commands this client answers, one entry each: what it reads from the page's
// arguments and where it runs. The Qt shell pairs every entry with its handler, in this
// order (checked when it is compiled), so a command is answered only when it is here.

// The JSON type an argument must have.
enum class ArgType {
    String,
    Boolean,
    Number,
    Object,
    Strings,  // an array of strings
    Any,
    Own,      // any JSON value: the argument's own reader decides
};

// An argument's own reader: given the value's JSON text as the page sent it, what is
// kept of it, or the error text for a value it does not take. It parses only what it
// reads, as read_args does with the command's keys.
using ArgReader = bkf::Result<json::Value, std::string> (*)(std::string_view);

// An optional argument given as null counts as absent.
struct Arg {
    std::string_view key;
    ArgType type;
    bool required;
    ArgReader reader = nullptr;  // with ArgType::Own, which own_arg makes
};

constexpr Arg own_arg(std::string_view key, ArgReader reader) { return Arg{key, ArgType::Own, true, reader}; }

enum class Runs {
    MainThread,  // answered at once
    Pool,        // may block: runs on a worker thread
    Dialog,      // opens a window-modal dialog and is answered when it closes
};

struct CommandSpec {
    std::string_view name;
    std::span<const Arg> args;
    Runs runs;
};

namespace args {
inline constexpr Arg kLink[] = {{"link", ArgType::String, true}};
inline constexpr Arg kFolderId[] = {{"folderId", ArgType::String, true}};
inline constexpr Arg kUrl[] = {{"url", ArgType::String, true}};
// The box commands read host, user, auth, then lang or name, in this order.
inline constexpr Arg kAuth = own_arg("auth", installer::take_auth);
inline constexpr Arg kBox[] = {{"host", ArgType::String, true}, {"user", ArgType::String, true}, kAuth};
inline constexpr Arg kInstall[] = {
    {"host", ArgType::String, true}, {"user", ArgType::String, true}, kAuth, {"lang", ArgType::String, true}};
inline constexpr Arg kInvite[] = {
    {"host", ArgType::String, true}, {"user", ArgType::String, true}, kAuth, {"name", ArgType::String, true}};
inline constexpr Arg kListen[] = {{"event", ArgType::String, false}};
inline constexpr Arg kEmit[] = {{"event", ArgType::String, true}, {"payload", ArgType::Any, false}};
inline constexpr Arg kEmitTo[] = {{"target", ArgType::Any, false},
                                  {"event", ArgType::String, true},
                                  {"payload", ArgType::Any, false}};
inline constexpr Arg kPoint[] = {{"x", ArgType::Number, true}, {"y", ArgType::Number, true}};
inline constexpr Arg kDirectory[] = {{"directory", ArgType::String, true}, {"path", ArgType::String, false}};
inline constexpr Arg kPaths[] = {{"paths", ArgType::Strings, true}};
inline constexpr Arg kPath[] = {{"path", ArgType::String, true}};
inline constexpr Arg kMessage[] = {{"message", ArgType::String, true}, {"title", ArgType::String, false}};
inline constexpr Arg kFileDialog[] = {{"title", ArgType::String, false},
                                      {"multiple", ArgType::Boolean, false},
                                      {"directory", ArgType::Boolean, false}};
inline constexpr Arg kSaveDialog[] = {{"title", ArgType::String, false}};
inline constexpr Arg kExecute[] = {{"program", ArgType::String, true},
                                   {"args", ArgType::Strings, false},
                                   {"sidecar", ArgType::Boolean, false}};
}  // namespace args

// The program's own commands: they need no grant.
inline constexpr CommandSpec kOwnCommands[] = {
    {"is_paired", {}, Runs::MainThread},
    {"start_sync_engine", {}, Runs::MainThread},
    {"pair", args::kLink, Runs::Pool},
    {"share_folder", {}, Runs::Dialog},
    {"unshare_folder", args::kFolderId, Runs::Pool},
    {"refresh_status", {}, Runs::Pool},
    {"open_url", args::kUrl, Runs::Pool},
    {"ssh_test", args::kBox, Runs::Pool},
    {"run_install", args::kInstall, Runs::Pool},
    {"invite_teammate", args::kInvite, Runs::Pool},
};

// The granted shell commands this shell answers.
inline constexpr CommandSpec kFacilityCommands[] = {
    // events: listening is done by the page API itself; the grants still apply
    {"plugin:event|listen", args::kListen, Runs::MainThread},
    {"plugin:event|unlisten", {}, Runs::MainThread},
    {"plugin:event|emit", args::kEmit, Runs::MainThread},
    {"plugin:event|emit_to", args::kEmitTo, Runs::MainThread},
    // application information
    {"plugin:app|version", {}, Runs::MainThread},
    {"plugin:app|name", {}, Runs::MainThread},
    {"plugin:app|identifier", {}, Runs::MainThread},
    {"plugin:app|shell_version", {}, Runs::MainThread},
    {"plugin:app|bundle_type", {}, Runs::MainThread},
    {"plugin:app|supports_multiple_windows", {}, Runs::MainThread},
    {"plugin:app|register_listener", {}, Runs::MainThread},
    {"plugin:app|remove_listener", {}, Runs::MainThread},
    // window "main"
    {"plugin:window|list", {}, Runs::MainThread},
    {"plugin:window|scale_factor", {}, Runs::MainThread},
    {"plugin:window|inner_position", {}, Runs::MainThread},
    {"plugin:window|outer_position", {}, Runs::MainThread},
    {"plugin:window|inner_size", {}, Runs::MainThread},
    {"plugin:window|outer_size", {}, Runs::MainThread},
    {"plugin:window|title", {}, Runs::MainThread},
    {"plugin:window|theme", {}, Runs::MainThread},
    {"plugin:window|is_fullscreen", {}, Runs::MainThread},
    {"plugin:window|is_minimized", {}, Runs::MainThread},
    {"plugin:window|is_maximized", {}, Runs::MainThread},
    {"plugin:window|is_focused", {}, Runs::MainThread},
    {"plugin:window|is_decorated", {}, Runs::MainThread},
    {"plugin:window|is_resizable", {}, Runs::MainThread},
    {"plugin:window|is_maximizable", {}, Runs::MainThread},
    {"plugin:window|is_minimizable", {}, Runs::MainThread},
    {"plugin:window|is_closable", {}, Runs::MainThread},
    {"plugin:window|is_visible", {}, Runs::MainThread},
    {"plugin:window|is_enabled", {}, Runs::MainThread},
    {"plugin:window|is_always_on_top", {}, Runs::MainThread},
    {"plugin:window|current_monitor", {}, Runs::MainThread},
    {"plugin:window|primary_monitor", {}, Runs::MainThread},
    {"plugin:window|all_monitors", {}, Runs::MainThread},
    {"plugin:window|monitor_from_point", args::kPoint, Runs::MainThread},
    {"plugin:window|cursor_position", {}, Runs::MainThread},
    {"plugin:window|activity_name", {}, Runs::MainThread},
    {"plugin:window|scene_name", {}, Runs::MainThread},
    {"plugin:window|show", {}, Runs::MainThread},
    {"plugin:window|hide", {}, Runs::MainThread},
    {"plugin:window|close", {}, Runs::MainThread},
    {"plugin:window|set_focus", {}, Runs::MainThread},
    {"plugin:window|internal_toggle_maximize", {}, Runs::MainThread},
    // paths
    {"plugin:path|resolve_directory", args::kDirectory, Runs::MainThread},
    {"plugin:path|join", args::kPaths, Runs::MainThread},
    {"plugin:path|resolve", args::kPaths, Runs::MainThread},
    {"plugin:path|normalize", args::kPath, Runs::MainThread},
    {"plugin:path|dirname", args::kPath, Runs::MainThread},
    {"plugin:path|basename", args::kPath, Runs::MainThread},
    {"plugin:path|extname", args::kPath, Runs::MainThread},
    {"plugin:path|is_absolute", args::kPath, Runs::MainThread},
    // autostart
    {"plugin:autostart|enable", {}, Runs::MainThread},
    {"plugin:autostart|disable", {}, Runs::MainThread},
    {"plugin:autostart|is_enabled", {}, Runs::MainThread},
    // deep links: the link of the first start or the last one handed over
    {"plugin:deep-link|get_current", {}, Runs::MainThread},
    // dialogs
    {"plugin:dialog|message", args::kMessage, Runs::Dialog},
    {"plugin:dialog|open", args::kFileDialog, Runs::Dialog},
    {"plugin:dialog|save", args::kSaveDialog, Runs::Dialog},
    // shell
    {kShellOpen, args::kPath, Runs::MainThread},
    {kShellExecute, args::kExecute, Runs::Pool},
};

// Groups the table grants but this shell does not offer: the table is the one the page
// was built against, kept whole so grants stay comparable; their calls are refused.
inline constexpr std::string_view kNotOfferedGroups[] = {
    "plugin:webview|", "plugin:image|", "plugin:menu|", "plugin:resources|", "plugin:tray|"};
bool is_offered(std::string_view command);

// The entry of a command this client answers, or nothing.
const CommandSpec* find_command(std::string_view command);

// The program's own page commands.
std::span<const CommandSpec> own_commands();
bool is_own_command(std::string_view command);

// The arguments the command reads, as an object, from the page's JSON text, in the
// order of the command's entry: only their values are parsed (an argument with its own
// reader is handed its text), so a key the command does not read never changes its
// answer. A value that is absent when required, that
// cannot be parsed, is not of its type or is refused by its own reader gives the
// shell's argument error naming the command and the key.
bkf::Result<json::Value, std::string> read_args(const CommandSpec& command, std::string_view args_json);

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
