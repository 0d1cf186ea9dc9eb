#include "qt/facility_commands.hpp"

#include <QCursor>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QUrl>

#include "common/platform.hpp"
#include "common/process.hpp"
#include "core/app_config.hpp"
#include "core/autostart.hpp"
#include "core/helper_runner.hpp"
#include "core/permissions.hpp"

namespace client::qt {

namespace {

json::Value point_json(const QPoint& p) { return {{"x", p.x()}, {"y", p.y()}}; }
json::Value size_json(const QSize& s) { return {{"width", s.width()}, {"height", s.height()}}; }

json::Value monitor_json(const QScreen* screen) {
    if (!screen) return nullptr;
    return {{"name", screen->name().toStdString()},
            {"position", point_json(screen->geometry().topLeft())},
            {"size", size_json(screen->geometry().size())},
            {"scaleFactor", screen->devicePixelRatio()}};
}

std::string arg_text(const json::Value& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string dir_name(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_name(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The known folders the path facility resolves, by the names the page passes.
std::optional<std::string> known_folder(const std::string& name) {
    auto home = platform::env_text("HOME").value_or("");
    if (name == "home") return home;
    if (name == "config") return platform::config_home().ok() ? std::optional(*platform::config_home()) : std::nullopt;
    if (name == "data") return platform::data_home().ok() ? std::optional(*platform::data_home()) : std::nullopt;
    if (name == "appData" || name == "appConfig") {
        auto base = name == "appData" ? platform::data_home() : platform::config_home();
        if (!base) return std::nullopt;
        return platform::join_path(*base, app_config::kIdentifier);
    }
    if (name == "cache") return platform::join_path(home, ".cache");
    if (name == "temp") return platform::env_text("TMPDIR").value_or("/tmp");
    return std::nullopt;
}

}  // namespace

void run_facility_command(App& app, QWidget& window, QThreadPool& pool, const PageCall& call, const Reply& reply) {
    const std::string& c = call.command;
    const json::Value& a = call.args;

    // Scoped and ruled commands are decided with what they would act on.
    permissions::Target target;
    std::vector<std::string> exec_args;
    std::string exec_program = arg_text(a, "program");
    std::string open_path = arg_text(a, "path");
    if (c == permissions::kShellExecute) {
        if (auto it = a.find("args"); it != a.end() && it->is_array())
            for (const auto& v : *it)
                if (v.is_string()) exec_args.push_back(v.get<std::string>());
        bool sidecar = a.value("sidecar", true);
        target = permissions::ExecuteTarget{exec_program, sidecar, exec_args};
    } else if (c == permissions::kShellOpen) {
        target = permissions::OpenTarget{open_path};
    }
    if (auto allowed = permissions::decide(c, call.window_label, call.origin_is_local, target); !allowed) {
        reply.reject(allowed.error());
        return;
    }

    // events: listening is done by the page API itself; the grants still apply.
    if (c == "plugin:event|listen" || c == "plugin:event|unlisten") return reply.resolve(nullptr);
    if (c == "plugin:event|emit" || c == "plugin:event|emit_to") {
        app.host.emit_event(arg_text(a, "event"), a.value("payload", json::Value()));
        return reply.resolve(nullptr);
    }

    // application information
    if (c == "plugin:app|version") return reply.resolve(std::string(app_config::kVersionText));
    if (c == "plugin:app|name") return reply.resolve(std::string(app_config::kProductName));
    if (c == "plugin:app|identifier") return reply.resolve(std::string(app_config::kIdentifier));
    if (c == "plugin:app|shell_version") return reply.resolve(std::string(qVersion()));
    if (c == "plugin:app|bundle_type") return reply.resolve(nullptr);
    if (c == "plugin:app|supports_multiple_windows") return reply.resolve(false);
    if (c == "plugin:app|register_listener" || c == "plugin:app|remove_listener") return reply.resolve(nullptr);

    // window "main"
    QWidget& w = window;
    if (c == "plugin:window|list") return reply.resolve(json::Value::array({"main"}));
    if (c == "plugin:window|scale_factor") return reply.resolve(w.devicePixelRatioF());
    if (c == "plugin:window|inner_position") return reply.resolve(point_json(w.geometry().topLeft()));
    if (c == "plugin:window|outer_position") return reply.resolve(point_json(w.frameGeometry().topLeft()));
    if (c == "plugin:window|inner_size") return reply.resolve(size_json(w.size()));
    if (c == "plugin:window|outer_size") return reply.resolve(size_json(w.frameGeometry().size()));
    if (c == "plugin:window|title") return reply.resolve(w.windowTitle().toStdString());
    if (c == "plugin:window|theme") return reply.resolve(nullptr);
    if (c == "plugin:window|is_fullscreen") return reply.resolve(w.isFullScreen());
    if (c == "plugin:window|is_minimized") return reply.resolve(w.isMinimized());
    if (c == "plugin:window|is_maximized") return reply.resolve(w.isMaximized());
    if (c == "plugin:window|is_focused") return reply.resolve(w.isActiveWindow());
    if (c == "plugin:window|is_decorated") return reply.resolve(true);
    if (c == "plugin:window|is_resizable") return reply.resolve(false);
    if (c == "plugin:window|is_maximizable" || c == "plugin:window|is_minimizable" ||
        c == "plugin:window|is_closable")
        return reply.resolve(true);
    if (c == "plugin:window|is_visible") return reply.resolve(w.isVisible());
    if (c == "plugin:window|is_enabled") return reply.resolve(w.isEnabled());
    if (c == "plugin:window|is_always_on_top") return reply.resolve(false);
    if (c == "plugin:window|current_monitor") return reply.resolve(monitor_json(w.screen()));
    if (c == "plugin:window|primary_monitor") return reply.resolve(monitor_json(QGuiApplication::primaryScreen()));
    if (c == "plugin:window|all_monitors") {
        json::Value list = json::Value::array();
        for (const QScreen* screen : QGuiApplication::screens()) list.push_back(monitor_json(screen));
        return reply.resolve(list);
    }
    if (c == "plugin:window|monitor_from_point")
        return reply.resolve(monitor_json(QGuiApplication::screenAt(QPoint(a.value("x", 0), a.value("y", 0)))));
    if (c == "plugin:window|cursor_position") return reply.resolve(point_json(QCursor::pos()));
    if (c == "plugin:window|activity_name" || c == "plugin:window|scene_name") return reply.resolve(nullptr);
    if (c == "plugin:window|show") {
        w.show();
        return reply.resolve(nullptr);
    }
    if (c == "plugin:window|hide" || c == "plugin:window|close") {
        w.hide();  // the window is never destroyed; closing hides it
        return reply.resolve(nullptr);
    }
    if (c == "plugin:window|set_focus") {
        w.raise();
        w.activateWindow();
        return reply.resolve(nullptr);
    }
    if (c == "plugin:window|internal_toggle_maximize") {
        w.isMaximized() ? w.showNormal() : w.showMaximized();
        return reply.resolve(nullptr);
    }

    // paths
    if (c == "plugin:path|resolve_directory") {
        auto dir = known_folder(arg_text(a, "directory"));
        if (!dir) return reply.reject("unknown directory " + arg_text(a, "directory"));
        std::string sub = arg_text(a, "path");
        return reply.resolve(sub.empty() ? *dir : platform::join_path(*dir, sub));
    }
    if (c == "plugin:path|join" || c == "plugin:path|resolve") {
        std::string out;
        if (auto it = a.find("paths"); it != a.end() && it->is_array())
            for (const auto& p : *it) {
                if (!p.is_string()) continue;
                std::string part = p.get<std::string>();
                out = !part.empty() && part.front() == '/' ? part : platform::join_path(out, part);
            }
        if (c == "plugin:path|resolve" && (out.empty() || out.front() != '/'))
            out = platform::join_path(QDir::currentPath().toStdString(), out);
        return reply.resolve(QDir::cleanPath(QString::fromStdString(out)).toStdString());
    }
    if (c == "plugin:path|normalize") return reply.resolve(QDir::cleanPath(QString::fromStdString(open_path)).toStdString());
    if (c == "plugin:path|dirname") return reply.resolve(dir_name(open_path));
    if (c == "plugin:path|basename") return reply.resolve(base_name(open_path));
    if (c == "plugin:path|extname") {
        std::string base = base_name(open_path);
        auto dot = base.find_last_of('.');
        return reply.resolve(dot == std::string::npos || dot == 0 ? std::string() : base.substr(dot + 1));
    }
    if (c == "plugin:path|is_absolute") return reply.resolve(!open_path.empty() && open_path.front() == '/');

    // autostart
    if (c == "plugin:autostart|enable") {
        auto exe = app.host.executable_path();
        if (!exe) return reply.reject(exe.error());
        auto r = autostart::enable(*exe);
        return r ? reply.resolve(nullptr) : reply.reject(r.error());
    }
    if (c == "plugin:autostart|disable") {
        auto r = autostart::disable();
        return r ? reply.resolve(nullptr) : reply.reject(r.error());
    }
    if (c == "plugin:autostart|is_enabled") return reply.resolve(autostart::is_enabled());

    // deep links: a link is acted on when it arrives; none is kept as "current".
    if (c == "plugin:deep-link|get_current") return reply.resolve(nullptr);

    // dialogs, shown the toolkit's asynchronous way
    if (c == "plugin:dialog|message") {
        auto* box = new QMessageBox(QMessageBox::Information, QString::fromStdString(arg_text(a, "title")),
                                    QString::fromStdString(arg_text(a, "message")), QMessageBox::Ok, &w);
        QObject::connect(box, &QMessageBox::finished, box, [box, reply](int) {
            box->deleteLater();
            reply.resolve(true);
        });
        box->open();
        return;
    }
    if (c == "plugin:dialog|open" || c == "plugin:dialog|save") {
        auto* dialog = new QFileDialog(&w, QString::fromStdString(arg_text(a, "title")));
        bool save = c == "plugin:dialog|save";
        bool multiple = a.value("multiple", false);
        dialog->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
        if (!save) dialog->setFileMode(a.value("directory", false) ? QFileDialog::Directory
                                       : multiple                  ? QFileDialog::ExistingFiles
                                                                   : QFileDialog::ExistingFile);
        QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, reply, multiple](int result) {
            dialog->deleteLater();
            QStringList picked = dialog->selectedFiles();
            if (result != QDialog::Accepted || picked.isEmpty()) return reply.resolve(nullptr);
            if (!multiple) return reply.resolve(picked.front().toStdString());
            json::Value list = json::Value::array();
            for (const auto& f : picked) list.push_back(f.toStdString());
            reply.resolve(list);
        });
        dialog->open();
        return;
    }

    // shell
    if (c == permissions::kShellOpen) {
        if (QDesktopServices::openUrl(QUrl(QString::fromStdString(open_path)))) return reply.resolve(nullptr);
        return reply.reject("Failed to open " + open_path);
    }
    if (c == permissions::kShellExecute) {
        // The scope admits only the shipped helper, which lives beside the client.
        auto path = helper_runner::helper_path(app);
        if (!path) return reply.reject(path.error());
        pool.start([path = *path, exec_args, reply] {
            auto out = process::run(path, exec_args);
            if (!out) return reply.reject(out.error().text());
            json::Value code = out->exit_code ? json::Value(*out->exit_code) : json::Value();
            json::Value signal = out->signal ? json::Value(out->signal) : json::Value();
            reply.resolve({{"code", code}, {"signal", signal}, {"stdout", out->out}, {"stderr", out->err}});
        });
        return;
    }

    // The permission table grants more than this shell answers: it is the table the page
    // was built against, kept whole so grants stay comparable; the rest is refused here.
    reply.reject("command " + c + " is not offered by this shell");
}

}  // namespace client::qt
