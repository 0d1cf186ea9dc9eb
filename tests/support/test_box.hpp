// A box for tests and for trying the helper by hand: the provisioning service
// (provision_protocol.hpp) on loopback (TLS, optionally plain HTTP as well) backed by a
// real Syncthing that plays the box's sync engine. Pairing answers 401 for an unknown
// or used token and 409 for a device already paired; DELETE /folders/{id} answers 204,
// or 404 when the employee has no such folder.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "provision_protocol.hpp"
#include "syncthing_instance.hpp"
#include "test_server.hpp"

namespace testsupport {

class TestBox : private ProvisionBox {
public:
    struct Options {
        std::string root;         // the box's folders go below it; created when missing
        bool plain_http = false;  // also listen without TLS (see plain_url)
    };

    struct Invitation {
        std::string token;
        std::string link;  // brackenfold-sync://pair?token=…&server=127.0.0.1:{port}
    };

    // Starts the box's engine and the service. Throws std::runtime_error when it cannot.
    explicit TestBox(Options options);
    ~TestBox() override;
    TestBox(const TestBox&) = delete;
    TestBox& operator=(const TestBox&) = delete;

    // A one-time invitation for an employee; without employee_id the box sends none.
    // Invitations with the same name and id are for the same employee.
    Invitation invite(const std::string& employee, std::optional<std::int64_t> employee_id);

    // "127.0.0.1:{port}" of the TLS listener, as invitation links carry it.
    std::string server() const;
    // "https://127.0.0.1:{port}"
    std::string url() const;
    // "http://127.0.0.1:{port}"; empty unless Options::plain_http.
    std::string plain_url() const;
    // The PEM certificate the TLS listener presents (self-signed, made at start-up).
    const std::string& certificate_file() const;
    const std::string& root() const { return options_.root; }

    // The box's engine; throws std::logic_error after stop_engine().
    SyncthingInstance& engine();
    // Stops the box's engine for good; the service goes on without one.
    void stop_engine();

    // From now on, every folder's sync state in status answers, in place of the engine's.
    void set_state(std::string word);

    // From now on, DELETE /folders/{folder_id} of a known session is answered with this
    // error status and the folder stays; 0 lets the box act on it again.
    void refuse_delete(const std::string& folder_id, int status);
    // From now on, GET /status of a known session is answered with this error status;
    // 0 lets the box answer it again.
    void fail_status(int status);

    // Every session secret handed out so far, for tests that check nobody shows one.
    std::vector<std::string> session_secrets() const;

    // The ids of the folders the box keeps, in creation order.
    std::vector<std::string> folder_ids() const;

    // Holds the next request of this method whose path (as sent) begins with the prefix
    // until release(), so that a test can act while a client waits at a known point.
    // The box serves one request at a time: every later request waits behind it, and
    // so do the accessors above (except while a request is held Late).
    enum class Held {
        BeforeActing,  // then served as usual
        AfterActing,   // served, its answer sent only on release
        NotActing,     // answered 503 on release, as if it never got through
        Late,          // as a slow box: later requests are served meanwhile, this one on release
    };
    void hold(std::string method, std::string path_prefix, Held how);
    // Whether the held request came within the limit.
    bool wait_held(std::chrono::seconds limit);
    void release();

private:
    struct Employee {
        std::string name;
        std::optional<std::int64_t> id;
        bool operator==(const Employee&) const = default;
    };
    struct Session {
        std::string secret;
        Employee employee;
        std::string device_id;
    };
    struct Folder {
        std::string id;
        std::string label;
        std::string box_path;
        Employee owner;
    };

    bool knows_session(const std::string& secret) const override;
    void pair(const std::string& token, const std::string& device_id, const std::string& device_name,
              httplib::Response& res) override;
    void create_folder(const std::string& secret, const std::string& id, const std::string& label,
                       httplib::Response& res) override;
    void delete_folder(const std::string& secret, const std::string& id, httplib::Response& res) override;
    void status(const std::string& secret, httplib::Response& res) override;
    const Session* session_of(const std::string& secret) const;
    // With mutex_ held: holds the request when it is the one asked for.
    void serve(const RecordedRequest& req, httplib::Response& res);
    // Without mutex_: waits for release() when the request is the one held Late.
    void wait_if_late(const RecordedRequest& req);

    struct Hold {
        std::string method;
        std::string prefix;
        Held how;
        bool arrived = false;
        bool released = false;
    };
    std::mutex hold_mutex_;
    std::condition_variable hold_changed_;
    std::optional<Hold> hold_;

    Options options_;
    std::unique_ptr<SyncthingInstance> engine_;

    mutable std::mutex mutex_;                     // one request at a time, engine calls included
    std::map<std::string, Employee> invitations_;  // open ones, by token
    std::vector<Session> sessions_;
    std::vector<Folder> folders_;  // in creation order
    std::optional<std::string> state_;
    std::map<std::string, int> refused_deletes_;  // folder id -> status
    int status_failure_ = 0;

    // Last, so that they stop before the state their handlers use goes.
    std::unique_ptr<TestServer> tls_;
    std::unique_ptr<TestServer> plain_;
};

// The CA bundle that this system's libcurl trusts when a program names none; empty
// when libcurl was built without one.
std::string system_ca_bundle();

// The argument vector that runs `program args…` with the box's certificate in place
// of the CA bundle at bundle_path, inside a private mount namespace (unshare(1); a new
// user namespace too unless run as root). The program verifies the box as it would
// any server, and nothing outside that one process tree changes.
std::vector<std::string> trust_box_command(const std::string& certificate, const std::string& bundle_path,
                                           const std::string& program, const std::vector<std::string>& args);

}  // namespace testsupport
