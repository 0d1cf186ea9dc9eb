/*
 * Plays the server that pairs devices and hands out sync folders, backed by a real sync engine.
 * The listeners share one handler: a request may first be held back, then serve passes it to
 * serve_provisioning. Invitations, sessions and folders live in memory under mutex_, which the
 * handler keeps for the whole request, so pair, create_folder, delete_folder and status take no
 * lock of their own. hold_mutex_ guards the planned hold and is taken inside mutex_, never the
 * other way round.
 */
#include "test_box.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>
#include <system_error>

namespace testsupport {

namespace {

using nlohmann::json;

// Each byte gives two digits, 0xAF becoming "af", so 24 bytes make 48 characters.
std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) throw std::runtime_error("RAND_bytes failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : buf) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

// Folder ids become directory names on the box, so only plain names are taken.
bool plain_folder_id(const std::string& id) {
    // The first character must be a letter or digit and slashes are not allowed, so "..", ".x" and
    // "a/b" are refused and the directory stays directly under the root. Ids have 1 to 128
    // characters.
    static const std::regex kPlain("[A-Za-z0-9][A-Za-z0-9._-]{0,127}");
    return std::regex_match(id, kPlain);
}

// The box's engine over its REST interface, with bounded waits.
class EngineClient {
public:
    // Port and key are read here, so a client belongs to one engine. The time limits matter
    // because requests call the engine with mutex_ held.
    explicit EngineClient(SyncthingInstance& engine) : client_("127.0.0.1", engine.port()) {
        client_.set_connection_timeout(std::chrono::seconds(2));
        client_.set_read_timeout(std::chrono::seconds(20));
        client_.set_write_timeout(std::chrono::seconds(20));
        client_.set_default_headers({{"X-API-Key", engine.api_key()}});
    }

    httplib::Result get(const std::string& path) { return client_.Get(path); }
    httplib::Result put(const std::string& path, const json& body) {
        return client_.Put(path, body.dump(), "application/json");
    }
    httplib::Result del(const std::string& path) { return client_.Delete(path); }

private:
    httplib::Client client_;
};

// False without an answer as well as for any status other than 200.
bool ok(const httplib::Result& r) { return r && r->status == 200; }

}  // namespace

TestBox::TestBox(Options options) : options_(std::move(options)) {
    if (options_.root.empty()) throw std::runtime_error("TestBox needs a root folder");
    std::filesystem::create_directories(options_.root);
    // canonical needs an existing path, hence the creation first; the folder paths built from it
    // are absolute.
    options_.root = std::filesystem::canonical(options_.root).string();
    // The engine starts before the listeners, as a request may need it at once.
    engine_ = std::make_unique<SyncthingInstance>();
    auto handler = [this](const RecordedRequest& req, httplib::Response& res) {
        // Waits without mutex_, so other requests are still served while a late one is held.
        wait_if_late(req);
        // One request at a time, engine calls included.
        std::lock_guard lock(mutex_);
        serve(req, res);
    };
    tls_ = std::make_unique<TestServer>(true);
    tls_->on(handler);
    if (options_.plain_http) {
        plain_ = std::make_unique<TestServer>(false);
        plain_->on(handler);
    }
}

// A held request waits without a time limit, so it is let go before the listeners close.
TestBox::~TestBox() {
    release();
    // The listeners first: a request in flight still finds the engine.
    plain_.reset();
    tls_.reset();
    engine_.reset();
}

TestBox::Invitation TestBox::invite(const std::string& employee, std::optional<std::int64_t> employee_id) {
    std::string token = random_hex(24);
    {
        std::lock_guard lock(mutex_);
        // pair erases this entry when it succeeds, so a token works once.
        invitations_[token] = Employee{employee, employee_id};
    }
    return {token, "brackenfold-sync://pair?token=" + percent_encode(token) + "&server=" + percent_encode(server())};
}

std::string TestBox::server() const { return "127.0.0.1:" + std::to_string(tls_->port()); }
std::string TestBox::url() const { return tls_->url(); }
std::string TestBox::plain_url() const { return plain_ ? plain_->url() : std::string(); }
const std::string& TestBox::certificate_file() const { return tls_->certificate_file(); }

// The reference outlives the lock and is no longer valid after stop_engine().
SyncthingInstance& TestBox::engine() {
    std::lock_guard lock(mutex_);
    if (!engine_) throw std::logic_error("the box's engine was stopped");
    return *engine_;
}

// Waits for a request being served to finish. Later ones that need the engine get 503, while
// status reports it as unreachable.
void TestBox::stop_engine() {
    std::lock_guard lock(mutex_);
    engine_.reset();
}

// From then on status gives this word, with 0 bytes needed, for each folder it lists and no longer
// asks the engine about them.
void TestBox::set_state(std::string word) {
    std::lock_guard lock(mutex_);
    state_ = std::move(word);
}

// Status 0 lifts the refusal again.
void TestBox::refuse_delete(const std::string& folder_id, int status) {
    std::lock_guard lock(mutex_);
    if (status == 0) refused_deletes_.erase(folder_id);
    else refused_deletes_[folder_id] = status;
}

void TestBox::fail_status(int status) {
    std::lock_guard lock(mutex_);
    status_failure_ = status;
}

std::vector<std::string> TestBox::session_secrets() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& s : sessions_) out.push_back(s.secret);
    return out;
}

