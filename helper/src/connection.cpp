/*
 * Gathers what a folder command needs to work: the pairing record, the session secret, the API key
 * and the clients for the box and the local engine. load stops at the first of these that is
 * missing, and save_change later writes edits through ClientConfig::update and refreshes the copy
 * in Conn.
 */
#include "connection.hpp"

#include "common/contract.hpp"
#include "secret.hpp"

namespace connection {

Outcome<Conn> load(const cli::Flags& flags) {
    auto c = config::ClientConfig::load_paired();
    if (!c) return bkf::fail(std::move(c).error());
    // A record without the box's device id counts as not paired.
    if (c->box_device_id.empty()) return bkf::fail(Error::not_paired());
    auto secret = secret::load(secret::session_key(c->server_host));
    if (!secret) return bkf::fail(std::move(secret).error());
    if (!secret->has_value()) return bkf::fail(Error::session_expired());
    std::string url = flags.get("local-api-url").value_or(contract::kEngineUrl);
    auto key = cli::resolve_local_key(flags.get("local-api-key"), flags.get("local-api-key-file"));
    if (!key) return bkf::fail(std::move(key).error());
    provision::Provision box(c->provision_url);
    syncthing::Local local(url, std::move(key).value());
    return Conn{std::move(c).value(), std::move(**secret), std::move(box), std::move(local)};
}

Outcome<void> save_change(Conn& conn, const std::function<void(config::ClientConfig&)>& change) {
    auto r = config::ClientConfig::update([&](std::optional<config::ClientConfig>& current) -> Outcome<void> {
        if (!current) return bkf::fail(Error::not_paired());
        change(*current);
        return {};
    });
    if (!r) return bkf::fail(std::move(r).error());
    // Takes over the saved record, including changes other runs made meanwhile.
    conn.config = std::move(**r);
    return {};
}

void record_share(config::ClientConfig& c, const config::FolderRecord& record, std::int64_t employee_id) {
    // Must come before the upsert, or it would remove the new record too.
    config::drop_records_by_path(c.folders, record.local_path);
    c.employee_id = employee_id;
    c.upsert_folder(record);
}

std::vector<std::string> record_ids_for_path(const config::ClientConfig& c, const std::string& path) {
    std::vector<std::string> ids;
    for (const auto& f : c.folders)
        if (f.local_path == path) ids.push_back(f.folder_id);
    return ids;
}

void delete_box_folders_on(Conn& conn, const std::string& local_path, std::string_view keep) {
    // Failures are ignored. The ids come from conn.config, so it must still hold the old records.
    for (const auto& id : record_ids_for_path(conn.config, local_path))
        if (id != keep) (void)conn.box.delete_folder(conn.session_secret, id);
}

}  // namespace connection
