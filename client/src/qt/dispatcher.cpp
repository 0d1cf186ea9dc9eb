/*
 * Routes a page call to the handler of its command and settles the page's reply.
 * Dispatcher::handle looks the name up in the permission tables, reads the arguments, has the
 * permission rules decide on them, and only then runs the handler, in the thread pool or on the
 * calling thread as the table entry says. The program's own commands have their handlers here; the
 * others come from facility_handlers(). Handlers are found by position, so each handler table must
 * keep the order of its command table.
 */
#include "qt/dispatcher.hpp"

#include <QDir>
#include <QFileDialog>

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

void share_folder(Ctx& c, const Call&, const Reply& reply) {
    // The toolkit's own asynchronous dialog: the event loop keeps running meanwhile.
    auto* dialog = new QFileDialog(&c.window);
    // The user's folders, not wherever the client happened to be started from.
    dialog->setDirectory(QDir::homePath());
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    // The signal comes on cancel as well as on accept, so this one slot settles the reply either
    // way. It runs after share_folder has returned, hence the copy of reply.
    QObject::connect(dialog, &QFileDialog::finished, dialog, [&c, dialog, reply](int result) {
        dialog->deleteLater();
        QStringList picked = dialog->selectedFiles();
        if (result != QDialog::Accepted || picked.isEmpty()) {
            reply.reject(std::string(page_commands::kNoFolderSelected));
            return;
        }
        std::string path = picked.front().toStdString();
        // Sharing runs on a pool thread so that the window's thread does not wait for it. The path
        // goes along as a copy because the dialog may be gone by then.
        c.pool.start([&c, path, reply] { answer(reply, page_commands::share_path(c.app, path)); });
    });
    dialog->open();
}

void box_command(Ctx& c, const Call& call, const Reply& reply) {
    // The table's reader has taken it already and kept it as {"kind", "secret"}.
    auto auth = installer::read_auth(json::write(call.args.at("auth")));
    if (!auth) return reply.reject(auth.error());
    std::string host = arg_text(call.args, "host"), user = arg_text(call.args, "user");
    if (call.command == "ssh_test") {
        auto r = installer::ssh_test(host, user, *auth);
        return r ? reply.resolve(nullptr) : reply.reject(r.error());
    }
    // Lets run_install send its lines to the page as events before the reply is settled; the other
    // two commands have no such channel.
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
         auto opened = open_with_default_handler(arg_text(call.args, "url"));
         opened ? r.resolve(nullptr) : r.reject(opened.error());
     }},
    {"ssh_test", box_command},
    {"run_install", box_command},
    {"invite_teammate", box_command},
};
static_assert(pairs_with(permissions::kOwnCommands, kOwnHandlers), "one handler per own command, in order");

// An entry's distance from the start of its table is its handler's index: the third own command
// gets kOwnHandlers[2]. So spec must point into one of the two tables; the address of a copied
// entry would give a meaningless index.
CommandHandler handler_of(const permissions::CommandSpec* spec) {
    const auto* own = std::begin(permissions::kOwnCommands);
    if (spec >= own && spec < std::end(permissions::kOwnCommands)) return kOwnHandlers[spec - own].run;
    return facility_handlers()[static_cast<std::size_t>(spec - std::begin(permissions::kFacilityCommands))].run;
}

}  // namespace

// The context refers to this same pool_, so the shares that share_folder starts and the pooled
// handlers draw on one set of 64 threads.
Dispatcher::Dispatcher(App& app, MainWindow& window, AppShell& shell) : context_{app, window, pool_, shell} {
    // Helper runs are not serialised and have no time-out: give them room.
    pool_.setMaxThreadCount(64);
}

void Dispatcher::handle(const PageCall& call, const Reply& reply) {
    const permissions::CommandSpec* spec = permissions::find_command(call.command);
    if (!spec) {
        // A name without a handler is refused in one of three ways: no grant knows it, a grant
        // knows it but denies this window or origin, or it is allowed and this shell has nothing
        // to run for it.
        if (!permissions::find_grant(call.command)) return reply.reject("command " + call.command + " not found");
        auto allowed = permissions::decide(call.command, call.window_label, call.origin_is_local);
        reply.reject(allowed ? "command " + call.command + " is not offered by this shell" : allowed.error());
        return;
    }
    auto args = permissions::read_args(*spec, call.args_json);
    if (!args) return reply.reject(args.error());
    // The caller's call is const and may not outlive a pooled run, so the checked arguments go
    // into a copy.
    PageCall read = call;
    read.args = std::move(args).value();

    // Scoped and ruled commands are decided with what they would act on.
    permissions::Target target;
    std::string program = arg_text(read.args, "program"), path = arg_text(read.args, "path");
    std::vector<std::string> exec_args = arg_texts(read.args, "args");
    if (spec->name == permissions::kShellExecute)
        target = permissions::ExecuteTarget{program, arg_flag(read.args, "sidecar", true), exec_args};
    else if (spec->name == permissions::kShellOpen)
        target = permissions::OpenTarget{path};
    if (auto allowed = permissions::decide(read.command, read.window_label, read.origin_is_local, target); !allowed)
        return reply.reject(allowed.error());

    CommandHandler run = handler_of(spec);
    // A pooled handler can still be running after handle returns, so the task owns its call and a
    // copy of the reply. Other handlers run right here, which those that touch the window or open
    // dialogs depend on.
    if (spec->runs == permissions::Runs::Pool) {
        pool_.start([this, run, read = std::move(read), reply] { run(context_, read, reply); });
        return;
    }
    run(context_, read, reply);
}

}  // namespace client::qt
