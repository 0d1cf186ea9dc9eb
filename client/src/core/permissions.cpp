// Decides which commands the page may call, and checks the arguments it sends with them. The
// granted commands form a constant table, sorted and verified at compile time, which `decide`
// searches by name before it tests window, origin and, for the two shell commands, the program or
// address. The client's own commands bypass that table and need only a local origin. `read_args`
// works separately, turning raw JSON into an object that holds just the keys a command declares.
// Refusals come back as error texts. The code unit width must be defined before pcre2.h is
// included, since that header picks its 8-bit functions by it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/permissions.hpp"

#include <pcre2.h>

#include <algorithm>
#include <array>
#include <memory>

#include "core/app_config.hpp"

namespace client::permissions {
namespace {

// Used as a label_matches pattern; without wildcards it fits only the window labelled exactly
// "main".
constexpr std::string_view kMainWindow[] = {"main"};
// Ties the execute grant to its entry in kScopes; check_execute refuses every program if the two
// ids differ.
constexpr std::uint64_t kHelperScope = 1;

// Builds the plain form of a grant: main window, local content and no scope. A command that needs
// a scope is written out as a full Grant instead.
constexpr Grant grant(std::string_view command) {
    return Grant{command, kMainWindow, {}, Context::Local, std::nullopt};
}

// The commands granted to the page, by group; sorted below.
constexpr std::array kGranted{
    // application information
    grant("plugin:app|version"), grant("plugin:app|name"), grant("plugin:app|identifier"),
    grant("plugin:app|shell_version"), grant("plugin:app|bundle_type"),
    grant("plugin:app|supports_multiple_windows"), grant("plugin:app|register_listener"),
    grant("plugin:app|remove_listener"),
    // events
    grant("plugin:event|emit"), grant("plugin:event|emit_to"), grant("plugin:event|listen"),
    grant("plugin:event|unlisten"),
    // windows: reading state, then show, hide, close and focus
    grant("plugin:window|list"), grant("plugin:window|scale_factor"),
    grant("plugin:window|inner_position"), grant("plugin:window|outer_position"),
    grant("plugin:window|inner_size"), grant("plugin:window|outer_size"),
    grant("plugin:window|title"), grant("plugin:window|theme"),
    grant("plugin:window|is_fullscreen"), grant("plugin:window|is_minimized"),
    grant("plugin:window|is_maximized"), grant("plugin:window|is_focused"),
    grant("plugin:window|is_decorated"), grant("plugin:window|is_resizable"),
    grant("plugin:window|is_maximizable"), grant("plugin:window|is_minimizable"),
    grant("plugin:window|is_closable"), grant("plugin:window|is_visible"),
    grant("plugin:window|is_enabled"), grant("plugin:window|is_always_on_top"),
    grant("plugin:window|current_monitor"), grant("plugin:window|primary_monitor"),
    grant("plugin:window|all_monitors"), grant("plugin:window|monitor_from_point"),
    grant("plugin:window|cursor_position"), grant("plugin:window|activity_name"),
    grant("plugin:window|scene_name"), grant("plugin:window|internal_toggle_maximize"),
    grant("plugin:window|show"), grant("plugin:window|hide"), grant("plugin:window|close"),
    grant("plugin:window|set_focus"),
    // web views
    grant("plugin:webview|list"), grant("plugin:webview|position"),
    grant("plugin:webview|size"), grant("plugin:webview|internal_toggle_devtools"),
    // images
    grant("plugin:image|new"), grant("plugin:image|from_bytes"),
    grant("plugin:image|from_path"), grant("plugin:image|rgba"), grant("plugin:image|size"),
    // menus
    grant("plugin:menu|create"), grant("plugin:menu|create_default"),
    grant("plugin:menu|append"), grant("plugin:menu|prepend"), grant("plugin:menu|insert"),
    grant("plugin:menu|remove"), grant("plugin:menu|remove_at"), grant("plugin:menu|items"),
    grant("plugin:menu|get_item"), grant("plugin:menu|text"), grant("plugin:menu|set_text"),
    grant("plugin:menu|is_enabled"), grant("plugin:menu|set_enabled"),
    grant("plugin:menu|is_checked"), grant("plugin:menu|set_checked"),
    grant("plugin:menu|set_accelerator"), grant("plugin:menu|set_icon"),
    grant("plugin:menu|popup"), grant("plugin:menu|set_as_window_menu"),
    grant("plugin:menu|set_as_app_menu"),
    grant("plugin:menu|set_as_window_list_menu"),  // macOS only
    grant("plugin:menu|set_as_help_menu"),         // macOS only
    // paths
    grant("plugin:path|resolve_directory"), grant("plugin:path|resolve"),
    grant("plugin:path|normalize"), grant("plugin:path|join"), grant("plugin:path|dirname"),
    grant("plugin:path|extname"), grant("plugin:path|basename"),
    grant("plugin:path|is_absolute"),
    // resources
    grant("plugin:resources|close"),
    // tray
    grant("plugin:tray|create"), grant("plugin:tray|get_by_id"),
    grant("plugin:tray|remove_by_id"), grant("plugin:tray|set_icon"),
    grant("plugin:tray|set_menu"), grant("plugin:tray|set_tooltip"),
    grant("plugin:tray|set_title"), grant("plugin:tray|set_visible"),
    grant("plugin:tray|set_temp_dir"), grant("plugin:tray|set_template_icon"),
    grant("plugin:tray|set_icon_and_template"),
    grant("plugin:tray|set_show_menu_on_left_click"),
    // autostart
    grant("plugin:autostart|enable"), grant("plugin:autostart|disable"),
    grant("plugin:autostart|is_enabled"),
    // deep link
    grant("plugin:deep-link|get_current"),
    // dialogs
    grant("plugin:dialog|message"), grant("plugin:dialog|open"), grant("plugin:dialog|save"),
    // shell
    grant(kShellOpen),
    Grant{kShellExecute, kMainWindow, {}, Context::Local, kHelperScope},
};

// Sorted at compile time because find_grant uses a binary search; the list above can therefore
// stay grouped by subject, and a new entry may go anywhere in it.
constexpr auto kTable = [] {
    auto t = kGranted;
    std::sort(t.begin(), t.end(),
              [](const Grant& a, const Grant& b) { return a.command < b.command; });
    return t;
}();

// Adding or removing a grant fails the build until this number is changed too, so the page's
// rights cannot grow or shrink unnoticed.
static_assert(kTable.size() == 105);
// Comparing neighbours is enough, since sorting puts equal names next to each other.
static_assert(std::adjacent_find(kTable.begin(), kTable.end(), [](const Grant& a, const Grant& b) {
                  return a.command == b.command;
              }) == kTable.end(),
              "each command is granted once");

// The single program the page may execute: the bundled helper, as a sidecar, with whatever
// arguments the page gives.
constexpr ExecuteRule kHelperRules[] = {{app_config::kExternalHelper, true, true}};
constexpr CommandScope kScopes[] = {{kHelperScope, kHelperRules, {}}};

// Supplies the wording for read_args' "invalid type" text. The return after the switch covers a
// value outside the enumerators.
const char* expected(ArgType type) {
    switch (type) {
        case ArgType::String: return "a string";
        case ArgType::Boolean: return "a boolean";
        case ArgType::Number: return "a number";
        case ArgType::Object: return "an object";
        case ArgType::Strings: return "an array of strings";
        case ArgType::Any:
        case ArgType::Own: return "any value";
    }
    return "any value";
}

// An empty array passes as Strings, because all_of is true for no elements; one element that is
// not a string fails the whole array.
bool has_type(const json::Value& v, ArgType type) {
    switch (type) {
        case ArgType::String: return v.is_string();
        case ArgType::Boolean: return v.is_boolean();
        case ArgType::Number: return v.is_number();
        case ArgType::Object: return v.is_object();
        case ArgType::Strings:
            return v.is_array() && std::all_of(v.begin(), v.end(), [](const json::Value& e) { return e.is_string(); });
        case ArgType::Any:
        case ArgType::Own: return true;
    }
    return false;
}

// The name must be equal in full, and a sidecar rule never covers a system program of the same
// name. Without any_args, the rule fits only a call with no arguments at all.
bool rule_matches(const ExecuteRule& rule, const ExecuteTarget& t) {
    return rule.name == t.program && rule.sidecar == t.sidecar && (rule.any_args || t.args.empty());
}

bkf::Result<void, std::string> check_execute(const Grant& g, const ExecuteTarget& t) {
    // A grant without a scope id and an id without an entry both end as null and are refused, so a
    // gap in the tables closes access and does not open it.
    const CommandScope* scope = g.scope_id ? find_scope(*g.scope_id) : nullptr;
    if (!scope) return bkf::fail(std::string(g.command) + " not allowed: its scope is missing");
    auto matches = [&](const ExecuteRule& r) { return rule_matches(r, t); };
    // Deny rules win: a program fitting both lists is refused. With no fitting allow rule it is
    // refused as well, so an empty allow list permits nothing.
    if (std::any_of(scope->deny.begin(), scope->deny.end(), matches) ||
        std::none_of(scope->allow.begin(), scope->allow.end(), matches))
        return bkf::fail("program \"" + std::string(t.program) + "\"" +
                         (t.sidecar ? "" : " as a system program") +
                         " not allowed by the execute scope");
    return {};
}

struct CodeDeleter {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

// Compiles the address pattern on the first call and keeps it for the life of the process; C++
// makes the initialisation of a local static happen once even when threads race. If compiling
// fails the result is null, it is not tried again, and callers must test for it.
const pcre2_code* open_rule() {
    // Unicode-aware \w, and text that is not UTF-8 simply does not match.
    static const std::unique_ptr<pcre2_code, CodeDeleter> code([] {
        int error = 0;
        PCRE2_SIZE offset = 0;
        return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kOpenRule.data()), kOpenRule.size(),
                             PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset,
                             nullptr);
    }());
    return code.get();
}

}  // namespace

