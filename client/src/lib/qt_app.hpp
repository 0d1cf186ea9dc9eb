// The Qt side of the client: the shell the core is written against, the window "main"
// with its web view, and the dispatcher of page calls.
#pragma once

#include <QThreadPool>
#include <QWidget>

#include <atomic>
#include <memory>

#include "lib/app.hpp"
#include "lib/qt_page.hpp"

class QWebEngineView;

namespace client::qt {

class QtShell : public Shell {
public:
    void set_bridge(PageBridge* bridge) { bridge_.store(bridge); }
    void emit_event(std::string_view name, const json::Value& payload) override;
    std::optional<std::string> resource_dir() const override;
    bkf::Result<std::string, std::string> executable_path() const override;
    bkf::Result<std::string, std::string> app_data_dir() const override;

private:
    std::atomic<PageBridge*> bridge_{nullptr};
};

class MainWindow : public QWidget {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    QWebEngineView* view() const { return view_; }

protected:
    // The window is never destroyed: closing only hides it.
    void closeEvent(QCloseEvent* event) override;

private:
    QWebEngineView* view_;
};

// Answers page calls: the program's own commands, and the shell facility commands the
// permission table grants.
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
