// Answers page calls from the command table: the program's own commands and the shell
// facility commands the permission table grants. A command not in the table is refused.
#pragma once

#include <QThreadPool>

#include "core/app.hpp"
#include "qt/app_shell.hpp"
#include "qt/facility_commands.hpp"
#include "qt/main_window.hpp"
#include "qt/page_bridge.hpp"

namespace client::qt {

class Dispatcher {
public:
    Dispatcher(App& app, MainWindow& window, AppShell& shell);
    void handle(const PageCall& call, const Reply& reply);

private:
    QThreadPool pool_;
    CommandContext context_;
};

}  // namespace client::qt
