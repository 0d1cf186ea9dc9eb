/*
 * Runs a real sshd on a claimed loopback address, inside mount and process-id namespaces of its
 * own, with a temporary user, fresh keys and shell scripts in place of curl and the invitation
 * command. Tests steer those scripts through files in control/ and read the arguments they
 * received from out/, so behaviour can change while sshd runs. The constructor makes the user and
 * keys before it starts sshd, because the configuration and the mounts name them. start() and
 * stop_sshd() share two process ids: unshare's, which is reaped, and its child's, which becomes
 * sshd and leads to the files inside the namespace.
 */
#include "sshd_instance.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "process.hpp"

// Passed to execve in start(), so unshare and the shell it runs get the test process's own
// environment.
extern char** environ;

namespace fs = std::filesystem;

namespace testsupport {

namespace {

using namespace std::chrono_literals;

// The alphabet must not be empty: the distribution includes its upper bound, so that bound is
// size() - 1, which would wrap around for a size of 0.
std::string random_text(std::size_t n, std::string_view alphabet) {
    std::random_device rd;
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += alphabet[pick(rd)];
    return s;
}

constexpr std::string_view kAlnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Quotes a string as one shell word. A single quote cannot stand inside single quotes, so it
// closes the word, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string shq(std::string_view s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A printf format that yields exactly these bytes.
std::string printf_format(std::string_view bytes) {
    std::string f;
    for (unsigned char c : bytes) {
        // Percent sign, backslash and single quote are missing from this list on purpose: printf
        // or the shell would act on them, so they go out as octal.
        if (std::isalnum(c) || std::string_view(" .,-_/:=+[]()").find(static_cast<char>(c)) != std::string_view::npos) {
            f += static_cast<char>(c);
        } else {
            char buf[8];
            // Three digits at all times, so a digit that follows is not taken into the escape: a
            // newline and then 7 becomes \0127, read as \012 and 7.
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            f += buf;
        }
    }
    return "'" + f + "'";
}

Command cmd(std::string program, std::vector<std::string> args) {
    Command c;
    c.program = std::move(program);
    c.args = std::move(args);
    return c;
}

// Turns both kinds of failure into an exception: a program that could not be run, and one that
// ended with another status than 0 or by a signal.
void must_run(const Command& c, const std::string& what) {
    auto r = run(c);
    if (!r.ok()) throw std::runtime_error(what + ": " + r.error());
    if (!r->exited_with(0)) throw std::runtime_error(what + " failed: " + r->err + r->out);
}

// The inner block closes the stream before the mode is set. The explicit chmod gives exactly the
// asked mode, which the umask could otherwise narrow, and also corrects a file that already
// existed.
void write_mode(const std::string& path, const std::string& bytes, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
        if (!out) throw std::runtime_error("cannot write " + path);
    }
    ::chmod(path.c_str(), mode);
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// Reads the records the fakes write, where a NUL ends each argument. Empty arguments survive
// ("a\0\0" gives "a" and ""), bytes after the last NUL are dropped, and an empty text gives no
// arguments.
std::vector<std::string> split_nul(const std::string& s) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\0') {
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// The parent process id from /proc/<pid>/stat (the name field may hold blanks).
pid_t parent_of(const std::string& pid) {
    std::string stat = read_file("/proc/" + pid + "/stat");
    // The name may hold a closing bracket itself, so the search runs from the end: "12 (a) b) S 7"
    // leaves " S 7", state S and parent 7. Text without a bracket gives -1.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(stat.substr(close + 1));
    std::string state;
    pid_t ppid = -1;
    in >> state >> ppid;
    return ppid;
}

// Returns the first match in directory order, which is enough here because unshare forks a single
// child. Gives -1 while there is no child yet, so start() asks again in its loop.
pid_t child_of(pid_t parent) {
    DIR* d = ::opendir("/proc");
    if (!d) return -1;
    pid_t found = -1;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        // Process folders in /proc are named by number; the other entries are skipped.
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        if (parent_of(name) == parent) {
            found = static_cast<pid_t>(std::stol(name));
            break;
        }
    }
    ::closedir(d);
    return found;
}

}  // namespace

// ---------------------------------------------------------------------------------------

BoxScript& BoxScript::out(std::string_view bytes) {
    // Adds no line end to the output: the newline here ends the script's line, and the bytes must
    // bring their own.
    text_ += "printf " + printf_format(bytes) + "\n";
    return *this;
}

BoxScript& BoxScript::err(std::string_view bytes) {
    text_ += "printf " + printf_format(bytes) + " >&2\n";
    return *this;
}

