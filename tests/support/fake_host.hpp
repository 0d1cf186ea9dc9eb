// A stand-in for the client core's host (client::Host): fixed folders, recorded events,
// plus the small file helpers the core's tests share.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "core/app.hpp"

namespace testshell {

class FakeHost : public client::Host {
public:
    std::optional<std::string> resources;
    bkf::Result<std::string, std::string> exe = bkf::fail(std::string("no executable path"));
    bkf::Result<std::string, std::string> data = bkf::fail(std::string("HOME not set"));

    // Called on the emitting thread before the event is recorded.
    std::function<void(std::string_view)> on_emit;

    void emit_event(std::string_view name, const json::Value& payload) override {
        if (on_emit) on_emit(name);
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(name), payload);
        changed_.notify_all();
    }
    std::optional<std::string> resource_dir() const override { return resources; }
    bkf::Result<std::string, std::string> executable_path() const override { return exe; }
    bkf::Result<std::string, std::string> app_data_dir() const override { return data; }

    std::vector<std::pair<std::string, json::Value>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Waits until `count` events have arrived; false when the time ran out.
    bool wait_for_events(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
    }
    void forget_last_event() {
        std::lock_guard lock(mutex_);
        events_.pop_back();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::pair<std::string, json::Value>> events_;
};

inline void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string read_file(const std::string& path) {
    // A /proc file can vanish while it is read (its process ended): that reads as empty.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A shell script the tests run in place of a real program.
inline void write_script(const std::string& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
}

}  // namespace testshell
