// A real Syncthing for one test process: its own home in a temporary folder, its own
// REST port on loopback, no traffic beyond loopback, stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "temp_dir.hpp"

namespace testsupport {

class SyncthingInstance {
public:
    // Generates a home, starts `syncthing serve` and waits until its REST interface
    // answers with the API key. Throws std::runtime_error with the engine's log when
    // it cannot.
    SyncthingInstance();
    ~SyncthingInstance();
    SyncthingInstance(const SyncthingInstance&) = delete;
    SyncthingInstance& operator=(const SyncthingInstance&) = delete;

    // "http://127.0.0.1:{port}"
    std::string url() const;
    int port() const { return port_; }
    const std::string& api_key() const { return api_key_; }
    const std::string& device_id() const { return device_id_; }
    // A folder for the test's own files, removed with the instance.
    std::string scratch(const std::string& name) const;
    // The sync listener's address, "tcp://127.0.0.1:{port}", as the engine reports it.
    std::string sync_address() const;

    // The device id of a freshly generated identity that no engine runs.
    static std::string new_device_id();

private:
    bool start_serving(std::string& why);
    void stop();
    std::string log_tail() const;

    TempDir dir_;
    std::string home_;
    std::string api_key_;
    std::string device_id_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace testsupport
