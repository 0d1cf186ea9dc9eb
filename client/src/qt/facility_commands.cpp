/*
 * Carries out the desktop commands the page may call, from window state and path arithmetic to
 * dialogs, autostart and running the helper. Dispatcher picks an entry of kHandlers by its
 * position, and the entry reads its arguments with the arg_ functions, acts through the
 * CommandContext and settles the Reply. Most entries answer before they return; the dialog entries
 * answer later, from the dialog's finished signal. The argument readers and
 * open_with_default_handler are shared with the dispatcher's own handlers.
 */
#include "qt/facility_commands.hpp"

#include <QCursor>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QUrl>

#include <algorithm>
#include <limits>
#include <mutex>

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

// A missing screen becomes null and not an error: screenAt gives none for a point outside all
// screens, and a session may have no primary screen.
json::Value monitor_json(const QScreen* screen) {
    if (!screen) return nullptr;
    return {{"name", screen->name().toStdString()},
            {"position", point_json(screen->geometry().topLeft())},
            {"size", size_json(screen->geometry().size())},
            {"scaleFactor", screen->devicePixelRatio()}};
}

// Works on the text alone: "/a/b.txt" gives "/a", "/a" gives "/" because the root keeps its slash,
// and a bare "a" gives ".".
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
    // A base folder that cannot be determined answers like an unknown name, with nullopt, which
    // resolve_directory turns into a rejection.
    if (name == "config") return platform::config_home().ok() ? std::optional(*platform::config_home()) : std::nullopt;
    if (name == "data") return platform::data_home().ok() ? std::optional(*platform::data_home()) : std::nullopt;
    // These two are the client's own folders: the data or config base with the application
    // identifier joined on.
    if (name == "appData" || name == "appConfig") {
        auto base = name == "appData" ? platform::data_home() : platform::config_home();
        if (!base) return std::nullopt;
        return platform::join_path(*base, app_config::kIdentifier);
    }
    if (name == "cache") return platform::join_path(home, ".cache");
    if (name == "temp") return platform::env_text("TMPDIR").value_or("/tmp");
    return std::nullopt;
}


// A page's coordinate as a pixel position: any number, clamped (no overflow on 1e300).
int coordinate(double v) {
    // NaN is the one value that differs from itself. It has to be caught first, because clamp
    // would let it through and converting it to int is undefined.
    if (!(v == v)) return 0;
    // Both int limits are exact as doubles, so a clamped value always fits the cast: 1e300 becomes
    // 2147483647, and 12.9 is cut to 12.
    constexpr double lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
    return static_cast<int>(std::clamp(v, lo, hi));
}

// Joins from left to right, and an absolute part discards what came before it: of "a", "/b" and
// "c" only "/b" and "c" count. The join command passes absolute as false and may give a relative
// path; resolve passes true.
std::string joined(const std::vector<std::string>& parts, bool absolute) {
    std::string out;
    for (const auto& part : parts) out = !part.empty() && part.front() == '/' ? part : platform::join_path(out, part);
    // With no absolute part, or no parts at all, the path is taken from the process's current
    // directory.
    if (absolute && (out.empty() || out.front() != '/')) out = platform::join_path(QDir::currentPath().toStdString(), out);
    // Cleaning is textual: "/a/../b" becomes "/b" without a look at the disk, so symbolic links
    // are not followed.
    return QDir::cleanPath(QString::fromStdString(out)).toStdString();
}