std::vector<std::string> TestBox::folder_ids() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& f : folders_) out.push_back(f.id);
    return out;
}

// There is one hold at a time and it catches a single request. Release an earlier one before
// setting another: a request still waiting checks hold_ again and would then wait for the new one.
void TestBox::hold(std::string method, std::string path_prefix, Held how) {
    std::lock_guard lock(hold_mutex_);
    hold_ = Hold{std::move(method), std::move(path_prefix), how};
}

// Returns at once if the request has already arrived, and false when the limit passes first.
bool TestBox::wait_held(std::chrono::seconds limit) {
    std::unique_lock lock(hold_mutex_);
    return hold_changed_.wait_for(lock, limit, [&] { return hold_ && hold_->arrived; });
}

// The hold stays in place: a matching request that arrives after this is still caught once but
// does not wait.
void TestBox::release() {
    std::lock_guard lock(hold_mutex_);
    if (hold_) hold_->released = true;
    hold_changed_.notify_all();
}

void TestBox::wait_if_late(const RecordedRequest& req) {
    std::unique_lock lock(hold_mutex_);
    if (!hold_ || hold_->how != Held::Late || hold_->arrived || req.method != hold_->method ||
        !req.path.starts_with(hold_->prefix))
        return;
    hold_->arrived = true;
    hold_changed_.notify_all();
    // Waiting gives up hold_mutex_, so release() can get in.
    hold_changed_.wait(lock, [&] { return hold_->released; });
}

// NotActing waits and then answers 503 with nothing done; AfterActing does the work and holds back
// only the reply; other kinds wait first and then act. mutex_ stays held during these waits, so a
// test has to call release() before methods such as folder_ids() or engine(), which would block.
void TestBox::serve(const RecordedRequest& req, httplib::Response& res) {
    std::unique_lock lock(hold_mutex_);
    const bool held = hold_ && !hold_->arrived && hold_->how != Held::Late && req.method == hold_->method &&
                      req.path.starts_with(hold_->prefix);
    if (!held) {
        // Unlocked before serving, so hold() and wait_held() do not have to wait for the engine
        // calls.
        lock.unlock();
        return serve_provisioning(*this, req, res);
    }
    hold_->arrived = true;
    hold_changed_.notify_all();
    // Copied because hold_ may be replaced once the lock is given up.
    const Held how = hold_->how;
    auto wait = [&] { hold_changed_.wait(lock, [&] { return hold_->released; }); };
    if (how != Held::AfterActing) wait();
    lock.unlock();
    if (how == Held::NotActing) return refuse(res, 503, "the request did not get through");
    serve_provisioning(*this, req, res);
    if (how == Held::AfterActing) {
        // The reply is already filled in, but it is sent only when the handler returns.
        lock.lock();
        wait();
    }
}

bool TestBox::knows_session(const std::string& secret) const { return session_of(secret) != nullptr; }

