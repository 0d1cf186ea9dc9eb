#include "core/engine.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/json.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace client::engine {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kRelativeExecutable = "resources/syncthing/syncthing";
constexpr const char* kHomeName = "syncthing-home";
constexpr const char* kConfigName = "config.xml";
// Syncthing's settings grow with its folders and devices; far above any real office's.
constexpr std::size_t kConfigLimit = 64 * platform::kMiB;

// Forced at every start, in this order: nothing announces or reaches beyond this
// computer on its own, and Syncthing opens no browser and asks nothing.
constexpr std::pair<const char*, const char*> kForcedOptions[] = {
    {"globalAnnounceEnabled", "false"}, {"localAnnounceEnabled", "false"}, {"relaysEnabled", "false"},
    {"natEnabled", "false"},            {"startBrowser", "false"},         {"crashReportingEnabled", "false"},
    {"urAccepted", "-1"},
};

// Event delivery failures are the host's to ignore; nothing may escape this thread.
void emit(const App& app, std::string_view name, const json::Value& payload) noexcept {
    try {
        app.host.emit_event(name, payload);
    } catch (...) {
    }
}

bool connect_once(const Settings& s) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(s.port);
    if (::inet_pton(AF_INET, s.host.c_str(), &addr.sin_addr) != 1) return false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (!connected && errno == EINPROGRESS) {
        const auto deadline = Clock::now() + s.connect_timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() < 0) break;
            pollfd p{fd, POLLOUT, 0};
            int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n < 0 && errno == EINTR) continue;
            if (n == 1) {
                int err = 0;
                socklen_t len = sizeof err;
                connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
            }
            break;
        }
    }
    ::close(fd);
    return connected;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace

std::string Settings::address() const { return host + ":" + std::to_string(port); }

// Records where the start stands and wakes every waiting pairing run.
static void set_start_state(App& app, bool starting, bool ready, std::optional<std::string> failure) {
    {
        std::lock_guard lock(app.engine_guard.mutex);
        app.engine_guard.starting = starting;
        app.engine_guard.ready = ready;
        app.engine_guard.failure = std::move(failure);
    }
    app.engine_guard.changed.notify_all();
}

void start_engine_once(App& app, Settings settings) {
    {
        // Marked as starting under the lock, so that a run waiting for it cannot see the
        // request without its start.
        std::lock_guard lock(app.engine_guard.mutex);
        if (app.engine_guard.requested.exchange(true)) return;
        app.engine_guard.starting = true;
        app.engine_guard.ready = false;
        app.engine_guard.failure.reset();
    }
    try {
        std::thread([&app, settings = std::move(settings)] {
            engine_thread(app, settings);
            if (settings.on_thread_end) settings.on_thread_end();
        }).detach();
    } catch (const std::system_error& e) {
        // Without a thread nothing would ever clear the flag and the engine could not
        // be started again in this run; report it like a failed start instead.
        std::string text = "engine thread: " + platform::IoError::from_errno(e.code().value()).text();
        app.engine_guard.requested.store(false);
        set_start_state(app, false, false, text);
        emit(app, kErrorEvent, json::Value(text));
    }
}

std::optional<std::string> wait_for_start(App& app) {
    std::unique_lock lock(app.engine_guard.mutex);
    app.engine_guard.changed.wait(lock, [&] { return !app.engine_guard.starting; });
    if (app.engine_guard.ready) return std::nullopt;
    return app.engine_guard.failure;
}

void engine_thread(App& app, const Settings& settings) {
    auto started = start_syncthing(app, settings);
    if (!started) {
        // Cleared before the event, so a page that retries on it can start again.
        app.engine_guard.requested.store(false);
        set_start_state(app, false, false, started.error());
        emit(app, kErrorEvent, json::Value(started.error()));
        return;
    }
    {
        // A handle already here could only be an older child; it is dropped and its
        // process keeps running.
        std::lock_guard lock(app.st_proc.mutex);
        app.st_proc.child = *started;
    }
    probe_engine(settings);
    // The page hears of the ready engine before a waiting pairing run goes on.
    emit(app, kReadyEvent, json::Value(true));
    set_start_state(app, false, true, std::nullopt);
}

