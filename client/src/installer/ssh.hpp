// One SSH connection to the box on port 22: TCP, key exchange, the host-key check
// against the store in the data folder, exactly one login attempt, remote commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "installer/auth.hpp"

namespace installer {

inline constexpr int kSshPort = 22;
inline constexpr long kInactivityTimeoutSecs = 2400;

// What a connection is built with. Only tests shorten the inactivity time-out.
struct ConnectSettings {
    std::chrono::milliseconds inactivity_timeout{kInactivityTimeoutSecs * 1000};
};

// Owns one authenticated connection; dropping it releases the connection.
class Connection {
public:
    struct Impl;
    explicit Connection(std::unique_ptr<Impl> impl);
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Errors: "can't reach {host}:22 — {e}" (resolution, TCP, key exchange, host key, the
// host-key store), "authentication failed", "wrong username or password",
// "can't read private key: {e}", "key auth failed: {e}", "unknown auth kind: {kind}".
bkf::Result<Connection, std::string> ssh_connect(const std::string& host, const std::string& user, const Auth& auth);
bkf::Result<Connection, std::string> ssh_connect(const std::string& host, const std::string& user, const Auth& auth,
                                                 const ConnectSettings& settings);

struct ExecResult {
    std::string output;             // standard output, each chunk decoded by itself
    std::int32_t exit_status = -1;  // as reported (bit for bit), -1 when none came
};

// Runs a command and collects its standard output until the channel ends. The error
// is the SSH library's description when the channel or the request fails.
bkf::Result<ExecResult, std::string> ssh_exec(Connection& connection, const std::string& command);

// The same with every data chunk handed on as it arrives, standard output and error in
// arrival order; answers the exit status (-1 when none came).
using ChunkSink = std::function<void(std::string_view bytes, bool is_stderr)>;
bkf::Result<std::int32_t, std::string> ssh_exec_stream(Connection& connection, const std::string& command,
                                                       const ChunkSink& on_chunk);

// A TCP connection to host:port: a literal IPv4 or IPv6 address is used directly, any
// other text is resolved and its addresses tried in the resolver's order. Answers the
// socket, or the failure of the last attempt.
bkf::Result<int, std::string> tcp_connect(const std::string& host, int port);

}  // namespace installer
