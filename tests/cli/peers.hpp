// Scripted peers for black-box runs of the helper's network commands: a stand-in for
// the local Syncthing REST interface and one for the box's provisioning service. Both
// keep state in memory, record every request and fail the requests a test names.
// Also the pairing record as the helper must lay it out, and checks that no secret
// reaches the helper's output.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "case_names.hpp"
#include "helper_process.hpp"
#include "provision_protocol.hpp"
#include "test_server.hpp"

namespace clitest {

// Values no output may ever hold.
inline const std::string kEngineKey = "engine-key-Zq81wX";
inline const std::string kSessionSecret = "sess-Q9fT2-do-not-print";
inline const std::string kToken = "tok-7HqPz-invite";

// Device ids in the engine's own format (63 characters).
inline const std::string kLocalId = "AAAAAAA-BBBBBBB-CCCCCCC-DDDDDDD-EEEEEEE-FFFFFFF-GGGGGGG-HHHHHHH";
inline const std::string kBoxId = "BOXBOXA-1111111-2222222-3333333-4444444-5555555-6666666-BOXBOXZ";

// The short form of a 63-character device id.
std::string short_id(const std::string& id);

// The text of a failure with a details line.
std::string network_error(const std::string& detail);
std::string server_error(int status, const std::string& detail);
std::string engine_error(const std::string& detail);
std::string other_error(const std::string& message);
inline const std::string kNotPaired =
    "This device isn't connected to Brackenfold yet. Open your invitation (or run `pair`) first, then try again.";
inline const std::string kSessionExpired =
    "Your Brackenfold session has expired. Please connect again (re-open your invitation) and retry.";
inline const std::string kInvitationRejected =
    "This invitation code didn't work \u2014 it may have expired, already been used, or been typed incorrectly. "
    "Ask for a fresh invite and try again.";
inline const std::string kSessionMissing =
    "This device is already connected to Brackenfold, but its saved session is missing on this machine. Ask your "
    "operator to reset this device, then pair again.";
inline const std::string kNeedKey =
    "need the local Syncthing API key (--local-api-key, --local-api-key-file, or BKF_LOCAL_API_KEY)";

// "METHOD target" of a request.
std::string call_of(const testsupport::RecordedRequest& r);
std::vector<std::string> calls_of(const std::vector<testsupport::RecordedRequest>& requests);
using testsupport::percent_decode;

// The local Syncthing's REST interface, as far as the helper uses it.
class FakeEngine {
public:
    explicit FakeEngine(std::string my_id = kLocalId);

    std::string url() const { return server_.url(); }
    // The options that point a helper run at this engine.
    std::vector<std::string> options() const { return {"--local-api-url", url(), "--local-api-key", kEngineKey}; }

    // Answers requests of this method whose path (without query) begins with `prefix`
    // with `status` and a short text body, instead of doing what they ask.
    void fail(const std::string& method, const std::string& prefix, int status);
    void put_folder(nlohmann::json folder);
    void set_connections(nlohmann::json connections);

    nlohmann::json folders() const;
    nlohmann::json devices() const;
    std::vector<testsupport::RecordedRequest> requests() const { return server_.requests(); }
    std::vector<std::string> calls() const { return calls_of(requests()); }

private:
    void handle(const testsupport::RecordedRequest& r, httplib::Response& res);

    std::string my_id_;
    mutable std::mutex mutex_;
    std::vector<std::tuple<std::string, std::string, int>> failures_;
    nlohmann::json folders_ = nlohmann::json::array();
    nlohmann::json devices_ = nlohmann::json::object();
    nlohmann::json connections_ = nlohmann::json::object();
    testsupport::TestServer server_;  // last: stops before the state above goes
};

// The box's provisioning service, scripted: canned answers and failures on request,
// folders kept in memory. Session requests need "Bearer {secret}". It also answers
// under "/api".
class FakeBox : private testsupport::ProvisionBox {
public:
    explicit FakeBox(bool tls = false);

    std::string url() const { return server_.url(); }
    int port() const { return server_.port(); }

