// The engine supervisor against Debian's Syncthing: generate, the forced options, serve
// answering on the address it was given, the events, the start-once guard and the
// immediate stop. Every engine listens on loopback ports of its own.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "core/app.hpp"
#include "core/engine.hpp"
#include "fake_host.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"

namespace engine = client::engine;

namespace {

const std::string kBinDir = TIDEWELL_BIN_DIR;
const std::string kSyncthing = kBinDir + "/resources/syncthing/syncthing";

using testshell::FakeHost;
using testshell::read_file;
using testshell::write_file;

const std::pair<const char*, nlohmann::json> kForced[] = {
    {"globalAnnounceEnabled", false}, {"localAnnounceEnabled", false}, {"relaysEnabled", false},
    {"natEnabled", false},            {"startBrowser", false},         {"crashReportingEnabled", false},
    {"urAccepted", -1},
};

class EngineIntegration : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Inherited by every engine started here: no upgrade checks.
        ::setenv("STNOUPGRADE", "1", 1);
    }

    void SetUp() override {
        shell.data = dir.file("app data");
        settings.port = static_cast<std::uint16_t>(testsupport::free_port());
        settings.on_thread_end = [this] {
            std::lock_guard lock(mutex_);
            ++ended_;
            cv_.notify_all();
        };
    }

    // Whatever happened, no engine thread may outlive the test and no engine may keep
    // running after it.
    void TearDown() override {
        {
            std::unique_lock lock(mutex_);
            bool quiet = cv_.wait_for(lock, std::chrono::seconds(150), [&] { return settled_locked(); });
            EXPECT_TRUE(quiet) << "an engine thread is still running";
        }
        std::optional<int> child;
        {
            std::lock_guard lock(app.st_proc.mutex);
            child.swap(app.st_proc.child);
        }
        if (child) (void)process::kill_now(*child);
    }

    // No thread is running once every thread has ended after sending its event and no
    // start stands without its ready event.
    bool settled_locked() const {
        auto events = shell.events();
        bool ready = false;
        for (const auto& e : events) ready = ready || e.first == "syncthing-ready";
        return static_cast<std::size_t>(ended_) == events.size() && (ready || !app.engine_guard.requested.load());
    }

    bool wait_for_events(std::size_t count) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(150), [&] { return static_cast<std::size_t>(ended_) >= count; });
    }

    std::string home() const { return dir.file("app data/syncthing-home"); }

    enum class PortHolder { Ours, Nobody, Another };

    // Who answers on the engine's port: this engine with its own key, nobody, or some
    // other program.
    PortHolder port_holder() {
        auto key = engine::read_api_key(home());
        httplib::Client client("127.0.0.1", settings.port);
        client.set_connection_timeout(std::chrono::seconds(2));
        client.set_read_timeout(std::chrono::seconds(5));
        auto res = client.Get("/rest/system/ping", httplib::Headers{{"X-API-Key", key.value_or("")}});
        if (!res) return res.error() == httplib::Error::Connection ? PortHolder::Nobody : PortHolder::Another;
        return res->status == 200 && key ? PortHolder::Ours : PortHolder::Another;
    }

    // The port is picked here and bound later by Syncthing itself, so another program may
    // take it in between. After a ready event: waits until this engine answers on it;
    // when another program holds it instead, the engine is started again on another port.
    void settle_port() {
        for (int attempt = 0; attempt < 5; ++attempt) {
            PortHolder holder = PortHolder::Nobody;
            for (int i = 0; i < 600 && holder == PortHolder::Nobody; ++i) {
                holder = port_holder();
                if (holder == PortHolder::Nobody) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (holder == PortHolder::Ours) return;
            ASSERT_EQ(holder, PortHolder::Another) << "the engine never answered on port " << settings.port;
            std::optional<int> taken;
            {
                std::lock_guard lock(app.st_proc.mutex);
                taken.swap(app.st_proc.child);
            }
            if (taken) (void)process::kill_now(*taken);
            const std::size_t count = shell.events().size();
            shell.forget_last_event();
            {
                std::lock_guard lock(mutex_);
                --ended_;
            }
            // This run's serve call is not part of what the test checks.
            std::string log = calls();
            auto last = log.rfind("serve|");
            if (last != std::string::npos) write_file(dir.file("calls.log"), log.substr(0, last));
            app.engine_guard.requested = false;
            settings.port = static_cast<std::uint16_t>(testsupport::free_port());
            engine::start_engine_once(app, settings);
            ASSERT_TRUE(wait_for_events(count));
        }
        FAIL() << "another program took the engine's port five times";
    }

    // Syncthing in the client tree is a script that logs each call and runs Debian's
    // Syncthing; before `serve` it moves the sync listener from every interface to a
    // free loopback port, so this test opens nothing beyond loopback.
    void install_logging_syncthing() {
        std::filesystem::create_directories(dir.file("bin/resources/syncthing"));
        std::string script = dir.file("bin/resources/syncthing/syncthing");
        write_file(script, "#!/bin/sh\n"
                           "printf '%s|' \"$@\" >> '" + dir.file("calls.log") + "'\n"
                           "echo >> '" + dir.file("calls.log") + "'\n"
                           "if [ \"$1\" = serve ]; then\n"
                           "  sed -i 's#<listenAddress>default</listenAddress>#"
                           "<listenAddress>tcp://127.0.0.1:0</listenAddress>#' \"$3/config.xml\"\n"
                           "  exec '" + kSyncthing + "' \"$@\" >> '" + dir.file("serve.log") + "' 2>&1\n"
                           "fi\n"
                           "exec '" + kSyncthing + "' \"$@\"\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        shell.exe = dir.file("bin/tidewell");
    }

    std::string calls() const { return read_file(dir.file("calls.log")); }
    std::string serve_line() const {
        return "serve|--home|" + home() + "|--no-browser|--no-default-folder|--gui-address|127.0.0.1:" +
               std::to_string(settings.port) + "|\n";
    }
    std::string generate_line() const { return "generate|--home|" + home() + "|--no-default-folder|\n"; }

    std::optional<int> child() {
        std::lock_guard lock(app.st_proc.mutex);
        return app.st_proc.child;
    }

    // The running engine's options, asked with the key from its config.xml.
    nlohmann::json engine_options() {
        auto key = engine::read_api_key(home());
        if (!key) return nullptr;
        httplib::Client client("127.0.0.1", settings.port);
        client.set_connection_timeout(std::chrono::seconds(5));
        auto res = client.Get("/rest/config/options", httplib::Headers{{"X-API-Key", *key}});
        if (!res || res->status != 200) return nullptr;
        return nlohmann::json::parse(res->body, nullptr, false);
    }

    void expect_forced_options() {
        auto options = engine_options();
        ASSERT_TRUE(options.is_object()) << "the engine did not answer with its options\n" << read_file(dir.file("serve.log"));
        for (const auto& [name, value] : kForced) EXPECT_EQ(options.value(name, nlohmann::json()), value) << name;
        std::string xml = read_file(home() + "/config.xml");
        for (const auto& [name, value] : kForced) {
            std::string element = "<" + std::string(name) + ">" +
                                  (value.is_boolean() ? std::string(value ? "true" : "false") : value.dump()) + "</" +
                                  name + ">";
            EXPECT_NE(xml.find(element), std::string::npos) << element;
        }
    }

    testsupport::TempDir dir;
    FakeHost shell;
    client::App app{shell};
    engine::Settings settings;
    std::mutex mutex_;
    std::condition_variable cv_;
    int ended_ = 0;
};

TEST_F(EngineIntegration, ConcurrentRequestsGenerateConfigureAndStartOneEngine) {
    install_logging_syncthing();
    std::atomic<bool> go{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 6; ++i)
        callers.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            engine::start_engine_once(app, settings);
        });
    go = true;
    for (auto& t : callers) t.join();
    ASSERT_TRUE(wait_for_events(1));
    ASSERT_NO_FATAL_FAILURE(settle_port());

    auto events = shell.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "syncthing-ready");
    EXPECT_EQ(events[0].second, json::Value(true));
    EXPECT_EQ(calls(), generate_line() + serve_line());
    ASSERT_TRUE(child().has_value());
    expect_forced_options();
}

