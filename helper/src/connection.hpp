// What the changing commands (share, unshare, and the finishing of a killed run) work
// with: the stored record, the session, the box and the local engine, and the changes of
// the record they have in common.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "config.hpp"
#include "error.hpp"
#include "provision.hpp"
#include "syncthing.hpp"

namespace connection {

struct Conn {
    config::ClientConfig config;
    std::string session_secret;
    provision::Provision box;
    syncthing::Local local;
};

// Fails in this order: not paired, no session secret, no API key. Sends nothing.
Outcome<Conn> load(const cli::Flags& flags);

// Applies a change to a fresh read of the record, under the data folder's lock, and
// keeps what was saved in the connection.
Outcome<void> save_change(Conn& conn, const std::function<void(config::ClientConfig&)>& change);

// Records the new folder as the path's only one.
void record_share(config::ClientConfig& c, const config::FolderRecord& record, std::int64_t employee_id);

std::vector<std::string> record_ids_for_path(const config::ClientConfig& c, const std::string& path);

// The box folders of the path's records go, but `keep`; their failures do not matter.
void delete_box_folders_on(Conn& conn, const std::string& local_path, std::string_view keep = {});

}  // namespace connection
