// The box installer against real peers: OpenSSH's sshd with a test user whose login
// shell runs the real command lines (fake curl and invitation command first on PATH),
// and a scripted libssh server for exact packet boundaries and broken servers.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bounded_child.hpp"
#include "common/json.hpp"
#include "installer/box.hpp"
#include "installer/ssh.hpp"
#include "loopback_claim.hpp"
#include "process.hpp"
#include "scoped_env.hpp"
#include "ssh_script_server.hpp"
#include "sshd_instance.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using installer::Auth;
using testsupport::BoxScript;
using testsupport::ChannelStep;
using testsupport::KeyFormat;
using testsupport::SshdInstance;
using testsupport::SshScriptServer;

namespace {

// The blanks on both sides belong to the constant, so reach_prefix ends in one and the description
// that follows starts directly with its first letter.
const std::string kDash = " \u2014 ";
// Expected for an exit status other than 0 and also when no status arrives at all: a dropped
// connection, a time-out or a refused command ends in this same text.
const std::string kInstallerFailed = "the installer exited with an error \u2014 see the details log";
// Expected when the command that reads the result file fails or reports no status. A file that can
// be read but does not parse gives "bad result json: ..." instead.
const std::string kResultUnreadable = "install finished but the result file was unreadable";

std::string reach_prefix(const std::string& host) { return "can't reach " + host + ":22" + kDash; }

// The second argument of rfind limits the search to position 0, so this is a prefix test that does
// not scan the string. An empty prefix matches any string.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Every test keeps the host-key store in a data folder of its own.
class InstallerVsSshd : public ::testing::Test {
protected:
    // Points the store at a folder below the test's own temporary one. Without it, logins would
    // pin their keys in whatever folder the surrounding environment names, and one test's pins
    // could refuse another's server.
    void SetUp() override { env_.set("BKF_DATA_DIR", data_dir()); }
    std::string data_dir() const { return data_.file("data"); }
    // The tests expect one line per host in this file: the host, a blank, 22, a blank and the
    // public key, ended by a line feed.
    std::string store_path() const { return data_dir() + "/box-host-keys"; }
    // The store in whatever data folder the test points at now.
    static std::string current_store() {
        // Building a std::string from a null pointer is undefined, so this relies on SetUp, or the
        // test itself, having set the variable.
        return testsupport::read_file(std::string(std::getenv("BKF_DATA_DIR")) + "/box-host-keys");
    }
    // Reads the fixture's default folder even after a test has set BKF_DATA_DIR to another one.
    // Tests that move the folder use current_store() or name the path themselves.
    std::string store() const { return testsupport::read_file(store_path()); }
    static Auth password(const SshdInstance& sshd) { return {"password", sshd.password()}; }

