/*
 * Runs the client's life outside the page: tray icon, later starts and pairing through links.
 * After construction, setup() is called once, and then the start's own arguments go through the
 * same link path that later starts reach over a local socket. A link is paired on a pool thread,
 * after a question to the user if it would change the server. The result returns to this object's
 * thread by a queued call and is held until the page listens, so the listening flag and the held
 * results need no lock.
 */
#include "qt/app_shell.hpp"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QWebEnginePage>
#include <QWebEngineView>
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
#include "qt/deep_link.hpp"
#include "qt/icon.hpp"

namespace client::qt {

namespace {
// Used both to recognise the page's request to listen and to emit the results, so the two cannot
// drift apart.
constexpr const char* kPairResult = "pair-result";
}  // namespace

AppShell::AppShell(App& app, MainWindow& window, QObject* parent) : QObject(parent), app_(app), window_(window) {
    // At most 16 pairings run at once; further ones wait in the queue.
    pool_.setMaxThreadCount(16);
    // Listening is per document: a new document has to ask again.
    connect(window_.view()->page(), &QWebEnginePage::loadStarted, this,
            [this] { page_listens_for_pair_result_ = false; });
}

// Answers nullopt on success, otherwise the text with which main() ends the process. The socket
// comes before the engine and autostart, so a start that cannot listen leaves both untouched.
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
    // The tray icon does not take ownership of the menu; the window, as its parent, does.
    tray_->setContextMenu(menu_);
    tray_->show();

    // Later starts hand their arguments over here.
    server_ = new QLocalServer(this);
    // Limits the socket to the same user, and has to be set before listen() to have an effect.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    const QString socket_name = QString::fromStdString(single_instance::socket_path());
    if (socket_name.isEmpty())
        return "cannot listen for later starts: no private folder for the instance socket in " +
               QDir::tempPath().toStdString();
    // A socket file left by a crash would make listen() fail. Removing it must stay after main()'s
    // hand-over attempt, because doing so under a running client would cut later starts off from
    // it.
    QLocalServer::removeServer(socket_name);
    if (!server_->listen(socket_name)) return "cannot listen for later starts: " + server_->errorString().toStdString();
    connect(server_, &QLocalServer::newConnection, this, &AppShell::accept_instances);

    if (page_commands::is_paired()) engine::start_engine_once(app_);

    // Switched on at every start, also over an entry the user switched off.
    if (auto exe = app_.host.executable_path()) (void)autostart::enable(*exe);

    // main() has already shown the window, so a background start hides it again here.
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
    // Clears only the minimised bit, so a window that was maximised before being minimised comes
    // back maximised.
    window_.setWindowState((window_.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window_.raise();
    window_.activateWindow();
}

void AppShell::on_tray_menu_event(const QString& id) {
    if (id == QLatin1String("open")) {
        show_main_window();
    } else if (id == QLatin1String("quit")) {
        {
            // The lock is held over both the kill and the reset, so no other holder of it finds a
            // child that was already killed. It is released before the exit below, which makes
            // exec() in main() return 0.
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
    // Takes all waiting connections at once; a later signal for one already taken finds none and
    // the loop ends.
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // Shared by both handlers below, since a message may arrive in several pieces.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QLocalSocket::readyRead, this, [socket, buffer] { buffer->append(socket->readAll()); });
        // The sender's closing marks the end of the message, so parsing waits for it. Text that is
        // not valid JSON gives an empty object and thus no arguments, and the window is still
        // brought forward.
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

// Without a link in the arguments the previous one stays current.
void AppShell::deliver_deep_link_arguments(const QStringList& arguments) {
    auto link = deep_link::from_arguments(arguments);
    if (!link) return;
    // Stored before the prefix check in handle_deep_link, so current_deep_links() also reports a
    // link that is then ignored.
    current_deep_link_ = *link;
    handle_deep_link(*link);
}

json::Value AppShell::current_deep_links() const {
    return current_deep_link_ ? json::Value::array({*current_deep_link_}) : json::Value();
}

void AppShell::handle_deep_link(const std::string& text) {
    // Text without the expected prefix, or shorter than it, is dropped without a message.
    if (text.compare(0, contract::kLinkPrefix.size(), contract::kLinkPrefix) != 0) return;
    // Any web page can open a link: moving a paired computer to another server is the
    // user's call, made where the page cannot answer for them.
    if (auto change = page_commands::server_switch(text)) {
        ask_before_switch(text, change->current, change->next);
        return;
    }
    pool_.start([this, text] { pair_from_deep_link(text); });
}

// Does not block: open() returns at once, so the handler keeps its own copy of the link.
void AppShell::ask_before_switch(const std::string& text, const std::string& current, const std::string& next) {
    auto* box = new QMessageBox(&window_);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Question);
    box->setWindowTitle(QStringLiteral("Switch server?"));
    const QString from = current.empty() ? QStringLiteral("its current server") : QString::fromStdString(current);
    const QString to = QString::fromStdString(next);
    // Both places are filled in a single pass, so a "%2" inside the first name would not be
    // replaced.
    box->setText(QStringLiteral("This computer is paired with %1.\nThe invitation link is for %2.").arg(from, to));
    box->setInformativeText(
        QStringLiteral("Switch to %1? Folders shared from then on go to that server. "
                       "If you did not expect this link, keep the current server.")
            .arg(to));
    QPushButton* keep = box->addButton(QStringLiteral("&Keep"), QMessageBox::RejectRole);
    QPushButton* change = box->addButton(QStringLiteral("&Switch"), QMessageBox::AcceptRole);
    // Enter and Escape both mean Keep, so switching takes a deliberate choice. Keeping starts no
    // pairing and sends the page no result.
    box->setDefaultButton(keep);
    box->setEscapeButton(keep);
    connect(box, &QMessageBox::buttonClicked, this, [this, text, change](QAbstractButton* clicked) {
        if (clicked == change) pool_.start([this, text] { pair_from_deep_link(text); });
    });
    box->open();
}

// Runs on a pool thread, where pairing may block. Widgets and the held results belong to this
// object's thread, hence the queued call with a copy of the payload.
void AppShell::pair_from_deep_link(const std::string& text) {
    json::Value payload = helper_runner::reply_json(page_commands::pair(app_, text));
    QMetaObject::invokeMethod(
        this,
        [this, payload] {
            send_pair_result(payload);
            show_main_window();
        },
        Qt::QueuedConnection);
}

// A link given to the first start may finish pairing before the page has asked to listen; its
// result then waits here. The same holds after a reload, which resets the flag.
void AppShell::send_pair_result(const json::Value& payload) {
    if (page_listens_for_pair_result_) app_.host.emit_event(kPairResult, payload);
    else held_pair_results_.push_back(payload);
}

void AppShell::page_listens(const std::string& name) {
    if (name != kPairResult) return;
    page_listens_for_pair_result_ = true;
    // Held results go out in the order they came, and the list is then emptied so that a repeated
    // request does not deliver them again.
    for (const auto& payload : held_pair_results_) app_.host.emit_event(kPairResult, payload);
    held_pair_results_.clear();
}

}  // namespace client::qt
