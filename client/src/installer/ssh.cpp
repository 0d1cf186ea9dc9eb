#include "installer/ssh.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <cerrno>
#include <optional>

#include "common/data_folder.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"
#include "installer/host_keys.hpp"
#include "installer/key_file.hpp"

namespace installer {

struct Connection::Impl {
    ssh_session session = nullptr;
    ConnectSettings settings;
    std::string pinned_key;  // the host key checked at connection, as "type base64"
    std::optional<std::string> ended;  // why the connection is gone, once it is

    ~Impl() {
        // No disconnect message of our own: freeing closes the TCP connection.
        if (session != nullptr) ssh_free(session);
    }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

namespace {

constexpr const char* kInactivity = "Inactivity timeout";

std::string reach_error(const std::string& host, const std::string& e) {
    return "can't reach " + host + ":" + std::to_string(kSshPort) + " \u2014 " + e;
}

std::string os_error(int code) { return platform::IoError::from_errno(code).text(); }

// Connects one address; the socket, or errno.
bkf::Result<int, int> connect_address(const sockaddr* addr, socklen_t len) {
    int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return bkf::fail(errno);
    int rc = ::connect(fd, addr, len);
    if (rc != 0 && errno == EINTR) {
        // The attempt goes on in the background; wait for its outcome.
        pollfd p{fd, POLLOUT, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        int err = 0;
        socklen_t err_len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len);
        if (err != 0) errno = err;
        rc = err == 0 ? 0 : -1;
    }
    if (rc != 0) {
        int err = errno;
        ::close(fd);
        return bkf::fail(err);
    }
    return fd;
}

}  // namespace

bkf::Result<int, std::string> tcp_connect(const std::string& host, int port) {
    // Literal addresses go straight to the socket; nothing of the text is reinterpreted.
    sockaddr_in v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1 && host.find('\0') == std::string::npos) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<std::uint16_t>(port));
        auto fd = connect_address(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
        if (!fd) return bkf::fail(os_error(fd.error()));
        return *fd;
    }
    sockaddr_in6 v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1 && host.find('\0') == std::string::npos) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<std::uint16_t>(port));
        auto fd = connect_address(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
        if (!fd) return bkf::fail(os_error(fd.error()));
        return *fd;
    }
    if (host.find('\0') != std::string::npos) return bkf::fail(std::string("could not resolve to any address"));

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        if (rc == EAI_SYSTEM) return bkf::fail(os_error(errno));
        if (rc == EAI_NODATA) return bkf::fail(std::string("could not resolve to any address"));
        return bkf::fail("failed to look up address information: " + std::string(::gai_strerror(rc)));
    }
    std::optional<std::string> last_error;
    std::optional<int> connected;
    for (addrinfo* ai = list; ai != nullptr && !connected; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        auto fd = connect_address(ai->ai_addr, ai->ai_addrlen);
        if (fd) connected = *fd;
        else last_error = os_error(fd.error());
    }
    ::freeaddrinfo(list);
    if (connected) return *connected;
    return bkf::fail(last_error.value_or("could not resolve to any address"));
}

namespace {

// The presented server key as the store keeps it.
bkf::Result<host_keys::HostKey, std::string> server_key(ssh_session session) {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session, &key) != SSH_OK || key == nullptr)
        return bkf::fail(std::string("the server presented no host key"));
    KeyPtr owned(key);
    const char* type = ssh_key_type_to_char(ssh_key_type(key));
    char* b64 = nullptr;
    if (type == nullptr || ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr)
        return bkf::fail(std::string("the server's host key cannot be read"));
    host_keys::HostKey out{type, b64};
    ssh_string_free_char(b64);
    return out;
}

// Accepts or refuses the presented key; the refusal or store failure is the {e}.
bkf::Result<host_keys::HostKey, std::string> verify_host_key(ssh_session session, const std::string& host) {
    auto presented = server_key(session);
    if (!presented) return bkf::fail(std::move(presented).error());
    auto dir = data_folder::locate();
    if (!dir) return bkf::fail("no folder for the host key store: " + dir.error());
    auto verdict = host_keys::check(*dir, host, *presented);
    if (!verdict) return bkf::fail(std::move(verdict).error());
    if (*verdict == host_keys::Verdict::Changed) return bkf::fail(host_keys::changed_key_text(*dir));
    return std::move(presented).value();
}

std::string key_text(const host_keys::HostKey& k) { return k.type + " " + k.base64; }

struct Opened {
    ssh_session session;
    std::string key;
};

