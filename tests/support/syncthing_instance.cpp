/*
 * Runs a real sync engine as a child process and talks to it over its REST interface on loopback.
 * The constructor generates a home, rewrites config.xml before the engine first serves, reads the
 * API key and device id out of it, then tries ports until start_serving gets an answer. pid_ ties
 * start_serving and stop together: it is set after the fork and goes back to -1 once the child has
 * been reaped. The destructor stops the engine before dir_, a member, removes the home, the log
 * and the scratch folders.
 */
#include "syncthing_instance.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "process.hpp"
#include "test_server.hpp"

// POSIX leaves this declaration to the program; start_serving copies the environment from it.
extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// A file that cannot be opened reads as empty, so callers check what they extract from the text
// instead.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Inserting into a stream that did not open fails as well, so the one check afterwards covers a
// failed open too.
void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Takes the first `open` and the first `close` after it. An absent marker and an empty value both
// give "", which callers treat as missing.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
    auto start = text.find(open);
    if (start == std::string::npos) return {};
    start += open.size();
    auto end = text.find(close, start);
    return end == std::string::npos ? std::string() : text.substr(start, end - start);
}

// Replaces the value of the first <name>...</name> element.
void set_element(std::string& xml, const std::string& name, const std::string& value) {
    std::string open = "<" + name + ">";
    std::string close = "</" + name + ">";
    auto start = xml.find(open);
    auto end = start == std::string::npos ? start : xml.find(close, start);
    // When the opening tag is missing, end is npos as well, so one check covers both tags.
    // Throwing keeps an engine from starting with a setting that was not applied.
    if (end == std::string::npos) throw std::runtime_error("config.xml has no <" + name + ">");
    // Only the text between the tags is replaced. In "<natEnabled>true</natEnabled>" start is 0,
    // the opening tag is 12 long and end is 16, so the 4 characters from 12 on give way to the new
    // value.
    xml.replace(start + open.size(), end - start - open.size(), value);
}

// Nothing may leave loopback: no discovery, relays, NAT, STUN, upgrades or reports;
// the sync listener takes any free loopback port.
void confine(std::string& xml) {
    // Each name must occur in the generated config, or set_element throws. sync_address looks the
    // listener up by this exact listenAddress value, so change both together.
    const std::pair<const char*, const char*> options[] = {
        {"listenAddress", "tcp://127.0.0.1:0"},
        {"globalAnnounceEnabled", "false"},
        {"localAnnounceEnabled", "false"},
        {"relaysEnabled", "false"},
        {"natEnabled", "false"},
        {"startBrowser", "false"},
        {"urAccepted", "-1"},
        {"autoUpgradeIntervalH", "0"},
        {"crashReportingEnabled", "false"},
        {"stunKeepaliveStartS", "0"},
        {"announceLANAddresses", "false"},
        {"restartOnWakeup", "false"},
        {"setLowPriority", "false"},
    };
    for (const auto& [name, value] : options) set_element(xml, name, value);
}

}  // namespace

namespace {

// HOME points into the temporary folder too, so the run does not use the real user's home. A
// failure to run and a bad exit code throw separately, the latter with the program's output.
void generate_home(const std::string& home, const std::string& user_home) {
    Command generate;
    generate.program = "syncthing";
    generate.args = {"generate", "--home", home, "--no-default-folder", "--skip-port-probing"};
    generate.env_set = {{"HOME", user_home}, {"STNODEFAULTFOLDER", "1"}};
    auto done = run(generate);
    if (!done) throw std::runtime_error("syncthing generate: " + done.error());
    if (!done->exited_with(0)) throw std::runtime_error("syncthing generate failed:\n" + done->out + done->err);
}

}  // namespace

// The home lives in a local TempDir and is gone on return; only the id survives.
std::string SyncthingInstance::new_device_id() {
    TempDir dir;
    generate_home(dir.file("home"), dir.path());
    std::string id = between(read_text(dir.file("home/config.xml")), "<device id=\"", "\"");
    if (id.empty()) throw std::runtime_error("generated config.xml has no device id");
    return id;
}

// Asks the running engine on each call, so it throws when the engine does not answer or has no
// loopback listener yet.
std::string SyncthingInstance::sync_address() const {
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Get("/rest/system/status", httplib::Headers{{"X-API-Key", api_key_}});
    if (!res || res->status != 200) throw std::runtime_error("cannot read the engine's status");
    // The listener configured as ":0" reports the port it took.
    auto status = nlohmann::json::parse(res->body);
    const auto& listener = status.at("connectionServiceStatus").at("tcp://127.0.0.1:0");
    for (const auto& address : listener.at("lanAddresses")) {
        std::string a = address.get<std::string>();
        if (a.starts_with("tcp://127.0.0.1:")) return a;
    }
    throw std::runtime_error("no loopback listener in: " + res->body);
}

