/*
 * Plays the two servers a helper run talks to and supplies the files and checks around such a run.
 * Each fake registers a handler with its test server and answers from state in memory; a mutex per
 * fake guards that state between the test's calls and the handler. Failures and fixed answers set
 * by a test come before the normal behaviour. The file helpers write the pairing record and
 * session secret into a sandbox, and OneSharedFolder joins both fakes, a sandbox and a record into
 * one scenario: seed() first, then write_pairing() if the device should count as paired, then
 * run() and the checks.
 */
#include "peers.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

namespace clitest {

using testsupport::answer_json;
using testsupport::RecordedRequest;

// kLocalId becomes "AAAAAAA…HHHHHHH". The id needs at least seven characters: below that the
// subtraction wraps round and substr throws.
std::string short_id(const std::string& id) {
    return id.substr(0, 7) + "\u2026" + id.substr(id.size() - 7);
}

std::string network_error(const std::string& detail) {
    return failure(
        "Couldn't reach the Brackenfold server. Check your internet connection and try again.\n"
        "  (details: " +
        detail + ")");
}

std::string server_error(int status, const std::string& detail) {
    return failure("The Brackenfold server reported a problem (status " + std::to_string(status) +
                   "). Please try again or contact your operator.\n  (details: " + detail + ")");
}

std::string engine_error(const std::string& detail) {
    return failure(
        "The local sync engine isn't responding yet. Make sure the Bracken Sync Client is running, "
        "then try again.\n  (details: " +
        detail + ")");
}

std::string other_error(const std::string& message) {
    return failure("Something went wrong: " + message);
}

// Uses the target, not the path, so a query string, if there is one, stays part of the text that
// tests compare.
std::string call_of(const RecordedRequest& r) {
    return r.method + " " + r.target;
}

std::vector<std::string> calls_of(const std::vector<RecordedRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(call_of(r));
    return out;
}

namespace {

// Starting rfind at position 0 allows a match only at the very front, so the rest of the string is
// not searched. An empty prefix matches every string.
bool starts_with(const std::string& s, const std::string& prefix) {
    return s.rfind(prefix, 0) == 0;
}

// A folder entry's id, or nothing when it has no text id.
std::optional<std::string> id_of(const nlohmann::json& folder) {
    // The contains test must come before the index: on a const nlohmann object, [] with a missing
    // key is undefined behaviour rather than an insertion.
    if (!folder.is_object() || !folder.contains("id") || !folder["id"].is_string()) return std::nullopt;
    return folder["id"].get<std::string>();
}

}  // namespace

// ---- engine ----

FakeEngine::FakeEngine(std::string my_id) : my_id_(std::move(my_id)) {
    server_.on([this](const RecordedRequest& r, httplib::Response& res) { handle(r, res); });
}

// Rules add up and stay in force for the engine's lifetime. The first one added that matches wins,
// so put a narrow prefix before a broad one: "/rest/config" also catches "/rest/config/folders/x".
void FakeEngine::fail(const std::string& method, const std::string& prefix, int status) {
    std::lock_guard lock(mutex_);
    failures_.emplace_back(method, prefix, status);
}

// Appends without looking for an entry with the same id, unlike a PUT request, which replaces the
// matching entry.
void FakeEngine::put_folder(nlohmann::json folder) {
    std::lock_guard lock(mutex_);
    folders_.push_back(std::move(folder));
}

void FakeEngine::set_connections(nlohmann::json connections) {
    std::lock_guard lock(mutex_);
    connections_ = std::move(connections);
}

// Returns a copy, made before the lock is released, so a test can examine it while requests go on
// changing the original.
nlohmann::json FakeEngine::folders() const {
    std::lock_guard lock(mutex_);
    return folders_;
}

nlohmann::json FakeEngine::devices() const {
    std::lock_guard lock(mutex_);
    return devices_;
}

// Checks run in a fixed order: the API key, then the scripted failures, then the routes. A run
// with a wrong key therefore gets 403 even where a failure is scripted. The lock is held
// throughout, so requests are handled one at a time.
void FakeEngine::handle(const RecordedRequest& r, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    if (r.header("X-API-Key") != kEngineKey) {
        res.status = 403;
        res.set_content("CSRF Error\n", "text/plain");
        return;
    }
    for (const auto& [method, prefix, status] : failures_) {
        if (r.method == method && starts_with(r.path, prefix)) {
            res.status = status;
            res.set_content("scripted failure\n", "text/plain");
            return;
        }
    }
    const std::string devices = "/rest/config/devices/";
    const std::string folders = "/rest/config/folders/";
    if (r.method == "GET" && r.path == "/rest/system/status") {
        answer_json(res, 200, nlohmann::json{{"myID", my_id_}, {"uptime", 12}}.dump());
    } else if (r.method == "GET" && r.path == "/rest/system/connections") {
        answer_json(res, 200,
                    nlohmann::json{{"connections", connections_}, {"total", nlohmann::json::object()}}.dump());
    } else if (r.method == "PUT" && starts_with(r.path, devices)) {
        // The id comes from the path, percent-decoded, and the body is stored whole. A second PUT
        // for the same device replaces the first entry instead of merging with it.
        devices_[percent_decode(r.path.substr(devices.size()))] = nlohmann::json::parse(r.body);
    } else if (r.method == "GET" && r.path == "/rest/config/folders") {
        answer_json(res, 200, folders_.dump());
    } else if (r.method == "PUT" && starts_with(r.path, folders)) {
        auto body = nlohmann::json::parse(r.body);
        std::string id = percent_decode(r.path.substr(folders.size()));
        // Replaces the entry in place, which keeps its position in the list; an unknown id falls
        // through to the append below. Entries without a text id give nullopt, which never equals
        // an id, so they are left alone.
        for (auto& f : folders_) {
            if (id_of(f) == id) {
                f = body;
                return;
            }
        }
        folders_.push_back(body);
    } else if (r.method == "DELETE" && starts_with(r.path, folders)) {
        std::string id = percent_decode(r.path.substr(folders.size()));
        // The size before filtering is how a delete that matched nothing is noticed: if no entry
        // was dropped, the answer is 404. Entries without a text id are always kept.
        auto before = folders_.size();
        nlohmann::json kept = nlohmann::json::array();
        for (auto& f : folders_)
            if (id_of(f) != id) kept.push_back(f);
        folders_ = kept;
        if (folders_.size() == before) {
            res.status = 404;
            res.set_content("no such folder\n", "text/plain");
        }
    } else if (r.method == "POST" && r.path == "/rest/db/scan") {
        // accepted
    } else {
        res.status = 404;
        res.set_content("404 page not found\n", "text/plain");
    }
}

// ---- box ----

FakeBox::FakeBox(bool tls) : server_(tls) {
    server_.on([this](const RecordedRequest& request, httplib::Response& res) {
        // Held for the whole request, including the overrides below that serve_provisioning calls
        // on this object. Those must not lock mutex_ again, because a std::mutex is not recursive.
        std::lock_guard lock(mutex_);
        RecordedRequest r = request;
        // Drops four characters, not five, so the slash that starts the route stays: "/api/pair"
        // becomes "/pair". Only the copy is changed.
        if (starts_with(r.path, "/api/")) r.path = r.path.substr(4);
        serve_provisioning(*this, r, res);
    });
}

nlohmann::ordered_json FakeBox::pair_answer() {
    // Each inner list is a pair that starts with a string, so nlohmann builds an object from them,
    // and ordered_json keeps the keys in this order.
    return {{"boxDeviceId", kBoxId},
            {"boxAddress", "tcp://box.test:22000"},
            {"sessionSecret", kSessionSecret},
            {"employee", "Ann Example"},
            {"employeeId", 42}};
}

// Stays in force for every later pairing request; nothing switches back to the default answer.
void FakeBox::answer_pair(int status, std::string body) {
    std::lock_guard lock(mutex_);
    pair_ = Fixed{status, std::move(body)};
}

void FakeBox::answer_create(int status, std::string body) {
    std::lock_guard lock(mutex_);
    create_ = Fixed{status, std::move(body)};
}

void FakeBox::rename_created(std::string folder_id) {
    std::lock_guard lock(mutex_);
    rename_ = std::move(folder_id);
}

void FakeBox::answer_status(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = Fixed{status, std::move(body)};
}

void FakeBox::fail_delete(int status, std::string body) {
    std::lock_guard lock(mutex_);
    delete_ = Fixed{status, std::move(body)};
}

void FakeBox::add_folder(const std::string& id, const std::string& label, const std::string& box_path) {
    std::lock_guard lock(mutex_);
    // folders_ holds the details and order_ the sequence for the status answer. Every id in order_
    // must also be in folders_, so the two change together here, in create_folder and in
    // delete_folder.
    folders_[id] = {label, box_path};
    order_.push_back(id);
}

void FakeBox::accept_secret(const std::string& secret) {
    std::lock_guard lock(mutex_);
    secrets_.insert(secret);
}

std::set<std::string> FakeBox::folder_ids() const {
    std::lock_guard lock(mutex_);
    std::set<std::string> ids;
    for (const auto& [id, f] : folders_) ids.insert(id);
    return ids;
}

// Takes no lock because the request handler already holds mutex_.
bool FakeBox::knows_session(const std::string& secret) const { return secrets_.count(secret) != 0; }

void FakeBox::pair(const std::string&, const std::string&, const std::string&, httplib::Response& res) {
    if (pair_) return answer_json(res, pair_->status, pair_->body);
    answer_json(res, 200, pair_answer().dump());
}

void FakeBox::create_folder(const std::string&, const std::string& folder_id, const std::string& label,
                            httplib::Response& res) {
    if (create_) return answer_json(res, create_->status, create_->body);
    // After rename_created("bf-9-x"), a request for "bf-7-b" creates and reports "bf-9-x" with the
    // path "/srv/brackenfold/ann/bf-9-x". This shows whether the helper goes by the box's answer
    // or by its own request.
    std::string id = rename_.value_or(folder_id);
    std::string box_path = "/srv/brackenfold/ann/" + id;
    folders_[id] = {label, box_path};
    order_.push_back(id);
    answer_json(res, 201, nlohmann::ordered_json{{"folderId", id}, {"boxPath", box_path}}.dump());
}

void FakeBox::delete_folder(const std::string&, const std::string& folder_id, httplib::Response& res) {
    // A fixed answer returns before anything is erased, so the folder is still there after a
    // scripted failure.
    if (delete_) return answer_json(res, delete_->status, delete_->body);
    if (!folders_.erase(folder_id)) return answer_json(res, 404, R"({"detail":"no such folder"})");
    std::erase(order_, folder_id);
    answer_json(res, 200, R"({"removed":true})");
}

void FakeBox::status(const std::string&, httplib::Response& res) {
    if (status_) return answer_json(res, status_->status, status_->body);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // Walks order_ because the map would sort by id; folders are listed in the order they were
    // added. at() throws if the two containers ever disagree.
    for (const auto& id : order_) {
        const auto& f = folders_.at(id);
        list.push_back({{"folderId", id}, {"label", f.label}, {"boxPath", f.box_path}, {"sync", {{"state", "idle"}}}});
    }
    nlohmann::ordered_json body = {{"employee", "Ann Example"}, {"folders", list}, {"syncthing", {{"reachable", true}}}};
    answer_json(res, 200, body.dump());
}

// ---- files ----

std::string layout(const Config& c) {
    // Lets nlohmann quote and escape each string, while the layout around it is written by hand so
    // that key order, indentation and the missing final newline are fixed to the byte.
    auto q = [](const std::string& s) { return nlohmann::json(s).dump(); };
    std::string out = "{\n";
    out += "  \"provision_url\": " + q(c.provision_url) + ",\n";
    out += "  \"server_host\": " + q(c.server_host) + ",\n";
    out += "  \"employee\": " + q(c.employee) + ",\n";
    out += "  \"device_id\": " + q(c.device_id) + ",\n";
    out += "  \"box_device_id\": " + q(c.box_device_id) + ",\n";
    out += "  \"box_address\": " + q(c.box_address) + ",\n";
    out += "  \"paired_at\": " + q(c.paired_at) + ",\n";
    out += "  \"employee_id\": " + (c.employee_id ? std::to_string(*c.employee_id) : std::string("null")) + ",\n";
    // An empty list takes one line, "[]", instead of an opened and closed block.
    if (c.folders.empty()) return out + "  \"folders\": []\n}";
    out += "  \"folders\": [\n";
    for (std::size_t i = 0; i < c.folders.size(); ++i) {
        const auto& f = c.folders[i];
        out += "    {\n";
        out += "      \"folder_id\": " + q(f.folder_id) + ",\n";
        out += "      \"label\": " + q(f.label) + ",\n";
        out += "      \"local_path\": " + q(f.local_path) + ",\n";
        out += "      \"box_path\": " + q(f.box_path) + "\n";
        // Every record but the last gets a comma: with two records, i = 0 gives "}," and i = 1
        // gives "}".
        out += i + 1 < c.folders.size() ? "    },\n" : "    }\n";
    }
    return out + "  ]\n}";
}

std::string data_file(const HelperSandbox& sandbox, const std::string& name) {
    return sandbox.dir().file("data/" + name);
}

void write_file(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // ASSERT_TRUE returns from this function only. The test is marked as failed, but the caller
    // carries on.
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Nothing means the file could not be opened; an empty file gives an empty string, so tests
    // can tell the two apart.
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The id, label and paths of Invoices must agree between record, box and engine. The record stays
// in memory until write_pairing(), so a test can still alter config. Only the Photos folder is
// created on disk.
void OneSharedFolder::seed() {
    config.provision_url = box.url();
    config.employee_id = 7;
    config.folders = {{"bf-7-a", "Invoices", "/home/ann/Invoices", "/srv/brackenfold/ann/bf-7-a"}};
    box.add_folder("bf-7-a", "Invoices", "/srv/brackenfold/ann/bf-7-a");
    engine.put_folder({{"id", "bf-7-a"}, {"path", "/home/ann/Invoices"}});
    std::filesystem::create_directories(sandbox.dir().file("shares/Photos"));
}

std::string OneSharedFolder::photos() const { return sandbox.dir().file("shares/Photos"); }

testsupport::Completed OneSharedFolder::run(std::vector<std::string> args, std::map<std::string, std::string> env) const {
    // Replaces an argument only when it is exactly "{photos}", not when the text is part of a
    // longer one.
    for (auto& a : args)
        if (a == "{photos}") a = photos();
    return run_checked(sandbox, with(args, engine.options()), std::move(env));
}

std::string OneSharedFolder::note_path() const { return data_file(sandbox, ".client-run.json"); }

std::vector<std::string> OneSharedFolder::set_aside_notes() const {
    std::vector<std::string> out;
    // The iteration order is unspecified, so don't rely on the order of the result. A data folder
    // that doesn't exist makes the iterator throw.
    for (const auto& e : std::filesystem::directory_iterator(sandbox.dir().file("data")))
        if (e.path().filename().string().starts_with(".client-run.json.unreadable-")) out.push_back(e.path());
    return out;
}

std::vector<std::string> OneSharedFolder::own_work(const std::string& command) const {
    if (command == "share") return {"share", "--path", photos()};
    if (command == "unshare") return {"unshare", "--label", "Invoices"};
    // Any command other than share and unshare ends up here as pairing; expect_only_own_box_call
    // splits the cases the same way.
    return {"pair", kToken, "--provision-url", box.url()};
}

void OneSharedFolder::expect_only_own_box_call(const std::string& command) const {
    const auto calls = box.calls();
    if (command == "share") {
        // The new folder's id is the run's own.
        ASSERT_EQ(calls.size(), 1u) << testing::PrintToString(calls);
        EXPECT_TRUE(calls[0].starts_with("POST /folders")) << calls[0];
    } else {
        EXPECT_EQ(calls, std::vector<std::string>{command == "unshare" ? "DELETE /folders/bf-7-a" : "POST /pair"});
    }
}

void OneSharedFolder::write_pairing() const {
    write_config(sandbox, config);
    // The host must equal config.server_host, which is "box.test" unless a test changes it,
    // although provision_url points at the fake box's own address.
    write_file(secret_file(sandbox, "box.test"), kSessionSecret);
}

// Everything under a folder as lstat and the bytes show it: what a refused run must not change.
std::map<std::string, std::string> snapshot(const std::string& root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    auto describe = [](const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return std::string("gone");
        std::ostringstream s;
        // The octal mode includes the file type, so a file replaced by a folder or link shows up;
        // a regular file with mode 0644 prints as 100644. Nanosecond times also reveal a rewrite
        // with the same bytes.
        s << std::oct << st.st_mode << std::dec << " " << st.st_uid << " " << st.st_size << " " << st.st_mtim.tv_sec
          << "." << st.st_mtim.tv_nsec;
        // The content by its hash: a failed comparison prints both sides, and secrets are
        // among the files.
        if (S_ISREG(st.st_mode)) s << " #" << std::hex << std::hash<std::string>{}(read_file(p.string()).value_or("?"));
        if (S_ISLNK(st.st_mode)) s << " -> " << fs::read_symlink(p).string();
        return s.str();
    };
    // The walk below leaves out the root itself, so it gets its own entry under ".".
    out["."] = describe(root);
    for (const auto& e : fs::recursive_directory_iterator(root))
        out[fs::relative(e.path(), root).string()] = describe(e.path());
    return out;
}

void write_config(const HelperSandbox& sandbox, const Config& c) {
    write_file(data_file(sandbox, "client-config.json"), layout(c));
}

unsigned mode_of(const std::string& path) {
    struct stat st {};
    // Follows links, unlike snapshot(), so a link reports its target's bits. The mask removes the
    // file type: 0100600 becomes 0600.
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::optional<std::string> config_text(const HelperSandbox& sandbox) {
    return read_file(data_file(sandbox, "client-config.json"));
}

std::string secret_file(const HelperSandbox& sandbox, const std::string& server_host) {
    std::string name;
    std::string key = "session::" + server_host;
    for (std::size_t i = 0; i < key.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(key[i]);
        // "session::box.test" becomes "session__box_test". UTF-8 continuation bytes (10xxxxxx)
        // match neither branch and are dropped, so the two bytes of "é" give a single "_".
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            name += static_cast<char>(c);
        else if ((c & 0xC0) != 0x80)
            name += '_';  // one per character, not per byte
    }
    return data_file(sandbox, "secrets/" + name + ".secret");
}

testsupport::Completed run_checked(const HelperSandbox& sandbox, const std::vector<std::string>& args,
                                   std::map<std::string, std::string> env, const std::vector<std::string>& secrets,
                                   std::vector<std::string> command) {
    // No session bus: the secret goes to the private file.
    env.try_emplace("XDG_RUNTIME_DIR", sandbox.dir().file("no-runtime"));
    // The first word is the program and the rest goes before args: a command of {wrapper, option,
    // helper} runs wrapper with option, helper and then args. The command must not be empty.
    const std::string program = command.front();
    command.erase(command.begin());
    command.insert(command.end(), args.begin(), args.end());
    auto got = sandbox.run(command, env, program);
    std::vector<std::string> hidden = {kEngineKey, kSessionSecret, kToken};
    hidden.insert(hidden.end(), secrets.begin(), secrets.end());
    for (const auto& s : hidden) {
        // Compares the position found, not the output, so a failure message doesn't print the
        // secret itself. EXPECT lets the remaining checks run and the result still reach the
        // caller.
        EXPECT_EQ(got.out.find(s), std::string::npos) << "standard output shows a secret";
        EXPECT_EQ(got.err.find(s), std::string::npos) << "standard error shows a secret";
    }
    return got;
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

}  // namespace clitest
