// The host-key store: first contact pins the key, a changed key is refused and the pin
// kept, concurrent first contacts lose nothing, and a store that cannot be trusted
// fails instead of accepting.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bounded_child.hpp"
#include "installer/host_keys.hpp"
#include "scoped_env.hpp"

namespace {

using installer::host_keys::check;
using installer::host_keys::HostKey;
using installer::host_keys::Verdict;

// The second key shares the first one's type and differs in its data; the third differs in type as
// well. Together they cover both ways a host's key can change.
const HostKey kEd{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIEm7Yk1wq4w0QmXkTq1b1pDS1c8yJbOuq0JqfQJmDmVz"};
const HostKey kEdOther{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIFr8mN0x7vOQ1E4e7T0d7JmBX2mG2uWcO3W0q3qVw6Xb"};
const HostKey kEcdsa{"ecdsa-sha2-nistp256", "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTY="};

// Reads the bytes as they are, with no newline translation. A file that cannot be opened gives an
// empty string, just as an empty file does.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string store_of(const testenv::TempDir& dir) { return dir / installer::host_keys::kFileName; }

TEST(InstallerHostKeys, FirstContactStoresThenTheSameKeyIsAcceptedAndAnotherRefused) {
    testenv::TempDir dir;
    auto first = check(dir.path(), "203.0.113.10", kEd);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(*first, Verdict::Stored);
    // One entry is the escaped host, the port 22, the key type and the key data, parted by single
    // spaces and ended by a line feed.
    EXPECT_EQ(slurp(store_of(dir)), "203.0.113.10 22 " + kEd.type + " " + kEd.base64 + "\n");

    auto again = check(dir.path(), "203.0.113.10", kEd);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, Verdict::Accepted);

    const std::string before = slurp(store_of(dir));
    // A host has one pinned key in all, not one for each type: an ECDSA key is refused as changed
    // even though only an Ed25519 key is stored.
    for (const HostKey& other : {kEdOther, kEcdsa}) {
        auto changed = check(dir.path(), "203.0.113.10", other);
        ASSERT_TRUE(changed.ok());
        EXPECT_EQ(*changed, Verdict::Changed) << other.type;
    }
    EXPECT_EQ(slurp(store_of(dir)), before) << "a refused key must leave the stored one in place";
    // The original key must still be accepted, which shows that the refusals did not replace the
    // pin.
    EXPECT_EQ(*check(dir.path(), "203.0.113.10", kEd), Verdict::Accepted);
}

// Entries are keyed by the host text exactly: a name and its address, or texts that
// differ only in case or spacing, are different hosts.
TEST(InstallerHostKeys, HostTextsAreKeptExactlyAndRoundTrip) {
    testenv::TempDir dir;
    // "a b" and "a%20b" are the pair to watch: were the percent sign not escaped too, both would
    // be written as a%20b and share one entry. The empty text counts as a host as well.
    const std::vector<std::string> hosts = {"box.example",  "BOX.example", " box.example", "box.example ",
                                            "a b",          "a%20b",       "100%",        "line\nend",
                                            "cr\rlf",       "tab\there",   "коробка.рф",  "::1",
                                            "203.0.113.10", "x:2222",      ""};
    // The three passes run over the whole list one after the other. Two hosts that shared an entry
    // would show in the first pass, where the second of them would come back Accepted instead of
    // Stored. The last pass shows that the refusals of the second changed nothing.
    for (const auto& h : hosts) EXPECT_EQ(*check(dir.path(), h, kEd), Verdict::Stored) << h;
    for (const auto& h : hosts) EXPECT_EQ(*check(dir.path(), h, kEcdsa), Verdict::Changed) << h;
    for (const auto& h : hosts) EXPECT_EQ(*check(dir.path(), h, kEd), Verdict::Accepted) << h;

    std::string content = slurp(store_of(dir));
    std::size_t lines = 0;
    // A line feed written raw from "line\nend" would split its entry and push this count above the
    // number of hosts.
    for (char c : content) lines += c == '\n';
    EXPECT_EQ(lines, hosts.size()) << "every host takes exactly one line";
    // The space becomes %20, while the percent sign of the host "a%20b" becomes %25, giving
    // a%2520b.
    EXPECT_NE(content.find("a%20b 22 "), std::string::npos);
    EXPECT_NE(content.find("a%2520b 22 "), std::string::npos);
    EXPECT_NE(content.find("line%0Aend 22 "), std::string::npos);
}

TEST(InstallerHostKeys, EscapingRoundTripsAndRejectsBrokenEscapes) {
    using installer::host_keys::escape_host;
    using installer::host_keys::unescape_host;
    // The length 8 is given because a plain literal would end at the NUL byte.
    for (const std::string& h : std::vector<std::string>{"plain", "a b%c\nd\re\tf", "%%", std::string("nul\0byte", 8), "\x7f"}) {
        std::string e = escape_host(h);
        // Spaces part the fields and line feeds end the entries, so neither may survive in an
        // escaped host.
        EXPECT_EQ(e.find_first_of(" \n\r\t"), std::string::npos) << e;
        EXPECT_EQ(unescape_host(e), h);
    }
    // Refused are a percent sign without two hex digits after it, and raw white space, which an
    // escaped host does not contain.
    for (const char* broken : {"%", "%2", "%zz", "a b", "a\tb"}) EXPECT_FALSE(unescape_host(broken)) << broken;
}

TEST(InstallerHostKeys, CreatesTheDataFolderOnFirstContact) {
    testenv::TempDir dir;
    // None of the three levels exists, so the whole chain of folders has to be made. The second
    // check then finds the entry that the first one wrote there.
    const std::string nested = dir / "never/paired/yet";
    EXPECT_EQ(*check(nested, "box", kEd), Verdict::Stored);
    EXPECT_EQ(*check(nested, "box", kEd), Verdict::Accepted);
}

TEST(InstallerHostKeys, UsesTheDataFolderFromTheEnvironment) {
    testenv::TempDir dir;
    testenv::ScopedEnv env;
    env.set("BKF_DATA_DIR", dir / "data");
    EXPECT_EQ(*installer::host_keys::check_in_data_folder("box", kEd), Verdict::Stored);
    // The file name is spelled out here instead of taken from kFileName, so a change of the
    // constant, which would leave existing pins behind, fails this test.
    EXPECT_EQ(slurp(dir / "data/box-host-keys"), "box 22 " + kEd.type + " " + kEd.base64 + "\n");
}

// A check made in a child process: a store that makes it block (a pipe opened for
// reading waits for a writer) fails the test at the deadline instead of hanging it.
struct Checked {
    bool timed_out = false;
    bool accepted = false;
    std::string error;
};
// The child answers in text: "accepted" for any result that is ok, whatever its verdict, else
// "refused:" and the error. A child that dies without writing leaves accepted false and the error
// empty, so callers must also check the error text to tell a refusal from a crash.
Checked bounded_check(const std::string& dir, const std::string& host, const HostKey& key) {
    auto end = testsupport::run_in_child(
        [&](int fd) {
            auto r = check(dir, host, key);
            return testsupport::write_all(fd, r.ok() ? std::string("accepted") : "refused:" + r.error()) ? 0 : 1;
        },
        std::chrono::seconds(20));
    Checked out;
    out.timed_out = end.timed_out;
    out.accepted = end.out == "accepted";
    // 8 is the length of "refused:".
    if (end.out.rfind("refused:", 0) == 0) out.error = end.out.substr(8);
    return out;
}

// A store that cannot be read, parsed or written fails with a sentence naming it, and
// nothing is accepted.
TEST(InstallerHostKeys, AStoreThatCannotBeTrustedFails) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas below capture nothing and get the folder as
        // their argument.
        void (*prepare)(const testenv::TempDir&);
        const char* expected_start;
    };
    // Each preparation starts from an empty data folder with mode 0700 and spoils one thing. The
    // cut-off entry has all its fields and lacks only the final line feed, yet it is refused,
    // since a line without its end may be incomplete.
    const Case cases[] = {
        {"store is a folder", [](const testenv::TempDir& d) { ::mkdir((d / "data/box-host-keys").c_str(), 0700); },
         "can't read the host key store "},
        {"damaged line",
         [](const testenv::TempDir& d) {
             // The first line is valid, so the failure has to come from the second: one bad line
             // spoils the whole store.
             std::ofstream(d / "data/box-host-keys") << "box 22 ssh-ed25519 AAAA\nthis is not an entry\n";
         },
         "the host key store "},
        {"wrong port",
         [](const testenv::TempDir& d) { std::ofstream(d / "data/box-host-keys") << "box 2222 ssh-ed25519 AAAA\n"; },
         "the host key store "},
        {"cut-off last line",
         [](const testenv::TempDir& d) { std::ofstream(d / "data/box-host-keys") << "box 22 ssh-ed25519 AAAA"; },
         "the host key store "},
        {"data folder is a file",
         [](const testenv::TempDir& d) {
             ::rmdir((d / "data").c_str());
             std::ofstream(d / "data") << "x";
         },
         "can't create the folder of the host key store "},
        {"lock cannot be taken",
         [](const testenv::TempDir& d) { ::mkdir((d / "data/box-host-keys.lock").c_str(), 0700); },
         "can't lock the host key store "},
        // Whoever could write the store could pin a key of their own for a box.
        {"data folder open to all", [](const testenv::TempDir& d) { ::chmod((d / "data").c_str(), 0777); },
         "bad ownership or modes for "},
        {"data folder of another user",
         [](const testenv::TempDir& d) { ASSERT_EQ(::chown((d / "data").c_str(), 65534, 65534), 0) << "run as root"; },
         "bad ownership or modes for "},
        {"store is a pipe", [](const testenv::TempDir& d) { ::mkfifo((d / "data/box-host-keys").c_str(), 0600); },
         "can't read the host key store "},
        {"link at the lock",
         [](const testenv::TempDir& d) {
             (void)::symlink((d / "elsewhere").c_str(), (d / "data/box-host-keys.lock").c_str());
         },
         "can't lock the host key store "},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so that one case's damage cannot cause the next one's
        // failure.
        testenv::TempDir dir;
        ::mkdir((dir / "data").c_str(), 0700);
        c.prepare(dir);
        // None of the prepared stores lists this host. A check that merely skipped what it could
        // not read would take it for a first contact, store the key and count as accepted.
        auto r = bounded_check(dir / "data", "other-host", kEd);
        ASSERT_FALSE(r.timed_out) << c.name << ": the check blocked";
        ASSERT_FALSE(r.accepted) << c.name;
        EXPECT_EQ(r.error.rfind(c.expected_start, 0), 0u) << c.name << ": " << r.error;
        EXPECT_NE(r.error.find(dir / "data"), std::string::npos) << c.name << ": " << r.error;
        // The link points to a name that does not exist, so this file could appear only if the
        // lock file were created through the link.
        EXPECT_FALSE(std::ifstream(dir / "elsewhere").good()) << c.name << ": a link was followed";
    }