SyncthingInstance::SyncthingInstance() {
    home_ = dir_.file("home");
    generate_home(home_, dir_.path());

    std::string config_path = home_ + "/config.xml";
    std::string xml = read_text(config_path);
    // Must come before the first serve, so the engine never runs with its default network
    // settings.
    confine(xml);
    write_text(config_path, xml);
    api_key_ = between(xml, "<apikey>", "</apikey>");
    device_id_ = between(xml, "<device id=\"", "\"");
    if (api_key_.empty() || device_id_.empty()) throw std::runtime_error("config.xml lacks the API key or device id");

    // The port was free a moment ago; another process may take it first, so retry.
    std::string why;
    // Each attempt picks a new port. stop() ends a child that still runs without answering and
    // does nothing for one already reaped. It has to be called here, because a constructor that
    // throws gets no destructor call.
    for (int attempt = 0; attempt < 4; ++attempt) {
        port_ = free_port();
        if (start_serving(why)) return;
        stop();
    }
    throw std::runtime_error("syncthing serve did not come up: " + why + "\n" + log_tail());
}

SyncthingInstance::~SyncthingInstance() { stop(); }

std::string SyncthingInstance::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The same name gives the same folder again with its content kept, and a name with slashes creates
// the folders in between.
std::string SyncthingInstance::scratch(const std::string& name) const {
    std::string path = dir_.file("scratch/" + name);
    std::filesystem::create_directories(path);
    return path;
}

// All attempts append to one log, so the last 4000 bytes can include lines of an earlier attempt.
std::string SyncthingInstance::log_tail() const {
    std::string log = read_text(dir_.file("syncthing.log"));
    return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
}

// On false, `why` holds the reason, and pid_ may still name a living child after a time-out, so
// the caller has to call stop().
bool SyncthingInstance::start_serving(std::string& why) {
    // Arguments and environment are built before the fork, because the child may not allocate
    // memory between fork and exec.
    std::vector<std::string> args = {"syncthing",   "serve",        "--home",       home_,
                                     "--no-browser", "--no-restart", "--no-upgrade", "--gui-address",
                                     "127.0.0.1:" + std::to_string(port_)};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        // Drops every inherited name that begins with ST, so engine settings from the caller's
        // shell neither leak in nor clash with the ones added below.
        if (entry.starts_with("HOME=") || entry.starts_with("ST")) continue;
        env.push_back(entry);
    }
    env.push_back("HOME=" + dir_.path());
    env.push_back("STNODEFAULTFOLDER=1");
    env.push_back("STNOUPGRADE=1");
    env.push_back("STNORESTART=1");
    // Runs the engine itself instead of a monitor that restarts it as a second process,
    // so the one process id below is all there is to stop.
    env.push_back("STMONITORED=1");
    // These arrays point into args and env, which must not change from here until the exec.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string log_path = dir_.file("syncthing.log");
    pid_t parent = ::getpid();

    pid_t pid = ::fork();
    if (pid < 0) {
        why = "fork failed";
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        ::setpgid(0, 0);
        // Dies with the test process, even when that one is killed.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would ever come; a changed
        // parent id shows that case.
        if (::getppid() != parent) ::_exit(127);
        // The signal mask survives exec, so a signal blocked in the forking thread would stay
        // blocked in the engine.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int in = ::open("/dev/null", O_RDONLY);
        int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (in >= 0) ::dup2(in, STDIN_FILENO);
        if (log >= 0) {
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
        }
        ::execvpe("syncthing", argv.data(), envp.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);  // also here, so a stop right after the fork reaches the group
    pid_ = pid;

    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(std::chrono::seconds(1));
    client.set_read_timeout(std::chrono::seconds(5));
    const httplib::Headers headers = {{"X-API-Key", api_key_}};
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
        int status = 0;
        // Looked at before each ping, so an engine that exits at once, say on a taken port, ends
        // the wait early. The child is reaped here, so its number must not be signalled again.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            why = "syncthing exited";
            return false;
        }
        // Only our instance knows the key, so a 200 here is ours and not a stranger on the port.
        auto res = client.Get("/rest/system/ping", headers);
        if (res && res->status == 200) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    why = "no answer within 60 s";
    return false;
}

void SyncthingInstance::stop() {
    // Also protects the negated ids below: -1 would turn into process 1, and 0 would mean the
    // caller's own group.
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    // SIGTERM gives the engine up to 15 seconds to shut down by itself; after that the whole group
    // is killed and the wait blocks until the child is reaped.
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    int status = 0;
    while (Clock::now() < deadline) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

}  // namespace testsupport
