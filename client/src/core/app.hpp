// The application handle that the client's logic is written against: the shared state,
// and what the core asks of its host (the desktop application around it). The Qt
// application implements Host; tests fake it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace client {

class Host {
public:
    virtual ~Host() = default;
    // Sends an event to every current listener of the page; callable from any thread.
    // A failure to deliver is ignored.
    virtual void emit_event(std::string_view name, const json::Value& payload) = 0;
    // The folder the host keeps shipped resources in, when it can tell.
    virtual std::optional<std::string> resource_dir() const = 0;
    // The running client's own executable, or the system's error text.
    virtual bkf::Result<std::string, std::string> executable_path() const = 0;
    // The per-user application data folder (data home joined with the application
    // identifier), or the path facility's error text.
    virtual bkf::Result<std::string, std::string> app_data_dir() const = 0;
};

// The running Syncthing serve process, guarded by its lock.
struct StProc {
    std::mutex mutex;
    std::optional<int> child;  // process id; nothing when no engine was started
};

// Set when an engine start is requested, cleared only when that start fails. The
// start's progress is kept beside it so that a pairing run can wait for the start it
// asked for instead of failing while Syncthing is still being set up.
struct EngineGuard {
    std::atomic<bool> requested{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool starting = false;
    bool ready = false;
    std::optional<std::string> failure;  // the last failed start's error text
};

struct App {
    explicit App(Host& h) : host(h) {}
    Host& host;
    StProc st_proc;
    EngineGuard engine_guard;
};

}  // namespace client