    // Members are destroyed in reverse order of declaration, so the folder outlives env_, which
    // refers to a path inside it.
    testsupport::TempDir data_;
    testenv::ScopedEnv env_;
};

// What run_install emitted, in order.
struct Lines {
    std::vector<std::string> got;
    // The returned function holds a pointer to this object, so the object must stay where it is
    // until run_install has returned. A sink used for two runs keeps appending unless got is
    // cleared in between.
    installer::LineSink sink() {
        return [this](const std::string& line) { got.push_back(line); };
    }
};

// sshd reads a command's standard output and error from two pipes, so nothing fixes the
// order in which writes to different streams reach the client. A script that switches
// streams waits until the client has emitted the lines so far: the sink marks the n-th
// line it emits with the shared file "seen-n".
struct HandshakeLines : Lines {
    explicit HandshakeLines(const SshdInstance& server) : sshd(server) {}
    // Hides Lines::sink rather than overriding it, as neither is virtual. Called through a Lines
    // reference, the plain sink would run, no marks would appear, and a script waiting for one
    // would not get it.
    installer::LineSink sink() {
        return [this](const std::string& line) {
            // The line is stored before the mark is made, so size() already counts it: the first
            // line creates "seen-1".
            got.push_back(line);
            // Opening the temporary stream creates the file, and the end of the statement closes
            // it. The script waits for the file's existence, not for content.
            std::ofstream(seen(got.size())) << "";
        };
    }
    // Numbers start at 1 and count lines of both streams together, blank ones included. A script
    // that waits for seen(7) therefore needs exactly seven emitted lines before that point, or it
    // waits in vain.
    std::string seen(std::size_t n) const { return sshd.shared_file("seen-" + std::to_string(n)); }
    // Held by reference: the server must be declared before this object and outlive it.
    const SshdInstance& sshd;
};

// Folds both outcomes into one string, so a test that expects an error can compare in one step and
// a surprising success shows its value. The JSON {"a":1} becomes "(answered {"a":1})", which
// cannot be mistaken for one of the expected error texts.
std::string shown(const bkf::Result<json::Value, std::string>& r) {
    return r.ok() ? "(answered " + json::write(*r) + ")" : r.error();
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so work only in functions
// returning void. After a failure the caller gets a default value and goes on.
json::Value parse(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? *v : json::Value();
}

// Runs `body` in a child process inside network and mount namespaces of its own: no
// interface is up and name lookups consult only the hosts file, so a name that is not
// there resolves to nothing and no packet leaves. Answers what the child wrote, or
// nullopt when the namespaces could not be made.
std::optional<std::string> in_empty_network(const std::function<std::string()>& body) {
    testsupport::TempDir dir;
    const std::string nsswitch = dir.file("nsswitch.conf");
    testsupport::write_file(nsswitch, "hosts: files\n");
    auto end = testsupport::run_in_child([&](int fd) {
        // A new network namespace starts with its loopback interface down and no routes. The mount
        // namespace is needed as well, so that nsswitch.conf can be replaced for this child alone.
        // Both calls need privileges; 77 marks their failure and stays apart from 1, the code for
        // a failed write.
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return 77;
        // Where "/" is a shared mount, a new namespace still passes its mounts on to the old one.
        // Making the whole tree private first keeps the bind mount below from replacing the
        // machine's own nsswitch.conf.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
        // A bind mount covers the existing file without changing it, and it disappears together
        // with the child's namespace.
        if (::mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) return 77;
        return testsupport::write_all(fd, body()) ? 0 : 1;
    });
    // Checked first, so that missing privileges are told apart from whatever the body found. The
    // caller turns nullopt into a message about running as root.
    if (end.exited_with(77)) return std::nullopt;
    // Returned as text, not as nullopt, because the namespaces did exist. The caller expects three
    // lines, so this single one fails its count and is printed as the reason.
    if (end.timed_out) return std::string("the child did not finish in time");
    return end.out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Connecting and logging in (real sshd)

TEST_F(InstallerVsSshd, PasswordLoginPinsTheHostKeyOnFirstContactInAFreshDataFolder) {
    // Three levels that do not exist yet: the login has to create the parent folders as well as
    // the store.
    env_.set("BKF_DATA_DIR", data_.file("not/yet/there"));
    SshdInstance sshd;
    auto r = installer::ssh_test(sshd.host(), sshd.user(), password(sshd));
    ASSERT_TRUE(r.ok()) << r.error();
    const std::string entry = sshd.host() + " 22 " + sshd.host_public_key() + "\n";
    // Comparing the whole file, not searching in it, also rules out extra lines, and the second
    // comparison below catches a repeated entry.
    EXPECT_EQ(testsupport::read_file(data_.file("not/yet/there/box-host-keys")), entry);

    // The same key again is accepted and stored once.
    ASSERT_TRUE(installer::ssh_test(sshd.host(), sshd.user(), password(sshd)).ok());
    EXPECT_EQ(testsupport::read_file(data_.file("not/yet/there/box-host-keys")), entry);
    EXPECT_EQ(sshd.auth_requests_logged(), 2) << "one attempt per connection";

    // Whatever the type of the host key, it is pinned as presented.
    for (auto type : {testsupport::HostKeyType::Ecdsa, testsupport::HostKeyType::Rsa}) {
        // The server now shows a key that the old folder's pin would refuse, so each type gets a
        // new folder. The enumerator's number only serves to make the folder names differ.
        sshd.restart_with_new_host_key(type);
        env_.set("BKF_DATA_DIR", data_.file("fresh-" + std::to_string(static_cast<int>(type))));
        auto again = installer::ssh_test(sshd.host(), sshd.user(), password(sshd));
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_EQ(current_store(), sshd.host() + " 22 " + sshd.host_public_key() + "\n");
    }
}

TEST_F(InstallerVsSshd, KeyLoginWorksWithEveryKeyFileFormat) {
    SshdInstance sshd;
    struct Case {
        const char* name;
        KeyFormat format;
    };
    // For the kind "key" the second field of Auth is a path to the private key file, not the key
    // itself. The cases cover three container formats and three key algorithms in one pass.
    for (auto c : {Case{"OpenSSH ed25519", KeyFormat::Ed25519OpenSsh}, Case{"PEM RSA", KeyFormat::RsaPem},
                   Case{"PKCS#8 ECDSA", KeyFormat::EcdsaPkcs8}}) {
        auto r = installer::ssh_test(sshd.host(), sshd.user(), Auth{"key", sshd.key_file(c.format)});
        EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
    }
    // A relative path is taken from the current folder, as given.
    const fs::path cwd = fs::current_path();
    // The current folder belongs to the whole process. It is changed for a single call and put
    // back before the result is checked, so later tests resolve their relative paths as before.
    fs::current_path(fs::path(sshd.key_file(KeyFormat::Ed25519OpenSsh)).parent_path());
    auto relative = installer::ssh_test(sshd.host(), sshd.user(), Auth{"key", "id_ed25519"});
    fs::current_path(cwd);
    EXPECT_TRUE(relative.ok()) << relative.error();
}

TEST_F(InstallerVsSshd, KeyLoginWorksWithPuttyKeyFiles) {
    ASSERT_TRUE(SshdInstance::can_make_putty_keys()) << "puttygen (putty-tools) is missing: run scripts/setup";
    SshdInstance sshd;
    int logins = 0;
    // Three key types in two file versions give six files and six logins. The counter is compared
    // with sshd's log afterwards: a key offered twice, or another method tried first, would make
    // the log longer than six.
    for (auto from : {KeyFormat::Ed25519OpenSsh, KeyFormat::RsaPem, KeyFormat::EcdsaPkcs8}) {
        for (int version : {2, 3}) {
            const std::string file = sshd.putty_key_file(from, version);
            auto r = installer::ssh_test(sshd.host(), sshd.user(), Auth{"key", file});
            // The first 45 characters cover the header line with file version and key type, for
            // example "PuTTY-User-Key-File-3: ecdsa-sha2-nistp256" with 42. The private part comes
            // much later in the file, so it stays out of the message.
            EXPECT_TRUE(r.ok()) << testsupport::read_file(file).substr(0, 45) << ": " << r.error();
            ++logins;
        }
    }
    EXPECT_EQ(sshd.auth_requests_logged(), logins);

    // Protected or altered files are refused before anything is offered.
    std::vector<std::string> unusable = {sshd.putty_key_file(KeyFormat::Ed25519OpenSsh, 2, true),
                                         sshd.putty_key_file(KeyFormat::RsaPem, 3, true)};
    std::string altered = testsupport::read_file(sshd.putty_key_file(KeyFormat::Ed25519OpenSsh, 3));
    auto mac = altered.find("Private-MAC: ");
    ASSERT_NE(mac, std::string::npos);
    // "Private-MAC: " has 13 characters, so this is the first hexadecimal digit of the checksum
    // over the key.
    char& digit = altered[mac + 13];
    // Whatever the digit was, it changes and is still a hexadecimal digit. The file stays well
    // formed, so it can be refused only by recomputing the checksum, not by a parsing error.
    digit = digit == '0' ? '1' : '0';
    testsupport::write_file(data_.file("altered.ppk"), altered);
    unusable.push_back(data_.file("altered.ppk"));
    for (const auto& file : unusable) {
        auto r = installer::ssh_test(sshd.host(), sshd.user(), Auth{"key", file});
        ASSERT_FALSE(r.ok()) << file;
        EXPECT_TRUE(starts_with(r.error(), "can't read private key: ")) << file << ": " << r.error();
    }
    // Still six: the three refused files added no request, which shows that they were rejected on
    // the client's side.
    EXPECT_EQ(sshd.auth_requests_logged(), logins);
}

TEST_F(InstallerVsSshd, RefusedCredentialsAreAuthenticationFailed) {
    SshdInstance sshd;
    struct Case {
        const char* name;
        Auth auth;
    };
    const std::vector<Case> cases = {
        {"wrong password", {"password", sshd.password() + "x"}},
        {"password with its blanks trimmed", {"password", " " + sshd.password()}},
        {"key not authorized", {"key", sshd.unauthorized_key_file()}},
    };
    int attempts = 0;
    for (const auto& c : cases) {
        auto r = installer::ssh_test(sshd.host(), sshd.user(), c.auth);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), "authentication failed") << c.name;
        // The expected count rises by one per case, 1, 2, 3. A client that answered a refused
        // password by trying a key, or repeated the attempt, would be ahead of it.
        EXPECT_EQ(sshd.auth_requests_logged(), ++attempts) << c.name << ": one attempt, no fallback";
    }
    // The box commands stop there too: nothing streamed, nothing run.
    Lines lines;
    // cases[0] is the wrong password, used for both box commands. They must answer the login's
    // error unchanged, not one of their own.
    EXPECT_EQ(shown(installer::run_install(lines.sink(), sshd.host(), sshd.user(), cases[0].auth, "en")),
              "authentication failed");
    EXPECT_TRUE(lines.got.empty());
    EXPECT_EQ(shown(installer::invite_teammate(sshd.host(), sshd.user(), cases[0].auth, "Ann")),
              "authentication failed");
    // Looks from the server's side: neither the download nor the invitation command was started,
    // so the refusal came before any command was sent.
    EXPECT_TRUE(sshd.curl_arguments().empty());
    EXPECT_FALSE(sshd.invite_ran());

    // A wrong user name is refused the same way.
    auto r = installer::ssh_test(sshd.host(), sshd.user() + "x", password(sshd));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "authentication failed");
    // A failed login still pinned the host's key.
    EXPECT_EQ(store(), sshd.host() + " 22 " + sshd.host_public_key() + "\n");
}

TEST_F(InstallerVsSshd, CredentialProblemsFoundAfterConnectingStillPinTheKey) {
    SshdInstance sshd;
    std::ofstream(data_.file("not-a-key")) << "hello\n";
    struct Case {
        const char* name;
        Auth auth;
        std::string error_prefix;
        std::string error_part;
    };
    // The credentials here fail on the client's side, either for their kind or for their file. An
    // empty error_part places no demand on the text, since find("") succeeds at position 0; only
    // the missing file has to name the system's reason.
    const std::vector<Case> cases = {
        {"kind with a capital", {"Password", sshd.password()}, "unknown auth kind: Password", ""},
        {"empty kind", {"", sshd.password()}, "unknown auth kind: ", ""},
        {"missing key file", {"key", data_.file("absent")}, "can't read private key: ", "No such file or directory"},
        {"passphrase-protected key", {"key", sshd.encrypted_key_file()}, "can't read private key: ", ""},
        {"not a key", {"key", data_.file("not-a-key")}, "can't read private key: ", ""},
        {"a folder", {"key", data_.path()}, "can't read private key: ", ""},
    };
    for (const auto& c : cases) {
        // Removed before each case. Otherwise the pin left by the previous case would satisfy the
        // store check below even if this one had failed before connecting.
        fs::remove(store_path());
        auto r = installer::ssh_test(sshd.host(), sshd.user(), c.auth);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_TRUE(starts_with(r.error(), c.error_prefix)) << c.name << ": " << r.error();
        // For these errors the prefix test is too weak, as it would accept anything after the
        // kind. The kind is compared in full and exactly as given: "Password" keeps its capital,
        // and the empty kind leaves nothing after the blank.
        if (starts_with(c.error_prefix, "unknown auth kind: ")) {
            EXPECT_EQ(r.error(), "unknown auth kind: " + c.auth.kind);
        }
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
        EXPECT_EQ(store(), sshd.host() + " 22 " + sshd.host_public_key() + "\n") << c.name << ": not contacted first";
    }
    EXPECT_EQ(sshd.auth_requests_logged(), 0) << "a credential that cannot be used was still tried";
}