BoxScript& BoxScript::pause(std::chrono::milliseconds how_long) {
    char buf[32];
    // The shell's sleep takes seconds, so 1500 ms becomes "sleep 1.500".
    std::snprintf(buf, sizeof buf, "sleep %.3f\n", static_cast<double>(how_long.count()) / 1000.0);
    text_ += buf;
    return *this;
}

BoxScript& BoxScript::write_result(std::string_view bytes) {
    // Uses the path as seen inside the namespace, the same file that write_result_file and
    // read_result_file reach from outside through ns_path().
    text_ += "printf " + printf_format(bytes) + " > /etc/brackenfold/install-result.json\n";
    return *this;
}

BoxScript& BoxScript::bash(std::string_view command) {
    // Taken as written, without quoting, so the shell expands and splits it as usual.
    text_ += std::string(command) + "\n";
    return *this;
}

BoxScript& BoxScript::wait_for(const std::string& path) {
    // 2000 rounds of 0.01 s make about 20 s. When the path has not appeared by then, the script
    // goes on with its next line and does not fail.
    text_ += "for i in $(seq 2000); do [ -e " + shq(path) + " ] && break; sleep 0.01; done\n";
    return *this;
}

BoxScript& BoxScript::exit_with(int status) {
    // Ends the script at this point; lines added after it are not reached.
    text_ += "exit " + std::to_string(status) + "\n";
    return *this;
}

// ---------------------------------------------------------------------------------------

SshdInstance::SshdInstance(SshdOptions options)
    : options_(std::move(options)), claim_(LoopbackClaim::claim(false, options_.first_host_octet)) {
    ::chmod(dir_.path().c_str(), 0711);  // the test user's fakes read control/ below it
    for (const char* sub : {"sshd", "keys", "scratch", "etc-upper", "etc-work", "bin", "control"}) {
        // etc-upper is the root of the overlay /etc and lends it its mode.
        fs::create_directories(dir_.file(sub));
        // The fakes run as the test user, who must enter these folders; the rest stay closed to
        // that user.
        bool shared = std::string_view(sub) == "bin" || std::string_view(sub) == "control" ||
                      std::string_view(sub) == "etc-upper";
        ::chmod(dir_.file(sub).c_str(), shared ? 0755 : 0700);
    }
    // A constructor that throws does not get its destructor run, so whatever was already made has
    // to be undone here. The order matters: the client keys need the user's id and home, and
    // start() needs the host key and the user.
    try {
        create_user();
        make_host_key(options_.host_key);
        make_client_keys();
        write_fakes();
        // Defaults for a test that sets neither: the installer fails with status 1 and a message
        // that says why, and the invitation succeeds.
        set_install_script(BoxScript().line("no install script was set").exit_with(1));
        set_invite("{\"link\":\"brackenfold-sync://pair?token=t&server=box.test:8443\"}\n", 0);
        start();
    } catch (...) {
        stop();
        throw;
    }
}

SshdInstance::~SshdInstance() { stop(); }

// sshd and the rest of its namespace go first, so no process from there still runs as the user
// when the account is removed. Calling it again does nothing.
void SshdInstance::stop() {
    stop_sshd();
    remove_user();
}

void SshdInstance::create_user() {
    test_user_.emplace(options_.shell);
    user_ = test_user_->name();
    uid_ = test_user_->uid();
    gid_ = test_user_->gid();

    // Blanks, quotes, a dollar, a backslash and a colon: nothing may pass it through a shell.
    password_ = random_text(16, kAlnum) + " it's \"$HOME\" \\ : " + random_text(4, kAlnum);
    // The password goes through standard input, which keeps it off the command line. chpasswd
    // splits at the first colon, so the colon inside the password stays part of it.
    Command chpasswd = cmd("chpasswd", {});
    chpasswd.stdin_data = user_ + ":" + password_ + "\n";
    must_run(chpasswd, "chpasswd");
    // Holds the exact password without a line end, unlike the line given to chpasswd.
    write_mode(password_file(), password_, 0600);

    // The fakes write their argument records here as the test user, so the folder must belong to
    // that user.
    fs::create_directories(dir_.file("out"));
    ::chown(dir_.file("out").c_str(), uid_, gid_);
    ::chmod(dir_.file("out").c_str(), 0700);
}

void SshdInstance::remove_user() { test_user_.reset(); }

std::string SshdInstance::password_file() const { return dir_.file("keys/password"); }

