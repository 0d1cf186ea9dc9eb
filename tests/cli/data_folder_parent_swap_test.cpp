// Another local user who may rename entries in the folder above a parent of the data
// folder (open to everyone, without the sticky bit) swaps that parent with a folder of
// theirs again and again while the owner runs status, share and unshare. Only the data
// folder itself is judged, so a run that meets their folder at the parent's place works
// on whatever folder of the owner's it finds or makes below it: their data folder is
// refused, a missing one is made, private, in theirs and holds no record, and their link
// leads to some other folder of the owner's. (The owner here is root, who may make
// folders in anyone's.) Missing folders are made and opened one inside the other, so a
// swap while they are made never ends a run with any other text. Whatever happens, no
// run sends them
// anything, saves a record of theirs, or changes anything of theirs, and the owner's
// record and secret stay as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "exchange_loop.hpp"
#include "peers.hpp"
#include "test_user.hpp"

namespace clitest {
namespace {

namespace fs = std::filesystem;

// About half the runs meet their folder. This many rounds show each outcome of a case in
// almost every test run, and the suite still takes well under a minute on a small machine.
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
    Refused,    // the ownership text for their data folder
    NotPaired,  // no record in the folder of the owner's found or made below theirs
};

std::ostream& operator<<(std::ostream& os, Outcome o) {
    switch (o) {
        case Outcome::Worked: return os << "worked";
        case Outcome::Refused: return os << "refused";
        case Outcome::NotPaired: return os << "not paired";
    }
    return os;
}

struct ParentSwap {
    std::string name;
    Theirs holds;
    // How a run may end besides working, when it meets their folder.
    std::set<Outcome> swapped;
};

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
        fs::permissions(data, fs::perms(0700));
        fs::permissions(data + "/secrets", fs::perms(0700));
        box.add_folder("bf-7-a", "Invoices", "/srv/brackenfold/ann/bf-7-a");
        engine.put_folder({{"id", "bf-7-a"}, {"path", "/home/ann/Invoices"}});
        fs::create_directories(sandbox.dir().file("shares/Photos"));
        photos = fs::canonical(sandbox.dir().file("shares/Photos")).string();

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
        write_file(elsewhere() + "/notes.txt", "the owner's own");
        for (const auto& [name, entry] : tree(theirs()))
            ASSERT_EQ(::lchown((theirs() + "/" + name).c_str(), other->uid(), other->gid()), 0) << name;
    }

    std::string theirs() const { return sandbox.dir().file("theirs"); }
    // A folder of the owner's that only their link leads a run to.
    std::string elsewhere() const { return sandbox.dir().file("elsewhere"); }

    testsupport::Completed run(const std::vector<std::string>& args) {
        return run_checked(sandbox, with(args, engine.options()), {{"BKF_DATA_DIR", data}});
    }

    // Which of the allowed endings a run had; nothing for any other.
    std::optional<Outcome> outcome(const testsupport::Completed& got) const {
        const std::string refused = other_error("bad ownership or modes for " + data + ": it belongs to user " +
                                                std::to_string(other->uid()) + ", not to you (user " +
                                                std::to_string(::geteuid()) +
                                                "), so nothing in it is used. Move it away, or have it handed to "
                                                "you (chown), then try again.");
        if (got.exit_code == std::optional<int>(0) && got.err.empty()) return Outcome::Worked;
        if (got.exit_code == std::optional<int>(1) && got.out.empty() && got.err == refused) return Outcome::Refused;
        if (got.exit_code == std::optional<int>(10) && got.out.empty() && got.err == failure(kNotPaired))
            return Outcome::NotPaired;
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
                EXPECT_EQ(entry.owner, ::geteuid()) << name << " was made in their folder for someone else";
                EXPECT_EQ(entry.mode & 07777, 0700u) << name << " was made open to others";
                if (!made.contains(parent)) fs::remove_all(theirs() + "/" + name);
                made.insert(name);
            } else {
                // Only the owner's own empty locks, in the data folder a run made.
                EXPECT_TRUE(parent == kBelow && made.contains(parent) && S_ISREG(entry.mode) &&
                            entry.owner == ::geteuid() && entry.bytes.empty() && name != kBelow + "/client-config.json")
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
                        (S_ISREG(entry.mode) && entry.owner == ::geteuid() && entry.bytes.empty()))
                << name << " was left in the folder their link leads to (" << entry << ")";
    }
    EXPECT_TRUE(theirs_box.requests().empty())
        << "their server was sent: " << testing::PrintToString(theirs_box.calls());
    int met = 0;
    for (Outcome o : c.swapped) met += seen[o];
    EXPECT_GT(seen[Outcome::Worked], 0) << "no run worked while the folders were swapped";
    EXPECT_GT(met, 0) << "no run met their folder: the swap was never hit";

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
        ParentSwap{"Nothing", Theirs::Nothing, {Outcome::NotPaired}},
        ParentSwap{"TheirDataFolderWithRecordAndLinkToSecrets", Theirs::Record, {Outcome::Refused}},
        ParentSwap{"TheirParentFolderOnly", Theirs::ParentOnly, {Outcome::NotPaired}},
        ParentSwap{"TheirLinkToAnotherFolderOfTheOwners", Theirs::Link, {Outcome::NotPaired}}),
    ParamName());

}  // namespace
}  // namespace clitest