bkf::Result<Opened, std::string> open_session(const std::string& host, const ConnectSettings& settings) {
    auto fd = tcp_connect(host, kSshPort);
    if (!fd) return bkf::fail(reach_error(host, fd.error()));
    ssh_session session = ssh_new();
    if (session == nullptr) {
        ::close(*fd);
        return bkf::fail(reach_error(host, "out of memory"));
    }
    // The socket is ours, so the host text is never parsed for a user or port; no
    // configuration, known-hosts file, agent or keep-alive of the user's is consulted.
    socket_t sock = *fd;
    bool no = false;
    int quiet = SSH_LOG_NOLOG;
    long secs = static_cast<long>(settings.inactivity_timeout.count() / 1000);
    long usecs = static_cast<long>(settings.inactivity_timeout.count() % 1000) * 1000;
    if (ssh_options_set(session, SSH_OPTIONS_FD, &sock) != SSH_OK ||
        ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
        ssh_options_set(session, SSH_OPTIONS_LOG_VERBOSITY, &quiet) != SSH_OK ||
        ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") != SSH_OK ||
        ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK ||
        ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &secs) != SSH_OK ||
        ssh_options_set(session, SSH_OPTIONS_TIMEOUT_USEC, &usecs) != SSH_OK) {
        std::string e = ssh_get_error(session);
        ssh_free(session);
        return bkf::fail(reach_error(host, e));
    }
    if (ssh_connect(session) != SSH_OK) {
        std::string e = ssh_get_error(session);
        ssh_free(session);
        return bkf::fail(reach_error(host, e));
    }
    auto verified = verify_host_key(session, host);
    if (!verified) {
        ssh_free(session);
        return bkf::fail(reach_error(host, verified.error()));
    }
    return Opened{session, key_text(*verified)};
}

}  // namespace

bkf::Result<Connection, std::string> ssh_connect(const std::string& host, const std::string& user, const Auth& auth) {
    return ssh_connect(host, user, auth, ConnectSettings{});
}

bkf::Result<Connection, std::string> ssh_connect(const std::string& host, const std::string& user, const Auth& auth,
                                                 const ConnectSettings& settings) {
    auto opened = open_session(host, settings);
    if (!opened) return bkf::fail(std::move(opened).error());
    auto impl = std::make_unique<Connection::Impl>();
    impl->session = opened->session;
    impl->settings = settings;
    impl->pinned_key = opened->key;
    Connection connection(std::move(impl));
    ssh_session s = opened->session;

    // Exactly one attempt, with the method the kind names; the connection is released
    // with `connection` on every failure.
    if (auth.kind == "password") {
        int rc = ssh_userauth_password(s, user.c_str(), auth.secret.c_str());
        if (rc == SSH_AUTH_SUCCESS) return connection;
        if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) return bkf::fail(std::string("authentication failed"));
        return bkf::fail(std::string("wrong username or password"));
    }
    if (auth.kind == "key") {
        auto key = load_private_key(auth.secret);
        if (!key) return bkf::fail("can't read private key: " + key.error());
        int rc = ssh_userauth_publickey(s, user.c_str(), key->get());
        if (rc == SSH_AUTH_SUCCESS) return connection;
        if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) return bkf::fail(std::string("authentication failed"));
        return bkf::fail("key auth failed: " + std::string(ssh_get_error(s)));
    }
    return bkf::fail("unknown auth kind: " + auth.kind);
}

namespace {

struct EventFree {
    ssh_session session;
    void operator()(ssh_event e) const {
        ssh_event_remove_session(e, session);
        ssh_event_free(e);
    }
};

constexpr const char* kKeyChanged = "the server's host key changed during the connection";

// A re-exchange must keep the key that was checked when the connection opened. The
// library accepts any key in a re-exchange, so this is asked before anything the server
// says is used.
bool key_still_pinned(ssh_session s, const std::string& pinned) {
    auto now = server_key(s);
    return now && key_text(*now) == pinned;
}

struct ReadState {
    const ChunkSink* sink = nullptr;
    const std::string* pinned_key = nullptr;
    std::int32_t exit_status = -1;
    bool closed = false;
    bool key_changed = false;

