// The application shell around the window: tray icon and menu, single instance,
// invitation links, autostart and the "--background" start.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QThreadPool>

#include <memory>

#include "core/app.hpp"
#include "qt/main_window.hpp"

class QMenu;

namespace client::qt {

class AppShell : public QObject {
    Q_OBJECT
public:
    AppShell(App& app, MainWindow& window, QObject* parent = nullptr);

    // The one-time step once the event loop is ready; an error text when the tray
    // cannot be made.
    std::optional<std::string> setup(const QStringList& arguments);
    void show_main_window();
    void on_tray_menu_event(const QString& id);
    void on_second_instance(const QStringList& arguments, const QString& working_dir);
    // The deep-link facility: only a list of exactly two entries whose second is a URL
    // of a configured scheme counts; the URL is serialised with its scheme in lower case.
    void deliver_deep_link_arguments(const QStringList& arguments);
    void on_deep_link_urls(const std::string& payload_json);
    void handle_deep_link(const std::string& text);

private:
    void pair_from_deep_link(const std::string& text);
    void accept_instances();

    App& app_;
    MainWindow& window_;
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* menu_ = nullptr;
    QLocalServer* server_ = nullptr;
    QThreadPool pool_;
};

}  // namespace client::qt