    testenv::TempDir dir;
    std::ofstream(dir / "box-host-keys") << "box 22 ssh-ed25519 AAAA\ngarbage\n";
    auto r = bounded_check(dir.path(), "box", HostKey{"ssh-ed25519", "AAAA"});
    ASSERT_FALSE(r.timed_out) << "the check blocked";
    ASSERT_FALSE(r.accepted) << "a damaged store must not vouch even for a key it lists";
    EXPECT_NE(r.error.find("line 2"), std::string::npos) << r.error;
    EXPECT_EQ(slurp(dir / "box-host-keys"), "box 22 ssh-ed25519 AAAA\ngarbage\n");
}

// A data folder that is a link to a folder of the user's own is used, as the helper uses
// it; one that leads to a folder others may write to is refused, named as given.
TEST(InstallerHostKeys, ALinkedDataFolderIsCheckedAndUsed) {
    testenv::TempDir dir;
    ASSERT_EQ(::mkdir((dir / "real").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "data").c_str()), 0);
    auto r = check(dir / "data", "box", kEd);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, Verdict::Stored);
    // Read through the real folder to show that the entry went to the link's target.
    EXPECT_EQ(slurp(dir / "real/box-host-keys"), "box 22 " + kEd.type + " " + kEd.base64 + "\n");

    // The mode is changed on the target and not on the link. The key was pinned a moment ago and
    // would be accepted, so the refusal comes from the folder alone, and its text names the link's
    // path, not the target's.
    ASSERT_EQ(::chmod((dir / "real").c_str(), 0777), 0);
    r = check(dir / "data", "box", kEd);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "bad ownership or modes for " + (dir / "data") +
                             ": others may write to it, so nothing in it is used. Take their write access away "
                             "(chmod go-w " + (dir / "data") + "), then try again.");
}