bkf::Result<int, std::string> start_syncthing(const App& app, const Settings& settings) {
    auto candidates = syncthing_candidates(app);
    const std::string* executable = nullptr;
    for (const auto& c : candidates) {
        if (platform::exists(c)) {
            executable = &c;
            break;
        }
    }
    if (executable == nullptr)
        return bkf::fail("syncthing not found. Looked in: " + join(looked_in_list(candidates), " | "));

    auto home = syncthing_home(app);
    if (!home) return bkf::fail(home.error());
    if (auto made = platform::create_dir_all(*home); !made) return bkf::fail(made.error().text());

    const std::string config = platform::join_path(*home, kConfigName);
    if (!platform::exists(config)) {
        auto generated = process::run(*executable, {"generate", "--home", *home, "--no-default-folder"});
        if (!generated) return bkf::fail("syncthing generate: " + generated.error().text());
        if (generated->exit_code != 0)
            return bkf::fail("syncthing generate failed: " + text::from_utf8_lossy(generated->err));
    }

    auto xml = platform::read_file(config, kConfigLimit);
    if (!xml) return bkf::fail(xml.error().text());
    if (!text::is_valid_utf8(*xml)) return bkf::fail(std::string("stream did not contain valid UTF-8"));
    for (const auto& [key, value] : kForcedOptions) set_xml_option(*xml, key, value);
    // Replaced whole through a renamed temporary file, so a helper run reading the API
    // key meanwhile sees the old file or the new one, never a cut one. The file holds
    // the API key: owner only, as Syncthing writes it.
    auto file = platform::locate_file(config);
    if (!file) return bkf::fail(file.error().text());
    if (auto written = platform::write_file_atomic(file->dir, file->name, *xml, 0600); !written)
        return bkf::fail(written.error().text());

    auto child = process::spawn_detached(*executable, {"serve", "--home", *home, "--no-browser", "--no-default-folder",
                                                       "--gui-address", settings.address()});
    if (!child) return bkf::fail(serve_error_text(child.error()));
    return *child;
}

bool probe_engine(const Settings& settings) {
    for (int attempt = 0; attempt < settings.probe_attempts; ++attempt) {
        if (connect_once(settings)) return true;
        std::this_thread::sleep_for(settings.probe_pause);
    }
    return false;
}

bkf::Result<std::string, std::string> syncthing_home(const App& app) {
    auto base = app.host.app_data_dir();
    if (!base) return bkf::fail(base.error());
    return platform::join_path(*base, kHomeName);
}

std::optional<std::string> read_api_key(const std::string& home) {
    auto content = platform::read_file(platform::join_path(home, kConfigName), kConfigLimit);
    if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
    constexpr std::string_view open = "<apikey>";
    constexpr std::string_view close = "</apikey>";
    auto start = content->find(open);
    if (start == std::string::npos) return std::nullopt;
    start += open.size();
    auto end = content->find(close, start);
    if (end == std::string::npos) return std::nullopt;
    return std::string(text::trim(std::string_view(*content).substr(start, end - start)));
}

void set_xml_option(std::string& xml, std::string_view key, std::string_view value) {
    const std::string open = "<" + std::string(key) + ">";
    const std::string close = "</" + std::string(key) + ">";
    const auto o = xml.find(open);
    const auto c = xml.find(close);
    if (o != std::string::npos && c != std::string::npos && c >= o + open.size()) {
        xml.replace(o + open.size(), c - (o + open.size()), value);
        return;
    }
    const auto end = xml.find("</options>");
    if (end == std::string::npos) return;
    xml.insert(end, open + std::string(value) + close + "\n        ");
}

std::vector<std::string> syncthing_candidates(const App& app) {
    std::vector<std::string> out;
    if (auto resources = app.host.resource_dir()) out.push_back(platform::join_path(*resources, kRelativeExecutable));
    if (auto exe = app.host.executable_path()) {
        if (auto dir = platform::parent_dir(*exe)) out.push_back(platform::join_path(*dir, kRelativeExecutable));
    }
    return out;
}

std::vector<std::string> looked_in_list(const std::vector<std::string>& candidates) {
    std::vector<std::string> out;
    out.reserve(candidates.size());
    for (const auto& c : candidates) out.push_back(text::from_utf8_lossy(c));
    return out;
}

std::string serve_error_text(const platform::IoError& error) { return "syncthing serve: " + error.text(); }

}  // namespace client::engine
