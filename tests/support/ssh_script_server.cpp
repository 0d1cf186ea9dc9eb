/*
 * Serves SSH on a listening socket with scripted behaviour: how logins, channels and commands are
 * answered, and when the host key changes or the connection breaks. One thread accepts connections
 * and gives each its own thread, which does the key exchange and then answers libssh messages one
 * at a time until the connection ends. Tests set the behaviour and read what was received from
 * other threads, so mutex_ guards the settings, the records, open_fds_ and sessions_. Settings are
 * copied under the lock when a message needs them, so a change also reaches connections already
 * open.
 */
#include "ssh_script_server.hpp"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace testsupport {

namespace {

ssh_bind as_bind(void* p) { return static_cast<ssh_bind>(p); }

// The message API reads an authentication request only through calls that libssh marks
// deprecated; its callback API would hide the order of events these scripts fix.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
int publickey_state(ssh_message msg) { return ssh_message_auth_publickey_state(msg); }
std::string offered_password(ssh_message msg) {
    const char* p = ssh_message_auth_password(msg);
    return p ? p : "";
}
#pragma GCC diagnostic pop

const char* request_name(int subtype) {
    switch (subtype) {
        case SSH_CHANNEL_REQUEST_PTY:
            return "pty";
        case SSH_CHANNEL_REQUEST_EXEC:
            return "exec";
        case SSH_CHANNEL_REQUEST_SHELL:
            return "shell";
        case SSH_CHANNEL_REQUEST_ENV:
            return "env";
        case SSH_CHANNEL_REQUEST_SUBSYSTEM:
            return "subsystem";
        case SSH_CHANNEL_REQUEST_WINDOW_CHANGE:
            return "window-change";
        case SSH_CHANNEL_REQUEST_X11:
            return "x11";
        default:
            return "other";
    }
}

// The host keys' signature algorithms: each exchange offers exactly one of them.
constexpr const char* kFirstKeyAlgorithm = "ssh-ed25519";
// Matches the second imported key, so a re-key limited to it has to present a different host key
// from the first exchange.
constexpr const char* kSecondKeyAlgorithm = "ecdsa-sha2-nistp256";

// A new host key and its public half as "<type> <base64>".
std::pair<ssh_key, std::string> new_host_key(ssh_keytypes_e type) {
    // The caller owns the returned key; the base64 text is libssh's and is freed once copied.
    ssh_key key = nullptr;
    if (ssh_pki_generate(type, 0, &key) != SSH_OK) throw std::runtime_error("ssh_pki_generate failed");
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK) throw std::runtime_error("cannot export the host key");
    std::string text = std::string(ssh_key_type_to_char(ssh_key_type(key))) + " " + b64;
    ssh_string_free_char(b64);
    return {key, text};
}

}  // namespace

// The socket, the pipe and the bind must all exist before the acceptor thread starts, as
// accept_loop uses them straight away.
SshScriptServer::SshScriptServer() : claim_(LoopbackClaim::claim(true, 200)) {
    listen_fd_ = claim_.release_socket();
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");

    auto [key, text] = new_host_key(SSH_KEYTYPE_ED25519);
    auto [second_key, second_text] = new_host_key(SSH_KEYTYPE_ECDSA_P256);
    host_public_key_ = text;
    second_host_public_key_ = second_text;

    ssh_bind bind = ssh_bind_new();
    bind_ = bind;
    // The bind takes the keys over and frees them with itself.
    if (ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK ||
        ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, second_key) != SSH_OK)
        throw std::runtime_error(std::string("cannot set the host keys: ") + ssh_get_error(bind));
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined first, so no new session can appear while the open ones are being ended.
SshScriptServer::~SshScriptServer() {
    stopping_ = true;
    char c = 'x';
    if (::write(stop_pipe_[1], &c, 1) < 0) {
        // The acceptor still ends below when the pipe is closed.
    }
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> sessions;
    {
        // The threads are moved out and joined without the lock, because each one takes mutex_ in
        // finish and would otherwise block forever.
        std::lock_guard lock(mutex_);
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);  // ends blocked reads
        sessions.swap(sessions_);
    }
    for (auto& t : sessions) t.join();
    ssh_bind_free(as_bind(bind_));
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

void SshScriptServer::set_auth_reply(AuthReply reply) {
    std::lock_guard lock(mutex_);
    auth_reply_ = reply;
}

void SshScriptServer::set_refuse_channels(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_channels_ = refuse;
}

void SshScriptServer::set_refuse_exec(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_exec_ = refuse;
}