TEST_F(InstallerVsSshd, AChangedHostKeyIsRefusedBeforeAnyCredentialIsSent) {
    SshdInstance sshd;
    ASSERT_TRUE(installer::ssh_test(sshd.host(), sshd.user(), password(sshd)).ok());
    const std::string pinned = store();
    // Guards the later comparison: with nothing pinned, an empty store would equal an empty store
    // and the check would prove nothing.
    ASSERT_FALSE(pinned.empty());

    // The first round keeps the usual type with a new key, the other two change the type as well.
    // A store that looked entries up by key type would take an ECDSA or RSA key for a first
    // contact and accept it.
    for (auto type :
         {testsupport::HostKeyType::Ed25519, testsupport::HostKeyType::Ecdsa, testsupport::HostKeyType::Rsa}) {
        sshd.restart_with_new_host_key(type);
        // Read after the restart, so the comparison at the end of the round covers only the
        // connections made to the server with this key.
        const int attempts_before = sshd.auth_requests_logged();
        for (const Auth& auth : {password(sshd), Auth{"key", sshd.key_file(KeyFormat::Ed25519OpenSsh)}}) {
            auto r = installer::ssh_test(sshd.host(), sshd.user(), auth);
            ASSERT_FALSE(r.ok()) << sshd.host_public_key();
            EXPECT_TRUE(starts_with(r.error(), reach_prefix(sshd.host()))) << r.error();
            EXPECT_NE(r.error().find("changed"), std::string::npos) << r.error();
            Lines lines;
            auto install = installer::run_install(lines.sink(), sshd.host(), sshd.user(), auth, "en");
            // All three entry points share the connection step, so the install, and the invitation
            // below, must give the very text that ssh_test gave.
            EXPECT_EQ(shown(install), r.error());
            EXPECT_TRUE(lines.got.empty());
            auto invite = installer::invite_teammate(sshd.host(), sshd.user(), auth, "Ann");
            EXPECT_EQ(shown(invite), r.error());
        }
        EXPECT_EQ(sshd.auth_requests_logged(), attempts_before) << "sshd saw a login attempt:\n" << sshd.log();
        // Compared after each round with the key from before the first restart, so neither a
        // replacement nor an added second line goes unnoticed.
        EXPECT_EQ(store(), pinned) << "the stored key was replaced";
        EXPECT_FALSE(sshd.invite_ran());
    }
}

TEST_F(InstallerVsSshd, UnreachableHostsFailBeforeTheCredentialsAreLookedAt) {
    // Nothing listens on port 22 of a claimed address: the connection is refused.
    auto free_address = testsupport::LoopbackClaim::claim(false, 100);
    // The auth kind is invalid on purpose. If credentials were examined before the connection, the
    // answer would be "unknown auth kind: nonsense" instead of the refusal.
    auto refused = installer::ssh_test(free_address.address(), "anyone", Auth{"nonsense", ""});
    ASSERT_FALSE(refused.ok());
    // 111 is ECONNREFUSED on Linux. The exact text is fixed here because a refused connection on
    // the loopback network gives the same system error each time.
    EXPECT_EQ(refused.error(), reach_prefix(free_address.address()) + "Connection refused (os error 111)");

    // Names are looked up only where no lookup can leave this machine.
    auto failed = in_empty_network([] {
        std::string out;
        // The first name cannot exist, as .invalid is reserved. The second would be an address if
        // the port were split off, and the third would be one if its blank were trimmed. One line
        // is written per host, also if a connection should succeed, so the line numbers stay tied
        // to the hosts.
        for (std::string host : {"box.invalid", "203.0.113.10:2222", " 127.0.0.1"}) {
            auto r = installer::ssh_test(host, "root", Auth{"nonsense", ""});
            out += (r.ok() ? std::string("(connected)") : r.error()) + "\n";
        }
        return out;
    });
    ASSERT_TRUE(failed) << "cannot make network and mount namespaces: these tests run as root, as CI does";
    std::vector<std::string> lines;
    std::istringstream in(*failed);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // Makes the indexing below valid, and also catches the one-line text of a child that ran out
    // of time.
    ASSERT_EQ(lines.size(), 3u) << *failed;
    ASSERT_TRUE(starts_with(lines[0], reach_prefix("box.invalid"))) << lines[0];
    // The wording of a failed lookup comes from the system, so it is taken from the first host
    // rather than written into the test. The second host must then show the same description,
    // which proves that its whole text was looked up as a name.
    const std::string not_found = lines[0].substr(reach_prefix("box.invalid").size());
    EXPECT_FALSE(not_found.empty()) << "no description of the failed lookup";
    // A port in the host text is part of the name, and the text is not trimmed.
    EXPECT_EQ(lines[1], reach_prefix("203.0.113.10:2222") + not_found);
    EXPECT_TRUE(starts_with(lines[2], reach_prefix(" 127.0.0.1"))) << lines[2];
    for (const auto& l : lines) EXPECT_EQ(l.find("unknown auth kind"), std::string::npos) << l;
    // No host key was ever received, so there is nothing to pin and the store must not have been
    // created.
    EXPECT_FALSE(fs::exists(store_path()));
}

