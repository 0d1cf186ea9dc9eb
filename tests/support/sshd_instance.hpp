// A real OpenSSH sshd for one test: on its own loopback address at port 22, with its
// own host key, configuration and log, serving a test user created for the run.
//
// sshd runs in private mount and PID namespaces. There /etc is an overlay (so the box's
// /etc/brackenfold exists only there), /usr/local/bin — first on the session's PATH — is
// a folder of fakes (`curl` prints the test's install script, `brackenfold-sync-invite`
// prints the test's answer and records its arguments), and /run and /var/log are
// private. The real command lines therefore run through the user's real login shell,
// and nothing outside changes except the test user, which stop() removes again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loopback_claim.hpp"
#include "temp_dir.hpp"
#include "test_user.hpp"

namespace testsupport {

// Builds a bash script that writes exact bytes to standard output and error, pauses,
// writes the box's result file and ends with a status.
class BoxScript {
public:
    BoxScript& out(std::string_view bytes);  // to standard output, byte for byte
    BoxScript& err(std::string_view bytes);  // to standard error, byte for byte
    BoxScript& line(std::string_view text) { return out(std::string(text) + "\n"); }
    BoxScript& pause(std::chrono::milliseconds how_long);
    // Writes /etc/brackenfold/install-result.json with these bytes.
    BoxScript& write_result(std::string_view bytes);
    BoxScript& bash(std::string_view command);  // one raw line of bash
    // Goes on once the file exists (the test creates it when it has seen what it waits
    // for), or after 20 s.
    BoxScript& wait_for(const std::string& path);
    BoxScript& exit_with(int status);
    const std::string& text() const { return text_; }

private:
    std::string text_ = "#!/bin/bash\n";
};

enum class HostKeyType { Ed25519, Ecdsa, Rsa };

enum class KeyFormat {
    Ed25519OpenSsh,  // "-----BEGIN OPENSSH PRIVATE KEY-----"
    RsaPem,          // "-----BEGIN RSA PRIVATE KEY-----"
    EcdsaPkcs8,      // "-----BEGIN PRIVATE KEY-----"
    PuttyV2,         // "PuTTY-User-Key-File-2: ssh-rsa" (made with puttygen)
    PuttyV3,         // "PuTTY-User-Key-File-3: ssh-ed25519" (made with puttygen)
};

struct SshdOptions {
    std::string shell = "/bin/bash";  // the test user's login shell
    HostKeyType host_key = HostKeyType::Ed25519;
    int first_host_octet = 2;  // the first 127.0.0.x tried
};

class SshdInstance {
public:
    // Creates the test user and its keys, then starts sshd and waits until it accepts
    // connections. Throws std::runtime_error (with sshd's log) when it cannot.
    explicit SshdInstance(SshdOptions options = {});
    ~SshdInstance();
    SshdInstance(const SshdInstance&) = delete;
    SshdInstance& operator=(const SshdInstance&) = delete;

    const std::string& host() const { return claim_.address(); }
    const std::string& user() const { return user_; }
    // The user's password (random, with blanks and quotes). Never print it.
    const std::string& password() const { return password_; }
    // An owner-only file holding the password and nothing else.
    std::string password_file() const;
    // A private key file (no passphrase) whose public key is authorized for the user.
    // PuTTY files need puttygen; without it this throws std::runtime_error.
    std::string key_file(KeyFormat format);
    static bool can_make_putty_keys();
    // One of the three authorized keys above (by its format) as a PuTTY file of the given
    // version (2 or 3), optionally protected by a passphrase. Needs puttygen.
    std::string putty_key_file(KeyFormat from, int version, bool encrypted = false);
    // A valid ed25519 key file that is not authorized.
    std::string unauthorized_key_file() const;
    // A key file protected by a passphrase (its public key is authorized).
    std::string encrypted_key_file() const;
    // The current host key as "<type> <base64>".
    std::string host_public_key() const;

    // Stops sshd and starts it again on the same address with a freshly made host key.
    void restart_with_new_host_key(HostKeyType type);
    void stop();  // stops sshd and removes the test user; the destructor does the same

    // Everything sshd logged so far (it logs at DEBUG1; no secrets).
    std::string log() const;
    std::string log_file() const;
    // How many authentication requests sshd saw from clients so far, counted once sshd
    // has logged the end of every connection.
    int auth_requests_logged() const;
    // Whether every connection opened in this log has its end logged too.
    static bool connections_closed(const std::string& log_text);

    // What the fake `curl` prints (the install script). A failing download instead
    // prints `message` on standard error and exits 22, as `curl -f` does.
    void set_install_script(const BoxScript& script);
    void set_download_failure(const std::string& message);
    std::vector<std::string> curl_arguments() const;  // of the last run

    // What the fake invitation command prints on standard output and standard error, and
    // its exit status.
    void set_invite(const std::string& out, int status, const std::string& err = "");
    // The arguments of the last invitation command run (empty when none ran).
    std::vector<std::string> invite_arguments() const;
    bool invite_ran() const;
    // Where they are recorded: each argument followed by a NUL byte.
    std::string invite_arguments_file() const;

    // The box's result file, seen through sshd's mount namespace.
    void write_result_file(const std::string& bytes, mode_t mode = 0644, bool owned_by_user = true);
    void remove_result_file();
    std::optional<std::string> read_result_file() const;

    // A folder for the test's own files, removed with the instance.
    std::string scratch() const { return dir_.file("scratch"); }
    // A file the box's commands can read (the test writes it, e.g. to let a script go on).
    std::string shared_file(const std::string& name) const { return dir_.file("control/" + name); }

private:
    void create_user();
    void remove_user();
    void make_host_key(HostKeyType type);
    void make_client_keys();
    void write_fakes();
    void start();
    void stop_sshd();
    std::string ns_path(const std::string& path) const;  // path inside sshd's namespace

    SshdOptions options_;
    TempDir dir_;
    LoopbackClaim claim_;
    std::string user_;
    std::string password_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::optional<TestUser> test_user_;
    pid_t unshare_pid_ = -1;               // the namespace's creator
    pid_t sshd_pid_ = -1;                  // sshd, the namespace's first process, as seen from here
    std::vector<std::string> authorized_;  // public key lines
};

}  // namespace testsupport