// The store is read and written through the folder that was opened and checked: once it
// is open, what now stands at its name is never used.
TEST(InstallerHostKeys, TheStoreIsReachedThroughTheCheckedFolder) {
    testenv::TempDir dir;
    ASSERT_EQ(::mkdir((dir / "data").c_str(), 0700), 0);
    std::ofstream(dir / "data/box-host-keys") << "box 22 " << kEd.type << " " << kEd.base64 << "\n";
    // From here on the test holds the opened folder. The rename moves that folder away, and a
    // second one with another key for the same host takes its old name.
    auto folder = installer::host_keys::open_folder(dir / "data");
    ASSERT_TRUE(folder.ok()) << folder.error();
    ASSERT_EQ(::rename((dir / "data").c_str(), (dir / "moved").c_str()), 0);
    ASSERT_EQ(::mkdir((dir / "data").c_str(), 0700), 0);
    std::ofstream(dir / "data/box-host-keys") << "box 22 " << kEdOther.type << " " << kEdOther.base64 << "\n";

    // Looked up by name, this would read the new folder and answer Changed. Accepted proves that
    // the opened folder was read.
    auto r = check(*folder, "box", kEd);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, Verdict::Accepted);
    // A new host makes the check write as well, and the entry must land in the moved folder, not
    // in the one now at the old name.
    r = check(*folder, "new-box", kEcdsa);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, Verdict::Stored);
    EXPECT_NE(slurp(dir / "moved/box-host-keys").find("new-box"), std::string::npos);
    EXPECT_EQ(slurp(dir / "data/box-host-keys").find("new-box"), std::string::npos);
}

