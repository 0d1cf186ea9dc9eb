/*
 * Keeps the pairing record and its folder list in a JSON file and edits that list in memory.
 * Reading goes through load_from and decode, writing through encode and save_to. Both writers,
 * save and update, take the data folder's lock before they touch the file, while load reads
 * without it. save writes out the object as it stands, so a change to a record that another run
 * may also be editing belongs in update, which reads and writes under one lock. The folder methods
 * change only the object; nothing reaches the disk until one of the writers runs.
 */
#include "config.hpp"

#include "common/data_folder.hpp"
#include "common/json.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"
#include "paths.hpp"

namespace config {

Error cannot_write(const std::string& dir, const platform::IoError& e) {
    return Error::other("cannot write config " + platform::join_path(dir, data_folder::kConfigFileName) + ": " + e.text());
}

namespace {

json::Status read_folder(json::Decoder& d, FolderRecord& r) {
    // The table can be static because its lambdas capture nothing: the decoder and the record
    // arrive as arguments on each call.
    static const json::Field<FolderRecord> fields[] = {
        {"folder_id", true, [](json::Decoder& dd, FolderRecord& x) { return dd.string(x.folder_id); }},
        {"label", true, [](json::Decoder& dd, FolderRecord& x) { return dd.string(x.label); }},
        {"local_path", true, [](json::Decoder& dd, FolderRecord& x) { return dd.string(x.local_path); }},
        {"box_path", true, [](json::Decoder& dd, FolderRecord& x) { return dd.string(x.box_path); }},
    };
    return d.record<FolderRecord>(r, "FolderRecord", fields);
}

json::Status read_config(json::Decoder& d, ClientConfig& c) {
    static const json::Field<ClientConfig> fields[] = {
        {"provision_url", true, [](json::Decoder& dd, ClientConfig& x) { return dd.string(x.provision_url); }},
        {"server_host", true, [](json::Decoder& dd, ClientConfig& x) { return dd.string(x.server_host); }},
        {"employee", true, [](json::Decoder& dd, ClientConfig& x) { return dd.string(x.employee); }},
        {"device_id", true, [](json::Decoder& dd, ClientConfig& x) { return dd.string(x.device_id); }},
        {"box_device_id", true, [](json::Decoder& dd, ClientConfig& x) { return dd.string(x.box_device_id); }},
        {"box_address", true, [](json::Decoder& dd, ClientConfig& x) { return dd.string(x.box_address); }},
        {"paired_at", true, [](json::Decoder& dd, ClientConfig& x) { return dd.string(x.paired_at); }},
        {"employee_id", false, [](json::Decoder& dd, ClientConfig& x) { return dd.optional_i64(x.employee_id); }},
        {"folders", false,
         [](json::Decoder& dd, ClientConfig& x) {
             // Each list element is read by read_folder, so a folder's members are described in
             // one place.
             return dd.sequence<FolderRecord>(x.folders, read_folder);
         }},
    };
    return d.record<ClientConfig>(c, "ClientConfig", fields);
}

Outcome<std::optional<ClientConfig>> load_from(const platform::Dir& dir) {
    auto bytes = platform::read_regular_file(dir, data_folder::kConfigFileName, data_folder::kConfigLimit);
    if (!bytes) {
        // No file means never paired, which is a normal result and not an error. Other read
        // failures stay errors, so update cannot take an unreadable file for a missing one and
        // write over it.
        if (bytes.error().not_found()) return std::optional<ClientConfig>{};
        return bkf::fail(paths::file_error(dir, data_folder::kConfigFileName, bytes.error()));
    }
    // Checked before decode so that bad bytes are reported as a read failure and not as a data
    // format error.
    if (!text::is_valid_utf8(*bytes))
        return bkf::fail(Error::io(platform::IoError::plain("stream did not contain valid UTF-8")));
    auto decoded = decode(*bytes);
    if (!decoded) return bkf::fail(std::move(decoded).error());
    return std::optional<ClientConfig>(std::move(decoded).value());
}

// Call with the folder's lock held: no other save can own a temporary file then.
Outcome<void> save_to(const platform::Dir& dir, const ClientConfig& c) {
    platform::remove_stale_temporaries(dir, data_folder::kConfigFileName);
    // The record names the employee, the box and local folders: for this user's eyes only.
    if (auto w = platform::write_file_atomic(dir, data_folder::kConfigFileName, encode(c), 0600); !w)
        return bkf::fail(cannot_write(dir.path(), w.error()));
    return {};
}

}  // namespace

Outcome<ClientConfig> decode(std::string_view text) {
    // The file was read as text, so only the JSON needs checking.
    auto r = json::decode<ClientConfig>(text, read_config, text::is_valid_utf8(text));
    if (!r) return bkf::fail(Error::data_format(r.error()));
    return std::move(r).value();
}

// Builds the indented text by hand, so the order of keys and the spacing are fixed here. The text
// ends at the closing brace, without a line feed. A new member needs a line here and a row in
// read_config, or it is lost between a save and the next load.
std::string encode(const ClientConfig& c) {
    std::string out = "{\n";
    // The value must already be JSON, which is why strings pass through json::quote first. Each
    // line ends in a comma, so this suits only members that have another after them; "folders"
    // comes last and closes the object.
    auto line = [&](const char* key, const std::string& value) {
        out += "  \"";
        out += key;
        out += "\": " + value + ",\n";
    };
    line("provision_url", json::quote(c.provision_url));
    line("server_host", json::quote(c.server_host));
    line("employee", json::quote(c.employee));
    line("device_id", json::quote(c.device_id));
    line("box_device_id", json::quote(c.box_device_id));
    line("box_address", json::quote(c.box_address));
    line("paired_at", json::quote(c.paired_at));
    // An absent id is written as null, so the key is in the file either way.
    line("employee_id", c.employee_id ? std::to_string(*c.employee_id) : "null");
    if (c.folders.empty()) {
        out += "  \"folders\": []\n}";
        return out;
    }
    out += "  \"folders\": [\n";
    for (std::size_t i = 0; i < c.folders.size(); ++i) {
        const auto& f = c.folders[i];
        out += "    {\n";
        out += "      \"folder_id\": " + json::quote(f.folder_id) + ",\n";
        out += "      \"label\": " + json::quote(f.label) + ",\n";
        out += "      \"local_path\": " + json::quote(f.local_path) + ",\n";
        out += "      \"box_path\": " + json::quote(f.box_path) + "\n";
        // JSON allows no comma after the last element: with two folders, index 0 ends in "}," and
        // index 1 in "}".
        out += i + 1 < c.folders.size() ? "    },\n" : "    }\n";
    }
    out += "  ]\n}";
    return out;
}

// Writes the same four members in the same order as encode, but without white space. Appending to
// the caller's string lets several records be joined without a temporary string for each.
void append_compact(std::string& out, const FolderRecord& r) {
    out += "{\"folder_id\":";
    json::append_quoted(out, r.folder_id);
    out += ",\"label\":";
    json::append_quoted(out, r.label);
    out += ",\"local_path\":";
    json::append_quoted(out, r.local_path);
    out += ",\"box_path\":";
    json::append_quoted(out, r.box_path);
    out += '}';
}

std::string compact(const FolderRecord& r) {
    std::string out;
    append_compact(out, r);
    return out;
}

Outcome<std::optional<ClientConfig>> ClientConfig::load() {
    auto dir = paths::data_dir();
    if (!dir) return bkf::fail(std::move(dir).error());
    return load_from(*dir);
}

Outcome<ClientConfig> ClientConfig::load_paired() {
    auto loaded = load();
    if (!loaded) return bkf::fail(std::move(loaded).error());
    if (!loaded->has_value()) return bkf::fail(Error::not_paired());
    // The first star opens the Outcome and the second the optional; both were checked above.
    return std::move(**loaded);
}

Outcome<void> ClientConfig::save() const {
    auto dir = paths::data_dir();
    if (!dir) return bkf::fail(std::move(dir).error());
    // The lock object stays in scope until save_to has returned, as save_to requires.
    auto lock = paths::lock_data_dir(*dir);
    if (!lock) return bkf::fail(std::move(lock).error());
    return save_to(*dir, *this);
}

Outcome<std::optional<ClientConfig>> ClientConfig::update(const Change& change) {
    auto dir = paths::data_dir();
    if (!dir) return bkf::fail(std::move(dir).error());
    auto lock = paths::lock_data_dir(*dir);
    if (!lock) return bkf::fail(std::move(lock).error());
    // The read must come after the lock. If two runs each add a folder, the second then finds the
    // first one's folder in the file and keeps it.
    auto current = load_from(*dir);
    if (!current) return bkf::fail(std::move(current).error());
    std::optional<ClientConfig> c = std::move(current).value();
    // A failing `change` returns here, before anything is written, so the file stays as it was.
    BKF_TRY(change(c));
    // With no record there is nothing to save: `change` may leave `c` empty, and the caller then
    // gets the empty value back.
    if (c) BKF_TRY(save_to(*dir, *c));
    return c;
}

// The ids are searched in a pass of their own. For the key "docs", a record with that id is found
// even if an earlier one is labelled "Docs". The pointer refers into `folders` and must not be
// used after the list grows or shrinks.
FolderRecord* ClientConfig::find_folder(std::string_view key) {
    for (auto& f : folders)
        if (f.folder_id == key) return &f;
    for (auto& f : folders)
        if (text::equals_ignore_ascii_case(f.label, key)) return &f;
    return nullptr;
}

bool ClientConfig::remove_folder(std::string_view folder_id) {
    auto before = folders.size();
    std::erase_if(folders, [&](const FolderRecord& f) { return f.folder_id == folder_id; });
    return folders.size() < before;
}

void ClientConfig::upsert_folder(FolderRecord record) {
    for (auto& f : folders) {
        // Only the first match is replaced; a later record with the same id would stay.
        if (f.folder_id == record.folder_id) {
            f = std::move(record);
            return;
        }
    }
    folders.push_back(std::move(record));
}

// Paths are compared as plain text, so "/a/b" and "/a/b/" count as different folders.
void drop_records_by_path(std::vector<FolderRecord>& folders, std::string_view local_path) {
    std::erase_if(folders, [&](const FolderRecord& f) { return f.local_path == local_path; });
}

}  // namespace config
