// The SSH test peers themselves, driven with libssh's client directly: the installer's
// tests lean on what these fixtures promise (isolation, fakes on PATH, exact packets).
#include <gtest/gtest.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "bounded_child.hpp"
#include "process.hpp"
#include "ssh_script_server.hpp"
#include "sshd_instance.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::BoxScript;
using testsupport::ChannelStep;
using testsupport::KeyFormat;
using testsupport::SshdInstance;
using testsupport::SshScriptServer;

namespace {

// Connects to the SSH test servers as an ordinary client and checks that they behave as their
// users rely on. A test opens a session with connect_to, may compare the host key through
// server_key, logs in with password_auth or key_auth, and then runs commands through exec, which
// needs a logged-in session. The session handle disconnects and frees itself when it goes out of
// scope, and some tests depend on that moment. The SshdFixture tests log in to a box with a user
// of its own, the SshScriptServer tests check packets, key changes and refusals step by step, and
// the last test runs test-sshd as a separate process.
struct SessionDeleter {
    void operator()(ssh_session s) const {
        ssh_disconnect(s);
        ssh_free(s);
    }
};
using Session = std::unique_ptr<ssh_session_struct, SessionDeleter>;

// A connected session (host key not checked: these tests are about the servers).
Session connect_to(const std::string& host, const std::string& user) {
    Session s(ssh_new());
    ssh_options_set(s.get(), SSH_OPTIONS_HOST, host.c_str());
    ssh_options_set(s.get(), SSH_OPTIONS_USER, user.c_str());
    // The fixtures are told apart by address, not by port. libssh reads this option through an
    // untyped pointer, so the variable must have the width the option expects; the same goes for
    // the bool and the long below.
    int port = 22;
    ssh_options_set(s.get(), SSH_OPTIONS_PORT, &port);
    bool read_config = false;  // not the ~/.ssh/config of whoever runs the tests
    ssh_options_set(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &read_config);
    // In seconds.
    long timeout = 20;
    ssh_options_set(s.get(), SSH_OPTIONS_TIMEOUT, &timeout);
    // A failed connect is recorded, but the session is still returned, so callers see the login
    // fail next rather than a null handle.
    if (ssh_connect(s.get()) != SSH_OK) ADD_FAILURE() << "connect: " << ssh_get_error(s.get());
    return s;
}

int password_auth(const Session& s, const std::string& password) {
    // With a null user name libssh uses the one set in connect_to.
    return ssh_userauth_password(s.get(), nullptr, password.c_str());
}

int key_auth(const Session& s, const std::string& key_file) {
    ssh_key key = nullptr;
    // No passphrase and no callback to ask for one, so an encrypted key fails here, before
    // anything is sent. -100 is none of libssh's login results, which lets a test tell an
    // unreadable key from a refused one.
    if (ssh_pki_import_privkey_file(key_file.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) return -100;
    int rc = ssh_userauth_publickey(s.get(), nullptr, key);
    ssh_key_free(key);
    return rc;
}

struct Chunk {
    bool is_stderr;
    std::string bytes;
    // Lets a test compare a whole vector of packets with the expected one.
    bool operator==(const Chunk& o) const { return is_stderr == o.is_stderr && bytes == o.bytes; }
};

struct Exec {
    std::vector<Chunk> chunks;  // in arrival order, one per data packet
    // Stays -1 when the server never sends a status, which ClosesWithoutExitStatusWhenToldTo
    // checks for.
    int exit_status = -1;
    // Set by the close callback; this is what ends the polling in exec.
    bool closed = false;
    // Joins the standard output packets in order and leaves stderr out. Use `chunks` where the
    // packet borders or the order between the two streams matter.
    std::string out() const {
        std::string s;
        for (const auto& c : chunks)
            if (!c.is_stderr) s += c.bytes;
        return s;
    }
    std::string err() const {
        std::string s;
        for (const auto& c : chunks)
            if (c.is_stderr) s += c.bytes;
        return s;
    }
};

// Runs a command and records every data packet as it comes (callbacks, so packets that
// arrive together are not merged). The callbacks are in place before the exec request:
// a fast command's output, status and close may arrive while the request is answered.
Exec exec(const Session& s, const std::string& command) {
    // The callbacks write here through `userdata`, so it has to outlive them.
    Exec result;
    ssh_channel_callbacks_struct cb{};
    cb.userdata = &result;
    cb.channel_data_function = [](ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* u) -> int {
        static_cast<Exec*>(u)->chunks.push_back({is_stderr != 0, std::string(static_cast<char*>(data), len)});
        // Reports every byte as consumed; with a smaller number libssh would keep the rest
        // buffered, and packets could run together.
        return static_cast<int>(len);
    };
    cb.channel_exit_status_function = [](ssh_session, ssh_channel, int status, void* u) {
        static_cast<Exec*>(u)->exit_status = status;
    };
    cb.channel_close_function = [](ssh_session, ssh_channel, void* u) { static_cast<Exec*>(u)->closed = true; };
    // Fills in the structure's size, which libssh checks before it uses a callback, so it has to
    // come before the callbacks are set. The ones not assigned above stay null.
    ssh_callbacks_init(&cb);
    ssh_channel ch = ssh_channel_new(s.get());
    if (ch == nullptr || ssh_channel_open_session(ch) != SSH_OK) {
        ADD_FAILURE() << "channel: " << ssh_get_error(s.get());
        if (ch != nullptr) ssh_channel_free(ch);
        return result;
    }
    ssh_set_channel_callbacks(ch, &cb);
    if (ssh_channel_request_exec(ch, command.c_str()) != SSH_OK) {
        ADD_FAILURE() << "exec: " << ssh_get_error(s.get());
    } else {
        ssh_event ev = ssh_event_new();
        ssh_event_add_session(ev, s.get());
        // Up to 600 polls of at most 100 ms each, so a silent server is given up after about a
        // minute. The loop waits for the close and not for the exit status, because data can still
        // follow the status.
        for (int i = 0; i < 600 && !result.closed && ssh_is_connected(s.get()); ++i) ssh_event_dopoll(ev, 100);
        ssh_event_remove_session(ev, s.get());
        ssh_event_free(ev);
    }
    // The callbacks point at two locals of this function, so they are taken off before either goes
    // away.
    ssh_remove_channel_callbacks(ch, &cb);
    ssh_channel_free(ch);
    return result;
}

// Gives "<type> <base64>", the form the fixtures use for their own public keys, or an empty string
// when there is no key. After a key exchange in mid-session it reports the new key.
std::string server_key(const Session& s) {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(s.get(), &key) != SSH_OK) return "";
    char* b64 = nullptr;
    ssh_pki_export_pubkey_base64(key, &b64);
    std::string text = std::string(ssh_key_type_to_char(ssh_key_type(key))) + " " + b64;
    ssh_string_free_char(b64);
    ssh_key_free(key);
    return text;
}

std::vector<pid_t> processes_of(uid_t uid) {
    std::vector<pid_t> pids;
    for (const auto& e : fs::directory_iterator("/proc")) {
        struct stat st {};
        std::string name = e.path().filename();
        // In /proc only the folders named by a number are processes.
        if (!std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        // The owner of the folder is the user of the process. A process may end between the
        // listing and this call; stat then fails and the process is left out.
        if (::stat(e.path().c_str(), &st) == 0 && st.st_uid == uid) pids.push_back(std::stoi(name));
    }
    return pids;
}

// The shell runs curl inside <(...) and hands bash a file name to read the script from, so the
// exit status is the script's and never curl's. Names under .invalid are reserved and do not
// resolve, so only the box's own curl can answer.
const std::string kInstallLine =
    "BKF_NONINTERACTIVE=1 BKF_BOX_LANG='ru' bash <(curl -fsSL https://box.invalid/install.sh)";

}  // namespace

TEST(SshdFixture, PasswordLoginRunsTheUsersBashWithTheFakesFirstOnPath) {
    SshdInstance sshd;
    auto s = connect_to(sshd.host(), sshd.user());
    EXPECT_EQ(server_key(s), sshd.host_public_key());
    ASSERT_EQ(password_auth(s, sshd.password()), SSH_AUTH_SUCCESS);
    // printf repeats its format for each argument, so the four values come back each followed by a
    // bar. $0 is the name of the shell that runs the command.
    auto r =
        exec(s, "printf '%s|' \"$0\" \"$(command -v curl)\" \"$(command -v brackenfold-sync-invite)\" \"$(id -un)\"");
    EXPECT_EQ(r.out(), "bash|/usr/local/bin/curl|/usr/local/bin/brackenfold-sync-invite|" + sshd.user() + "|");
    EXPECT_EQ(r.exit_status, 0);
    // Compared without printing: the password never shows in a test log.
    EXPECT_TRUE(testsupport::read_file(sshd.password_file()) == sshd.password()) << "the password file differs";
    struct stat st {};
    ASSERT_EQ(::stat(sshd.password_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SshdFixture, AuthorizesEachKeyFormatAndRefusesTheOthers) {
    SshdInstance sshd;
    // A new connection for each key, so each login is judged on its own.
    for (auto format : {KeyFormat::Ed25519OpenSsh, KeyFormat::RsaPem, KeyFormat::EcdsaPkcs8}) {
        auto s = connect_to(sshd.host(), sshd.user());
        EXPECT_EQ(key_auth(s, sshd.key_file(format)), SSH_AUTH_SUCCESS) << static_cast<int>(format);
    }
    // The header tells the formats apart: the older PEM form names the algorithm, PKCS#8 says only
    // "PRIVATE KEY".
    EXPECT_NE(testsupport::read_file(sshd.key_file(KeyFormat::RsaPem)).find("BEGIN RSA PRIVATE KEY"),
              std::string::npos);
    EXPECT_NE(testsupport::read_file(sshd.key_file(KeyFormat::EcdsaPkcs8)).find("BEGIN PRIVATE KEY"),
              std::string::npos);
    {
        // The block closes the connection before the log is counted at the end of the test.
        auto s = connect_to(sshd.host(), sshd.user());
        EXPECT_EQ(key_auth(s, sshd.unauthorized_key_file()), SSH_AUTH_DENIED);
    }
    {
        auto s = connect_to(sshd.host(), sshd.user());
        // Nothing was sent for this key, so the same session is still fresh for the wrong password
        // below.
        EXPECT_EQ(key_auth(s, sshd.encrypted_key_file()), -100) << "the encrypted key read without a passphrase";
        EXPECT_EQ(password_auth(s, sshd.password() + "x"), SSH_AUTH_DENIED);
    }
    ASSERT_TRUE(SshdInstance::can_make_putty_keys()) << "puttygen (putty-tools) is missing: run scripts/setup";
    // rfind with position 0 looks only at the start, so a result of 0 means that the text begins
    // with this header.
    EXPECT_EQ(testsupport::read_file(sshd.key_file(KeyFormat::PuttyV2)).rfind("PuTTY-User-Key-File-2: ssh-rsa", 0), 0u);
    EXPECT_EQ(testsupport::read_file(sshd.key_file(KeyFormat::PuttyV3)).rfind("PuTTY-User-Key-File-3: ssh-ed25519", 0),
              0u);
    // Three keys, the unauthorized one and the wrong password; the encrypted key never left.
    EXPECT_EQ(sshd.auth_requests_logged(), 5);
}

TEST(SshdFixture, TheInstallLineRunsTheScriptedInstallThroughRealBash) {
    SshdInstance sshd;
    // The steps run in the order given. The `bash` step is shell code and sees the variables of
    // the install line, which proves that they reach the script; the status 3 shows that the
    // script's own exit code comes back.
    sshd.set_install_script(BoxScript()
                                .line("[PHASE 1/8] lang=$BKF_BOX_LANG")
                                .bash("echo \"noninteractive=$BKF_NONINTERACTIVE\" >&2")
                                .err("to stderr\n")
                                .out("no line end")
                                .write_result("{\"plane_login\":\"owner@box\"}\n")
                                .exit_with(3));
    auto s = connect_to(sshd.host(), sshd.user());
    ASSERT_EQ(password_auth(s, sshd.password()), SSH_AUTH_SUCCESS);
    auto r = exec(s, kInstallLine);
    // printf's format is bytes, not shell text: "$BKF_BOX_LANG" stays as written.
    EXPECT_EQ(r.out(), "[PHASE 1/8] lang=$BKF_BOX_LANG\nno line end");
    EXPECT_EQ(r.err(), "noninteractive=1\nto stderr\n");
    EXPECT_EQ(r.exit_status, 3);
    // The fake records what it was called with, so a changed install line shows up here.
    EXPECT_EQ(sshd.curl_arguments(), (std::vector<std::string>{"-fsSL", "https://box.invalid/install.sh"}));

    auto cat = exec(s, "cat /etc/brackenfold/install-result.json");
    EXPECT_EQ(cat.out(), "{\"plane_login\":\"owner@box\"}\n");
    // The same file read from outside the box, which has to match what a user inside it sees.
    EXPECT_EQ(sshd.read_result_file(), cat.out());
    EXPECT_FALSE(fs::exists("/etc/brackenfold")) << "the box's folder leaked into the real /etc";
    EXPECT_FALSE(fs::exists("/usr/local/bin/brackenfold-sync-invite"));

    // From here on the fake curl writes only to stderr. Bash then reads an empty script and ends
    // with 0, so a status of 0 alone does not prove an installation.
    sshd.set_download_failure("curl: (6) Could not resolve host: box.invalid\n");
    auto failed = exec(s, kInstallLine);
    EXPECT_EQ(failed.err(), "curl: (6) Could not resolve host: box.invalid\n");
    EXPECT_EQ(failed.exit_status, 0) << "bash runs the empty script";
}

TEST(SshdFixture, ResultFileWrittenFromOutsideIsWhatTheBoxSees) {
    SshdInstance sshd;
    auto s = connect_to(sshd.host(), sshd.user());
    ASSERT_EQ(password_auth(s, sshd.password()), SSH_AUTH_SUCCESS);
    // Before anything is written there is no file, so cat has to fail.
    EXPECT_NE(exec(s, "cat /etc/brackenfold/install-result.json").exit_status, 0);
    sshd.write_result_file("[1,2]");
    EXPECT_EQ(exec(s, "cat /etc/brackenfold/install-result.json").out(), "[1,2]");
    // Now with mode 0600 and not owned by the login user, so cat exits with 1 although the file is
    // there.
    sshd.write_result_file("{}", 0600, false);
    EXPECT_EQ(exec(s, "cat /etc/brackenfold/install-result.json").exit_status, 1) << "root's 0600 file was readable";
    sshd.remove_result_file();
    EXPECT_EQ(sshd.read_result_file(), std::nullopt);
}

TEST(SshdFixture, InviteRecordsItsArgumentsAndAnswersAsTold) {
    SshdInstance sshd;
    sshd.set_invite("not allowed\n", 4, "on stderr\n");
    auto s = connect_to(sshd.host(), sshd.user());
    ASSERT_EQ(password_auth(s, sshd.password()), SSH_AUTH_SUCCESS);
    EXPECT_FALSE(sshd.invite_ran());
    // In the shell this reads 'it'\''s me' '' --json: the first argument becomes "it's me", the
    // second is empty and must not get lost, and the third is the flag.
    auto r = exec(s, "brackenfold-sync-invite 'it'\\''s me' '' --json");
    EXPECT_EQ(r.out(), "not allowed\n");
    EXPECT_EQ(r.err(), "on stderr\n");
    EXPECT_EQ(r.exit_status, 4);
    EXPECT_TRUE(sshd.invite_ran());
    EXPECT_EQ(sshd.invite_arguments(), (std::vector<std::string>{"it's me", "", "--json"}));
}

TEST(SshdFixture, RestartPresentsANewHostKeyOnTheSameAddress) {
    SshdInstance sshd;
    const std::string host = sshd.host();
    const std::string before = sshd.host_public_key();
    // The same address with another key is what a client meets when a known host changes its
    // identity.
    sshd.restart_with_new_host_key(testsupport::HostKeyType::Ecdsa);
    EXPECT_EQ(sshd.host(), host);
    EXPECT_NE(sshd.host_public_key(), before);
    EXPECT_EQ(sshd.host_public_key().rfind("ecdsa-sha2-nistp256 ", 0), 0u);
    auto s = connect_to(sshd.host(), sshd.user());
    EXPECT_EQ(server_key(s), sshd.host_public_key());
    s.reset();  // counted once the connection's end is logged
    // Connecting and reading the host key are not login attempts, so the count has to be zero.
    EXPECT_EQ(sshd.auth_requests_logged(), 0);
}

TEST(SshdFixture, StopEndsEveryProcessAndRemovesTheUser) {
    std::string user;
    std::string home;
    // Kept outside the block so that it can be checked after the fixture's destructor has run.
    std::vector<pid_t> left;
    {
        SshdInstance sshd;
        user = sshd.user();
        passwd* pw = ::getpwnam(user.c_str());
        ASSERT_NE(pw, nullptr);
        const uid_t uid = pw->pw_uid;
        home = pw->pw_dir;
        // Declared after the fixture, so the session is closed before the box is torn down.
        auto s = connect_to(sshd.host(), sshd.user());
        ASSERT_EQ(password_auth(s, sshd.password()), SSH_AUTH_SUCCESS);
        // A process that outlives its session, as a box's services would.
        EXPECT_EQ(exec(s, "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo started").out(), "started\n");
        // Taken while the box still runs. It must not be empty, or the check after the block would
        // pass without proving anything.
        left = processes_of(uid);
        EXPECT_FALSE(left.empty());
    }
    EXPECT_EQ(::getpwnam(user.c_str()), nullptr);
    EXPECT_FALSE(fs::exists(home));
    // By process id: the freed user id may already belong to a parallel test's user.
    for (pid_t pid : left) EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << pid << " outlived the fixture";
}

TEST(SshdFixture, InstancesSideBySideTakeAddressesOfTheirOwn) {
    // All three are alive at once, so a shared address or user name would show here as equal
    // values.
    SshdInstance a;
    SshdInstance b;
    SshScriptServer c;
    EXPECT_NE(a.host(), b.host());
    EXPECT_NE(a.user(), b.user());
    EXPECT_NE(c.host(), a.host());
    EXPECT_NE(c.host(), b.host());
}

TEST(SshdFixture, ALoginShellWithoutProcessSubstitution) {
    // Only the shell is set; the other options keep their defaults.
    SshdInstance sshd({.shell = "/bin/sh"});
    auto s = connect_to(sshd.host(), sshd.user());
    ASSERT_EQ(password_auth(s, sshd.password()), SSH_AUTH_SUCCESS);
    // <(...) is not part of the plain sh grammar, so the line is refused while it is parsed and
    // nothing of it runs.
    auto r = exec(s, kInstallLine);
    EXPECT_NE(r.exit_status, 0);
    EXPECT_NE(r.err().find("Syntax error"), std::string::npos) << r.err();
}

TEST(SshScriptServer, SendsEachStepAsItsOwnPacket) {
    SshScriptServer server;
    server.on_exec([](const std::string& command) -> std::vector<ChannelStep> {
        if (command != "go") return {ChannelStep::exit_status(127)};
        // A two-byte UTF-8 sequence is cut between two packets, as can happen on a real link.
        // "\xB6" and "c" are separate literals because c is a hex digit and would otherwise be
        // read as part of the escape. The last step sends data after the exit status.
        return {ChannelStep::out("ab\xD0"),
                ChannelStep::out("\xB6"
                                 "c"),
                ChannelStep::err("d\n"), ChannelStep::exit_status(0), ChannelStep::out("late")};
    });
    auto s = connect_to(server.host(), "anyone");
    EXPECT_EQ(server_key(s), server.host_public_key());
    ASSERT_EQ(password_auth(s, "pw 'x'"), SSH_AUTH_SUCCESS);
    // The blank and the quotes must arrive unchanged.
    EXPECT_TRUE(server.received_password("pw 'x'"));
    auto r = exec(s, "go");
    // Four data steps give four chunks, neither merged nor mended at the cut character, and "late"
    // is still received after the status.
    EXPECT_EQ(r.chunks, (std::vector<Chunk>{{false, "ab\xD0"},
                                            {false,
                                             "\xB6"
                                             "c"},
                                            {true, "d\n"},
                                            {false, "late"}}));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(server.commands(), (std::vector<std::string>{"go"}));
    EXPECT_TRUE(server.other_requests().empty());
}

TEST(SshScriptServer, ClosesWithoutExitStatusWhenToldTo) {
    SshScriptServer server;
    // The script ends without an exit status step, so the channel just closes.
    server.on_exec([](const std::string&) { return std::vector<ChannelStep>{ChannelStep::out("x")}; });
    testsupport::TempDir dir;  // the test's own: a repeated run makes its key anew
    testsupport::Command keygen;
    keygen.program = "ssh-keygen";
    keygen.args = {"-q", "-t", "ed25519", "-N", "", "-f", dir.file("k")};
    auto made = testsupport::run(keygen);
    ASSERT_TRUE(made.ok() && made->exited_with(0));
    auto s = connect_to(server.host(), "anyone");
    ASSERT_EQ(key_auth(s, dir.file("k")), SSH_AUTH_SUCCESS);
    auto r = exec(s, "anything");
    EXPECT_EQ(r.out(), "x");
    // Still the starting value of Exec, while `closed` shows that the channel ended properly and
    // the polling did not just run out.
    EXPECT_EQ(r.exit_status, -1);
    EXPECT_TRUE(r.closed);
}

TEST(SshScriptServer, ReKeysWithItsSecondHostKeyBeforeTheNextSteps) {
    SshScriptServer server;
    server.on_exec([](const std::string& command) -> std::vector<ChannelStep> {
        if (command != "go") return {ChannelStep::out("plain\n"), ChannelStep::exit_status(0)};
        // The key exchange falls between two outputs, so "before" travels under the first host key
        // and "after" under the second.
        return {ChannelStep::out("before\n"), ChannelStep::rekey_with_second_host_key(), ChannelStep::out("after\n"),
                ChannelStep::exit_status(0)};
    });
    EXPECT_NE(server.second_host_public_key(), server.host_public_key());
    auto s = connect_to(server.host(), "anyone");
    EXPECT_EQ(server_key(s), server.host_public_key());
    ASSERT_EQ(password_auth(s, "pw"), SSH_AUTH_SUCCESS);
    auto r = exec(s, "go");
    // The exchange must leave no trace in the output.
    EXPECT_EQ(r.out(), "before\nafter\n");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(server_key(s), server.second_host_public_key());
    // The connection goes on under the second key.
    EXPECT_EQ(exec(s, "again").out(), "plain\n");
    EXPECT_EQ(server_key(s), server.second_host_public_key());
}

TEST(SshScriptServer, DropsTheConnectionOnAnAuthenticationRequest) {
    SshScriptServer server;
    server.set_auth_reply(testsupport::AuthReply::Drop);
    // A dropped connection gives SSH_AUTH_ERROR, a refused password SSH_AUTH_DENIED; callers need
    // to tell the two apart.
    auto s = connect_to(server.host(), "anyone");
    EXPECT_EQ(password_auth(s, "secret"), SSH_AUTH_ERROR);
    EXPECT_EQ(server.auth_methods(), (std::vector<std::string>{"password"}));
    server.set_auth_reply(testsupport::AuthReply::Refuse);
    // The first connection is gone, so the second reply needs a new one.
    auto again = connect_to(server.host(), "anyone");
    EXPECT_EQ(password_auth(again, "secret"), SSH_AUTH_DENIED);
}

TEST(TestSshd, ServesTheScriptedBoxUntilItsInputCloses) {
    // Named from the child's side: `in` becomes its standard input, `out` its standard output.
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    // The child closes its copy of in[1]. If it kept it, its own input would stay open after the
    // test closes the other copy, and it would never end.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[1]);
        ::close(out[0]);
        ::execl(TEST_SSHD_PATH, TEST_SSHD_PATH, "--pause-ms", "0", "--invite-link", "brackenfold-sync://pair?token=t",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The ready line, or what came of it by the deadline: test-sshd is killed then.
    std::string line;
    // One deadline for the whole line: the time left is worked out anew for each byte, so a slow
    // trickle cannot stretch it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Reads single bytes, so nothing after the line end is taken from the pipe.
    for (char c = 0; c != '\n';) {
        pollfd p{out[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // Gives up when the time is over, when poll times out or fails, or when the read brings no
        // byte because the child has closed its output.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0 || ::read(out[0], &c, 1) != 1) {
            testsupport::wait_bounded(pid, std::chrono::milliseconds(0));
            break;
        }
        if (c != '\n') line += c;
    }
    // Parsing without exceptions: a cut or empty line gives a discarded value, which is not an
    // object, so the next check fails and prints what was read.
    auto ready = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(ready.is_object()) << line;
    for (const char* key : {"host", "user", "password_file", "key_file", "result_file", "invite_argv_file", "sshd_log"})
        EXPECT_TRUE(ready.contains(key) && ready[key].is_string()) << key;
    // Copied out because it is needed once more after test-sshd has ended.
    const std::string user = ready.value("user", "");
    struct stat st {};
    ASSERT_EQ(::stat(ready.value("password_file", "").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    {
        // Lives in a block of its own, so the connection is closed before test-sshd is told to
        // stop.
        auto s = connect_to(ready.value("host", ""), user);
        ASSERT_EQ(key_auth(s, ready.value("key_file", "")), SSH_AUTH_SUCCESS);
        auto install = exec(s, kInstallLine);
        EXPECT_EQ(install.exit_status, 0);
        // The markers the set-up wizard moves its progress bar by, in order.
        std::vector<int> phases;
        std::istringstream lines(install.out());
        // "[PHASE 3/8] text" gives "3" and "text". The second part may match nothing, which is why
        // it is checked for being empty below.
        const std::regex marker(R"(^\[PHASE (\d)/8\]\s*(.*)$)");
        for (std::string l; std::getline(lines, l);) {
            std::smatch m;
            if (std::regex_match(l, m, marker)) {
                phases.push_back(std::stoi(m[1]));
                EXPECT_FALSE(m[2].str().empty()) << l;
            }
        }
        // Every phase exactly once and in rising order; a missing or repeated marker changes the
        // vector.
        EXPECT_EQ(phases, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
        auto result = nlohmann::json::parse(exec(s, "cat /etc/brackenfold/install-result.json").out(), nullptr, false);
        for (const char* key :
             {"plane_login", "admin_password", "finish_command", "vantor_url", "plane_url", "owner_pair_link"})
            EXPECT_TRUE(result.contains(key) && result[key].is_string()) << key;
        // Compared as parsed JSON, so the copy read over SSH and the file outside have to agree in
        // content.
        EXPECT_EQ(result,
                  nlohmann::json::parse(testsupport::read_file(ready.value("result_file", "")), nullptr, false));
        EXPECT_EQ(exec(s, "brackenfold-sync-invite 'Ann Lee' --json").out(),
                  "{\"link\":\"brackenfold-sync://pair?token=t\"}\n");
        // Each argument is followed by a nul: 7 + 1 bytes for "Ann Lee" and 6 + 1 for "--json"
        // make 15. The length is given because the text would otherwise end at the first nul.
        EXPECT_EQ(testsupport::read_file(ready.value("invite_argv_file", "")), std::string("Ann Lee\0--json\0", 15));
    }

    ::close(in[1]);  // the caller went away
    auto status = testsupport::wait_bounded(pid);
    ASSERT_TRUE(status.has_value()) << "test-sshd did not end once its input closed";
    // It has to exit by itself with 0; an end by a signal would also give a status but fails here.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    ::close(out[0]);
    EXPECT_EQ(::getpwnam(user.c_str()), nullptr) << "the test user outlived test-sshd";
}