// Serves both the open and the save command. It returns as soon as the dialog is shown, and the
// reply is settled when the user closes it.
void file_dialog(CommandContext& c, const PageCall& call, const Reply& reply, bool save) {
    auto* dialog = new QFileDialog(&c.window, QString::fromStdString(arg_text(call.args, "title")));
    bool multiple = !save && arg_flag(call.args, "multiple", false);
    dialog->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // A wish for a directory wins over multiple: with both set the user picks one folder, and the
    // answer is still a list, of one entry.
    if (!save)
        dialog->setFileMode(arg_flag(call.args, "directory", false) ? QFileDialog::Directory
                            : multiple                            ? QFileDialog::ExistingFiles
                                                                  : QFileDialog::ExistingFile);
    // The slot outlives this call, so it captures the dialog pointer, the reply and the flag by
    // value and nothing of call or c.
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, reply, multiple](int result) {
        // Deletion waits for the event loop, so the dialog can still be asked for its files on the
        // next line.
        dialog->deleteLater();
        QStringList picked = dialog->selectedFiles();
        // Cancelling is a normal answer here, null, whereas share_folder rejects on it.
        if (result != QDialog::Accepted || picked.isEmpty()) return reply.resolve(nullptr);
        if (!multiple) return reply.resolve(picked.front().toStdString());
        // The shape follows the request and not the number picked: with multiple set, a single
        // file still comes back as a list.
        json::Value list = json::Value::array();
        for (const auto& f : picked) list.push_back(f.toStdString());
        reply.resolve(list);
    });
    dialog->open();
}

using Ctx = CommandContext;
using Call = PageCall;

// A call without a payload sends null. The reply says only that the event was handed to the host,
// not that a listener took it.
void emit_event(Ctx& c, const Call& call, const Reply& r) {
    auto payload = call.args.find("payload");
    c.app.host.emit_event(arg_text(call.args, "event"), payload != call.args.end() ? *payload : json::Value());
    r.resolve(nullptr);
}

// The window is never destroyed: closing hides it.
void hide_window(Ctx& c, const Call&, const Reply& r) {
    c.window.hide();
    r.resolve(nullptr);
}