void SshdInstance::make_host_key(HostKeyType type) {
    std::string key = dir_.file("sshd/host_key");
    // ssh-keygen asks before it overwrites a key, and nobody is there to answer, so a restart with
    // a new key must clear the old pair first.
    fs::remove(key);
    fs::remove(key + ".pub");
    // The list ends with -t so that the switch below can append the type and, where one is needed,
    // its size.
    std::vector<std::string> args{"-q", "-N", "", "-C", "", "-f", key, "-t"};
    switch (type) {
        case HostKeyType::Ed25519:
            args.push_back("ed25519");
            break;
        case HostKeyType::Ecdsa:
            args.insert(args.end(), {"ecdsa", "-b", "256"});
            break;
        case HostKeyType::Rsa:
            args.insert(args.end(), {"rsa", "-b", "2048"});
            break;
    }
    must_run(cmd("ssh-keygen", args), "ssh-keygen (host key)");
}

// The two fields are the key type and its base64 data; a comment after them would be left out.
std::string SshdInstance::host_public_key() const {
    std::istringstream in(read_file(dir_.file("sshd/host_key.pub")));
    std::string type, data;
    in >> type >> data;
    return type + " " + data;
}

void SshdInstance::make_client_keys() {
    struct Spec {
        const char* file;
        std::vector<std::string> args;
        bool authorized;
    };
    // Kept in this method alone, so tests get the encrypted key file without a way to ask for its
    // passphrase.
    const std::string passphrase = random_text(24, kAlnum);
    const std::vector<Spec> specs = {
        {"id_ed25519", {"-t", "ed25519", "-N", ""}, true},
        {"id_rsa_pem", {"-t", "rsa", "-b", "2048", "-m", "PEM", "-N", ""}, true},
        {"id_ecdsa_pkcs8", {"-t", "ecdsa", "-b", "256", "-m", "PKCS8", "-N", ""}, true},
        {"id_encrypted", {"-t", "ed25519", "-N", passphrase}, true},
        {"id_unauthorized", {"-t", "ed25519", "-N", ""}, false},
    };
    std::string authorized;
    for (const auto& s : specs) {
        std::string path = dir_.file(std::string("keys/") + s.file);
        std::vector<std::string> args = s.args;
        args.insert(args.end(), {"-q", "-C", "", "-f", path});
        must_run(cmd("ssh-keygen", args), std::string("ssh-keygen ") + s.file);
        // id_unauthorized is made like the others but left out of this list, which gives tests a
        // well-formed key that sshd refuses.
        if (s.authorized) authorized += first_line(read_file(path + ".pub")) + "\n";
    }
    // The home folder comes from the user database, because sshd resolves the relative
    // AuthorizedKeysFile path against that same entry.
    passwd* pw = ::getpwuid(uid_);
    if (pw == nullptr) throw std::runtime_error("no home for " + user_);
    std::string ssh_dir = std::string(pw->pw_dir) + "/.ssh";
    fs::create_directories(ssh_dir);
    // With StrictModes on, sshd ignores this file when it or its folder belongs to another user or
    // others can write to it; hence the modes and owners set here.
    write_mode(ssh_dir + "/authorized_keys", authorized, 0600);
    ::chown(ssh_dir.c_str(), uid_, gid_);
    ::chmod(ssh_dir.c_str(), 0700);
    ::chown((ssh_dir + "/authorized_keys").c_str(), uid_, gid_);
}

bool SshdInstance::can_make_putty_keys() { return ::access("/usr/bin/puttygen", X_OK) == 0; }

// The first three formats exist from construction on. The PuTTY ones are converted on request:
// version 2 from the RSA key and version 3 from the Ed25519 key.
std::string SshdInstance::key_file(KeyFormat format) {
    switch (format) {
        case KeyFormat::Ed25519OpenSsh:
            return dir_.file("keys/id_ed25519");
        case KeyFormat::RsaPem:
            return dir_.file("keys/id_rsa_pem");
        case KeyFormat::EcdsaPkcs8:
            return dir_.file("keys/id_ecdsa_pkcs8");
        case KeyFormat::PuttyV2:
        case KeyFormat::PuttyV3:
            break;
    }
    return format == KeyFormat::PuttyV2 ? putty_key_file(KeyFormat::RsaPem, 2)
                                        : putty_key_file(KeyFormat::Ed25519OpenSsh, 3);
}