// The pointer refers into sessions_ and holds only until that list changes. The loop does not stop
// at a match, and lengths are compared first because CRYPTO_memcmp needs equal sizes.
const TestBox::Session* TestBox::session_of(const std::string& given) const {
    const Session* found = nullptr;
    // Compared in constant time, as a real service would.
    for (const auto& s : sessions_)
        if (s.secret.size() == given.size() && CRYPTO_memcmp(s.secret.data(), given.data(), given.size()) == 0)
            found = &s;
    return found;
}

// The invitation is used up only after the engine took the device and reported its address, so a
// failed attempt can be repeated with the same token.
void TestBox::pair(const std::string& token, const std::string& device_id, const std::string& device_name,
                   httplib::Response& res) {
    auto invitation = invitations_.find(token);
    if (invitation == invitations_.end()) return refuse(res, 401, "invitation is unknown or already used");
    for (const auto& s : sessions_)
        if (s.device_id == device_id) return refuse(res, 409, "this device is already paired");
    if (!engine_) return refuse(res, 503, "the box's sync engine is not running");

    EngineClient engine(*engine_);
    // PUT on the device's own path adds or replaces the entry, so a repeated attempt does not
    // create a second one.
    auto added = engine.put("/rest/config/devices/" + percent_encode(device_id),
                            {{"deviceID", device_id}, {"name", device_name}, {"addresses", {"dynamic"}}});
    if (!added) return refuse(res, 503, "the box's sync engine is not reachable");
    if (added->status == 400 || added->status == 404) return invalid(res, "deviceId", "not a device id");
    if (added->status != 200) return refuse(res, 502, "the box's sync engine refused the device");
    std::string address;
    // sync_address reports failures by throwing; here they become an answer to the client.
    try {
        address = engine_->sync_address();
    } catch (const std::exception&) {
        return refuse(res, 503, "the box's sync engine is not reachable");
    }

    // Copies the employee out of the invitation, so it must come before the erase.
    Session session{random_hex(32), invitation->second, device_id};
    invitations_.erase(invitation);
    // Built before the session is moved into the list, which leaves the local one without its
    // values.
    json body = {{"boxDeviceId", engine_->device_id()},
                 {"boxAddress", address},
                 {"sessionSecret", session.secret},
                 {"employee", session.employee.name}};
    if (session.employee.id) body["employeeId"] = *session.employee.id;
    sessions_.push_back(std::move(session));
    answer(res, 200, body);
}

void TestBox::create_folder(const std::string& secret, const std::string& id, const std::string& label,
                            httplib::Response& res) {
    // Dereferenced unchecked: the secret must already be known to belong to a session. The same
    // holds in delete_folder and status.
    const Session& session = *session_of(secret);
    if (!plain_folder_id(id)) return invalid(res, "folderId", "letters, digits, '.', '_' and '-' only");
    // Ids are unique across all employees, because each one is a directory under the same root.
    for (const auto& folder : folders_)
        if (folder.id == id) return refuse(res, 409, "folder id already in use");
    if (!engine_) return refuse(res, 503, "the box's sync engine is not running");

    std::string box_path = (std::filesystem::path(options_.root) / id).string();
    // An existing directory is no error, so a repeat after the engine refused the folder gets past
    // this step.
    std::error_code ec;
    std::filesystem::create_directories(box_path, ec);
    if (ec) return refuse(res, 500, "cannot create the folder on the box");
    EngineClient engine(*engine_);
    // Both ends are listed: the engine shares a folder only with the devices named in it.
    json devices = json::array({{{"deviceID", engine_->device_id()}}, {{"deviceID", session.device_id}}});
    auto added = engine.put("/rest/config/folders/" + percent_encode(id), {{"id", id},
                                                                           {"label", label},
                                                                           {"path", box_path},
                                                                           {"type", "sendreceive"},
                                                                           {"devices", devices},
                                                                           {"fsWatcherEnabled", true}});
    if (!added) return refuse(res, 503, "the box's sync engine is not reachable");
    if (added->status != 200) return refuse(res, 502, "the box's sync engine refused the folder");
    // Recorded only once the engine has accepted the folder, so a refused one never shows up in
    // status.
    folders_.push_back({id, label, box_path, session.employee});
    answer(res, 200, {{"folderId", id}, {"boxPath", box_path}});
}

