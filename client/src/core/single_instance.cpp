#include "core/single_instance.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "common/json.hpp"
#include "common/platform.hpp"
#include "core/app_config.hpp"

namespace client::single_instance {

namespace {

// How long a start waits for another start that is becoming the client to listen.
constexpr auto kStartingClientWait = std::chrono::seconds(30);
constexpr auto kRetryPause = std::chrono::milliseconds(50);
constexpr int kSendTimeoutSeconds = 3;

bool send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// True when a client listened on the socket and took the whole message.
bool send_to_running_client(const std::string& path, const std::string& message) {
    sockaddr_un addr{};
    if (path.size() >= sizeof(addr.sun_path)) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    timeval timeout{kSendTimeoutSeconds, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    bool sent = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && send_all(fd, message);
    // The client reads up to the end of the stream.
    ::close(fd);
    return sent;
}

}  // namespace

std::string socket_path() {
    // A socket name that anyone could take first would let another user receive a later
    // start's invitation link.
    if (auto runtime = platform::env_text("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && runtime->front() == '/')
        return platform::join_path(*runtime, std::string(app_config::kIdentifier) + ".sock");
    std::string temp = platform::env_text("TMPDIR").value_or("");
    if (temp.empty() || temp.front() != '/') temp = "/tmp";
    const std::string dir =
        platform::join_path(temp, std::string(app_config::kIdentifier) + "-" + std::to_string(platform::user_id()));
    if (!platform::make_private_dir(dir)) return {};
    return platform::join_path(dir, "instance.sock");
}

std::string hand_over_message(const std::vector<std::string>& arguments, const std::string& working_dir) {
    json::Value args = json::Value::array();
    for (const auto& a : arguments) args.push_back(a);
    return json::write(json::Value{{"args", args}, {"cwd", working_dir}});
}

Start hand_over_or_become_first(const std::vector<std::string>& arguments, const std::string& working_dir) {
    const std::string path = socket_path();
    if (path.empty()) return Start::First;  // no private place: the shell reports it
    const std::string message = hand_over_message(arguments, working_dir);
    // The client holds this lock for as long as it runs, taken before it listens; it is
    // not inherited by children (Syncthing may outlive the client).
    static std::optional<platform::FileLock> held;
    const auto deadline = std::chrono::steady_clock::now() + kStartingClientWait;
    for (;;) {
        if (send_to_running_client(path, message)) return Start::HandedOver;
        auto file = platform::locate_file(path + ".lock");
        if (!file) return Start::First;
        auto lock = platform::FileLock::try_acquire(file->dir, file->name);
        // No lock to take (not ours, or no folder): start as before, unguarded.
        if (!lock) return Start::First;
        if (*lock) {
            held.emplace(std::move(**lock));
            return Start::First;
        }
        // Another start holds the lock and is still becoming the client: its socket
        // appears once it listens.
        if (std::chrono::steady_clock::now() >= deadline) return Start::First;
        std::this_thread::sleep_for(kRetryPause);
    }
}

}  // namespace client::single_instance