std::string SshdInstance::putty_key_file(KeyFormat from, int version, bool encrypted) {
    if (!can_make_putty_keys()) throw std::runtime_error("puttygen (Debian package putty-tools) is not installed");
    std::string source = key_file(from);
    // The name carries source, version and encryption, such as id_rsa_pem-v2-encrypted.ppk, so
    // each variant has its own file and a later request reuses it.
    const std::string name = fs::path(source).filename().string() + "-v" + std::to_string(version) +
                             (encrypted ? "-encrypted" : "") + ".ppk";
    const std::string to = dir_.file("keys/" + name);
    if (fs::exists(to)) return to;
    if (from == KeyFormat::EcdsaPkcs8) {
        // puttygen does not read PKCS#8: hand it the same key in OpenSSH's format.
        const std::string copy = dir_.file("keys/id_ecdsa_openssh");
        if (!fs::exists(copy)) {
            // ssh-keygen -p rewrites the file in place, so it works on a copy and the PKCS#8 key
            // stays as it was for key_file().
            fs::copy_file(source, copy);
            ::chmod(copy.c_str(), 0600);
            must_run(cmd("ssh-keygen", {"-q", "-p", "-P", "", "-N", "", "-f", copy}), "ssh-keygen -p");
        }
        source = copy;
    }
    std::vector<std::string> args = {
        source, "-O", "private", "-o", to, "--ppk-param", "version=" + std::to_string(version)};
    if (encrypted) {
        const std::string passphrase = dir_.file("keys/putty-passphrase");
        // Written once and then shared by the encrypted PuTTY keys of this instance.
        if (!fs::exists(passphrase)) write_mode(passphrase, random_text(20, kAlnum) + "\n", 0600);
        args.insert(args.end(), {"--new-passphrase", passphrase});
    }
    must_run(cmd("/usr/bin/puttygen", args), "puttygen");
    return to;
}

std::string SshdInstance::unauthorized_key_file() const { return dir_.file("keys/id_unauthorized"); }
std::string SshdInstance::encrypted_key_file() const { return dir_.file("keys/id_encrypted"); }

// The scripts look into control/ at every run, so the setters below take effect on the next call
// without rewriting bin/ or restarting sshd.
void SshdInstance::write_fakes() {
    auto control = [&](const char* name) { return shq(dir_.file(std::string("control/") + name)); };
    // Each records its arguments, NUL-terminated, for the test to read.
    auto record = [&](const char* name) {
        // The redirection truncates, so the record covers the latest run, and it creates the file
        // even when there were no arguments. A NUL cannot occur inside an argument, so blanks and
        // line ends survive.
        return "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > " + shq(dir_.file(std::string("out/") + name));
    };
    write_mode(dir_.file("bin/curl"),
               joined({
                   "#!/bin/sh",
                   "# Stands in for curl: prints the test's install script.",
                   record("curl-argv"),
                   "if [ -f " + control("download-failure") + " ]; then",
                   "  cat " + control("download-failure") + " >&2",
                   "  exit 22",
                   "fi",
                   "exec cat " + control("install.sh"),
               }),
               0755);
    write_mode(dir_.file("bin/brackenfold-sync-invite"),
               joined({
                   "#!/bin/sh",
                   "# Stands in for the box's invitation command.",
                   record("invite-argv"),
                   "cat " + control("invite-out"),
                   "cat " + control("invite-err") + " >&2",
                   "exit \"$(cat " + control("invite-status") + ")\"",
               }),
               0755);
}

void SshdInstance::set_install_script(const BoxScript& script) {
    write_mode(dir_.file("control/install.sh"), script.text(), 0644);
    // Clears an earlier set_download_failure(), as the fake curl looks for that file first and
    // would never reach the script.
    fs::remove(dir_.file("control/download-failure"));
}

// The install script stays in place but is not served until set_install_script() is called again.
void SshdInstance::set_download_failure(const std::string& message) {
    write_mode(dir_.file("control/download-failure"), message, 0644);
}

std::vector<std::string> SshdInstance::curl_arguments() const {
    return split_nul(read_file(dir_.file("out/curl-argv")));
}

void SshdInstance::set_invite(const std::string& out, int status, const std::string& err) {
    write_mode(dir_.file("control/invite-out"), out, 0644);
    write_mode(dir_.file("control/invite-err"), err, 0644);
    write_mode(dir_.file("control/invite-status"), std::to_string(status), 0644);
    // Forgets earlier runs, so that invite_ran() answers for the time since this call.
    fs::remove(dir_.file("out/invite-argv"));
}

std::vector<std::string> SshdInstance::invite_arguments() const {
    return split_nul(read_file(dir_.file("out/invite-argv")));
}