// The order is that of permissions::kFacilityCommands, so a new command goes into both tables at
// the same place. The lambdas must not capture anything: only then do they convert to the plain
// function pointers the table holds. Anything a handler needs comes through its parameters.
constexpr HandlerEntry kHandlers[] = {
    // events
    // Events held for the page (pair-result) go out before listen is answered.
    {"plugin:event|listen",
     [](Ctx& c, const Call& call, const Reply& r) {
         c.shell.page_listens(arg_text(call.args, "event"));
         r.resolve(nullptr);
     }},
    {"plugin:event|unlisten", [](Ctx&, const Call&, const Reply& r) { r.resolve(nullptr); }},
    // One window, one target: emitting to it is emitting.
    {"plugin:event|emit", emit_event},
    {"plugin:event|emit_to", emit_event},
    // application information
    {"plugin:app|version", [](Ctx&, const Call&, const Reply& r) { r.resolve(std::string(app_config::kVersionText)); }},
    {"plugin:app|name", [](Ctx&, const Call&, const Reply& r) { r.resolve(std::string(app_config::kProductName)); }},
    {"plugin:app|identifier", [](Ctx&, const Call&, const Reply& r) { r.resolve(std::string(app_config::kIdentifier)); }},
    {"plugin:app|shell_version", [](Ctx&, const Call&, const Reply& r) { r.resolve(std::string(qVersion())); }},
    {"plugin:app|bundle_type", [](Ctx&, const Call&, const Reply& r) { r.resolve(nullptr); }},
    {"plugin:app|supports_multiple_windows", [](Ctx&, const Call&, const Reply& r) { r.resolve(false); }},
    {"plugin:app|register_listener", [](Ctx&, const Call&, const Reply& r) { r.resolve(nullptr); }},
    {"plugin:app|remove_listener", [](Ctx&, const Call&, const Reply& r) { r.resolve(nullptr); }},
    // window "main"
    {"plugin:window|list", [](Ctx&, const Call&, const Reply& r) { r.resolve(json::Value::array({"main"})); }},
    {"plugin:window|scale_factor", [](Ctx& c, const Call&, const Reply& r) { r.resolve(c.window.devicePixelRatioF()); }},
    {"plugin:window|inner_position",
     [](Ctx& c, const Call&, const Reply& r) { r.resolve(point_json(c.window.geometry().topLeft())); }},
    {"plugin:window|outer_position",
     [](Ctx& c, const Call&, const Reply& r) { r.resolve(point_json(c.window.frameGeometry().topLeft())); }},
    {"plugin:window|inner_size", [](Ctx& c, const Call&, const Reply& r) { r.resolve(size_json(c.window.size())); }},
    {"plugin:window|outer_size",
     [](Ctx& c, const Call&, const Reply& r) { r.resolve(size_json(c.window.frameGeometry().size())); }},
    {"plugin:window|title", [](Ctx& c, const Call&, const Reply& r) { r.resolve(c.window.windowTitle().toStdString()); }},
    {"plugin:window|theme", [](Ctx&, const Call&, const Reply& r) { r.resolve(nullptr); }},
    {"plugin:window|is_fullscreen", [](Ctx& c, const Call&, const Reply& r) { r.resolve(c.window.isFullScreen()); }},
    {"plugin:window|is_minimized", [](Ctx& c, const Call&, const Reply& r) { r.resolve(c.window.isMinimized()); }},
    {"plugin:window|is_maximized", [](Ctx& c, const Call&, const Reply& r) { r.resolve(c.window.isMaximized()); }},
    {"plugin:window|is_focused", [](Ctx& c, const Call&, const Reply& r) { r.resolve(c.window.isActiveWindow()); }},
    {"plugin:window|is_decorated", [](Ctx&, const Call&, const Reply& r) { r.resolve(true); }},
    {"plugin:window|is_resizable", [](Ctx&, const Call&, const Reply& r) { r.resolve(false); }},
    {"plugin:window|is_maximizable", [](Ctx&, const Call&, const Reply& r) { r.resolve(true); }},
    {"plugin:window|is_minimizable", [](Ctx&, const Call&, const Reply& r) { r.resolve(true); }},
    {"plugin:window|is_closable", [](Ctx&, const Call&, const Reply& r) { r.resolve(true); }},
    {"plugin:window|is_visible", [](Ctx& c, const Call&, const Reply& r) { r.resolve(c.window.isVisible()); }},
    {"plugin:window|is_enabled", [](Ctx& c, const Call&, const Reply& r) { r.resolve(c.window.isEnabled()); }},
    {"plugin:window|is_always_on_top", [](Ctx&, const Call&, const Reply& r) { r.resolve(false); }},
    {"plugin:window|current_monitor",
     [](Ctx& c, const Call&, const Reply& r) { r.resolve(monitor_json(c.window.screen())); }},
    {"plugin:window|primary_monitor",
     [](Ctx&, const Call&, const Reply& r) { r.resolve(monitor_json(QGuiApplication::primaryScreen())); }},
    {"plugin:window|all_monitors",
     [](Ctx&, const Call&, const Reply& r) {
         json::Value list = json::Value::array();
         for (const QScreen* screen : QGuiApplication::screens()) list.push_back(monitor_json(screen));
         r.resolve(list);
     }},
    {"plugin:window|monitor_from_point",
     [](Ctx&, const Call& call, const Reply& r) {
         // An absent coordinate reads as 0, and a point on no screen answers null.
         QPoint at(coordinate(arg_number(call.args, "x")), coordinate(arg_number(call.args, "y")));
         r.resolve(monitor_json(QGuiApplication::screenAt(at)));
     }},
    {"plugin:window|cursor_position", [](Ctx&, const Call&, const Reply& r) { r.resolve(point_json(QCursor::pos())); }},
    {"plugin:window|activity_name", [](Ctx&, const Call&, const Reply& r) { r.resolve(nullptr); }},
    {"plugin:window|scene_name", [](Ctx&, const Call&, const Reply& r) { r.resolve(nullptr); }},
    {"plugin:window|show",
     [](Ctx& c, const Call&, const Reply& r) {
         c.window.show();
         r.resolve(nullptr);
     }},
    {"plugin:window|hide", hide_window},
    {"plugin:window|close", hide_window},
    {"plugin:window|set_focus",
     [](Ctx& c, const Call&, const Reply& r) {
         // Raising only changes the stacking order; keyboard focus needs the separate request to
         // activate, which the window system may decline.
         c.window.raise();
         c.window.activateWindow();
         r.resolve(nullptr);
     }},
    {"plugin:window|internal_toggle_maximize",
     [](Ctx& c, const Call&, const Reply& r) {
         c.window.isMaximized() ? c.window.showNormal() : c.window.showMaximized();
         r.resolve(nullptr);
     }},
    // paths
    {"plugin:path|resolve_directory",
     [](Ctx&, const Call& call, const Reply& r) {
         std::string name = arg_text(call.args, "directory");
         auto dir = known_folder(name);
         if (!dir) return r.reject("unknown directory " + name);
         std::string sub = arg_text(call.args, "path");
         // The optional "path" is joined below the folder; without it the folder itself is the
         // answer.
         r.resolve(sub.empty() ? *dir : platform::join_path(*dir, sub));
     }},
    {"plugin:path|join",
     [](Ctx&, const Call& call, const Reply& r) { r.resolve(joined(arg_texts(call.args, "paths"), false)); }},
    {"plugin:path|resolve",
     [](Ctx&, const Call& call, const Reply& r) { r.resolve(joined(arg_texts(call.args, "paths"), true)); }},
    {"plugin:path|normalize",
     [](Ctx&, const Call& call, const Reply& r) {
         r.resolve(QDir::cleanPath(QString::fromStdString(arg_text(call.args, "path"))).toStdString());
     }},
    {"plugin:path|dirname", [](Ctx&, const Call& call, const Reply& r) { r.resolve(dir_name(arg_text(call.args, "path"))); }},
    {"plugin:path|basename",
     [](Ctx&, const Call& call, const Reply& r) { r.resolve(base_name(arg_text(call.args, "path"))); }},
    {"plugin:path|extname",
     [](Ctx&, const Call& call, const Reply& r) {
         // The directory part is cut off first, so a dot in a folder name does not count.
         std::string base = base_name(arg_text(call.args, "path"));
         auto dot = base.find_last_of('.');
         // Only the last suffix counts, without its dot: "a.tar.gz" gives "gz". A leading dot
         // marks a hidden file and not a suffix, so ".bashrc" gives an empty text.
         r.resolve(dot == std::string::npos || dot == 0 ? std::string() : base.substr(dot + 1));
     }},
    {"plugin:path|is_absolute",
     [](Ctx&, const Call& call, const Reply& r) {
         std::string path = arg_text(call.args, "path");
         r.resolve(!path.empty() && path.front() == '/');
     }},
    // autostart
    {"plugin:autostart|enable",
     [](Ctx& c, const Call&, const Reply& r) {
         // Autostart has to be given the program to start, so without the client's own path
         // nothing is enabled and the page gets that error.
         auto exe = c.app.host.executable_path();
         if (!exe) return r.reject(exe.error());
         auto done = autostart::enable(*exe);
         done ? r.resolve(nullptr) : r.reject(done.error());
     }},
    {"plugin:autostart|disable",
     [](Ctx&, const Call&, const Reply& r) {
         auto done = autostart::disable();
         done ? r.resolve(nullptr) : r.reject(done.error());
     }},
    {"plugin:autostart|is_enabled", [](Ctx&, const Call&, const Reply& r) { r.resolve(autostart::is_enabled()); }},
    // deep links
    {"plugin:deep-link|get_current", [](Ctx& c, const Call&, const Reply& r) { r.resolve(c.shell.current_deep_links()); }},
    // dialogs, shown the toolkit's asynchronous way
    {"plugin:dialog|message",
     [](Ctx& c, const Call& call, const Reply& r) {
         auto* box = new QMessageBox(QMessageBox::Information, QString::fromStdString(arg_text(call.args, "title")),
                                     QString::fromStdString(arg_text(call.args, "message")), QMessageBox::Ok,
                                     &c.window);
         // There is only an OK button, so closing the box in whatever way answers true. The reply
         // is copied because the handler has returned long before.
         QObject::connect(box, &QMessageBox::finished, box, [box, r](int) {
             box->deleteLater();
             r.resolve(true);
         });
         box->open();
     }},
    {"plugin:dialog|open", [](Ctx& c, const Call& call, const Reply& r) { file_dialog(c, call, r, false); }},
    {"plugin:dialog|save", [](Ctx& c, const Call& call, const Reply& r) { file_dialog(c, call, r, true); }},
    // shell
    {permissions::kShellOpen,
     [](Ctx&, const Call& call, const Reply& r) {
         auto opened = open_with_default_handler(arg_text(call.args, "path"));
         opened ? r.resolve(nullptr) : r.reject(opened.error());
     }},
    // The scope admits only the shipped helper, which lives beside the client.
    {permissions::kShellExecute,
     [](Ctx& c, const Call& call, const Reply& r) {
         // The path comes from the client and not from the page: the page's "program" serves only
         // the permission decision made before this runs. Its "args" are passed on as a list.
         auto path = helper_runner::helper_path(c.app);
         if (!path) return r.reject(path.error());
         auto out = process::run(*path, arg_texts(call.args, "args"));
         // Only a failure to run the helper rejects. A helper that ran and ended with an error
         // code still resolves, and the page has to look at "code" itself.
         if (!out) return r.reject(out.error().text());
         // An absent exit code becomes null, so the page can tell it from an exit with 0. Likewise
         // a signal number of 0 means none and is sent as null.
         json::Value code = out->exit_code ? json::Value(*out->exit_code) : json::Value();
         json::Value signal = out->signal ? json::Value(out->signal) : json::Value();
         r.resolve({{"code", code}, {"signal", signal}, {"stdout", out->out}, {"stderr", out->err}});
     }},
};
// Compares the lengths and then the names one by one while compiling, so an entry that is missing
// or out of place cannot lead to another command's handler.
static_assert(pairs_with(permissions::kFacilityCommands, kHandlers), "one handler per facility command, in order");

}  // namespace