TEST_F(EngineIntegration, ExistingConfigThroughTheBuildTreeLinkAndQuitStopsTheEngine) {
    // The client's own tree: Syncthing found beside the executable in the build folder.
    shell.exe = kBinDir + "/tidewell";
    std::filesystem::create_directories(home());
    auto generated = process::run(kSyncthing, {"generate", "--home", home(), "--no-default-folder"});
    ASSERT_TRUE(generated && generated->exit_code == 0) << (generated ? generated->err : generated.error().text());
    std::string xml = read_file(home() + "/config.xml");
    engine::set_xml_option(xml, "listenAddress", "tcp://127.0.0.1:0");
    ASSERT_NE(xml.find("<natEnabled>true</natEnabled>"), std::string::npos);
    write_file(home() + "/config.xml", xml);

    engine::start_engine_once(app, settings);
    ASSERT_TRUE(wait_for_events(1));
    ASSERT_EQ(shell.events().size(), 1u);
    EXPECT_EQ(shell.events()[0].first, "syncthing-ready");
    ASSERT_NO_FATAL_FAILURE(settle_port());
    expect_forced_options();

    // "Quit": take the child out and kill it at once. Syncthing runs its worker as a
    // child of the started process in a process group of its own; both must end.
    std::optional<int> taken;
    {
        std::lock_guard lock(app.st_proc.mutex);
        taken.swap(app.st_proc.child);
    }
    ASSERT_TRUE(taken.has_value());
    auto killed = process::kill_now(*taken);
    EXPECT_TRUE(killed) << killed.error().text();
    engine::Settings probe = settings;
    probe.probe_attempts = 1;
    probe.connect_timeout = std::chrono::milliseconds(200);
    probe.probe_pause = std::chrono::milliseconds(0);
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
        closed = !engine::probe_engine(probe);
        if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(closed) << "the engine still answers after the kill";
}

TEST_F(EngineIntegration, FailedGenerateReportsAndClearsTheGuardThenARetryStarts) {
    install_logging_syncthing();
    // Syncthing cannot save its certificate where a folder stands.
    std::filesystem::create_directories(home() + "/cert.pem");
    engine::start_engine_once(app, settings);
    ASSERT_TRUE(wait_for_events(1));

    auto events = shell.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "syncthing-error");
    ASSERT_TRUE(events[0].second.is_string());
    std::string text = events[0].second.get<std::string>();
    EXPECT_EQ(text.rfind("syncthing generate failed: ", 0), 0u) << text;
    EXPECT_NE(text.find("is a directory"), std::string::npos) << text;
    EXPECT_FALSE(app.engine_guard.requested.load());
    EXPECT_FALSE(child().has_value());
    EXPECT_EQ(calls(), generate_line());

    std::filesystem::remove(home() + "/cert.pem");
    engine::start_engine_once(app, settings);
    ASSERT_TRUE(wait_for_events(2));
    ASSERT_NO_FATAL_FAILURE(settle_port());
    events = shell.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].first, "syncthing-ready");
    EXPECT_TRUE(child().has_value());
    EXPECT_EQ(calls(), generate_line() + generate_line() + serve_line());
    expect_forced_options();
}

}  // namespace