bool SshdInstance::invite_ran() const { return fs::exists(invite_arguments_file()); }

std::string SshdInstance::invite_arguments_file() const { return dir_.file("out/invite-argv"); }

// /proc/<pid>/root shows the file system as that process sees it. Without this prefix, a path
// under /etc would mean the machine's own folder and not the overlay.
std::string SshdInstance::ns_path(const std::string& path) const {
    if (sshd_pid_ <= 0) throw std::runtime_error("sshd is not running");
    return "/proc/" + std::to_string(sshd_pid_) + "/root" + path;
}

void SshdInstance::write_result_file(const std::string& bytes, mode_t mode, bool owned_by_user) {
    std::string path = ns_path("/etc/brackenfold/install-result.json");
    // Truncating an existing file would keep its owner. A new one belongs to the test process
    // unless it is handed to the user below.
    fs::remove(path);
    write_mode(path, bytes, mode);
    if (owned_by_user) ::chown(path.c_str(), uid_, gid_);
}

void SshdInstance::remove_result_file() { fs::remove(ns_path("/etc/brackenfold/install-result.json")); }

// An absent file gives nothing, while an existing empty one gives an empty string.
std::optional<std::string> SshdInstance::read_result_file() const {
    std::string path = ns_path("/etc/brackenfold/install-result.json");
    if (!fs::exists(path)) return std::nullopt;
    return read_file(path);
}

std::string SshdInstance::log() const { return read_file(log_file()); }

std::string SshdInstance::log_file() const { return dir_.file("sshd/sshd.log"); }

// True when every connection in the text has ended, and so also for a text without connections.
bool SshdInstance::connections_closed(const std::string& text) {
    // A connection's lines mention its client port; one of these ends it.
    static const std::regex kOpened("^Connection from \\S+ port (\\d+) on ");
    static const std::regex kClosed(
        "^(Connection closed by|Disconnected from|Connection reset by|Received disconnect from|"
        "Timeout before authentication for) .*port (\\d+)");
    // Keyed by client port and updated in log order: an opening line for port 5000 sets it to
    // true, a closing line to false, and a later connection that reuses the port opens it again.
    std::map<std::string, bool> open;
    std::istringstream in(text);
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
        if (std::regex_search(line, m, kOpened))
            open[m[1]] = true;
        else if (std::regex_search(line, m, kClosed))
            open[m[2]] = false;
    }
    for (const auto& [port, is_open] : open)
        if (is_open) return false;
    return true;
}

int SshdInstance::auth_requests_logged() const {
    // A client may be gone before sshd has logged all of that connection's requests:
    // count once every connection's end is in the log.
    std::string text = log();
    // 500 rounds of 20 ms give the 10 s named in the error below.
    for (int i = 0; i < 500 && !connections_closed(text); ++i) {
        std::this_thread::sleep_for(20ms);
        text = log();
    }
    if (!connections_closed(text)) throw std::runtime_error("a connection to sshd did not end within 10 s");
    int n = 0;
    // Counts over the whole log, which is appended to across restarts, so requests made before
    // restart_with_new_host_key() are included.
    for (std::size_t at = text.find("userauth-request for user"); at != std::string::npos;
         at = text.find("userauth-request for user", at + 1))
        ++n;
    return n;
}

// Address, user, password and client keys stay the same, so a client sees the known server with
// another host key. After about 10 s of waiting it restarts even if a connection is still open.
void SshdInstance::restart_with_new_host_key(HostKeyType type) {
    // The ends of earlier connections are logged before sshd goes.
    for (int i = 0; i < 500 && !connections_closed(log()); ++i) std::this_thread::sleep_for(20ms);
    stop_sshd();
    make_host_key(type);
    start();
}

