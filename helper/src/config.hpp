// The pairing record and its shared folders, stored in client-config.json.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform.hpp"
#include "error.hpp"

namespace config {

struct FolderRecord {
    std::string folder_id;
    std::string label;
    std::string local_path;
    std::string box_path;

    bool operator==(const FolderRecord&) const = default;
};

struct ClientConfig {
    std::string provision_url;
    std::string server_host;
    std::string employee;
    std::string device_id;
    std::string box_device_id;
    std::string box_address;
    std::string paired_at;
    std::optional<std::int64_t> employee_id;
    std::vector<FolderRecord> folders;

    bool operator==(const ClientConfig&) const = default;

    // Nothing when the computer was never paired (no file).
    static Outcome<std::optional<ClientConfig>> load();
    // The same for commands that need a pairing: NotPaired when there is no file.
    static Outcome<ClientConfig> load_paired();
    Outcome<void> save() const;

    // Reads the file afresh under the data folder's lock, lets `change` edit it (it
    // receives nothing when there is no file and may create the record), and saves the
    // result before the lock is released, so overlapping runs never lose each other's
    // changes. Keep network calls outside `change`.
    using Change = std::function<Outcome<void>(std::optional<ClientConfig>&)>;
    static Outcome<std::optional<ClientConfig>> update(const Change& change);

    // An exact folder id anywhere wins over a label equal but for ASCII case.
    FolderRecord* find_folder(std::string_view key);
    // Drops every record with this id; true when the list became shorter.
    bool remove_folder(std::string_view folder_id);
    // Replaces the first record with the same id in place, or appends.
    void upsert_folder(FolderRecord record);
};

// The save's failure text, "cannot write config {path}: {error}", given the data folder.
Error cannot_write(const std::string& dir, const platform::IoError& e);

void drop_records_by_path(std::vector<FolderRecord>& folders, std::string_view local_path);

// The file's text, and its decoding; errors carry "data format error: …".
std::string encode(const ClientConfig& config);
Outcome<ClientConfig> decode(std::string_view text);
// One record as a single-line object, keys in field order.
std::string compact(const FolderRecord& record);
void append_compact(std::string& out, const FolderRecord& record);

}  // namespace config
