#include "qt/app_shell.hpp"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QMenu>
#include <QUrl>

#include "common/contract.hpp"
#include "common/platform.hpp"
#include "common/process.hpp"
#include "core/app_config.hpp"
#include "core/autostart.hpp"
#include "core/page_commands.hpp"
#include "core/single_instance.hpp"
#include "core/engine.hpp"
#include "core/helper_runner.hpp"
#include "qt/icon.hpp"

namespace client::qt {

AppShell::AppShell(App& app, MainWindow& window, QObject* parent) : QObject(parent), app_(app), window_(window) {
    pool_.setMaxThreadCount(16);
}

std::optional<std::string> AppShell::setup(const QStringList& arguments) {
    // Tray menu and icon.
    menu_ = new QMenu(&window_);
    QAction* open = menu_->addAction(QStringLiteral("Open"));
    QAction* quit = menu_->addAction(QStringLiteral("Quit"));
    connect(open, &QAction::triggered, this, [this] { on_tray_menu_event(QStringLiteral("open")); });
    connect(quit, &QAction::triggered, this, [this] { on_tray_menu_event(QStringLiteral("quit")); });
    tray_ = new QSystemTrayIcon(default_icon(), this);
    tray_->setToolTip(QString::fromUtf8(app_config::kProductName.data(),
                                        static_cast<qsizetype>(app_config::kProductName.size())));
    tray_->setContextMenu(menu_);
    tray_->show();

    // Later starts hand their arguments over here.
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    const QString socket_name = QString::fromStdString(single_instance::socket_path());
    if (socket_name.isEmpty())
        return "cannot listen for later starts: no private folder for the instance socket in " +
               QDir::tempPath().toStdString();
    QLocalServer::removeServer(socket_name);
    if (!server_->listen(socket_name)) return "cannot listen for later starts: " + server_->errorString().toStdString();
    connect(server_, &QLocalServer::newConnection, this, &AppShell::accept_instances);

    if (page_commands::is_paired()) engine::start_engine_once(app_);

    // Switched on at every start, also over an entry the user switched off.
    if (auto exe = app_.host.executable_path()) (void)autostart::enable(*exe);

    for (const QString& arg : arguments) {
        if (arg == QLatin1String("--background")) {
            window_.hide();
            break;
        }
    }
    return std::nullopt;
}

void AppShell::show_main_window() {
    window_.show();
    window_.setWindowState((window_.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window_.raise();
    window_.activateWindow();
}

void AppShell::on_tray_menu_event(const QString& id) {
    if (id == QLatin1String("open")) {
        show_main_window();
    } else if (id == QLatin1String("quit")) {
        {
            std::lock_guard<std::mutex> lock(app_.st_proc.mutex);
            if (app_.st_proc.child) {
                (void)process::kill_now(*app_.st_proc.child);
                app_.st_proc.child.reset();
            }
        }
        QApplication::exit(0);
    }
}

void AppShell::accept_instances() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QLocalSocket::readyRead, this, [socket, buffer] { buffer->append(socket->readAll()); });
        connect(socket, &QLocalSocket::readChannelFinished, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            QJsonObject message = QJsonDocument::fromJson(*buffer).object();
            QStringList args;
            for (const auto& v : message.value(QStringLiteral("args")).toArray()) args << v.toString();
            on_second_instance(args, message.value(QStringLiteral("cwd")).toString());
        });
    }
}

void AppShell::on_second_instance(const QStringList& arguments, const QString&) {
    deliver_deep_link_arguments(arguments);
    show_main_window();
}

void AppShell::deliver_deep_link_arguments(const QStringList& arguments) {
    if (arguments.size() != 2) return;
    QUrl url(arguments.at(1), QUrl::StrictMode);
    if (!url.isValid()) return;
    bool configured = false;
    for (auto scheme : app_config::kDeepLinkSchemes)
        if (url.scheme() == QString::fromUtf8(scheme.data(), static_cast<qsizetype>(scheme.size()))) configured = true;
    if (!configured) return;
    json::Value urls = json::Value::array({url.toString(QUrl::FullyEncoded).toStdString()});
    on_deep_link_urls(json::write(urls));
}

void AppShell::on_deep_link_urls(const std::string& payload_json) {
    auto parsed = json::parse(payload_json);
    if (!parsed || !parsed->is_array()) return;
    for (const auto& url : *parsed)
        if (url.is_string()) handle_deep_link(url.get<std::string>());
}

void AppShell::handle_deep_link(const std::string& text) {
    if (text.compare(0, contract::kLinkPrefix.size(), contract::kLinkPrefix) != 0) return;
    engine::start_engine_once(app_);
    pool_.start([this, text] { pair_from_deep_link(text); });
}

void AppShell::pair_from_deep_link(const std::string& text) {
    auto outcome = helper_runner::run_helper(app_, {"pair", "--link", text});
    app_.host.emit_event("pair-result", helper_runner::reply_json(outcome));
    QMetaObject::invokeMethod(this, [this] { show_main_window(); }, Qt::QueuedConnection);
}

}  // namespace client::qt
