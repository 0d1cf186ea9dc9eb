#include "qt/dispatcher.hpp"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QUrl>

#include "core/engine.hpp"
#include "core/page_commands.hpp"
#include "core/permissions.hpp"
#include "installer/auth.hpp"
#include "installer/box.hpp"

namespace client::qt {

namespace {

using Ctx = CommandContext;
using Call = PageCall;

void answer(const Reply& reply, const helper_runner::CommandResult& r) {
    if (r) reply.resolve(*r);
    else reply.reject(r.error());
}

// The credentials argument of the box commands: an object whose own rules the installer
// checks; rejected like any other argument.
std::optional<installer::Auth> auth_arg(const Call& call, const Reply& reply) {
    auto auth = installer::read_auth(call.args.at("auth"));
    if (!auth) {
        reply.reject("invalid args `auth` for command `" + call.command + "`: " + auth.error());
        return std::nullopt;
    }
    return std::move(auth).value();
}

void share_folder(Ctx& c, const Call&, const Reply& reply) {
    // The toolkit's own asynchronous dialog: the event loop keeps running meanwhile.
    auto* dialog = new QFileDialog(&c.window);
    // The user's folders, not wherever the client happened to be started from.
    dialog->setDirectory(QDir::homePath());
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    QObject::connect(dialog, &QFileDialog::finished, dialog, [&c, dialog, reply](int result) {
        dialog->deleteLater();
        QStringList picked = dialog->selectedFiles();
        if (result != QDialog::Accepted || picked.isEmpty()) {
            reply.reject(std::string(page_commands::kNoFolderSelected));
            return;
        }
        std::string path = picked.front().toStdString();
        c.pool.start([&c, path, reply] { answer(reply, page_commands::share_path(c.app, path)); });
    });
    dialog->open();
}

void box_command(Ctx& c, const Call& call, const Reply& reply) {
    auto auth = auth_arg(call, reply);
    if (!auth) return;
    std::string host = arg_text(call.args, "host"), user = arg_text(call.args, "user");
    if (call.command == "ssh_test") {
        auto r = installer::ssh_test(host, user, *auth);
        return r ? reply.resolve(nullptr) : reply.reject(r.error());
    }
    auto emit = [&c](const std::string& line) { c.app.host.emit_event("install://line", json::Value(line)); };
    auto r = call.command == "run_install"
                 ? installer::run_install(emit, host, user, *auth, arg_text(call.args, "lang"))
                 : installer::invite_teammate(host, user, *auth, arg_text(call.args, "name"));
    r ? reply.resolve(*r) : reply.reject(r.error());
}

constexpr HandlerEntry kOwnHandlers[] = {
    {"is_paired", [](Ctx&, const Call&, const Reply& r) { r.resolve(page_commands::is_paired()); }},
    {"start_sync_engine",
     [](Ctx& c, const Call&, const Reply& r) {
         engine::start_engine_once(c.app);
         r.resolve(nullptr);
     }},
    {"pair", [](Ctx& c, const Call& call, const Reply& r) { answer(r, page_commands::pair(c.app, arg_text(call.args, "link"))); }},
    {"share_folder", share_folder},
    {"unshare_folder",
     [](Ctx& c, const Call& call, const Reply& r) {
         answer(r, page_commands::unshare_folder(c.app, arg_text(call.args, "folderId")));
     }},
    {"refresh_status", [](Ctx& c, const Call&, const Reply& r) { answer(r, page_commands::refresh_status(c.app)); }},
    {"open_url",
     [](Ctx&, const Call& call, const Reply& r) {
         std::string url = arg_text(call.args, "url");
         if (QDesktopServices::openUrl(QUrl(QString::fromStdString(url)))) r.resolve(nullptr);
         else r.reject("Failed to open " + url);
     }},
    {"ssh_test", box_command},
    {"run_install", box_command},
    {"invite_teammate", box_command},
};
static_assert(pairs_with(permissions::kOwnCommands, kOwnHandlers), "one handler per own command, in order");

CommandHandler handler_of(const permissions::CommandSpec* spec) {
    const auto* own = std::begin(permissions::kOwnCommands);
    if (spec >= own && spec < std::end(permissions::kOwnCommands)) return kOwnHandlers[spec - own].run;
    return facility_handlers()[static_cast<std::size_t>(spec - std::begin(permissions::kFacilityCommands))].run;
}

}  // namespace

Dispatcher::Dispatcher(App& app, MainWindow& window) : context_{app, window, pool_} {
    // Helper runs are not serialised and have no time-out: give them room.
    pool_.setMaxThreadCount(64);
}

void Dispatcher::handle(const PageCall& call, const Reply& reply) {
    const permissions::CommandSpec* spec = permissions::find_command(call.command);
    if (!spec) {
        if (!permissions::find_grant(call.command)) return reply.reject("command " + call.command + " not found");
        auto allowed = permissions::decide(call.command, call.window_label, call.origin_is_local);
        reply.reject(allowed ? "command " + call.command + " is not offered by this shell" : allowed.error());
        return;
    }
    if (auto checked = permissions::check_args(*spec, call.args); !checked) return reply.reject(checked.error());

    // Scoped and ruled commands are decided with what they would act on.
    permissions::Target target;
    std::string program = arg_text(call.args, "program"), path = arg_text(call.args, "path");
    std::vector<std::string> exec_args = arg_texts(call.args, "args");
    if (spec->name == permissions::kShellExecute)
        target = permissions::ExecuteTarget{program, arg_flag(call.args, "sidecar", true), exec_args};
    else if (spec->name == permissions::kShellOpen)
        target = permissions::OpenTarget{path};
    if (auto allowed = permissions::decide(call.command, call.window_label, call.origin_is_local, target); !allowed)
        return reply.reject(allowed.error());

    CommandHandler run = handler_of(spec);
    if (spec->runs == permissions::Runs::Pool) {
        pool_.start([this, run, call, reply] { run(context_, call, reply); });
        return;
    }
    run(context_, call, reply);
}

}  // namespace client::qt
