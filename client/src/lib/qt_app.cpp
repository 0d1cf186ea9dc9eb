/*
 * Connects the page to the desktop and to the program's commands. A page call enters at
 * Dispatcher::handle, which passes it either to the program's own commands or to the granted
 * window and app facilities. Commands that may take long run on the dispatcher's thread pool and
 * reply from the worker thread, while widget work stays on the calling thread, so handle has to be
 * called on the GUI thread. The shell half gives the core its paths and forwards events to the
 * page once a bridge is set.
 */
#include "lib/qt_app.hpp"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "lib/app_config.hpp"
#include "lib/commands.hpp"
#include "common/platform.hpp"
#include "lib/engine.hpp"
#include "lib/permissions.hpp"

namespace client::qt {

// --- shell ---

void QtShell::emit_event(std::string_view name, const json::Value& payload) {
    // The pointer is loaded once, so the check and the call see the same bridge. Until set_bridge
    // has run, the event is dropped.
    if (auto* b = bridge_.load()) b->send_event(std::string(name), payload);
}

// Cuts two components off the binary's path: /usr/bin/tidewell gives /usr/bin, then /usr, and so
// /usr/share/tidewell. The folder is not checked for existence here.
std::optional<std::string> QtShell::resource_dir() const {
    auto exe = executable_path();
    if (!exe) return std::nullopt;
    auto dir = exe->substr(0, exe->rfind('/'));
    // Installed as <prefix>/bin/tidewell with its resources in <prefix>/share/tidewell.
    return dir.substr(0, dir.rfind('/')) + "/share/tidewell";
}

// On Linux /proc/self/exe links to the running binary, so the answer does not depend on argv[0] or
// the working directory.
bkf::Result<std::string, std::string> QtShell::executable_path() const {
    auto p = platform::canonical_path("/proc/self/exe");
    if (!p) return bkf::fail(p.error().text());
    return *p;
}

// Only puts the path together; nothing here creates the folder.
bkf::Result<std::string, std::string> QtShell::app_data_dir() const {
    auto base = platform::data_home();
    if (!base) return bkf::fail(base.error());
    return platform::join_path(*base, app_config::kIdentifier);
}

// --- window ---

MainWindow::MainWindow(QWidget* parent) : QWidget(parent), view_(new QWebEngineView(this)) {
    const auto& cfg = app_config::kMainWindow;
    setWindowTitle(QString::fromUtf8(cfg.title.data(), static_cast<qsizetype>(cfg.title.size())));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    // The size has to be fixed before the window is centred below, because rect() is read from it.
    setFixedSize(static_cast<int>(cfg.width), static_cast<int>(cfg.height));
    auto icon = app_config::default_icon_rgba();
    // This QImage only wraps the icon bytes, which must hold 32 x 32 x 4 = 4096 of them. The
    // copy() below gives the pixels a buffer of their own.
    QImage image(reinterpret_cast<const uchar*>(icon.data()), 32, 32, QImage::Format_RGBA8888);
    setWindowIcon(QIcon(QPixmap::fromImage(image.copy())));
    if (auto* screen = QGuiApplication::primaryScreen()) {
        // availableGeometry() leaves out panels and docks. With an area of 1920x1040 at the origin
        // and a window of 800x600, the centres are (959,519) and (399,299), so the window moves to
        // (560,220).
        QRect area = screen->availableGeometry();
        move(area.center() - rect().center());
    }
}

// --- dispatcher ---

namespace {

// The common end of the pool jobs: a command's value resolves the page's call and its error text
// rejects it.
void answer(const Reply& reply, const helper::CommandResult& r) {
    if (r) reply.resolve(*r);
    else reply.reject(r.error());
}

// The shell's argument rejection names the command and the key.
std::optional<std::string> string_arg(const PageCall& call, const char* key, const Reply& reply) {
    // On failure the call has already been rejected when nullopt comes back, so callers just
    // return; a second reply would answer the same call twice. Without "link", pair is rejected
    // with "invalid args `link` for command `pair`: command pair missing required key link".
    auto it = call.args.find(key);
    if (it == call.args.end()) {
        reply.reject("invalid args `" + std::string(key) + "` for command `" + call.command + "`: command " +
                     call.command + " missing required key " + key);
        return std::nullopt;
    }
    if (!it->is_string()) {
        reply.reject("invalid args `" + std::string(key) + "` for command `" + call.command +
                     "`: invalid type: expected a string");
        return std::nullopt;
    }
    return it->get<std::string>();
}

}  // namespace

// The app and the window are held by reference and must outlive the dispatcher, since pool jobs
// reach the app through it. With 64 jobs running, a further one waits in the queue.
Dispatcher::Dispatcher(App& app, MainWindow& window) : app_(app), window_(window) {
    // Helper runs are not serialised and have no time-out: give them room.
    pool_.setMaxThreadCount(64);
}

// Own commands are looked up first and must pass the permission decision here. For the others only
// the existence of a grant is checked, and facility_command makes the decision itself. A name in
// neither table is rejected as not found.
void Dispatcher::handle(const PageCall& call, const Reply& reply) {
    if (permissions::is_own_command(call.command)) {
        if (auto allowed = permissions::decide(call.command, call.window_label, call.origin_is_local); !allowed) {
            reply.reject(allowed.error());
            return;
        }
        own_command(call, reply);
        return;
    }
    if (permissions::find_grant(call.command)) {
        facility_command(call, reply);
        return;
    }
    reply.reject("command " + call.command + " not found");
}

// Relies on handle() having checked the permission. Quick commands are answered on the spot. Those
// started on the pool capture their arguments and the reply by value, because the call is only a
// reference and this method returns before they run.
void Dispatcher::own_command(const PageCall& call, const Reply& reply) {
    const std::string& c = call.command;
    if (c == "is_paired") return reply.resolve(commands::is_paired());
    if (c == "start_sync_engine") {
        engine::start_engine_once(app_);
        return reply.resolve(nullptr);
    }
    if (c == "pair") {
        auto link = string_arg(call, "link", reply);
        if (!link) return;
        pool_.start([this, link = *link, reply] { answer(reply, commands::pair(app_, link)); });
        return;
    }
    if (c == "unshare_folder") {
        auto id = string_arg(call, "folderId", reply);
        if (!id) return;
        pool_.start([this, id = *id, reply] { answer(reply, commands::unshare_folder(app_, id)); });
        return;
    }
    if (c == "refresh_status") {
        pool_.start([this, reply] { answer(reply, commands::refresh_status(app_)); });
        return;
    }
    if (c == "share_folder") return share_folder(reply);
    if (c == "open_url") {
        auto url = string_arg(call, "url", reply);
        if (!url) return;
        if (QDesktopServices::openUrl(QUrl(QString::fromStdString(*url)))) reply.resolve(nullptr);
        else reply.reject("Failed to open " + *url);
        return;
    }
    // ssh_test, run_install, invite_teammate
    reply.reject("The box installer is not available in this build.");
}

// Returns as soon as the dialog is open; the reply is given later, from the finished handler or
// from the pool job it starts.
void Dispatcher::share_folder(const Reply& reply) {
    // The toolkit's own asynchronous dialog: the event loop keeps running meanwhile.
    auto* dialog = new QFileDialog(&window_);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    QObject::connect(dialog, &QFileDialog::finished, dialog, [this, dialog, reply](int result) {
        // deleteLater() takes effect only once control is back in the event loop, so the selection
        // can still be read on the next line.
        dialog->deleteLater();
        QStringList picked = dialog->selectedFiles();
        // The result code is checked too, because a cancelled dialog can still report a selected
        // path.
        if (result != QDialog::Accepted || picked.isEmpty()) {
            reply.reject(std::string(commands::kNoFolderSelected));
            return;
        }
        std::string path = picked.front().toStdString();
        pool_.start([this, path, reply] { answer(reply, commands::share_path(app_, path)); });
    });
    dialog->open();
}

void Dispatcher::facility_command(const PageCall& call, const Reply& reply) {
    // The decision depends on the calling window and on whether the origin is local, so having a
    // grant for the command is not enough.
    if (auto allowed = permissions::decide(call.command, call.window_label, call.origin_is_local); !allowed) {
        reply.reject(allowed.error());
        return;
    }
    const std::string& c = call.command;
    const auto& cfg = app_config::kMainWindow;
    // Listening is done by the page API itself; the grants still apply.
    if (c == "plugin:event|listen" || c == "plugin:event|unlisten") return reply.resolve(nullptr);
    if (c == "plugin:app|version") return reply.resolve(std::string(app_config::kVersionText));
    if (c == "plugin:app|name") return reply.resolve(std::string(app_config::kProductName));
    if (c == "plugin:app|identifier") return reply.resolve(std::string(app_config::kIdentifier));
    // The window commands touch the widget directly, without a pool job, and are answered after
    // the change has been requested.
    if (c == "plugin:window|show") {
        window_.show();
        return reply.resolve(nullptr);
    }
    if (c == "plugin:window|hide") {
        window_.hide();
        return reply.resolve(nullptr);
    }
    if (c == "plugin:window|set_focus") {
        window_.raise();
        window_.activateWindow();
        return reply.resolve(nullptr);
    }
    if (c == "plugin:window|title") return reply.resolve(window_.windowTitle().toStdString());
    if (c == "plugin:window|is_visible") return reply.resolve(window_.isVisible());
    if (c == "plugin:window|inner_size")
        return reply.resolve(json::Value{{"width", window_.width()}, {"height", window_.height()}});
    (void)cfg;
    // Reached by a command that is granted and allowed but has no branch above.
    reply.reject("command " + c + " is not offered by this shell");
}

}  // namespace client::qt