// An exec already being answered keeps the copy it took; the new script applies from the next one.
void SshScriptServer::on_exec(ExecScript script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

std::vector<std::string> SshScriptServer::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

std::vector<std::string> SshScriptServer::auth_methods() const {
    std::lock_guard lock(mutex_);
    return auth_methods_;
}

std::vector<std::string> SshScriptServer::other_requests() const {
    std::lock_guard lock(mutex_);
    return other_requests_;
}

// Passwords are recorded before the reply is chosen, so refused and dropped attempts count too,
// from all connections.
bool SshScriptServer::received_password(const std::string& password) const {
    std::lock_guard lock(mutex_);
    return std::find(passwords_.begin(), passwords_.end(), password) != passwords_.end();
}

void SshScriptServer::accept_loop() {
    while (!stopping_) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        // There is no timeout: a quiet listener sleeps until a client connects or the destructor
        // writes to the pipe. An interrupted poll goes round again and looks at stopping_.
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ssh_session session = ssh_new();
        // This only attaches the socket; the key exchange is left to the session's thread, so a
        // slow client doesn't hold up the next accept.
        if (ssh_bind_accept_fd(as_bind(bind_), session, fd) != SSH_OK) {
            ssh_free(session);
            ::close(fd);
            continue;
        }
        ++connections_;
        std::lock_guard lock(mutex_);
        // Listed before its thread starts, so finish always finds the descriptor to remove.
        open_fds_.push_back(fd);
        sessions_.emplace_back([this, session, fd] { serve(session, fd); });
    }
}