// Each number has its own key, so entries that got mixed up show as Changed instead of passing.
HostKey key_for(int i) { return HostKey{"ssh-ed25519", "KEY" + std::to_string(i)}; }

// Asks again for every host with its own key. Accepted means the entry survived; a lost one would
// come back Stored, because the check would take it for a first contact.
void expect_all_present(const std::string& dir, int count, const std::string& prefix) {
    for (int i = 0; i < count; ++i) {
        auto r = check(dir, prefix + std::to_string(i), key_for(i));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, Verdict::Accepted) << prefix << i << " was lost";
    }
}

TEST(InstallerHostKeys, ManyThreadsMakingFirstContactsAtOnceLoseNothing) {
    testenv::TempDir dir;
    constexpr int kThreads = 24;
    constexpr int kEach = 10;
    std::vector<std::thread> threads;
    // One counter for each thread, sized before any starts, so the threads write to separate
    // elements and need no lock of their own.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, since the loop goes on changing it while the
        // threads run.
        threads.emplace_back([&, t] {
            for (int k = 0; k < kEach; ++k) {
                // Gives every thread its own range of hosts: thread 2 at step 3 uses host 23, and
                // the 24 threads cover 0 to 239. No host is tried twice, so any verdict but Stored
                // is a failure.
                int i = t * kEach + k;
                auto r = check(dir.path(), "host-" + std::to_string(i), key_for(i));
                if (!r.ok() || *r != Verdict::Stored) ++failures[static_cast<std::size_t>(t)];
            }
        });
    }
    // All threads must have ended before their counters are read and the store is checked.
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<std::size_t>(t)], 0) << "thread " << t;
    expect_all_present(dir.path(), kThreads * kEach, "host-");
}

// Separate processes share no memory, so only a lock that works between processes can keep their
// writes apart; the threads above could also pass with one held inside the process.
TEST(InstallerHostKeys, SeveralProcessesMakingFirstContactsAtOnceLoseNothing) {
    testenv::TempDir dir;
    constexpr int kProcesses = 6;
    constexpr int kEach = 15;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child counts its failures and reports them only through its exit status. It
            // leaves with _exit, which runs no destructors or exit handlers, so its copy of the
            // temporary folder object is not destroyed while the others still use the folder.
            int bad = 0;
            for (int k = 0; k < kEach; ++k) {
                int i = p * kEach + k;
                auto r = check(dir.path(), "proc-" + std::to_string(i), key_for(i));
                if (!r.ok() || *r != Verdict::Stored) ++bad;
            }
            ::_exit(bad == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        // The wait has a deadline, so processes that block each other on the lock fail the test
        // instead of hanging it.
        auto status = testsupport::wait_bounded(pid);
        ASSERT_TRUE(status.has_value()) << "child " << pid << " did not end in time";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "child " << pid;
    }
    expect_all_present(dir.path(), kProcesses * kEach, "proc-");
}

}  // namespace