// A value of another type counts as absent, so the typed get is reached only when it fits. The
// other readers follow the same rule.
std::string arg_text(const json::Value& args, const char* key, std::string fallback) {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool arg_flag(const json::Value& args, const char* key, bool fallback) {
    auto it = args.find(key);
    return it != args.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

double arg_number(const json::Value& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Entries that are not text are skipped, so the result can be shorter than the page's list; a
// missing key gives an empty one.
std::vector<std::string> arg_texts(const json::Value& args, const char* key) {
    std::vector<std::string> out;
    if (auto it = args.find(key); it != args.end() && it->is_array())
        for (const auto& v : *it)
            if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

bkf::Result<void, std::string> open_with_default_handler(const std::string& target) {
    // The toolkit finds and keeps the system's handler on first use, unguarded: one
    // opening at a time.
    static std::mutex opening;
    // Function-local and static, the lock is one for the whole process. It is held until openUrl
    // returns, so calls from pool threads and the window's thread queue up here.
    std::lock_guard<std::mutex> lock(opening);
    // Success means the system accepted the request; what the started program then does with the
    // target is not known here.
    if (!QDesktopServices::openUrl(QUrl(QString::fromStdString(target)))) return bkf::fail("Failed to open " + target);
    return {};
}

// The span views a table with static storage, so it stays valid for the whole run. Its indices are
// those of permissions::kFacilityCommands.
std::span<const HandlerEntry> facility_handlers() { return kHandlers; }

}  // namespace client::qt