void TestBox::delete_folder(const std::string& secret, const std::string& id, httplib::Response& res) {
    const Session& session = *session_of(secret);
    // Another employee's folder gives the same 404 as one that does not exist.
    auto it = std::find_if(folders_.begin(), folders_.end(),
                           [&](const Folder& f) { return f.id == id && f.owner == session.employee; });
    if (it == folders_.end()) return refuse(res, 404, "no such folder");
    if (auto refused = refused_deletes_.find(id); refused != refused_deletes_.end())
        return refuse(res, refused->second, "cannot delete " + id);
    if (!engine_) return refuse(res, 503, "the box's sync engine is not running");
    // The files stay where they are; only the engine stops syncing them.
    EngineClient engine(*engine_);
    auto removed = engine.del("/rest/config/folders/" + percent_encode(id));
    if (!removed) return refuse(res, 503, "the box's sync engine is not reachable");
    // A 404 from the engine means the folder is already gone there, so the box drops its entry
    // too.
    if (removed->status != 200 && removed->status != 404)
        return refuse(res, 502, "the box's sync engine refused to remove the folder");
    folders_.erase(it);
    res.status = 204;
}

void TestBox::status(const std::string& secret, httplib::Response& res) {
    const Session& session = *session_of(secret);
    if (status_failure_ != 0) return refuse(res, status_failure_, "status is not available");
    std::optional<EngineClient> engine;
    if (engine_) engine.emplace(*engine_);
    // One ping decides for the whole list, so an engine that fails it is not asked again for each
    // folder.
    const bool reachable = engine && ok(engine->get("/rest/system/ping"));
    json folders = json::array();
    for (const auto& f : folders_) {
        if (f.owner != session.employee) continue;
        // "sync" stays null unless a set state or a readable answer from the engine fills it in.
        json entry = {{"folderId", f.id}, {"label", f.label}, {"boxPath", f.box_path}, {"sync", nullptr}};
        if (state_) {
            entry["sync"] = {{"state", *state_}, {"needBytes", 0}};
        } else if (reachable) {
            auto r = engine->get("/rest/db/status?folder=" + percent_encode(f.id));
            // With exceptions turned off, bad JSON gives a discarded value, which is_object()
            // rejects just like the null used for a failed request.
            json db = ok(r) ? json::parse(r->body, nullptr, false) : json();
            if (db.is_object())
                entry["sync"] = {{"state", db.value("state", json())}, {"needBytes", db.value("needBytes", json())}};
        }
        folders.push_back(std::move(entry));
    }
    answer(res, 200,
           {{"employee", session.employee.name},
            {"folders", std::move(folders)},
            {"syncthing", {{"reachable", reachable}}}});
}

// The cainfo field exists only from this version of the struct on, so age is checked before
// reading it. Returns "" when curl has no built-in bundle path.
std::string system_ca_bundle() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && info->age >= CURLVERSION_SEVENTH && info->cainfo != nullptr ? info->cainfo : "";
}

// Builds a command that runs the program with the certificate mounted over the CA bundle in a
// mount namespace of its own, so the rest of the system keeps its bundle.
std::vector<std::string> trust_box_command(const std::string& certificate, const std::string& bundle_path,
                                           const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> out = {"unshare"};
    // Creating a mount namespace needs privileges; other users get them inside a user namespace
    // that maps them to root.
    if (::geteuid() != 0) {
        out.push_back("--user");
        out.push_back("--map-root-user");
    }
    // The paths travel as arguments, never inside the script text.
    out.insert(out.end(), {"--mount", "--propagation", "private", "sh", "-c",
                           "mount --bind -- \"$1\" \"$2\" || exit 125; shift 2; exec \"$@\"", "trust-box", certificate,
                           bundle_path, program});
    // In the script "trust-box" is $0, the certificate $1 and the bundle $2; after `shift 2` the
    // program and these arguments remain, and exec puts the program in the shell's place. Exit
    // code 125 marks a failed mount.
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

}  // namespace testsupport
