// The sync engine supervisor: finds the Syncthing executable shipped with the client,
// prepares its home and configuration, starts `serve` on a thread of its own, waits
// for its listener and tells the page ("syncthing-ready" / "syncthing-error").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/contract.hpp"
#include "common/platform.hpp"
#include "common/result.hpp"
#include "core/app.hpp"

namespace client::engine {

// Where the engine must listen and how long the supervisor waits for it. The client
// always runs with the defaults; only tests point it elsewhere.
struct Settings {
    std::string host{contract::kEngineHost};
    std::uint16_t port = contract::kEnginePort;
    int probe_attempts = 60;
    std::chrono::milliseconds connect_timeout{800};
    std::chrono::milliseconds probe_pause{500};
    // Called as the last act of a thread started by start_engine_once (tests wait on it).
    std::function<void()> on_thread_end;

    // "127.0.0.1:8384": what `serve` gets as its GUI and REST address.
    std::string address() const;
};

inline constexpr std::string_view kReadyEvent = "syncthing-ready";
inline constexpr std::string_view kErrorEvent = "syncthing-error";

// Requests an engine start and returns at once; from any thread, any number of times.
// At most one start runs at a time and at most one succeeds per run of the client.
// The engine thread is never joined: `app` (and its host) must stay valid until the
// process ends.
void start_engine_once(App& app, Settings settings = {});

// Waits while a requested start is in progress; nothing once it is ready, or when no
// start was asked for (the helper runner then says what is missing); the error text
// when the last start failed.
std::optional<std::string> wait_for_start(App& app);

// The engine thread's body: start, store the child in StProc, probe, send the event.
void engine_thread(App& app, const Settings& settings = {});

// Finds, configures and starts `serve`; blocking. The child's process id, or the
// complete error text.
bkf::Result<int, std::string> start_syncthing(const App& app, const Settings& settings = {});

// Tries to connect to the engine address up to probe_attempts times; true once a
// connection was accepted. Sends nothing.
bool probe_engine(const Settings& settings);

// `syncthing-home` in the client's application data folder; creates nothing.
bkf::Result<std::string, std::string> syncthing_home(const App& app);

// The trimmed text between "<apikey>" and the next "</apikey>" in the home's
// config.xml, read afresh at every call; nothing when the file is missing, unreadable,
// not UTF-8 or holds no such element.
std::optional<std::string> read_api_key(const std::string& home);

// A plain text edit: replaces the content of the first <key>...</key> element, or
// inserts one before the first "</options>", or leaves the text as it is.
void set_xml_option(std::string& xml, std::string_view key, std::string_view value);

// The places Syncthing is looked for, in order: under the resource folder, then under
// the executable's folder; a base that cannot be determined is left out.
std::vector<std::string> syncthing_candidates(const App& app);

// Each path as display text (invalid UTF-8 replaced).
std::vector<std::string> looked_in_list(const std::vector<std::string>& candidates);

// "syncthing serve: " + the system error text.
std::string serve_error_text(const platform::IoError& error);

}  // namespace client::engine