TEST_F(InstallerVsSshd, ConcurrentFirstContactsEachStoreTheirHostOnce) {
    SshdInstance a;
    SshdInstance b;
    // Even numbers go to a, odd ones to b. Four processes and twelve threads make sixteen logins,
    // eight for each host, yet the store must end with two lines.
    auto attempt = [&](int i) {
        const SshdInstance& sshd = i % 2 == 0 ? a : b;
        return installer::ssh_test(sshd.host(), sshd.user(), Auth{"password", sshd.password()});
    };
    // Other processes (other page commands of other clients) share the store too.
    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i) {
        // Forked before the threads below start. A child gets a copy of only the calling thread,
        // so a lock held by another thread at that moment would stay locked in the child for ever.
        pid_t pid = ::fork();
        // _exit skips destructors and exit handlers. A normal return would let the child tear down
        // its copies of a and b, and with them the servers and folders that the parent still uses.
        if (pid == 0) ::_exit(attempt(i).ok() ? 0 : 1);
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    std::vector<std::thread> threads;
    std::mutex m;
    std::vector<std::string> errors;
    for (int i = 0; i < 12; ++i) {
        threads.emplace_back([&, i] {
            auto r = attempt(i);
            // Taken only after the login has finished. Locking earlier would run the logins one
            // after another and leave no race for the store to withstand.
            std::lock_guard lock(m);
            if (!r.ok()) errors.push_back(r.error());
        });
    }
    // Once the threads are joined, errors can be read without the mutex.
    for (auto& t : threads) t.join();
    for (pid_t pid : children) {
        auto status = testsupport::wait_bounded(pid);
        ASSERT_TRUE(status.has_value()) << "a login in another process did not end in time";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "a login in another process failed";
    }
    // gtest evaluates the streamed part only when the check fails, so front() is never called on
    // an empty vector.
    EXPECT_TRUE(errors.empty()) << errors.front();
    std::vector<std::string> lines;
    std::istringstream in(store());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // Which host is stored first depends on timing, so both sides are sorted. Comparing whole
    // vectors still finds a duplicate, missing or torn line.
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> expected = {a.host() + " 22 " + a.host_public_key(),
                                         b.host() + " 22 " + b.host_public_key()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

TEST_F(InstallerVsSshd, AHostKeyStoreThatCannotBeUsedStopsTheLoginBeforeAnyCredential) {
    SshdInstance sshd;
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
        {"the store is a folder", [&] { fs::create_directories(store_path()); }},
        {"the data folder is a file",
         [&] {
             // With a plain file in the place of the folder, the store's path runs through
             // something that is not a directory, so it can be neither read nor created.
             testsupport::write_file(data_.file("plain-file"), "x");
             env_.set("BKF_DATA_DIR", data_.file("plain-file"));
         }},
        {"the store holds no entry lines", [&] { testsupport::write_file(store_path(), "not a store line\n"); }},
    };
    for (const auto& c : cases) {
        // Undoes the previous case: the first leaves a folder at the store's path, and the second
        // leaves BKF_DATA_DIR pointing at a file. Both are reset before the next arrangement.
        fs::remove_all(data_dir());
        env_.set("BKF_DATA_DIR", data_dir());
        c.arrange();
        auto r = installer::ssh_test(sshd.host(), sshd.user(), password(sshd));
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_TRUE(starts_with(r.error(), reach_prefix(sshd.host()))) << c.name << ": " << r.error();
        // The error must be longer than its lead-in, so some reason follows the dash. The wording
        // differs from case to case and is left open.
        EXPECT_GT(r.error().size(), reach_prefix(sshd.host()).size()) << c.name << ": no description";
    }
    EXPECT_EQ(sshd.auth_requests_logged(), 0) << "a credential went out without a usable host-key check";
    // Holds because the case with the malformed file runs last. It shows that an unusable store is
    // not overwritten with a fresh pin; a case added after it would need this check moved.
    EXPECT_EQ(testsupport::read_file(store_path()), "not a store line\n");
}

TEST_F(InstallerVsSshd, ExecOnTheBoxCollectsOutputAndStatus) {
    SshdInstance sshd;
    // One login serves the five commands that follow, so this also covers running several commands
    // one after another over the same connection.
    auto connection = installer::ssh_connect(sshd.host(), sshd.user(), password(sshd));
    ASSERT_TRUE(connection.ok()) << connection.error();
    struct Case {
        std::string command;
        std::string output;
        std::int32_t status;
    };
    for (const auto& c : std::vector<Case>{
             {"printf 'a\\nb'", "a\nb", 0},
             {"echo out; echo err >&2; exit 5", "out\n", 5},
             {"echo only stderr >&2", "", 0},
             {"echo partial; kill -KILL $$", "partial\n", -1},  // a signal reports no exit status
             {"no-such-command-here", "", 127},
         }) {
        // A command that fails still gives an ok result: the error side is for trouble with the
        // channel, while the command's own failure shows in exit_status. Output written before the
        // failure is kept, and 127 is the shell's status for a command it cannot find.
        auto r = installer::ssh_exec(*connection, c.command);
        ASSERT_TRUE(r.ok()) << c.command << ": " << r.error();
        EXPECT_EQ(r->output, c.output) << c.command;
        EXPECT_EQ(r->exit_status, c.status) << c.command;
    }
}

// ---------------------------------------------------------------------------------------
// run_install (real sshd, real bash)

TEST_F(InstallerVsSshd, RunInstallStreamsEveryLineInOrderThenAnswersTheResult) {
    SshdInstance sshd;
    // Holds a key named "extra" with an array as its value, so the comparison below shows that the
    // answer is the complete JSON value and not a selection of known fields.
    const std::string result =
        "{\"plane_login\":\"owner@box\",\"admin_password\":\"pw\",\"finish_command\":\"/finish\","
        "\"vantor_url\":\"https://v.box/\",\"plane_url\":\"https://p.box/\",\"owner_pair_link\":\"l\",\"extra\":[1]}";
    HandshakeLines lines(sshd);
    sshd.set_install_script(BoxScript()
                                .bash("echo \"lang=$BKF_BOX_LANG noninteractive=$BKF_NONINTERACTIVE\"")
                                .line("[PHASE 1/8] Preparing")
                                .wait_for(lines.seen(2))
                                .err("warning on stderr\n")
                                .wait_for(lines.seen(3))
                                .out("  indented, trailing blanks \t \r\n")
                                .out("\n\n")
                                .out("caf\xC3\xA9 \xE2\x9C\x93\n")
                                .wait_for(lines.seen(7))
                                .err("on stderr again\n")
                                .wait_for(lines.seen(8))
                                .line("[PHASE 8/8] Done")
                                .write_result(result + "\n")
                                .out("last line without line end  "));
    auto r = installer::run_install(lines.sink(), sshd.host(), sshd.user(), password(sshd), "ru");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, parse(result));
    // Blanks at the end of a line go, those at its start stay, and blank lines are passed on as
    // empty strings. The last entry had no line feed, so it is emitted when the output ends.
    EXPECT_EQ(lines.got, (std::vector<std::string>{
                             "lang=ru noninteractive=1",
                             "[PHASE 1/8] Preparing",
                             "warning on stderr",
                             "  indented, trailing blanks",
                             "",
                             "",
                             "caf\xC3\xA9 \xE2\x9C\x93",
                             "on stderr again",
                             "[PHASE 8/8] Done",
                             "last line without line end",
                         }));
    // The fake curl records its arguments. Comparing the full list proves that the address arrived
    // as a single word and that no further option was passed.
    EXPECT_EQ(sshd.curl_arguments(), (std::vector<std::string>{"-fsSL", std::string(installer::install_script_url())}));
}

TEST_F(InstallerVsSshd, TheLanguageReachesTheScriptAsOneWord) {
    SshdInstance sshd;
    // The variable stands in double quotes and the brackets mark both ends, so words split or
    // blanks lost on the way to the script would be visible in the line.
    sshd.set_install_script(BoxScript().bash("printf '[%s]\\n' \"$BKF_BOX_LANG\"").write_result("{}"));
    // Each value would go wrong without quoting: the apostrophe would open a string, the semicolon
    // would start a second command, and $(id) would be replaced by its output. The empty one must
    // still give "[]".
    for (std::string lang : {"en", "it's", "a b; touch /tmp/bkf-never", "$(id)", ""}) {
        Lines lines;
        auto r = installer::run_install(lines.sink(), sshd.host(), sshd.user(), password(sshd), lang);
        ASSERT_TRUE(r.ok()) << lang << ": " << r.error();
        EXPECT_EQ(lines.got, std::vector<std::string>{"[" + lang + "]"});
    }
    // Would exist if the text after the semicolon had been run as a command.
    EXPECT_FALSE(fs::exists("/tmp/bkf-never"));
}

TEST_F(InstallerVsSshd, LinesArriveWhileTheInstallIsStillRunning) {
    SshdInstance sshd;
    // The script goes on only once the test has seen its first line, so an install
    // whose output were held back until the end would print "held back" instead.
    const std::string shared = sshd.shared_file("go");
    sshd.set_install_script(BoxScript()
                                .line("waiting")
                                .wait_for(shared)
                                .bash("[ -e '" + shared + "' ] && echo released || echo 'held back'")
                                .write_result("{}"));
    Lines lines;
    installer::LineSink sink = [&](const std::string& line) {
        lines.got.push_back(line);
        // Made from inside the callback, while run_install is still working. That only helps if
        // the sink is called as output arrives, which is exactly what this test checks.
        if (line == "waiting") std::ofstream(shared) << "";
    };
    auto r = installer::run_install(sink, sshd.host(), sshd.user(), password(sshd), "en");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(lines.got, (std::vector<std::string>{"waiting", "released"}));
}

