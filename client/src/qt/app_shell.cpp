#include "qt/app_shell.hpp"

#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QMenu>
#include <QThread>
#include <QUrl>

#include "common/contract.hpp"
#include "common/platform.hpp"
#include "common/process.hpp"
#include "core/app_config.hpp"
#include "core/autostart.hpp"
#include "core/page_commands.hpp"
#include "core/engine.hpp"
#include "core/helper_runner.hpp"
#include "qt/icon.hpp"

namespace client::qt {

namespace {

constexpr int kHandOverTimeoutMs = 3000;
// How long a start waits for another start that is becoming the client to listen.
constexpr int kStartingClientWaitMs = 30000;

}  // namespace

QString instance_socket_name() {
    // In the user's runtime folder when there is one (private to the user), else in a
    // folder of the user's own in the temporary folder: a socket name there that anyone
    // could take first would let another user receive a later start's invitation link.
    if (auto runtime = platform::env_text("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && runtime->front() == '/')
        return QString::fromStdString(platform::join_path(*runtime, std::string(app_config::kIdentifier) + ".sock"));
    const std::string dir = platform::join_path(
        QDir::tempPath().toStdString(), std::string(app_config::kIdentifier) + "-" + std::to_string(platform::user_id()));
    if (!platform::make_private_dir(dir)) return {};
    return QString::fromStdString(platform::join_path(dir, "instance.sock"));
}

namespace {

bool send_to_running_instance(const QString& name, const QStringList& arguments) {
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(kHandOverTimeoutMs)) return false;
    QJsonObject message{{"args", QJsonArray::fromStringList(arguments)}, {"cwd", QDir::currentPath()}};
    socket.write(QJsonDocument(message).toJson(QJsonDocument::Compact));
    socket.flush();
    socket.waitForBytesWritten(kHandOverTimeoutMs);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(kHandOverTimeoutMs);
    return true;
}

}  // namespace

bool hand_over_to_running_instance(const QStringList& arguments) {
    // The client holds a lock beside its socket for as long as it runs, taken before it
    // listens: of two starts at the same moment only one becomes the client, and the
    // other hands over once it listens. The descriptor stays open on purpose and is not
    // inherited by children (Syncthing may outlive the client).
    QString name = instance_socket_name();
    if (name.isEmpty()) return false;  // no private place: setup reports it
    const std::string lock_path = (name + QStringLiteral(".lock")).toStdString();
    static std::optional<platform::FileLock> held;
    QDeadlineTimer deadline(kStartingClientWaitMs);
    for (;;) {
        if (send_to_running_instance(name, arguments)) return true;
        auto lock = platform::FileLock::try_acquire(lock_path);
        // No lock to take (not ours, or no folder): start as before, unguarded.
        if (!lock) return false;
        if (*lock) {
            held.emplace(std::move(**lock));
            return false;
        }
        if (deadline.hasExpired()) return false;
        QThread::msleep(100);
    }
}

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
    const QString socket_name = instance_socket_name();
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