    // The answer to POST /pair; by default 200 with pair_answer().
    void answer_pair(int status, std::string body);
    // A fixed answer to POST /folders instead of creating the requested folder.
    void answer_create(int status, std::string body);
    // Creates folders under this id instead of the requested one.
    void rename_created(std::string folder_id);
    // A fixed answer to GET /status instead of one built from the folders.
    void answer_status(int status, std::string body);
    void fail_delete(int status, std::string body);
    void add_folder(const std::string& id, const std::string& label, const std::string& box_path);
    // Every further secret that session requests may carry (besides kSessionSecret).
    void accept_secret(const std::string& secret);

    std::set<std::string> folder_ids() const;
    std::vector<testsupport::RecordedRequest> requests() const { return server_.requests(); }
    std::vector<std::string> calls() const { return calls_of(requests()); }

    // The default answer to a pairing request.
    static nlohmann::ordered_json pair_answer();

private:
    struct Fixed {
        int status;
        std::string body;
    };
    struct Folder {
        std::string label;
        std::string box_path;
    };
    bool knows_session(const std::string& secret) const override;
    void pair(const std::string& token, const std::string& device_id, const std::string& device_name,
              httplib::Response& res) override;
    void create_folder(const std::string& secret, const std::string& folder_id, const std::string& label,
                       httplib::Response& res) override;
    void delete_folder(const std::string& secret, const std::string& folder_id, httplib::Response& res) override;
    void status(const std::string& secret, httplib::Response& res) override;

    mutable std::mutex mutex_;
    std::optional<Fixed> pair_, create_, status_, delete_;
    std::optional<std::string> rename_;
    std::set<std::string> secrets_{kSessionSecret};
    std::map<std::string, Folder> folders_;
    std::vector<std::string> order_;
    testsupport::TestServer server_;
};

// The pairing record, laid out as client-config.json must be.
struct Record {
    std::string folder_id, label, local_path, box_path;
};
struct Config {
    std::string provision_url;
    std::string server_host = "box.test";
    std::string employee = "Ann Example";
    std::string device_id = kLocalId;
    std::string box_device_id = kBoxId;
    std::string box_address = "tcp://box.test:22000";
    std::string paired_at = "1700000000";
    std::optional<std::int64_t> employee_id;
    std::vector<Record> folders;
};
std::string layout(const Config& c);

// Files in a sandbox's data folder.
std::string data_file(const HelperSandbox& sandbox, const std::string& name);
void write_file(const std::string& path, const std::string& bytes);
std::optional<std::string> read_file(const std::string& path);
// The permission bits of a file or folder, 0 when it cannot be examined.
unsigned mode_of(const std::string& path);
void write_config(const HelperSandbox& sandbox, const Config& c);
// Everything under a folder (links not followed) as lstat and the bytes show it: what a
// refused run must not change.
std::map<std::string, std::string> snapshot(const std::string& root);
std::optional<std::string> config_text(const HelperSandbox& sandbox);
// The secret file of "session::{host}" (characters other than ASCII letters and digits as "_").
std::string secret_file(const HelperSandbox& sandbox, const std::string& server_host);

// A helper run with no session bus; fails the test when a token, secret or API key
// shows up in its standard output or error. `command` runs the helper, its last word
// the helper (helper_as's command line, say).
testsupport::Completed run_checked(const HelperSandbox& sandbox, const std::vector<std::string>& args,
                                   std::map<std::string, std::string> env = {},
                                   const std::vector<std::string>& secrets = {},
                                   std::vector<std::string> command = {kHelper});

// A helper's peers with one folder shared: "Invoices" (bf-7-a) in the record, on the
// box and in the engine, and a folder "shares/Photos" ready to be shared. seed() sets
// them up; write_pairing() writes the record and the session secret.
struct OneSharedFolder {
    void seed();
    void write_pairing() const;
    std::string photos() const;
    // The helper with the engine's options; "{photos}" in the arguments stands for photos().
    testsupport::Completed run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) const;

    // A killed run's note, and the paths that notes set aside took.
    std::string note_path() const;
    std::vector<std::string> set_aside_notes() const;
    // A changing command doing its own work: sharing Photos, unsharing Invoices, or
    // pairing again with the box.
    std::vector<std::string> own_work(const std::string& command) const;
    // That command asked the box for its own request and nothing else.
    void expect_only_own_box_call(const std::string& command) const;

    HelperSandbox sandbox;
    FakeEngine engine;
    FakeBox box;
    Config config;
};

using testsupport::ParamName;

// args + more
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more);

}  // namespace clitest
