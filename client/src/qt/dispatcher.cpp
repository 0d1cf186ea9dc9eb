#include "qt/dispatcher.hpp"

#include <QDesktopServices>
#include <QFileDialog>
#include <QUrl>

#include "core/page_commands.hpp"
#include "core/engine.hpp"
#include "core/permissions.hpp"
#include "installer/auth.hpp"
#include "installer/box.hpp"
#include "qt/facility_commands.hpp"

namespace client::qt {

namespace {

void answer(const Reply& reply, const helper_runner::CommandResult& r) {
    if (r) reply.resolve(*r);
    else reply.reject(r.error());
}

// The shell's argument rejection names the command and the key.
std::optional<std::string> string_arg(const PageCall& call, const char* key, const Reply& reply) {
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

// The credentials argument of the box commands, rejected like any other argument.
std::optional<installer::Auth> auth_arg(const PageCall& call, const Reply& reply) {
    auto it = call.args.find("auth");
    if (it == call.args.end()) {
        reply.reject("invalid args `auth` for command `" + call.command + "`: command " + call.command +
                     " missing required key auth");
        return std::nullopt;
    }
    auto auth = installer::read_auth(*it);
    if (!auth) {
        reply.reject("invalid args `auth` for command `" + call.command + "`: " + auth.error());
        return std::nullopt;
    }
    return std::move(auth).value();
}

}  // namespace

Dispatcher::Dispatcher(App& app, MainWindow& window) : app_(app), window_(window) {
    // Helper runs are not serialised and have no time-out: give them room.
    pool_.setMaxThreadCount(64);
}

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

void Dispatcher::own_command(const PageCall& call, const Reply& reply) {
    const std::string& c = call.command;
    if (c == "is_paired") return reply.resolve(page_commands::is_paired());
    if (c == "start_sync_engine") {
        engine::start_engine_once(app_);
        return reply.resolve(nullptr);
    }
    if (c == "pair") {
        auto link = string_arg(call, "link", reply);
        if (!link) return;
        pool_.start([this, link = *link, reply] { answer(reply, page_commands::pair(app_, link)); });
        return;
    }
    if (c == "unshare_folder") {
        auto id = string_arg(call, "folderId", reply);
        if (!id) return;
        pool_.start([this, id = *id, reply] { answer(reply, page_commands::unshare_folder(app_, id)); });
        return;
    }
    if (c == "refresh_status") {
        pool_.start([this, reply] { answer(reply, page_commands::refresh_status(app_)); });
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
    auto host = string_arg(call, "host", reply);
    if (!host) return;
    auto user = string_arg(call, "user", reply);
    if (!user) return;
    auto auth = auth_arg(call, reply);
    if (!auth) return;
    if (c == "ssh_test") {
        pool_.start([host = *host, user = *user, auth = *auth, reply] {
            auto r = installer::ssh_test(host, user, auth);
            if (r) reply.resolve(nullptr);
            else reply.reject(r.error());
        });
        return;
    }
    auto last = string_arg(call, c == "run_install" ? "lang" : "name", reply);
    if (!last) return;
    pool_.start([this, c, host = *host, user = *user, auth = *auth, last = *last, reply] {
        auto emit = [this](const std::string& line) { app_.host.emit_event("install://line", json::Value(line)); };
        auto r = c == "run_install" ? installer::run_install(emit, host, user, auth, last)
                                    : installer::invite_teammate(host, user, auth, last);
        if (r) reply.resolve(*r);
        else reply.reject(r.error());
    });
}

void Dispatcher::share_folder(const Reply& reply) {
    // The toolkit's own asynchronous dialog: the event loop keeps running meanwhile.
    auto* dialog = new QFileDialog(&window_);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    QObject::connect(dialog, &QFileDialog::finished, dialog, [this, dialog, reply](int result) {
        dialog->deleteLater();
        QStringList picked = dialog->selectedFiles();
        if (result != QDialog::Accepted || picked.isEmpty()) {
            reply.reject(std::string(page_commands::kNoFolderSelected));
            return;
        }
        std::string path = picked.front().toStdString();
        pool_.start([this, path, reply] { answer(reply, page_commands::share_path(app_, path)); });
    });
    dialog->open();
}

void Dispatcher::facility_command(const PageCall& call, const Reply& reply) {
    run_facility_command(app_, window_, pool_, call, reply);
}

}  // namespace client::qt