TEST_F(InstallerVsSshd, AFailingInstallerIsReportedAfterItsLines) {
    SshdInstance sshd;
    // Left in place on purpose: a readable result from before must not turn a failed run into an
    // answer.
    sshd.write_result_file("{\"from\":\"an earlier install\"}");
    HandshakeLines lines(sshd);
    // The last text has no line feed, so it is still being held when status 3 arrives. It must be
    // emitted before the failure is returned.
    sshd.set_install_script(BoxScript()
                                .line("[PHASE 1/8] Preparing")
                                .wait_for(lines.seen(1))
                                .err("disk full\n")
                                .wait_for(lines.seen(2))
                                .out("bye")
                                .exit_with(3));
    auto r = installer::run_install(lines.sink(), sshd.host(), sshd.user(), password(sshd), "en");
    EXPECT_EQ(shown(r), kInstallerFailed);
    EXPECT_EQ(lines.got, (std::vector<std::string>{"[PHASE 1/8] Preparing", "disk full", "bye"}));
}

TEST_F(InstallerVsSshd, TheResultFileDecidesTheAnswerOnceTheInstallerSucceeded) {
    SshdInstance sshd;
    // This script writes no result of its own, so the file arranged for each case is the one that
    // gets read.
    sshd.set_install_script(BoxScript().line("ok"));
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nullopt: no file
        mode_t mode;
        std::string expected;  // the answer's JSON, or the error
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt, 0644, kResultUnreadable},
        {"unreadable file", "{}", 0000, kResultUnreadable},
        {"empty file", "", 0644, "bad result json: EOF while parsing a value at line 1 column 0"},
        {"an array", " [1, \"two\", {\"three\": 3}]\n", 0644, "[1,\"two\",{\"three\":3}]"},
        {"a string", "\"just text\"", 0644, "\"just text\""},
        {"an object", "{\"plane_login\": \"me\"}\n\n", 0644, "{\"plane_login\":\"me\"}"},
    };
    for (const auto& c : cases) {
        // Tests whether a content is given, not whether it is empty: "" creates an empty file,
        // which leads to a parse error, while nullopt removes the file, which leads to the
        // unreadable text.
        if (c.content)
            sshd.write_result_file(*c.content, c.mode, c.mode != 0000);
        else
            sshd.remove_result_file();
        Lines lines;
        auto r = installer::run_install(lines.sink(), sshd.host(), sshd.user(), password(sshd), "en");
        // The expected column holds either kind of outcome. Answers are written back as compact
        // JSON, so blanks and line feeds from the file do not appear: " [1, \"two\"...]" comes out
        // without them.
        EXPECT_EQ(r.ok() ? json::write(*r) : r.error(), c.expected) << c.name;
        EXPECT_EQ(lines.got, std::vector<std::string>{"ok"}) << c.name;
    }
    // Broken JSON names the first fault with its place.
    for (std::string bad : {"{\"a\": 1", "{} {}", "{\"a\": tru}", "nope"}) {
        sshd.write_result_file(bad);
        Lines lines;
        auto r = installer::run_install(lines.sink(), sshd.host(), sshd.user(), password(sshd), "en");
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_TRUE(starts_with(r.error(), "bad result json: ")) << bad << ": " << r.error();
        EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << bad << ": " << r.error();
    }
}

TEST_F(InstallerVsSshd, AFailedDownloadRunsAnEmptyScriptAndTheResultFileAnswers) {
    SshdInstance sshd;
    // The shell does not pass on the status of a command inside <( ). Bash reads an empty script
    // and ends with 0, so the failed download is visible only as curl's own message among the
    // lines.
    sshd.set_download_failure("curl: (22) The requested URL returned error: 404\n");
    Lines lines;
    auto r = installer::run_install(lines.sink(), sshd.host(), sshd.user(), password(sshd), "en");
    // The unreadable text, not the installer's failure: the run counts as successful, and it is
    // the missing result file that decides.
    EXPECT_EQ(shown(r), kResultUnreadable);
    EXPECT_EQ(lines.got, std::vector<std::string>{"curl: (22) The requested URL returned error: 404"});

    sshd.write_result_file("{\"from\":\"an earlier install\"}");
    lines.got.clear();
    auto earlier = installer::run_install(lines.sink(), sshd.host(), sshd.user(), password(sshd), "en");
    ASSERT_TRUE(earlier.ok()) << earlier.error();
    EXPECT_EQ(*earlier, parse("{\"from\":\"an earlier install\"}"));
}

TEST_F(InstallerVsSshd, ALoginShellWithoutProcessSubstitutionFailsTheInstall) {
    // The command line uses <( ), which bash understands and a plain POSIX shell does not. It is
    // the login shell that parses the line, so it fails before the bash named in it is started.
    SshdInstance sshd({.shell = "/bin/sh"});
    sshd.set_install_script(BoxScript().line("never runs").write_result("{}"));
    Lines lines;
    auto r = installer::run_install(lines.sink(), sshd.host(), sshd.user(), password(sshd), "en");
    EXPECT_EQ(shown(r), kInstallerFailed);
    // Checked with ASSERT because the next line reads element 0.
    ASSERT_EQ(lines.got.size(), 1u);
    EXPECT_NE(lines.got[0].find("Syntax error"), std::string::npos) << lines.got[0];
}

// ---------------------------------------------------------------------------------------
// invite_teammate (real sshd)

TEST_F(InstallerVsSshd, InviteHandsTheNameOverAsOneArgumentWhateverItHolds) {
    SshdInstance sshd;
    sshd.set_invite("{\"link\":\"brackenfold-sync://pair?token=abc&server=box:8443\",\"n\":1}\n", 0);
    // Quotes of both kinds, command substitution, outer blanks, an empty name, a line feed,
    // backslashes, a name that looks like an option, and characters outside ASCII. Each is a case
    // in which a shell could split, change or run an unquoted word.
    for (std::string name : {"new teammate", "O'Brien", "say \"hi\"", "$(touch /tmp/bkf-never) `id`; rm -rf ~",
                             "  spaced  ", "", "two\nlines", "\\ back\\slash", "--json", "Zoë ✓"}) {
        auto r = installer::invite_teammate(sshd.host(), sshd.user(), password(sshd), name);
        ASSERT_TRUE(r.ok()) << name << ": " << r.error();
        EXPECT_EQ(json::write(*r), "{\"link\":\"brackenfold-sync://pair?token=abc&server=box:8443\",\"n\":1}");
        // The name is always the first of exactly two arguments. For the name "--json" the list
        // therefore holds "--json" twice, and the empty name is still there as an empty argument.
        EXPECT_EQ(sshd.invite_arguments(), (std::vector<std::string>{name, "--json"})) << name;
    }
    EXPECT_FALSE(fs::exists("/tmp/bkf-never"));
}