std::span<const Grant> grants() { return kTable; }

const Grant* find_grant(std::string_view command) {
    // lower_bound gives the first command not less than the one sought, which may be a different
    // one: "plugin:app|nam" lands on "plugin:app|name". The equality test below turns that into
    // "not found".
    auto it = std::lower_bound(kTable.begin(), kTable.end(), command,
                               [](const Grant& g, std::string_view c) { return g.command < c; });
    return it != kTable.end() && it->command == command ? &*it : nullptr;
}

std::span<const CommandScope> command_scopes() { return kScopes; }

// The pointer refers to a constant table and stays valid throughout the run; null means that no
// scope has this id.
const CommandScope* find_scope(std::uint64_t id) {
    for (const auto& s : kScopes)
        if (s.id == id) return &s;
    return nullptr;
}

std::span<const CommandSpec> own_commands() { return kOwnCommands; }

bool is_own_command(std::string_view command) {
    return std::any_of(std::begin(kOwnCommands), std::end(kOwnCommands),
                       [&](const CommandSpec& c) { return c.name == command; });
}

// Groups are compared as prefixes, so one entry covers every command whose name begins with it.
bool is_offered(std::string_view command) {
    return std::none_of(std::begin(kNotOfferedGroups), std::end(kNotOfferedGroups),
                        [&](std::string_view group) { return command.starts_with(group); });
}