    // Whether what has arrived so far may be used. Data is handed on as it comes, so each
    // chunk is checked; the status and the close once the channel has ended.
    bool trusted(ssh_session s) {
        if (!key_changed && !key_still_pinned(s, *pinned_key)) key_changed = true;
        return !key_changed;
    }
};

int on_data(ssh_session s, ssh_channel, void* data, std::uint32_t len, int is_stderr, void* userdata) {
    auto* st = static_cast<ReadState*>(userdata);
    if (st->trusted(s)) (*st->sink)(std::string_view(static_cast<const char*>(data), len), is_stderr != 0);
    return static_cast<int>(len);
}

void on_exit_status(ssh_session, ssh_channel, int status, void* userdata) {
    static_cast<ReadState*>(userdata)->exit_status = static_cast<std::int32_t>(status);
}

void on_close(ssh_session, ssh_channel, void* userdata) { static_cast<ReadState*>(userdata)->closed = true; }

std::string session_error(ssh_session s) {
    std::string e = ssh_get_error(s);
    return e.empty() ? std::string("the connection ended") : e;
}

bool session_gone(ssh_session s) {
    return ssh_is_connected(s) == 0 || (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
}

}  // namespace

bkf::Result<std::int32_t, std::string> ssh_exec_stream(Connection& connection, const std::string& command,
                                                       const ChunkSink& on_chunk) {
    auto& c = connection.impl();
    if (c.ended) return bkf::fail(*c.ended);
    ssh_session s = c.session;
    ReadState state;
    state.sink = &on_chunk;
    state.pinned_key = &c.pinned_key;
    ssh_channel_callbacks_struct callbacks{};
    callbacks.userdata = &state;
    callbacks.channel_data_function = on_data;
    callbacks.channel_exit_status_function = on_exit_status;
    callbacks.channel_close_function = on_close;
    ssh_callbacks_init(&callbacks);
    // Torn down in this order: callbacks off (the library may keep a freed channel until
    // the server's close arrives and must not call into this frame later), the channel,
    // then the connection when it has ended.
    struct Exec {
        ssh_session session;
        ssh_channel channel = nullptr;
        ssh_channel_callbacks callbacks = nullptr;
        bool disconnect = false;
        ~Exec() {
            if (callbacks != nullptr) ssh_remove_channel_callbacks(channel, callbacks);
            if (channel != nullptr) ssh_channel_free(channel);
            if (disconnect) ssh_silent_disconnect(session);
        }
    } exec{s};
    exec.channel = ssh_channel_new(s);
    if (exec.channel == nullptr || ssh_channel_open_session(exec.channel) != SSH_OK)
        return bkf::fail(std::string(ssh_get_error(s)));

    ssh_set_channel_callbacks(exec.channel, &callbacks);
    exec.callbacks = &callbacks;
    // The command goes to no server but the one checked (a re-key may have come with the
    // channel's opening, or before it).
    if (!key_still_pinned(s, c.pinned_key)) {
        c.ended = kKeyChanged;
        exec.disconnect = true;
        return bkf::fail(*c.ended);
    }

    // The reply to the request is not waited for: a refusal shows as a missing status.
    ssh_set_blocking(s, 0);
    int rc = ssh_channel_request_exec(exec.channel, command.c_str());
    ssh_set_blocking(s, 1);
    if (rc == SSH_ERROR && ssh_get_error_code(s) != SSH_REQUEST_DENIED) return bkf::fail(std::string(ssh_get_error(s)));

    std::unique_ptr<std::remove_pointer_t<ssh_event>, EventFree> event(ssh_event_new(), EventFree{s});
    if (!event || ssh_event_add_session(event.get(), s) != SSH_OK) return bkf::fail(std::string(ssh_get_error(s)));
    const int timeout_ms = static_cast<int>(c.settings.inactivity_timeout.count());
    while (!state.closed && !state.key_changed && ssh_channel_is_closed(exec.channel) == 0) {
        if (session_gone(s)) {
            c.ended = session_error(s);
            break;
        }
        errno = 0;
        rc = ssh_event_dopoll(event.get(), timeout_ms);
        if (rc == SSH_AGAIN) {
            // Nothing arrived for the whole time-out: the connection ends here.
            c.ended = kInactivity;
            exec.disconnect = true;
            break;
        }
        if (rc == SSH_ERROR && errno != EINTR) {
            c.ended = session_error(s);
            break;
        }
    }
    if (!state.trusted(s)) {
        c.ended = kKeyChanged;
        exec.disconnect = true;
        return bkf::fail(*c.ended);
    }
    return state.exit_status;
}

bkf::Result<ExecResult, std::string> ssh_exec(Connection& connection, const std::string& command) {
    ExecResult result;
    ChunkSink collect = [&](std::string_view bytes, bool is_stderr) {
        if (!is_stderr) result.output += text::from_utf8_lossy(bytes);
    };
    auto status = ssh_exec_stream(connection, command, collect);
    if (!status) return bkf::fail(std::move(status).error());
    result.exit_status = *status;
    return result;
}

}  // namespace installer