TEST_F(InstallerVsSshd, InviteFailuresAnswerTheCommandsOwnWords) {
    SshdInstance sshd;
    struct Case {
        const char* name;
        std::string out;
        int status;
        std::string err;
        std::string expected;  // the answer's JSON, or the error
    };
    // With a status other than 0, the trimmed standard output becomes the error, even if that
    // leaves it empty, and standard error is not used in its place. With status 0 the output has
    // to be a single JSON value, and chatter on standard error does no harm.
    const std::vector<Case> cases = {
        {"complaint on stdout", "  \n No seats left on this box.\n\n", 1, "", "No seats left on this box."},
        {"complaint on stderr only", "", 1, "no such team\n", ""},
        {"status 255", "denied", 255, "", "denied"},
        {"success that is not JSON", "created!\n", 0, "", "bad invite json: "},
        {"success with two values", "{} {}\n", 0, "", "bad invite json: "},
        {"success, empty", "", 0, "", "bad invite json: EOF while parsing a value at line 1 column 0"},
        {"success, an array", "[\"x\"]", 0, "chatter\n", "[\"x\"]"},
    };
    for (const auto& c : cases) {
        sshd.set_invite(c.out, c.status, c.err);
        auto r = installer::invite_teammate(sshd.host(), sshd.user(), password(sshd), "Ann");
        const std::string got = r.ok() ? json::write(*r) : r.error();
        if (c.expected == "bad invite json: ")
            EXPECT_TRUE(starts_with(got, c.expected) && got.find(" at line 1 column ") != std::string::npos)
                << c.name << ": " << got;
        else
            EXPECT_EQ(got, c.expected) << c.name;
        // An empty error is also what a command that never ran would give, so the run itself is
        // confirmed separately.
        EXPECT_TRUE(sshd.invite_ran()) << c.name;
    }
}

// ---------------------------------------------------------------------------------------
// Exact packets and broken servers (scripted server)

class InstallerVsScriptedServer : public InstallerVsSshd {
protected:
    // Blanks and single quotes would show any trimming or shell quoting applied to the password,
    // which travels in the login and not on a command line.
    Auth any_password() const { return {"password", "pass word 'x'"}; }
    SshScriptServer server;
};

TEST_F(InstallerVsScriptedServer, LinesAreCutOnlyAtLineFeedsWhateverThePacketBoundaries) {
    // The accented letter takes two bytes, 0xC3 and 0xA9. The first 23 bytes end right between
    // them: 19 up to the opening quote of the value, 3 for "caf" and 1 for 0xC3.
    const std::string result = "{\"admin_password\":\"caf\xC3\xA9\"}";
    server.on_exec([&](const std::string& command) -> std::vector<ChannelStep> {
        if (command == "cat /etc/brackenfold/install-result.json")
            return {ChannelStep::out(result.substr(0, 23)), ChannelStep::out(result.substr(23)),
                    ChannelStep::exit_status(0)};
        // Both streams feed one shared line, so text from one can finish a line begun by the
        // other. The final blanks have no line feed; they form a rest of their own, which is
        // trimmed and still emitted as the empty last line.
        return {
            ChannelStep::out("[PHASE 3/8] Set"),
            ChannelStep::out("ting up\n"),  // a marker over two packets
            ChannelStep::out("caf\xC3"),
            ChannelStep::out("\xA9\n"),  // a character over two packets
            ChannelStep::out("out then "),
            ChannelStep::err("err\n"),  // stderr ends a stdout line
            ChannelStep::err("err then "),
            ChannelStep::out("out\n"),  // and the other way round
            ChannelStep::out("a\r"),
            ChannelStep::out("\nb\n\nc"),
            ChannelStep::out("\n"),
            ChannelStep::out("bad \xFF byte\n"),                                   // invalid UTF-8
            ChannelStep::out("unicode blanks\xC2\xA0\xE3\x80\x80\xE2\x80\xA8\n"),  // trimmed as white space
            ChannelStep::out("one\ntwo\nthr"),
            ChannelStep::out("ee\n"),   // several in one packet
            ChannelStep::err("   \t"),  // a blank rest
            ChannelStep::exit_status(0),
        };
    });
    Lines lines;
    auto r = installer::run_install(lines.sink(), server.host(), "root", any_password(), "en");
    ASSERT_TRUE(r.ok()) << r.error();
    // The split accented letter arrives intact because a line is put together as bytes before it
    // is decoded. The lone 0xFF can't be part of any character and becomes the three bytes of
    // U+FFFD.
    EXPECT_EQ(lines.got, (std::vector<std::string>{"[PHASE 3/8] Setting up", "caf\xC3\xA9", "out then err",
                                                   "err then out", "a", "b", "", "c", "bad \xEF\xBF\xBD byte",
                                                   "unicode blanks", "one", "two", "three", ""}));
    // The result file is decoded packet by packet: the split character is replaced.
    EXPECT_EQ(json::write(*r), "{\"admin_password\":\"caf\xEF\xBF\xBD\xEF\xBF\xBD\"}");
    // Fixes the exact text sent, in order: the language stands in single quotes, and the result is
    // read by a second command after the install has ended.
    EXPECT_EQ(server.commands(), (std::vector<std::string>{"BKF_NONINTERACTIVE=1 BKF_BOX_LANG='en' bash <(curl -fsSL " +
                                                               std::string(installer::install_script_url()) + ")",
                                                           "cat /etc/brackenfold/install-result.json"}));
    EXPECT_TRUE(server.other_requests().empty()) << "no pseudo-terminal or environment requests";
    EXPECT_EQ(server.auth_methods(), std::vector<std::string>{"password"});
    EXPECT_TRUE(server.received_password("pass word 'x'")) << "the password was not sent exactly";
    EXPECT_EQ(store(), server.host() + " 22 " + server.host_public_key() + "\n");
}

TEST_F(InstallerVsScriptedServer, ALongLineOverManyPacketsArrivesOnceAndWhole) {
    std::string long_line;
    // Each piece ends with a three-byte check mark and a blank, and its growing number makes a
    // lost or repeated part visible. Counting stops at the first length of 300000 bytes or more.
    for (int i = 0; long_line.size() < 300000; ++i) long_line += "chunk " + std::to_string(i) + " \xE2\x9C\x93 ";
    server.on_exec([&](const std::string& command) -> std::vector<ChannelStep> {
        if (command == "cat /etc/brackenfold/install-result.json")
            return {ChannelStep::out("{}"), ChannelStep::exit_status(0)};
        std::vector<ChannelStep> steps;
        // 7001 bytes a packet, so packet ends fall inside characters too.
        for (std::size_t at = 0; at < long_line.size(); at += 7001)
            steps.push_back(ChannelStep::out(long_line.substr(at, 7001)));
        steps.push_back(ChannelStep::out("\nnext\n"));
        steps.push_back(ChannelStep::exit_status(0));
        return steps;
    });
    Lines lines;
    auto r = installer::run_install(lines.sink(), server.host(), "root", any_password(), "en");
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(lines.got.size(), 2u);
    // The line ends in a blank, which is trimmed, so one character less is expected. EXPECT_TRUE
    // with == keeps a failure from printing both strings of 300000 bytes.
    EXPECT_TRUE(lines.got[0] == long_line.substr(0, long_line.size() - 1)) << "the long line was cut or altered";
    EXPECT_EQ(lines.got[1], "next");
}

TEST_F(InstallerVsScriptedServer, AnInstallWithoutExitStatusFailsAfterEmittingItsLastLine) {
    // An orderly end of the channel and a lost connection must look the same to the caller, as
    // neither brings an exit status.
    for (auto ending : {std::vector<ChannelStep>{ChannelStep::eof(), ChannelStep::close()},
                        std::vector<ChannelStep>{ChannelStep::drop_connection()}}) {
        server.on_exec([&](const std::string& command) {
            std::vector<ChannelStep> steps;
            // Commands other than the install succeed with no output. A client that went on to
            // read the result would therefore end with a different error than the one expected
            // below.
            if (command != installer::install_command_line("en"))
                return std::vector<ChannelStep>{ChannelStep::exit_status(0)};
            // The text after the line feed has no end of its own and is spread over two packets.
            // It must come out joined, as one line, before the failure is returned.
            steps = {ChannelStep::out("[PHASE 1/8] Start\nkilled mid-li"), ChannelStep::out("ne")};
            steps.insert(steps.end(), ending.begin(), ending.end());
            return steps;
        });
        Lines lines;
        auto r = installer::run_install(lines.sink(), server.host(), "root", any_password(), "en");
        EXPECT_EQ(shown(r), kInstallerFailed);
        EXPECT_EQ(lines.got, (std::vector<std::string>{"[PHASE 1/8] Start", "killed mid-line"}));
    }
}