const CommandSpec* find_command(std::string_view command) {
    // Own commands are searched first and so win if a name stands in both lists.
    for (const auto& c : kOwnCommands)
        if (c.name == command) return &c;
    for (const auto& c : kFacilityCommands)
        if (c.name == command) return &c;
    return nullptr;
}

// Walks the declared arguments, not the given ones, so undeclared keys are silently dropped. The
// first bad argument ends the reading with an error naming key and command; an absent optional
// argument is left out of the result, not set to null.
bkf::Result<json::Value, std::string> read_args(const CommandSpec& command, std::string_view args_json) {
    const std::string name(command.name);
    // Arguments that are not an object hold no keys.
    auto split = json::members(args_json);
    // With no members, a command without required arguments still succeeds, while any other
    // reports its first required key as missing.
    const json::Members given = split ? std::move(split).value() : json::Members{};
    json::Value out = json::Value::object();
    for (const Arg& arg : command.args) {
        const std::string key(arg.key);
        auto refused = [&](const std::string& why) {
            return bkf::fail("invalid args `" + key + "` for command `" + name + "`: " + why);
        };
        auto it = given.find(key);
        if (it == given.end()) {
            if (!arg.required) continue;
            return refused("command " + name + " missing required key " + key);
        }
        // The argument's own reader receives the raw JSON text, before any parsing here. It
        // therefore also decides about null, since the null rule below is not reached.
        if (arg.type == ArgType::Own) {
            auto taken = arg.reader(it->second);
            if (!taken) return refused(taken.error());
            out[key] = std::move(taken).value();
            continue;
        }
        // As the page's values carry no position, neither do the reader's texts.
        auto value = json::parse(it->second);
        if (!value) return refused(value.error().message);
        // For an optional argument null means "not given". For a required one it goes on to the
        // type check, where only Any accepts it.
        if (value->is_null() && !arg.required) continue;
        if (!has_type(*value, arg.type)) {
            return refused(std::string("invalid type: expected ") + expected(arg.type));
        }
        out[key] = std::move(value).value();
    }
    return out;
}

