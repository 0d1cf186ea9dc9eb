// Another local user who may rename entries in the folder above a parent of the data
// folder (open to everyone, without the sticky bit) swaps that parent with a folder of
// theirs again and again while the owner, not root, runs status, share and unshare. A
// run that meets their folder at the parent's place goes on below it as far as their
// folders let the owner: their data folder is refused, a folder of theirs the owner may
// not pass is refused by its own name, a missing data folder is made, private and
// without a record, where their folder lets the owner make it and is not made where it
// does not, and their link leads to some other folder of the owner's. Whatever happens,
// no run sends them anything, saves a record of theirs, or changes anything of theirs,
// and the owner's record and secret stay as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <set>

#include "exchange_loop.hpp"
#include "peers.hpp"
#include "test_user.hpp"

namespace clitest {
namespace {

namespace fs = std::filesystem;

// About half the runs meet their folder. This many rounds show each outcome of a case in
// almost every test run; it is a count, not a time, so a slow machine only takes longer.
constexpr int kRounds = 12;

// The owner's data folder and its parents, below the folder anyone may rename in.
const std::string kParent = "cfg";
const std::string kBelow = "Brackenfold/Tidewell";

enum class Theirs {
    Nothing,     // an empty folder
    Record,      // Brackenfold/Tidewell with a record naming their server and a link to the owner's secrets
    ParentOnly,  // Brackenfold, empty
    Link,        // Brackenfold with Tidewell a link to a folder of the owner's that is not the data folder
};

enum class Outcome {
    Worked,
    Refused,       // the ownership text for their data folder
    KeptOut,       // the ownership text for a folder of theirs on the way that the owner may not pass
    NotPaired,     // no record in the folder of the owner's found or made below theirs
    CannotCreate,  // their folder does not let the owner make the missing data folder
};

std::ostream& operator<<(std::ostream& os, Outcome o) {
    switch (o) {
        case Outcome::Worked: return os << "worked";
        case Outcome::Refused: return os << "refused";
        case Outcome::KeptOut: return os << "kept out";
        case Outcome::NotPaired: return os << "not paired";
        case Outcome::CannotCreate: return os << "cannot create";
    }
    return os;
}

struct ParentSwap {
    std::string name;
    Theirs holds;
    // The mode of their innermost folder: open to all (0777), open to be passed (0755)
    // or closed (0700). Their other folders are open to be passed.
    mode_t mode;
    // How a run may end besides working, when it meets their folder.
    std::set<Outcome> swapped;
};

void PrintTo(const ParentSwap& c, std::ostream* os) { *os << c.name; }

// One entry as lstat and its bytes show it.
struct Entry {
    ino_t inode = 0;
    uid_t owner = 0;
    mode_t mode = 0;
    std::string bytes;  // a file's bytes, a link's target
    bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << "inode " << e.inode << " user " << e.owner << " mode " << std::oct << e.mode << std::dec;
}

// Everything under a folder (the folder itself as ""), links not followed: their link
// to the secrets leads back to itself while the folders stand under their own names.
void walk(const fs::path& root, const fs::path& at, std::map<std::string, Entry>& out) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return;
    Entry e{st.st_ino, st.st_uid, st.st_mode, ""};
    if (S_ISREG(st.st_mode)) e.bytes = read_file(at.string()).value_or("?");
    if (S_ISLNK(st.st_mode)) e.bytes = fs::read_symlink(at).string();
    out[at == root ? "" : at.lexically_relative(root).string()] = e;
    if (S_ISDIR(st.st_mode))
        for (const auto& in : fs::directory_iterator(at)) walk(root, in.path(), out);
}

std::map<std::string, Entry> tree(const fs::path& root) {
    std::map<std::string, Entry> out;
    walk(root, root, out);
    return out;
}

class DataFolderParentSwap : public ::testing::TestWithParam<ParentSwap> {
protected:
    void SetUp() override {
        if (!testsupport::TestUser::can_create())
            GTEST_SKIP() << "needs root and useradd to make the other local user (CI runs as root)";
        other.emplace();

        owner.provision_url = box.url();
        owner.employee_id = 7;
        owner.folders = {{"bf-7-a", "Invoices", "/home/ann/Invoices", "/srv/brackenfold/ann/bf-7-a"}};
        data = sandbox.dir().file(kParent + "/" + kBelow);
        write_file(data + "/client-config.json", layout(owner));
        secret = data + "/secrets/" + fs::path(secret_file(sandbox, "box.test")).filename().string();
        write_file(secret, kSessionSecret);
        box.add_folder("bf-7-a", "Invoices", "/srv/brackenfold/ann/bf-7-a");
        engine.put_folder({{"id", "bf-7-a"}, {"path", "/home/ann/Invoices"}});
        fs::create_directories(sandbox.dir().file("shares/Photos"));
        photos = fs::canonical(sandbox.dir().file("shares/Photos")).string();
        write_file(elsewhere() + "/notes.txt", "the owner's own");
        // The owner's folders, private as the helper makes them.
        for (const std::string& mine : {sandbox.dir().file(kParent), elsewhere(), sandbox.dir().file("home")})
            ASSERT_NO_FATAL_FAILURE(hand_over(mine, kNobody, kNobody, 0700));

        // The folder above the parent: anyone may add, remove and rename entries.
        ASSERT_EQ(::chmod(sandbox.dir().path().c_str(), 0777), 0);

        fs::create_directory(theirs());
        switch (GetParam().holds) {
            case Theirs::Nothing:
                break;
            case Theirs::Record: {
                // While it stands at the parent's place, the link reaches the owner's
                // secrets, which then stand below their folder's name.
                Config trap = owner;
                trap.provision_url = theirs_box.url();
                write_file(theirs() + "/" + kBelow + "/client-config.json", layout(trap));
                fs::create_symlink("../../../theirs/" + kBelow + "/secrets", theirs() + "/" + kBelow + "/secrets");
                break;
            }
            case Theirs::ParentOnly:
                fs::create_directory(theirs() + "/Brackenfold");
                break;
            case Theirs::Link:
                fs::create_directory(theirs() + "/Brackenfold");
                fs::create_symlink(elsewhere(), theirs() + "/" + kBelow);
                break;
        }
        ASSERT_NO_FATAL_FAILURE(hand_over(theirs(), other->uid(), other->gid(), 0755));
        for (const auto& [name, entry] : tree(theirs()))
            if (S_ISDIR(entry.mode) && name.size() > innermost.size()) innermost = name;
        ASSERT_EQ(::chmod(theirs(innermost).c_str(), GetParam().mode), 0);
    }

