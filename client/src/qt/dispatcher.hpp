// Answers page calls: the program's own commands, and the shell facility commands the
// permission table grants.
#pragma once

#include <QThreadPool>

#include "core/app.hpp"
#include "qt/main_window.hpp"
#include "qt/page_bridge.hpp"

namespace client::qt {

class Dispatcher {
public:
    Dispatcher(App& app, MainWindow& window);
    void handle(const PageCall& call, const Reply& reply);

private:
    void own_command(const PageCall& call, const Reply& reply);
    void facility_command(const PageCall& call, const Reply& reply);
    void share_folder(const Reply& reply);

    App& app_;
    MainWindow& window_;
    QThreadPool pool_;
};

}  // namespace client::qt
