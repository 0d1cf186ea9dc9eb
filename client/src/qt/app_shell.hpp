// The application shell around the window: tray icon and menu, single instance,
// invitation links, autostart and the "--background" start.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QThreadPool>

#include <memory>
#include <string>
#include <vector>

#include "common/json.hpp"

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
    // The link of a start's arguments (deep_link::from_arguments), if any, becomes the
    // current link and goes to handle_deep_link; used for the first start and for later
    // ones alike.
    void deliver_deep_link_arguments(const QStringList& arguments);
    // The current links, as the page reads them: a list of the one link, or null.
    json::Value current_deep_links() const;
    // Prefix filter; a link that would move a paired computer to another server is
    // asked about first; then a pairing run.
    void handle_deep_link(const std::string& text);
    // The current document of window "main" listens for `name` (its page API asked
    // the native side); held pairing results go to it now.
    void page_listens(const std::string& name);

private:
    void ask_before_switch(const std::string& text, const std::string& current, const std::string& next);
    void pair_from_deep_link(const std::string& text);
    void send_pair_result(const json::Value& payload);
    void accept_instances();

    App& app_;
    MainWindow& window_;
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* menu_ = nullptr;
    QLocalServer* server_ = nullptr;
    QThreadPool pool_;
    // Results of pairing runs that ended before the page listened for them: a link given
    // to the first start ends before the page has loaded. Each goes out once, to the
    // first document that listens; a document loaded later does not get it again.
    bool page_listens_for_pair_result_ = false;
    std::vector<json::Value> held_pair_results_;
    std::optional<std::string> current_deep_link_;
};

}  // namespace client::qt
