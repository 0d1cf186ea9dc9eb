// A scripted SSH server (libssh's server side) for what a real sshd cannot be made to
// do on purpose: exact data-packet boundaries, a channel closed without an exit status,
// data after the exit status, a connection that drops in the middle of authentication,
// a re-key that presents another host key. It listens on a loopback address of its own at port 22 and accepts every user.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_claim.hpp"

namespace testsupport {

// One step of the server's side of an exec channel. Each Out/Err step is sent as one
// channel data packet of its own.
struct ChannelStep {
    enum class Kind {
        Out,
        Err,
        ExitStatus,
        Eof,
        Close,
        Pause,
        DropConnection,
        RekeyWithSecondHostKey,
        RekeyWithSecondHostKeyAtNextReply,
    };
    Kind kind;
    std::string bytes;
    std::uint32_t status = 0;
    std::chrono::milliseconds pause{0};

    static ChannelStep out(std::string b) { return {Kind::Out, std::move(b)}; }
    static ChannelStep err(std::string b) { return {Kind::Err, std::move(b)}; }
    static ChannelStep exit_status(std::uint32_t s) { return {Kind::ExitStatus, {}, s}; }
    static ChannelStep eof() { return {Kind::Eof, {}}; }
    static ChannelStep close() { return {Kind::Close, {}}; }
    static ChannelStep wait(std::chrono::milliseconds ms) { return {Kind::Pause, {}, 0, ms}; }
    static ChannelStep drop_connection() { return {Kind::DropConnection, {}}; }
    // The server starts a key exchange in which it signs with its second host key: at
    // once (the packets of the next steps wait for it to finish), or with its answer to
    // the client's next request, such as the opening of the next channel.
    static ChannelStep rekey_with_second_host_key() { return {Kind::RekeyWithSecondHostKey, {}}; }
    static ChannelStep rekey_with_second_host_key_at_next_reply() {
        return {Kind::RekeyWithSecondHostKeyAtNextReply, {}};
    }
};

// What the server does with an authentication request (password or public key).
enum class AuthReply {
    Accept,
    Refuse,
    Drop,  // closes the connection without answering
    // Accepts with a key exchange in which it signs with its second host key: the
    // exchange comes first and the acceptance once it has finished.
    AcceptWithRekeyWithSecondHostKey,
    // Accepts, then at once starts that key exchange.
    AcceptThenRekeyWithSecondHostKey,
};

class SshScriptServer {
public:
    // The steps for one exec request, chosen by its command line. A script without a
    // Close step gets one at its end.
    using ExecScript = std::function<std::vector<ChannelStep>(const std::string& command)>;

    SshScriptServer();  // throws std::runtime_error when it cannot listen
    ~SshScriptServer();
    SshScriptServer(const SshScriptServer&) = delete;
    SshScriptServer& operator=(const SshScriptServer&) = delete;

    const std::string& host() const { return claim_.address(); }
    // The host key as "<type> <base64>", and the one that a re-key step presents instead
    // (of another type: a client is offered the second only in that re-key).
    const std::string& host_public_key() const { return host_public_key_; }
    const std::string& second_host_public_key() const { return second_host_public_key_; }

    void set_auth_reply(AuthReply reply);
    // Refuses session channels, or accepts them but refuses exec requests (and then
    // closes the channel without an exit status).
    void set_refuse_channels(bool refuse);
    void set_refuse_exec(bool refuse);
    void on_exec(ExecScript script);

    // What clients sent, in order: exec command lines, authentication methods
    // ("none", "password", "publickey"), and other channel requests by kind ("pty",
    // "env", "shell", …).
    std::vector<std::string> commands() const;
    std::vector<std::string> auth_methods() const;
    std::vector<std::string> other_requests() const;
    // Whether some client offered exactly this password (so tests need not show it).
    bool received_password(const std::string& password) const;
    int connections() const { return connections_.load(); }

private:
    void accept_loop();
    void serve(void* session, int fd);

    LoopbackClaim claim_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    void* bind_ = nullptr;
    std::string host_public_key_;
    std::string second_host_public_key_;
    std::atomic<int> connections_{0};
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    AuthReply auth_reply_ = AuthReply::Accept;
    bool refuse_channels_ = false;
    bool refuse_exec_ = false;
    ExecScript script_;
    std::vector<std::string> commands_;
    std::vector<std::string> auth_methods_;
    std::vector<std::string> other_requests_;
    std::vector<std::string> passwords_;
    std::vector<int> open_fds_;
    std::vector<std::thread> sessions_;
    std::thread acceptor_;
};

}  // namespace testsupport