void SshScriptServer::serve(void* raw, int fd) {
    auto session = static_cast<ssh_session>(raw);
    auto finish = [&] {
        {
            // The descriptor leaves the list before it is closed; otherwise the destructor could
            // shut down an unrelated one that was given the same number.
            std::lock_guard lock(mutex_);
            open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
        }
        ssh_free(session);  // closes fd
    };
    if (ssh_options_set(session, SSH_OPTIONS_HOSTKEYS, kFirstKeyAlgorithm) != SSH_OK) return finish();
    if (ssh_handle_key_exchange(session) != SSH_OK) return finish();
    const auto exchanged_at = std::chrono::steady_clock::now();
    ssh_set_auth_methods(session, SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_PUBLICKEY);

    // Cuts the connection with no SSH disconnect message; the descriptor stays open until finish.
    auto drop = [&] { ::shutdown(fd, SHUT_RDWR); };
    bool dropped = false;
    // libssh has no call that starts a re-key; it starts one itself on the next packet it
    // sends once its time limit (whole seconds since the last exchange) has run out. The
    // limit is lifted again once that packet is out, so there is only the one re-key.
    auto arm_rekey = [&] {
        // The limit is one second, so an exchange finished at 0 ms is old enough at 1100 ms. When
        // that moment has already passed, this returns at once.
        std::this_thread::sleep_until(exchanged_at + std::chrono::milliseconds(1100));
        std::uint32_t one_second = 1;
        return ssh_options_set(session, SSH_OPTIONS_HOSTKEYS, kSecondKeyAlgorithm) == SSH_OK &&
               ssh_options_set(session, SSH_OPTIONS_REKEY_TIME, &one_second) == SSH_OK;
    };
    auto disarm_rekey = [&] {
        std::uint32_t never = 0;
        return ssh_options_set(session, SSH_OPTIONS_REKEY_TIME, &never) == SSH_OK;
    };
    bool rekey_armed_now = false;  // armed by this message's script: the next reply sets it off
    bool rekey_armed = false;
    while (!dropped) {
        ssh_message msg = ssh_message_get(session);
        // Null means that the connection has ended or failed, which is also how the destructor's
        // shutdown stops this loop.
        if (msg == nullptr) break;
        const int type = ssh_message_type(msg);
        const int subtype = ssh_message_subtype(msg);

        if (type == SSH_REQUEST_AUTH) {
            AuthReply reply;
            {
                std::lock_guard lock(mutex_);
                reply = auth_reply_;
                if (subtype == SSH_AUTH_METHOD_PASSWORD) {
                    auth_methods_.push_back("password");
                    passwords_.push_back(offered_password(msg));
                } else if (subtype == SSH_AUTH_METHOD_PUBLICKEY) {
                    auth_methods_.push_back("publickey");
                } else {
                    auth_methods_.push_back(subtype == SSH_AUTH_METHOD_NONE ? "none" : "other");
                }
            }
            // This comes before the scripted reply, so a client asking with "none" which methods
            // exist gets the list even when the reply is Drop.
            if (subtype != SSH_AUTH_METHOD_PASSWORD && subtype != SSH_AUTH_METHOD_PUBLICKEY) {
                ssh_message_auth_set_methods(msg, SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_PUBLICKEY);
                ssh_message_reply_default(msg);
            } else if (reply == AuthReply::Drop) {
                drop();
                dropped = true;
            } else if (reply == AuthReply::AcceptWithRekeyWithSecondHostKey) {
                // The acceptance makes the session authenticated, the state in which
                // libssh re-keys, so its packet is the one that sets the re-key off.
                if (!arm_rekey()) {
                    drop();
                    dropped = true;
                } else {
                    ssh_message_auth_reply_success(msg, 0);
                    rekey_armed_now = true;
                }
            } else if (reply == AuthReply::AcceptThenRekeyWithSecondHostKey) {
                ssh_message_auth_reply_success(msg, 0);
                // An ignore message means nothing to the client but is a packet, which is all
                // libssh needs to start the re-key. It follows the acceptance because the session
                // must be authenticated first.
                if (!arm_rekey() || ssh_send_ignore(session, "") != SSH_OK || !disarm_rekey()) {
                    drop();
                    dropped = true;
                }
            } else if (reply == AuthReply::Refuse) {
                ssh_message_auth_set_methods(msg, SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_PUBLICKEY);
                ssh_message_reply_default(msg);
            } else if (subtype == SSH_AUTH_METHOD_PUBLICKEY && publickey_state(msg) == SSH_PUBLICKEY_STATE_NONE) {
                // The client then sends the same key again with a signature, so one such login
                // leaves two "publickey" entries in auth_methods_.
                ssh_message_auth_reply_pk_ok_simple(msg);  // a query without a signature
            } else if (subtype == SSH_AUTH_METHOD_PUBLICKEY && publickey_state(msg) != SSH_PUBLICKEY_STATE_VALID) {
                ssh_message_reply_default(msg);
            } else {
                ssh_message_auth_reply_success(msg, 0);
            }
        } else if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_SESSION) {
            bool refuse;
            {
                std::lock_guard lock(mutex_);
                refuse = refuse_channels_;
            }
            if (refuse)
                ssh_message_reply_default(msg);
            else
                ssh_message_channel_request_open_reply_accept(msg);
        } else if (type == SSH_REQUEST_CHANNEL && subtype == SSH_CHANNEL_REQUEST_EXEC) {
            ssh_channel channel = ssh_message_channel_request_channel(msg);
            std::string command = ssh_message_channel_request_command(msg);
            // The script is copied so that it runs without the lock: it may take its time or call
            // this server's own methods.
            ExecScript script;
            bool refuse;
            {
                std::lock_guard lock(mutex_);
                commands_.push_back(command);
                script = script_;
                refuse = refuse_exec_;
            }
            if (refuse) {
                ssh_message_reply_default(msg);
                ssh_channel_close(channel);
                ssh_message_free(msg);
                continue;
            }
            // The exec reply goes out before any step runs, so even a script that begins by
            // dropping the connection does so after accepting the command.
            ssh_message_channel_request_reply_success(msg);
            std::vector<ChannelStep> steps;
            if (script)
                steps = script(command);
            else
                steps = {ChannelStep::exit_status(127)};
            // A script without a Close gets one at the end: Out, ExitStatus becomes Out,
            // ExitStatus, Close. A script with its own Close is left alone, wherever that stands.
            if (std::none_of(steps.begin(), steps.end(),
                             [](const ChannelStep& step) { return step.kind == ChannelStep::Kind::Close; }))
                steps.push_back(ChannelStep::close());
            for (const auto& step : steps) {
                switch (step.kind) {
                    case ChannelStep::Kind::Out:
                        ssh_channel_write(channel, step.bytes.data(), static_cast<std::uint32_t>(step.bytes.size()));
                        break;
                    case ChannelStep::Kind::Err:
                        ssh_channel_write_stderr(channel, step.bytes.data(),
                                                 static_cast<std::uint32_t>(step.bytes.size()));
                        break;
                    case ChannelStep::Kind::ExitStatus:
                        ssh_channel_request_send_exit_status(channel, static_cast<int>(step.status));
                        break;
                    case ChannelStep::Kind::Eof:
                        ssh_channel_send_eof(channel);
                        break;
                    case ChannelStep::Kind::Close:
                        ssh_channel_close(channel);
                        break;
                    case ChannelStep::Kind::Pause:
                        // The pause holds this session's thread, so messages arriving meanwhile
                        // wait; other connections go on.
                        std::this_thread::sleep_for(step.pause);
                        break;
                    case ChannelStep::Kind::DropConnection:
                        drop();
                        dropped = true;
                        break;
                    case ChannelStep::Kind::RekeyWithSecondHostKey:
                        if (!arm_rekey() || ssh_send_ignore(session, "") != SSH_OK || !disarm_rekey()) {
                            drop();
                            dropped = true;
                        }
                        break;
                    case ChannelStep::Kind::RekeyWithSecondHostKeyAtNextReply:
                        if (!arm_rekey()) {
                            drop();
                            dropped = true;
                        }
                        // No packet is sent here, so the next one to go out starts the re-key.
                        // Placed after Close, this step leaves that to the reply to the client's
                        // next message; a later step that sends something, an added Close
                        // included, would start it sooner.
                        rekey_armed_now = true;
                        break;
                }
                if (dropped) break;
            }
        } else if (type == SSH_REQUEST_CHANNEL) {
            {
                std::lock_guard lock(mutex_);
                other_requests_.push_back(request_name(subtype));
            }
            ssh_message_reply_default(msg);
        } else {
            // Opens of other channel kinds, such as port forwards, end up here and are refused.
            ssh_message_reply_default(msg);
        }
        ssh_message_free(msg);
        // Two flags delay the lifting by one message. The message that arms leaves rekey_armed_now
        // true, which moves to rekey_armed below; by the time the next message gets here its reply
        // has been sent, and the limit can be lifted.
        if (rekey_armed && !disarm_rekey()) break;
        rekey_armed = std::exchange(rekey_armed_now, false);
    }
    finish();
}

}  // namespace testsupport