    // Hands a folder and everything in it to a user, its folders with `mode`.
    static void hand_over(const std::string& root, uid_t uid, gid_t gid, mode_t mode) {
        for (const auto& [name, entry] : tree(root)) {
            const std::string path = name.empty() ? root : root + "/" + name;
            ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
            if (S_ISDIR(entry.mode)) {
                ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
            }
        }
    }

    std::string theirs(const std::string& in = "") const {
        return sandbox.dir().file(in.empty() ? "theirs" : "theirs/" + in);
    }
    // A folder of the owner's that only their link leads a run to.
    std::string elsewhere() const { return sandbox.dir().file("elsewhere"); }

    testsupport::Completed run(const std::vector<std::string>& args) {
        std::map<std::string, std::string> env = {{"BKF_DATA_DIR", data}};
        auto command = helper_as(kNobody, env);
        return run_checked(sandbox, with(args, engine.options()), env, {}, command);
    }

    std::string not_yours(const std::string& shown) const {
        return other_error("bad ownership or modes for " + shown + ": it belongs to user " +
                           std::to_string(other->uid()) + ", not to you (user " + std::to_string(kNobody) +
                           "), so nothing in it is used. Move it away, or have it handed to you (chown), then try "
                           "again.");
    }

    // Which of the allowed endings a run had; nothing for any other.
    std::optional<Outcome> outcome(const testsupport::Completed& got) const {
        if (got.exit_code == std::optional<int>(0) && got.err.empty()) return Outcome::Worked;
        if (got.exit_code == std::optional<int>(10) && got.out.empty() && got.err == failure(kNotPaired))
            return Outcome::NotPaired;
        if (got.exit_code != std::optional<int>(1) || !got.out.empty()) return std::nullopt;
        if (got.err == not_yours(data)) return Outcome::Refused;
        // Their folder that keeps the owner out is named where it stands when the run
        // names it: at (or in) the parent's place, or under their own folder's name once
        // the loop swapped it back.
        const std::string at_parent = sandbox.dir().file(innermost.empty() ? kParent : kParent + "/" + innermost);
        if (got.err == not_yours(at_parent) || got.err == not_yours(theirs(innermost))) return Outcome::KeptOut;
        if (got.err == other_error("cannot create data dir " + data + ": Permission denied (os error 13)"))
            return Outcome::CannotCreate;
        return std::nullopt;
    }

    // What the runs added to their folder may only be the owner's own data folder and its
    // missing parents, private to the owner, with no record and no secret in them. Takes
    // it away again, so that the next round meets their folder as they made it.
    void take_back_owners_folder(const std::map<std::string, Entry>& before) {
        const auto after = tree(theirs());
        for (const auto& [name, entry] : before) {
            auto now = after.find(name);
            EXPECT_TRUE(now != after.end() && now->second == entry) << "their " << name << " was changed";
        }
        std::set<std::string> made;
        for (const auto& [name, entry] : after) {
            if (before.contains(name)) continue;
            const std::string parent = fs::path(name).parent_path().string();
            if (S_ISDIR(entry.mode) && (name == "Brackenfold" || name == kBelow)) {
                EXPECT_EQ(entry.owner, kNobody) << name << " was made in their folder for someone else";
                EXPECT_EQ(entry.mode & 07777, 0700u) << name << " was made open to others";
                if (!made.contains(parent)) fs::remove_all(theirs() + "/" + name);
                made.insert(name);
            } else {
                // Only the owner's own empty locks, in the data folder a run made.
                EXPECT_TRUE(parent == kBelow && made.contains(parent) && S_ISREG(entry.mode) &&
                            entry.owner == kNobody && entry.bytes.empty() && name != kBelow + "/client-config.json")
                    << name << " was left in their folder (" << entry << ")";
            }
        }
    }

