// The desktop shell's own commands that the permission table grants the page: events,
// application information, the window, paths, autostart, deep links, dialogs and the
// shell's open and execute.
#pragma once

#include <QThreadPool>
#include <QWidget>

#include "core/app.hpp"
#include "qt/page_bridge.hpp"

namespace client::qt {

// Decides the call against the permission table with what it would act on, then
// answers it; long runs go to `pool`. Only for commands the table grants.
void run_facility_command(App& app, QWidget& window, QThreadPool& pool, const PageCall& call, const Reply& reply);

}  // namespace client::qt