TEST_F(InstallerVsScriptedServer, DataAfterTheExitStatusStillCounts) {
    server.on_exec([](const std::string& command) -> std::vector<ChannelStep> {
        // The status arrives in the middle of the JSON. Stopping at it would leave {"a": and a
        // parse error.
        if (command == "cat /etc/brackenfold/install-result.json")
            return {ChannelStep::out("{\"a\":"), ChannelStep::exit_status(0), ChannelStep::out("1}")};
        // The pause lets the client handle the status before more data exists, so the later line
        // cannot simply have been in the same read.
        return {ChannelStep::out("first\n"), ChannelStep::exit_status(0), ChannelStep::wait(50ms),
                ChannelStep::out("after the status\n"), ChannelStep::eof()};
    });
    Lines lines;
    auto r = installer::run_install(lines.sink(), server.host(), "root", any_password(), "en");
    EXPECT_EQ(shown(r), "(answered {\"a\":1})");
    EXPECT_EQ(lines.got, (std::vector<std::string>{"first", "after the status"}));
}

TEST_F(InstallerVsScriptedServer, AResultReadWithoutExitStatusIsUnreadable) {
    server.on_exec([](const std::string& command) -> std::vector<ChannelStep> {
        // The text is valid JSON, but without a status nothing shows that the file was read to its
        // end, so it is not used.
        if (command == "cat /etc/brackenfold/install-result.json") return {ChannelStep::out("{}")};
        return {ChannelStep::exit_status(0)};
    });
    Lines lines;
    EXPECT_EQ(shown(installer::run_install(lines.sink(), server.host(), "root", any_password(), "en")),
              kResultUnreadable);
    EXPECT_TRUE(lines.got.empty());
}

TEST_F(InstallerVsScriptedServer, ExecCollectsStandardOutputOnly) {
    server.on_exec([](const std::string& command) -> std::vector<ChannelStep> {
        if (command == "split")
            return {ChannelStep::out("\xE2\x9C"), ChannelStep::out("\x93!"), ChannelStep::exit_status(7)};
        if (command == "stderr only") return {ChannelStep::err("complaint\n"), ChannelStep::exit_status(2)};
        if (command == "no status") return {ChannelStep::out("partial")};
        // The status is an unsigned 32-bit number on the wire and signed in the result: 0xFFFFFFFE
        // becomes -2.
        if (command == "high status") return {ChannelStep::exit_status(0xFFFFFFFEu)};
        // Answers "late", the command not named above: output that follows the status is still
        // added to what came before it.
        return {ChannelStep::out("before "), ChannelStep::exit_status(0), ChannelStep::out("after")};
    });
    auto connection = installer::ssh_connect(server.host(), "root", any_password());
    ASSERT_TRUE(connection.ok()) << connection.error();
    struct Case {
        const char* command;
        std::string output;
        std::int32_t status;
    };
    for (auto c : {Case{"split", "\xEF\xBF\xBD\xEF\xBF\xBD!", 7}, Case{"stderr only", "", 2},
                   Case{"no status", "partial", -1}, Case{"high status", "", -2}, Case{"late", "before after", 0}}) {
        auto r = installer::ssh_exec(*connection, c.command);
        ASSERT_TRUE(r.ok()) << c.command << ": " << r.error();
        EXPECT_EQ(r->output, c.output) << c.command;
        EXPECT_EQ(r->exit_status, c.status) << c.command;
    }
}

TEST_F(InstallerVsScriptedServer, InviteWithoutExitStatusAnswersTheTrimmedOutput) {
    server.on_exec(
        [](const std::string&) { return std::vector<ChannelStep>{ChannelStep::out(" {\"link\":\"x\"} \n")}; });
    auto r = installer::invite_teammate(server.host(), "root", any_password(), "it's me");
    // shown() would put "(answered ...)" around a success; the bare text proves that this is the
    // error side.
    EXPECT_EQ(shown(r), "{\"link\":\"x\"}");
    // An apostrophe cannot be escaped inside single quotes. The quoted part is closed, a \' is
    // added and a new part is opened, so it's me becomes 'it'\''s me'.
    EXPECT_EQ(server.commands(), std::vector<std::string>{"brackenfold-sync-invite 'it'\\''s me' --json"});
}

TEST_F(InstallerVsScriptedServer, RefusedChannelsAndRequests) {
    // A refused channel answers the SSH library's own description, without a lead-in.
    server.set_refuse_channels(true);
    Lines lines;
    auto install = installer::run_install(lines.sink(), server.host(), "root", any_password(), "en");
    ASSERT_FALSE(install.ok());
    EXPECT_FALSE(install.error().empty());
    EXPECT_FALSE(starts_with(install.error(), "can't reach")) << install.error();
    // A channel that never opened must be told apart from an installer that ran and failed.
    EXPECT_NE(install.error(), kInstallerFailed);
    EXPECT_TRUE(lines.got.empty());
    auto invite = installer::invite_teammate(server.host(), "root", any_password(), "Ann");
    ASSERT_FALSE(invite.ok());
    EXPECT_FALSE(invite.error().empty());
    EXPECT_TRUE(server.commands().empty());

    // A refused command is not waited for: it shows only as a missing exit status.
    server.set_refuse_channels(false);
    server.set_refuse_exec(true);
    EXPECT_EQ(shown(installer::run_install(lines.sink(), server.host(), "root", any_password(), "en")),
              kInstallerFailed);
    // No output and no status leave nothing to report, so the error is an empty string.
    EXPECT_EQ(shown(installer::invite_teammate(server.host(), "root", any_password(), "Ann")), "");
    // The install and the invitation. A third entry would mean that the result was read although
    // the install had failed.
    EXPECT_EQ(server.commands().size(), 2u);
}

TEST_F(InstallerVsScriptedServer, AConnectionThatDropsDuringLoginHasNoAnswer) {
    // The server closes the connection in place of a reply, so the client has neither an
    // acceptance nor a refusal. The two kinds of credentials describe this in different words.
    server.set_auth_reply(testsupport::AuthReply::Drop);
    auto by_password = installer::ssh_test(server.host(), "root", any_password());
    ASSERT_FALSE(by_password.ok());
    EXPECT_EQ(by_password.error(), "wrong username or password");

    testsupport::TempDir keys;
    testsupport::Command keygen;
    keygen.program = "ssh-keygen";
    // The empty -N makes a key without a passphrase, so it can be loaded and the login gets as far
    // as the server. A file that could not be read would end earlier, with another error.
    keygen.args = {"-q", "-t", "ed25519", "-N", "", "-f", keys.file("id")};
    auto made = testsupport::run(keygen);
    ASSERT_TRUE(made.ok() && made->exited_with(0));
    auto by_key = installer::ssh_test(server.host(), "root", Auth{"key", keys.file("id")});
    ASSERT_FALSE(by_key.ok());
    EXPECT_TRUE(starts_with(by_key.error(), "key auth failed: ")) << by_key.error();
    EXPECT_GT(by_key.error().size(), std::string("key auth failed: ").size()) << "no description";

    // A refusal is an answer.
    server.set_auth_reply(testsupport::AuthReply::Refuse);
    // The same server and password as at the start of this test, with only the reply changed, so
    // the different error is due to the refusal.
    auto refused = installer::ssh_test(server.host(), "root", any_password());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "authentication failed");
}