    HelperSandbox sandbox;
    FakeEngine engine;
    FakeBox box;
    FakeBox theirs_box;
    Config owner;
    std::string data;
    std::string secret;
    std::string photos;
    std::optional<testsupport::TestUser> other;
    // Their folder that lies deepest, relative to their folder ("" for itself).
    std::string innermost;
};

TEST_P(DataFolderParentSwap, RunsTheOwnersFolderOrStopsAndLeavesTheirsAlone) {
    const ParentSwap& c = GetParam();
    const auto their_files = tree(theirs());
    const auto owners_files = tree(elsewhere());
    const std::string owners_secret = read_file(secret).value_or("");
    std::map<Outcome, int> seen;
    for (int round = 0; round < kRounds && !HasFailure(); ++round) {
        {
            ExchangeLoop loop(*other, sandbox.dir().path(), kParent, "theirs");
            for (const std::vector<std::string>& args :
                 {std::vector<std::string>{"status", "--json"}, {"share", "--path", photos, "--json"},
                  {"unshare", "--label", "Photos", "--json"}}) {
                const auto got = run(args);
                const auto ended = outcome(got);
                EXPECT_TRUE(ended == Outcome::Worked || (ended && c.swapped.contains(*ended)))
                    << args[0] << " ended with " << got.exit_code.value_or(-got.signal) << ": " << got.err
                    << "(allowed: worked, or " << testing::PrintToString(c.swapped) << ")";
                if (ended) ++seen[*ended];
            }
            auto exchanges = loop.stop();
            ASSERT_TRUE(exchanges.has_value()) << "the other user's loop failed";
            EXPECT_GT(*exchanges, 0u);
        }
        take_back_owners_folder(their_files);
        // Where their link leads, a run may leave its empty locks, and nothing else.
        const auto now = tree(elsewhere());
        for (const auto& [name, entry] : owners_files)
            EXPECT_TRUE(now.contains(name) && now.at(name) == entry) << "the owner's " << name << " was changed";
        for (const auto& [name, entry] : now)
            EXPECT_TRUE(owners_files.contains(name) ||
                        (S_ISREG(entry.mode) && entry.owner == kNobody && entry.bytes.empty()))
                << name << " was left in the folder their link leads to (" << entry << ")";
    }
    EXPECT_TRUE(theirs_box.requests().empty())
        << "their server was sent: " << testing::PrintToString(theirs_box.calls());
    int met = 0;
    for (Outcome o : c.swapped) met += seen[o];
    EXPECT_GT(seen[Outcome::Worked], 0) << "no run worked while the folders were swapped";
    EXPECT_GT(met, 0) << "no run met their folder: the swap was never hit";
    std::string endings;
    for (const auto& [ending, count] : seen)
        endings += (endings.empty() ? "" : ", ") + testing::PrintToString(ending) + " " + std::to_string(count);
    std::cout << "endings seen: " << endings << "\n";

    // With the folders left alone, one more unshare leaves the owner's record and secret
    // as they were: nothing of theirs replaced them.
    auto last = run({"unshare", "--label", "Photos"});
    EXPECT_EQ(last.exit_code, 0) << last.err;
    EXPECT_EQ(read_file(data + "/client-config.json"), layout(owner));
    EXPECT_EQ(read_file(secret), owners_secret);
    EXPECT_TRUE(theirs_box.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    TheirFolderHolds, DataFolderParentSwap,
    ::testing::Values(
        ParentSwap{"NothingOpenToAll", Theirs::Nothing, 0777, {Outcome::NotPaired}},
        ParentSwap{"Nothing", Theirs::Nothing, 0755, {Outcome::CannotCreate}},
        ParentSwap{"NothingClosed", Theirs::Nothing, 0700, {Outcome::KeptOut}},
        // Open to all: the owner could lock and write in it, so only its owner keeps the run out.
        ParentSwap{"TheirDataFolderWithRecordAndLinkToSecrets", Theirs::Record, 0777, {Outcome::Refused}},
        ParentSwap{"TheirParentFolderOnlyOpenToAll", Theirs::ParentOnly, 0777, {Outcome::NotPaired}},
        ParentSwap{"TheirParentFolderOnly", Theirs::ParentOnly, 0755, {Outcome::CannotCreate}},
        ParentSwap{"TheirParentFolderOnlyClosed", Theirs::ParentOnly, 0700, {Outcome::KeptOut}},
        ParentSwap{"TheirLinkToAnotherFolderOfTheOwners", Theirs::Link, 0755, {Outcome::NotPaired}}),
    ParamName());

}  // namespace
}  // namespace clitest
