// The desktop shell's own commands that the permission table grants the page: events,
// application information, the window, paths, autostart, deep links, dialogs and the
// shell's open and execute. Also what every command handler shares: its context, its
// table entry and the readers of arguments already checked against the table.
#pragma once

#include <QThreadPool>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "core/permissions.hpp"
#include "qt/app_shell.hpp"
#include "qt/main_window.hpp"
#include "qt/page_bridge.hpp"

namespace client::qt {

// What a handler acts with; lives as long as the dispatcher.
struct CommandContext {
    App& app;
    MainWindow& window;
    QThreadPool& pool;
    AppShell& shell;
};

// Runs where the command's entry says; the arguments have been checked against it.
using CommandHandler = void (*)(CommandContext&, const PageCall&, const Reply&);

struct HandlerEntry {
    std::string_view name;
    CommandHandler run;
};

// Whether the handlers pair one to one, in order, with the entries of a command table.
template <std::size_t N, std::size_t M>
constexpr bool pairs_with(const permissions::CommandSpec (&specs)[N], const HandlerEntry (&handlers)[M]) {
    if (N != M) return false;
    for (std::size_t i = 0; i < N; ++i)
        if (specs[i].name != handlers[i].name) return false;
    return true;
}

// Readers for arguments that passed the table's checks; an absent optional one gives
// the fallback.
std::string arg_text(const json::Value& args, const char* key, std::string fallback = {});
bool arg_flag(const json::Value& args, const char* key, bool fallback);
double arg_number(const json::Value& args, const char* key);
std::vector<std::string> arg_texts(const json::Value& args, const char* key);

// Opens a path or URL with the system's default handler; callable from any thread.
bkf::Result<void, std::string> open_with_default_handler(const std::string& target);

// The handlers of permissions::kFacilityCommands, in its order.
std::span<const HandlerEntry> facility_handlers();

}  // namespace client::qt