bool open_rule_matches(std::string_view target) {
    const pcre2_code* code = open_rule();
    // Without a usable pattern no address can be approved, so the answer is no; the same holds
    // when match data cannot be allocated.
    if (!code) return false;
    // Created anew for each call, because a match writes into it; the compiled pattern is only
    // read and can be shared between threads.
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> md(
        pcre2_match_data_create_from_pattern(code, nullptr));
    if (!md) return false;
    // PCRE2 returns negative numbers both for "no match" and for errors, so a failed match run
    // also refuses the address.
    return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(target.data()), target.size(), 0, 0,
                       md.get(), nullptr) >= 0;
}

// Works on bytes, and the whole label must be consumed. With "ma*n" and "mainn", the star first
// stands for nothing, then takes "i"; the first "n" matches, but a second is left over, so the
// star is widened to "in" and the last "n" ends the match.
bool label_matches(std::string_view pattern, std::string_view label) {
    // Iterative glob with one backtrack point: linear enough for window labels.
    std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
    while (l < label.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
            ++p;
            ++l;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // Remembers where the star stands and where in the label it began, then goes on as if
            // it matched nothing.
            star = p++;
            resume = l;
        } else if (star != std::string_view::npos) {
            // On a mismatch the latest star takes one more byte and the rest of the pattern is
            // tried again from there.
            p = star + 1;
            l = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Pattern left over after the trailing stars means no match: "main?" does not fit "main".
    return p == pattern.size();
}

// The tests run in a fixed order and the first that fails supplies the error text: own command,
// grant, window, origin, then the target of the shell commands. `target` is looked at only for
// those two.
bkf::Result<void, std::string> decide(std::string_view command, std::string_view window_label,
                                      bool origin_is_local, const Target& target) {
    const std::string name(command);
    if (is_own_command(command)) {
        // No grant needed, but the native side is not exposed to content of other origins.
        if (!origin_is_local) return bkf::fail(name + " not allowed for content from another origin");
        return {};
    }
    const Grant* g = find_grant(command);
    if (!g) return bkf::fail(name + " not allowed: not granted to the page");
    if (std::none_of(g->windows.begin(), g->windows.end(),
                     [&](std::string_view p) { return label_matches(p, window_label); }))
        return bkf::fail(name + " not allowed in window \"" + std::string(window_label) + "\"");
    // Both sides must agree: a Local grant needs local content, and a grant with another context
    // would in turn refuse local content.
    if ((g->context == Context::Local) != origin_is_local)
        return bkf::fail(name + " not allowed for content from another origin");

    if (command == kShellExecute) {
        // get_if gives null when the caller passed another kind of target, so an execute request
        // without a program is refused before its scope is consulted.
        const auto* t = std::get_if<ExecuteTarget>(&target);
        if (!t) return bkf::fail(name + " not allowed: no program given");
        return check_execute(*g, *t);
    }
    if (command == kShellOpen) {
        const auto* t = std::get_if<OpenTarget>(&target);
        // A missing target and an address outside the pattern get the same answer; the null test
        // must stand first because `t` is dereferenced after it.
        if (!t || !open_rule_matches(t->path))
            return bkf::fail(name +
                             " not allowed: only mailto:, tel:, http and https addresses open");
    }
    return {};
}

}  // namespace client::permissions
