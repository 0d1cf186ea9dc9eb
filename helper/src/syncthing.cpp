/*
 * Drives the local Syncthing engine over its REST interface: reads its device id and connections,
 * adds devices and folders, and removes, finds or rescans folders. Each call goes through one
 * request helper that attaches the API key, and a failed request becomes a local-engine error
 * ending in what was being done. Callers can later tell an engine that gave no answer from one
 * that refused, by the start of that error's text. The status answer is decoded as a record, while
 * the connection and folder lists are searched leniently, passing over what does not fit.
 */
#include "syncthing.hpp"

#include <array>

namespace syncthing {

namespace {

// These phrases finish a sentence after "while ", as in "local Syncthing returned status 403 while
// listing local folders".
constexpr const char* kStatusWhat = "reading local sync status";
constexpr const char* kAddDeviceWhat = "adding the box device";
constexpr const char* kAddFolderWhat = "creating the local folder";
constexpr const char* kConnectionsWhat = "reading connections";
constexpr const char* kRemoveFolderWhat = "removing the local folder";
constexpr const char* kFoldersWhat = "listing local folders";
constexpr const char* kScanWhat = "scanning the folder";

// Gives null both for a missing key and for a value that is not an object, so lookups can be
// chained through nested levels. The pointer leads into `v` and must not outlive it.
const json::Value* member(const json::Value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

}  // namespace

json::Status read(json::Decoder& d, SystemStatus& out) {
    static const std::array<json::Field<SystemStatus>, 1> kFields{{
        {"myID", true, [](json::Decoder& dd, SystemStatus& s) { return dd.string(s.my_id); }},
    }};
    return d.record<SystemStatus>(out, "SystemStatus", kFields);
}

// Both the writer of the error and the test for it use this text; a reworded copy in either place
// would make unreachable() miss such errors.
constexpr std::string_view kUnreachable = "local Syncthing not reachable while ";

// The status is read only once a transport failure is ruled out, since only an answered request
// has one.
Error local_err(const http::Failure& failure, std::string_view what) {
    if (failure.is_transport()) return Error::local_engine(std::string(kUnreachable) + std::string(what));
    return Error::local_engine("local Syncthing returned status " + std::to_string(failure.status()) + " while " +
                               std::string(what));
}

// Matches the start of the message, so an error rewrapped with words in front no longer counts.
bool unreachable(const Error& e) { return e.kind == Error::Kind::LocalEngine && e.message.starts_with(kUnreachable); }

Local::Local(std::string_view base_url, std::string api_key, http::Settings settings)
    : base_url_(http::trim_trailing_slashes(base_url)),
      api_key_(std::move(api_key)),
      agent_(http::agent(std::move(settings))) {}

// `path` is appended as it stands: it must begin with "/", as the base URL has lost its trailing
// ones, and ids in it must already be percent-encoded.
http::Outcome Local::request(std::string_view method, const std::string& path, std::optional<std::string> body) {
    return agent_.send(method, base_url_ + path, {{"X-API-Key", api_key_}}, std::move(body));
}

Outcome<std::string> Local::my_id() {
    auto r = request("GET", "/rest/system/status");
    if (!r) return bkf::fail(local_err(r.error(), kStatusWhat));
    auto status = http::read_json<SystemStatus>(*r, [](json::Decoder& d, SystemStatus& s) { return read(d, s); });
    // An answer of the wrong shape is an engine error too, but not an unreachable one.
    if (!status) return bkf::fail(Error::local_engine("unexpected status shape: " + status.error()));
    return std::move(status->my_id);
}

// The id names the entry in the path and again in the body, so repeating the call addresses the
// same device instead of adding a second.
Outcome<void> Local::add_device(std::string_view device_id, std::string_view name,
                                const std::vector<std::string>& addresses) {
    json::OrderedValue body = json::OrderedValue::object();
    body["addresses"] = addresses;
    body["deviceID"] = device_id;
    body["name"] = name;
    auto r = request("PUT", "/rest/config/devices/" + http::percent_encode(device_id), json::write(body));
    if (!r) return bkf::fail(local_err(r.error(), kAddDeviceWhat));
    return {};
}

Outcome<void> Local::add_folder(std::string_view folder_id, std::string_view label, std::string_view path,
                                std::string_view first_device_id, std::string_view second_device_id) {
    json::OrderedValue devices = json::OrderedValue::array();
    for (std::string_view id : {first_device_id, second_device_id}) {
        json::OrderedValue entry = json::OrderedValue::object();
        entry["deviceID"] = id;
        devices.push_back(std::move(entry));
    }
    json::OrderedValue body = json::OrderedValue::object();
    body["devices"] = std::move(devices);
    // Lets the engine notice changes through file system events instead of waiting for its next
    // periodic scan.
    body["fsWatcherEnabled"] = true;
    body["id"] = folder_id;
    body["label"] = label;
    body["path"] = path;
    body["type"] = "sendreceive";
    auto r = request("PUT", "/rest/config/folders/" + http::percent_encode(folder_id), json::write(body));
    if (!r) return bkf::fail(local_err(r.error(), kAddFolderWhat));
    return {};
}

// False also covers a device the engine does not list and an answer without the expected members;
// only a failed request or unreadable JSON is an error.
Outcome<bool> Local::box_connected(std::string_view device_id) {
    auto r = request("GET", "/rest/system/connections");
    if (!r) return bkf::fail(local_err(r.error(), kConnectionsWhat));
    auto value = http::read_json(*r);
    if (!value) return bkf::fail(Error::local_engine("connections shape: " + value.error()));
    const json::Value* connections = member(*value, "connections");
    const json::Value* device = connections ? member(*connections, device_id) : nullptr;
    const json::Value* connected = device ? member(*device, "connected") : nullptr;
    return connected != nullptr && connected->is_boolean() && connected->get<bool>();
}

Outcome<bool> Local::remove_folder(std::string_view folder_id) {
    auto r = request("DELETE", "/rest/config/folders/" + http::percent_encode(folder_id));
    if (r) return true;
    // A folder already gone is no failure, so a removal can be repeated.
    if (!r.error().is_transport() && r.error().status() == 404) return false;
    return bkf::fail(local_err(r.error(), kRemoveFolderWhat));
}

// Several folders may match, and their ids come in the engine's order. Paths are compared as text:
// "/a/Photos/" matches "/a/Photos", but "/a/./Photos" or a link to it does not.
Outcome<std::vector<std::string>> Local::folder_ids_for_path(std::string_view path) {
    auto r = request("GET", "/rest/config/folders");
    if (!r) return bkf::fail(local_err(r.error(), kFoldersWhat));
    auto value = http::read_json(*r);
    if (!value) return bkf::fail(Error::local_engine("folders shape: " + value.error()));
    std::string wanted = http::trim_trailing_slashes(path);
    std::vector<std::string> ids;
    if (!value->is_array()) return ids;
    for (const auto& folder : *value) {
        const json::Value* p = member(folder, "path");
        // An entry without a text path or id is skipped, so one odd entry does not hide the
        // others.
        if (p == nullptr || !p->is_string()) continue;
        if (http::trim_trailing_slashes(p->get_ref<const std::string&>()) != wanted) continue;
        const json::Value* id = member(folder, "id");
        if (id == nullptr || !id->is_string()) continue;
        ids.push_back(id->get<std::string>());
    }
    return ids;
}

// The id sits in the query here, where a raw "&" or "#" would cut it short.
Outcome<void> Local::rescan(std::string_view folder_id) {
    auto r = request("POST", "/rest/db/scan?folder=" + http::percent_encode(folder_id));
    if (!r) return bkf::fail(local_err(r.error(), kScanWhat));
    return {};
}

}  // namespace syncthing