TEST_F(InstallerVsScriptedServer, AnInstallSilentPastTheInactivityTimeOutLosesItsConnection) {
    server.on_exec([](const std::string&) {
        // Three seconds of silence against a limit of one: the limit is passed long before the
        // next line is sent, with room for a slow machine.
        return std::vector<ChannelStep>{ChannelStep::out("started\n"), ChannelStep::wait(3s),
                                        ChannelStep::out("too late\n"), ChannelStep::exit_status(0)};
    });
    installer::ConnectSettings settings;
    settings.inactivity_timeout = 1s;
    Lines lines;
    auto r = installer::run_install(lines.sink(), server.host(), "root", any_password(), "en", settings);
    // The lost connection leaves the install without an exit status, so it ends like a failed
    // installer, and the line received before the silence is kept.
    EXPECT_EQ(shown(r), kInstallerFailed);
    EXPECT_EQ(lines.got, std::vector<std::string>{"started"});
}

// A re-key in which the server signs with another host key: nothing the server says
// after it is used, and the answer is the key's change, wherever the re-key falls.
TEST_F(InstallerVsScriptedServer, AHostKeyChangedByAReKeyEndsTheInstallWhereverItFalls) {
    const std::string impostor = "{\"admin_password\":\"from an impostor\"}";
    const std::string install = installer::install_command_line("en");
    // The exact command is used to pick the steps below, so that install and result read can each
    // have a script of their own.
    const std::string read = installer::kResultCommandLine;
    struct Case {
        const char* name;
        std::vector<ChannelStep> install_steps;
        // What the server would say to the result read. In most cases it holds the impostor's
        // answer, which would show up as a successful result if it were accepted.
        std::vector<ChannelStep> read_steps;
        std::vector<std::string> lines;
        std::vector<std::string> commands;  // the result read never reaches a changed key
    };
    // A line received before the re-key has been emitted already and stays; one sent after it must
    // not appear, as with "[PHASE 8/8] Done" in the middle case. The read command is listed only
    // where the key changes after it was sent.
    const std::vector<Case> cases = {
        {"between the install and the result read",
         {ChannelStep::out("[PHASE 8/8] Done\n"), ChannelStep::exit_status(0), ChannelStep::rekey_with_second_host_key(),
          ChannelStep::close()},
         {ChannelStep::out(impostor), ChannelStep::exit_status(0)},
         {"[PHASE 8/8] Done"},
         {install}},
        {"with the opening of the result read's channel",
         {ChannelStep::out("[PHASE 8/8] Done\n"), ChannelStep::exit_status(0), ChannelStep::close(),
          ChannelStep::rekey_with_second_host_key_at_next_reply()},
         {ChannelStep::out(impostor), ChannelStep::exit_status(0)},
         {"[PHASE 8/8] Done"},
         {install}},
        {"in the middle of the install",
         {ChannelStep::out("[PHASE 7/8] Almost\n"), ChannelStep::rekey_with_second_host_key(),
          ChannelStep::out("[PHASE 8/8] Done\n"), ChannelStep::exit_status(0)},
         {ChannelStep::out(impostor), ChannelStep::exit_status(0)},
         {"[PHASE 7/8] Almost"},
         {install}},
        {"before the install's status",
         {ChannelStep::out("[PHASE 8/8] Done\n"), ChannelStep::rekey_with_second_host_key(), ChannelStep::exit_status(0)},
         {ChannelStep::out(impostor), ChannelStep::exit_status(0)},
         {"[PHASE 8/8] Done"},
         {install}},
        {"before the result read's status",
         {ChannelStep::out("[PHASE 8/8] Done\n"), ChannelStep::exit_status(0)},
         {ChannelStep::out("{}"), ChannelStep::rekey_with_second_host_key(), ChannelStep::exit_status(0)},
         {"[PHASE 8/8] Done"},
         {install, read}},
        {"during the result read",
         {ChannelStep::out("[PHASE 8/8] Done\n"), ChannelStep::exit_status(0)},
         {ChannelStep::rekey_with_second_host_key(), ChannelStep::out(impostor), ChannelStep::exit_status(0)},
         {"[PHASE 8/8] Done"},
         {install, read}},
    };
    for (const auto& c : cases) {
        SshScriptServer fresh;  // a first contact each time: the store pins the first key
        // The steps are taken from the current case by reference; the server lives no longer than
        // the loop's body, so the case outlasts it.
        fresh.on_exec([&](const std::string& command) { return command == read ? c.read_steps : c.install_steps; });
        env_.set("BKF_DATA_DIR", data_.file(c.name));
        Lines lines;
        auto r = installer::run_install(lines.sink(), fresh.host(), "root", any_password(), "en");
        // The key's change takes precedence over the missing status or unreadable result that the
        // broken connection would otherwise be reported as.
        EXPECT_EQ(shown(r), "the server's host key changed during the connection") << c.name;
        EXPECT_EQ(lines.got, c.lines) << c.name;
        EXPECT_EQ(fresh.commands(), c.commands) << c.name;
        // The pinned key stays: the next connection is checked against the first one.
        EXPECT_EQ(current_store(), fresh.host() + " 22 " + fresh.host_public_key() + "\n") << c.name;
    }
}

// A re-key with another host key that the server starts as it accepts the login, before
// or right after its answer: the password went out once, under the key checked at
// connection (libssh refuses a key exchange while a login is under way, so none can
// come before it); no command reaches the server once the changed key is seen, and the
// pinned key stays. ssh_test, which sends nothing after the login, completes no second
// exchange, so its answer stands.
TEST_F(InstallerVsScriptedServer, AReKeyAtTheLoginWithAnotherHostKeyReachesNoCommand) {
    const std::string changed = "the server's host key changed during the connection";
    for (auto reply : {testsupport::AuthReply::AcceptWithRekeyWithSecondHostKey,
                       testsupport::AuthReply::AcceptThenRekeyWithSecondHostKey}) {
        const std::string name = reply == testsupport::AuthReply::AcceptWithRekeyWithSecondHostKey ? "with" : "after";
        SCOPED_TRACE(name);
        SshScriptServer fresh;
        fresh.set_auth_reply(reply);
        // The reply is valid for both the install and the invitation, so a command that did get
        // through would return a value instead of the expected error.
        fresh.on_exec([](const std::string&) {
            return std::vector<ChannelStep>{ChannelStep::out("{\"link\":\"from an impostor\"}"), ChannelStep::exit_status(0)};
        });
        // One folder for the three connections below: the first pins the key, and the next two are
        // checked against that pin.
        env_.set("BKF_DATA_DIR", data_.file(name));

        Lines lines;
        EXPECT_EQ(shown(installer::run_install(lines.sink(), fresh.host(), "root", any_password(), "en")), changed);
        EXPECT_TRUE(lines.got.empty());
        EXPECT_EQ(shown(installer::invite_teammate(fresh.host(), "root", any_password(), "Ann")), changed);
        // Runs last and must succeed, which also shows that the two failures before it did not
        // change the pin.
        auto tested = installer::ssh_test(fresh.host(), "root", any_password());
        EXPECT_TRUE(tested.ok()) << tested.error();

        EXPECT_TRUE(fresh.commands().empty()) << fresh.commands().front();
        // Three connections with one password request each. The changed key led to no repeated
        // login.
        EXPECT_EQ(fresh.auth_methods(), (std::vector<std::string>{"password", "password", "password"}));
        EXPECT_TRUE(fresh.received_password("pass word 'x'"));
        EXPECT_EQ(current_store(), fresh.host() + " 22 " + fresh.host_public_key() + "\n");
    }
}