void SshdInstance::start() {
    const std::string config = dir_.file("sshd/sshd_config");
    // Written anew at each start; the host key keeps its path, so a changed key needs no other
    // setting.
    write_mode(config,
               joined({
                   "ListenAddress " + host() + ":22",
                   "HostKey " + dir_.file("sshd/host_key"),
                   "PidFile " + dir_.file("sshd/sshd.pid"),
                   "LogLevel DEBUG1",  // names every authentication request
                   "UsePAM no",
                   "PasswordAuthentication yes",
                   "PubkeyAuthentication yes",
                   "KbdInteractiveAuthentication no",
                   "PermitRootLogin no",
                   "AllowUsers " + user_,
                   "AuthorizedKeysFile .ssh/authorized_keys",
                   "StrictModes yes",
                   "UseDNS no",
                   "PrintMotd no",
                   "PrintLastLog no",
                   "MaxStartups 200:30:400",  // tests connect many times at once
                   "MaxSessions 50",
                   "X11Forwarding no",
                   "AllowTcpForwarding no",
                   "ClientAliveInterval 0",
               }),
               0600);

    // The namespace's own view: the box's folders, the fakes first on PATH, and private
    // /run (sshd's privilege-separation folder) and /var/log (login records).
    const std::string script = joined({
        "set -e",
        "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + dir_.file("etc-upper") +
            ",workdir=" + dir_.file("etc-work") + " /etc",
        "mkdir -p /etc/brackenfold",
        "chown " + std::to_string(uid_) + ":" + std::to_string(gid_) + " /etc/brackenfold",
        "mount --bind " + shq(dir_.file("bin")) + " /usr/local/bin",
        "mount -t tmpfs -o mode=0755 tmpfs /run",
        "mkdir -m 0755 /run/sshd",
        "mount -t tmpfs -o mode=0755 tmpfs /var/log",
        "exec /usr/sbin/sshd -D -e -f " + shq(config),
    });
    // With --pid and --fork the shell becomes the first process of a new process-id namespace, and
    // its final exec hands that place to sshd. Private propagation keeps the mounts out of the
    // machine's own view, and --kill-child ends the child when unshare dies.
    std::vector<std::string> args = {"/usr/bin/unshare", "--mount", "--pid",   "--fork", "--kill-child=SIGKILL",
                                     "--propagation",    "private", "/bin/sh", "-c",     script};
    // These pointers lead into the strings of args, which must not change before the fork. execve
    // needs the closing null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const std::string log_path = dir_.file("sshd/sshd.log");
    int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log_fd < 0 || null_fd < 0) throw std::runtime_error("cannot open " + log_path);
    // The log keeps the text of earlier runs; this offset marks where the new run's part begins.
    const std::size_t log_start = static_cast<std::size_t>(::lseek(log_fd, 0, SEEK_END));
    // Taken before the fork, so the child can tell whether its parent died before the death signal
    // was armed; that signal would then never come.
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        // Should this test process die without stopping it, the namespace goes with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::setpgid(0, 0);
        ::dup2(null_fd, 0);
        ::dup2(log_fd, 1);
        ::dup2(log_fd, 2);
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    ::close(log_fd);
    ::close(null_fd);
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    unshare_pid_ = pid;

    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Searched from log_start on, as an earlier run on the same address has left the same line in
    // the log.
    const std::string ready = "Server listening on " + host() + " port 22";
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // This call has already reaped unshare, so both ids are cleared: the system may give the
        // numbers to other processes, which stop_sshd() must not signal.
        if (::waitpid(unshare_pid_, &status, WNOHANG) == unshare_pid_) {
            unshare_pid_ = -1;
            sshd_pid_ = -1;
            throw std::runtime_error("sshd ended at start-up; its log:\n" + log().substr(log_start));
        }
        // This may still be the shell that sets up the mounts. exec keeps the process id, so the
        // number remains right once sshd takes over; the log line below tells when it is ready.
        if (sshd_pid_ <= 0) sshd_pid_ = child_of(unshare_pid_);
        if (sshd_pid_ > 0 && log().find(ready, log_start) != std::string::npos) return;
        std::this_thread::sleep_for(20ms);
    }
    std::string tail = log().substr(log_start);
    stop_sshd();
    throw std::runtime_error("sshd did not start listening; its log:\n" + tail);
}

void SshdInstance::stop_sshd() {
    if (unshare_pid_ <= 0) return;
    int status = 0;
    // A result of 0 means unshare still runs. If it had already ended, this call reaps it and
    // there is nothing left to kill.
    if (::waitpid(unshare_pid_, &status, WNOHANG) == 0) {
        // Ending the namespace's first process ends every process in it; unshare then
        // reaps it and exits, so once unshare is reaped nothing of the run is left.
        if (sshd_pid_ <= 0) sshd_pid_ = child_of(unshare_pid_);
        ::kill(sshd_pid_ > 0 ? sshd_pid_ : unshare_pid_, SIGKILL);
        ::waitpid(unshare_pid_, &status, 0);
    }
    // Cleared so that a second stop returns at once, ns_path() throws instead of using a stale id,
    // and the next start() looks up its own child.
    unshare_pid_ = -1;
    sshd_pid_ = -1;
}

}  // namespace testsupport
