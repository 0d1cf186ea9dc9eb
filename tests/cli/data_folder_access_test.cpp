// Reaching the data folder: one that `sudo -E` left to root, or a file of root's at its
// place, seen by the user it was made for; a data folder or secrets folder that is a link
// to a folder elsewhere; and missing parents, which are created for the owner alone
// whatever the umask.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "peers.hpp"

namespace clitest {
namespace {

namespace fs = std::filesystem;

// Who runs the helper and where it looks for its data folder.
struct Runner {
    bool as_nobody = false;
    bool default_location = false;  // no BKF_DATA_DIR: HOME's .config/Brackenfold/Tidewell
    std::optional<std::string> data_dir;  // BKF_DATA_DIR, else the sandbox's data folder
};

testsupport::Completed run_helper(const HelperSandbox& sandbox, const Runner& who,
                                  const std::vector<std::string>& args) {
    std::map<std::string, std::string> env;
    if (who.data_dir) env["BKF_DATA_DIR"] = *who.data_dir;
    std::vector<std::string> command = who.as_nobody ? helper_as(kNobody, env) : std::vector<std::string>{kHelper};
    if (who.default_location) command.insert(command.begin(), {"env", "-u", "BKF_DATA_DIR"});
    return run_checked(sandbox, args, env, {}, command);
}

std::string not_yours(const std::string& shown, unsigned owner, unsigned me) {
    return other_error("bad ownership or modes for " + shown + ": it belongs to user " + std::to_string(owner) +
                       ", not to you (user " + std::to_string(me) +
                       "), so nothing in it is used. Move it away, or have it handed to you (chown), then try again.");
}

std::string others_may_write(const std::string& shown) {
    return other_error("bad ownership or modes for " + shown +
                       ": others may write to it, so nothing in it is used. Take their write access away (chmod go-w " +
                       shown + "), then try again.");
}

class DataFolderAccess : public ::testing::Test, protected OneSharedFolder {
protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u)
            << "these tests hand folders to root and to another user: they run as root, as CI does";
        seed();
    }

    std::string path(const std::string& name) const { return sandbox.dir().file(name); }
    std::string home() const { return path("home"); }
    std::string default_data() const { return path("home/.config/Brackenfold/Tidewell"); }
    std::string photos() const { return fs::canonical(path("shares/Photos")).string(); }

    // Every command is refused with the same text, and nothing anywhere in the sandbox
    // changes or reaches a peer.
    void expect_every_command_refused(const Runner& who, const std::string& refusal) {
        const auto before = snapshot(sandbox.dir().path());
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"list"}, {"list", "--json"}, {"status"}, {"share", photos()},
              {"unshare", "bf-7-a"}, {"pair", kToken, "--provision-url", box.url()}}) {
            SCOPED_TRACE(args[0]);
            expect_run(run_helper(sandbox, who, with(args, engine.options())), {"", refusal, 1});
        }
        EXPECT_EQ(snapshot(sandbox.dir().path()), before);
        EXPECT_EQ(box.calls(), std::vector<std::string>{});
        EXPECT_EQ(engine.calls(), std::vector<std::string>{});
    }

    // The paired data folder moved to `to` (its parents made as root), closed as the
    // helper makes it.
    void move_pairing(const std::string& to) {
        write_pairing();
        fs::create_directories(fs::path(to).parent_path());
        fs::rename(data_file(sandbox, ""), to);
        fs::permissions(to, fs::perms(0700));
    }

    // Hands a folder and everything in it to a user, as sudo or chown -R would.
    static void hand_over(const std::string& root, unsigned uid, unsigned mode) {
        ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0) << root;
        for (const auto& e : fs::recursive_directory_iterator(root))
            ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
        ASSERT_EQ(::chmod(root.c_str(), mode), 0) << root;
    }
};

// ---- a data folder left by sudo, seen by its user ----

enum class Left {
    DataFolderClosed,         // the data folder, 0700
    DataFolderOthersMayRead,  // the data folder, 0755
    SecretsClosed,            // only secrets/, in the user's own data folder
    LinkedDataFolder,         // BKF_DATA_DIR is the user's link to root's folder
    // `sudo -E` with HOME kept: root made Brackenfold and Tidewell in the user's .config,
    BrackenfoldFolder,
    // ... and .config too, where the user had none yet.
    ConfigFolder,
    // A file of root's where the data folder belongs: named as a file in the way, however
    // much it is another user's.
    FileInItsPlace,
    DefaultLocationFileInItsPlace,
};

struct LeftBySudo {
    std::string name;
    Left left;
    std::string shown;  // the folder the refusal names, in the sandbox
};

void PrintTo(const LeftBySudo& c, std::ostream* os) { *os << c.name; }

class DataFolderLeftBySudo : public DataFolderAccess, public ::testing::WithParamInterface<LeftBySudo> {};

TEST_P(DataFolderLeftBySudo, IsRefusedByEveryCommandNamingWhatKeepsTheUserOut) {
    const LeftBySudo& c = GetParam();
    // The user's own home, and the top of the sandbox open to be entered.
    ASSERT_EQ(::chmod(sandbox.dir().path().c_str(), 0755), 0);
    hand_over(home(), kNobody, 0700);
    Runner who;
    who.as_nobody = true;
    const std::string data = path("data");
    switch (c.left) {
        case Left::DataFolderClosed:
        case Left::DataFolderOthersMayRead:
            write_pairing();
            hand_over(data, 0, c.left == Left::DataFolderClosed ? 0700 : 0755);
            break;
        case Left::SecretsClosed:
            write_pairing();
            hand_over(data, kNobody, 0700);
            hand_over(data + "/secrets", 0, 0700);
            break;
        case Left::LinkedDataFolder:
            write_pairing();
            hand_over(data, 0, 0700);
            fs::create_symlink(data, path("link"));
            ASSERT_EQ(::lchown(path("link").c_str(), kNobody, kNobody), 0);
            who.data_dir = path("link");
            break;
        case Left::BrackenfoldFolder:
        case Left::ConfigFolder:
            move_pairing(default_data());
            hand_over(path("home/.config"), c.left == Left::ConfigFolder ? 0 : kNobody, 0700);
            hand_over(path("home/.config/Brackenfold"), 0, 0700);
            who.default_location = true;
            break;
        case Left::FileInItsPlace:
            write_file(data, "root's\n");
            ASSERT_EQ(::chmod(data.c_str(), 0644), 0);
            break;
        case Left::DefaultLocationFileInItsPlace:
            fs::create_directories(path("home/.config/Brackenfold"));
            hand_over(path("home/.config"), kNobody, 0700);
            write_file(default_data(), "root's\n");
            ASSERT_EQ(::chmod(default_data().c_str(), 0644), 0);
            who.default_location = true;
            break;
    }
    if (HasFatalFailure()) return;
    const bool file = c.left == Left::FileInItsPlace || c.left == Left::DefaultLocationFileInItsPlace;
    expect_every_command_refused(who, file ? other_error("cannot create data dir " + path(c.shown) +
                                                         ": File exists (os error 17)")
                                           : not_yours(path(c.shown), 0, kNobody));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, DataFolderLeftBySudo,
    ::testing::Values(LeftBySudo{"DataFolderClosed", Left::DataFolderClosed, "data"},
                      LeftBySudo{"DataFolderOthersMayRead", Left::DataFolderOthersMayRead, "data"},
                      LeftBySudo{"SecretsClosed", Left::SecretsClosed, "data/secrets"},
                      LeftBySudo{"LinkToTheDataFolder", Left::LinkedDataFolder, "link"},
                      LeftBySudo{"DefaultLocationBrackenfoldFolder", Left::BrackenfoldFolder,
                                 "home/.config/Brackenfold"},
                      LeftBySudo{"DefaultLocationConfigFolder", Left::ConfigFolder, "home/.config"},
                      LeftBySudo{"FileInItsPlace", Left::FileInItsPlace, "data"},
                      LeftBySudo{"DefaultLocationFileInItsPlace", Left::DefaultLocationFileInItsPlace,
                                 "home/.config/Brackenfold/Tidewell"}),
    ParamName());

// ---- linked data folders ----

// A link to a folder of the user's own is followed: a pairing and each command after it
// read and write in the folder it leads to, and the link stays a link.

struct Linked {
    std::string name;
    bool default_location;
    std::string link;     // in the sandbox
    std::string record;   // the folder the record must land in
    std::string secrets;  // the folder the session secret must land in
};

void PrintTo(const Linked& c, std::ostream* os) { *os << c.name; }

class LinkedDataFolder : public DataFolderAccess, public ::testing::WithParamInterface<Linked> {};

TEST_P(LinkedDataFolder, WorksForEveryCommandAndTheFilesLandInTheTarget) {
    const Linked& c = GetParam();
    const std::string target = path(c.link == "data/secrets" ? c.secrets : c.record);
    fs::create_directories(target);
    fs::create_directories(fs::path(path(c.link)).parent_path());
    fs::create_symlink(target, path(c.link));
    for (const std::string& folder : {target, path(c.record)}) ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    Runner who;
    who.default_location = c.default_location;

    auto run = [&](const std::vector<std::string>& args) {
        SCOPED_TRACE(args[0]);
        auto got = run_helper(sandbox, who, with(args, engine.options()));
        EXPECT_EQ(got.exit_code, std::optional<int>(0)) << got.err;
        EXPECT_EQ(got.err, "");
        return got;
    };
    run({"pair", kToken, "--provision-url", box.url()});
    const std::string record = path(c.record + "/client-config.json");
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(record))) << record;
    EXPECT_EQ(read_file(path(c.secrets) + "/" + fs::path(secret_file(sandbox, "127.0.0.1")).filename().string()),
              kSessionSecret);

    run({"share", photos()});
    EXPECT_NE(read_file(record).value_or("").find(photos()), std::string::npos) << "the share was not saved";
    const auto listed = nlohmann::json::parse(run({"list", "--json"}).out, nullptr, false);
    ASSERT_TRUE(listed.is_array());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["local_path"], photos());
    EXPECT_NE(run({"status"}).out, "");
    run({"unshare", "--label", "Photos"});
    EXPECT_EQ(read_file(record).value_or("").find(photos()), std::string::npos) << "the unshare was not saved";

    EXPECT_TRUE(fs::is_symlink(path(c.link))) << "the link was replaced";
    EXPECT_EQ(fs::read_symlink(path(c.link)), target);
    for (const std::string& folder : {path(c.record), path(c.secrets)}) EXPECT_EQ(mode_of(folder), 0700u) << folder;
}

INSTANTIATE_TEST_SUITE_P(Links, LinkedDataFolder,
                         ::testing::Values(Linked{"NamedByTheVariable", false, "data", "elsewhere/data",
                                                  "elsewhere/data/secrets"},
                                           Linked{"AtTheDefaultLocation", true, "home/.config/Brackenfold/Tidewell",
                                                  "elsewhere/data", "elsewhere/data/secrets"},
                                           Linked{"SecretsFolder", false, "data/secrets", "data",
                                                  "elsewhere/secrets"}),
                         ParamName());

// A link that leads to a folder that would be refused is refused in the words for that
// folder, naming the link as the helper was given it.
enum class Refused { OpenToAll, AnotherUsers };

struct RefusedLink {
    std::string name;
    std::string link;  // in the sandbox; "data/secrets" for the secrets folder
    bool default_location;
    Refused why;
};

void PrintTo(const RefusedLink& c, std::ostream* os) { *os << c.name; }

class LinkToARefusedFolder : public DataFolderAccess, public ::testing::WithParamInterface<RefusedLink> {};

TEST_P(LinkToARefusedFolder, IsRefusedNamingTheLink) {
    const RefusedLink& c = GetParam();
    write_pairing();
    const bool secrets = c.link == "data/secrets";
    const std::string target = path(secrets ? "elsewhere/secrets" : "elsewhere/data");
    fs::create_directories(path("elsewhere"));
    fs::rename(secrets ? data_file(sandbox, "secrets") : data_file(sandbox, ""), target);
    fs::create_directories(fs::path(path(c.link)).parent_path());
    fs::create_symlink(target, path(c.link));
    if (c.why == Refused::OpenToAll) {
        ASSERT_EQ(::chmod(target.c_str(), 0777), 0);
    } else {
        hand_over(target, kNobody, 0700);
    }
    Runner who;
    who.default_location = c.default_location;
    if (!c.default_location && !secrets) who.data_dir = path(c.link);
    const std::string shown = path(c.link);
    expect_every_command_refused(who, c.why == Refused::OpenToAll ? others_may_write(shown)
                                                                  : not_yours(shown, kNobody, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkToARefusedFolder,
    ::testing::Values(RefusedLink{"VariableToAFolderOpenToAll", "link", false, Refused::OpenToAll},
                      RefusedLink{"VariableToAnotherUsersFolder", "link", false, Refused::AnotherUsers},
                      RefusedLink{"DefaultLocationToAFolderOpenToAll", "home/.config/Brackenfold/Tidewell", true,
                                  Refused::OpenToAll},
                      RefusedLink{"DefaultLocationToAnotherUsersFolder", "home/.config/Brackenfold/Tidewell", true,
                                  Refused::AnotherUsers},
                      RefusedLink{"SecretsToAFolderOpenToAll", "data/secrets", false, Refused::OpenToAll},
                      RefusedLink{"SecretsToAnotherUsersFolder", "data/secrets", false, Refused::AnotherUsers}),
    ParamName());

// ---- missing parents ----

// A pairing whose data folder and the folders above it are all missing: each is made for
// the owner alone, however open the umask would make it.
TEST_F(DataFolderAccess, MissingParentsAreCreatedForTheOwnerAlone) {
    for (const std::string umask : {"022", "000"}) {
        SCOPED_TRACE("umask " + umask);
        const std::string top = path("umask-" + umask);
        const std::string data = top + "/a/b/data";
        auto got = sandbox.run(with({"-c", "umask " + umask + "; exec \"$0\" \"$@\"", kHelper, "pair", kToken,
                                     "--provision-url", box.url()},
                                    engine.options()),
                               {{"BKF_DATA_DIR", data}, {"XDG_RUNTIME_DIR", path("no-runtime")}}, "/bin/sh");
        ASSERT_EQ(got.exit_code, std::optional<int>(0)) << got.err;
        for (const std::string& folder : {top, top + "/a", top + "/a/b", data, data + "/secrets"})
            EXPECT_EQ(mode_of(folder), 0700u) << folder << " is " << std::oct << mode_of(folder);
        EXPECT_EQ(mode_of(data + "/client-config.json"), 0600u);
    }
}

// ---- folders on the way ----

// Folders above the data folder need only let the user pass: a data folder of the user's
// own inside another user's folder that they may enter but not read (as managed home
// folders often are) works for every command.
TEST_F(DataFolderAccess, AFolderOnTheWayTheUserMayOnlyPassThroughIsNoObstacle) {
    ASSERT_EQ(::chmod(sandbox.dir().path().c_str(), 0755), 0);
    const std::string data = path("managed/data");
    move_pairing(data);
    hand_over(data, kNobody, 0700);
    ASSERT_EQ(::chmod(path("managed").c_str(), 0711), 0);
    Runner who;
    who.as_nobody = true;
    who.data_dir = data;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list", "--json"}, {"status"}, {"share", photos()}, {"unshare", "--label", "Photos"},
          {"pair", kToken, "--provision-url", box.url()}}) {
        SCOPED_TRACE(args[0]);
        auto got = run_helper(sandbox, who, with(args, engine.options()));
        EXPECT_EQ(got.exit_code, std::optional<int>(0)) << got.err;
    }
}

// A data folder that cannot be reached is blamed on the folder that keeps the user out
// on the way as it is reached (after links), when that folder is another user's; never on
// the shared folder that merely holds a link, and never on a folder of the user's own,
// which leaves the system's words.
enum class Way {
    LinkInASharedStickyFolder,  // shared/link (the user's, in root's 1777) -> locked/data
    LinkInAFolderOpenToAll,     // the same in a 0777 folder
    RelativeLinkInASharedFolder,  // shared/link -> ../locked/data
    ClosedFolderOfOnesOwn,        // mine (the user's own, 0620: others may write, the user may not pass)/data
};

struct WayCase {
    std::string name;
    Way way;
};

void PrintTo(const WayCase& c, std::ostream* os) { *os << c.name; }

class DataFolderOutOfReach : public DataFolderAccess, public ::testing::WithParamInterface<WayCase> {};

TEST_P(DataFolderOutOfReach, IsBlamedOnlyOnTheFolderAtFault) {
    const WayCase& c = GetParam();
    ASSERT_EQ(::chmod(sandbox.dir().path().c_str(), 0755), 0);
    Runner who;
    who.as_nobody = true;
    std::string refusal;
    if (c.way == Way::ClosedFolderOfOnesOwn) {
        move_pairing(path("mine/data"));
        hand_over(path("mine"), kNobody, 0620);
        who.data_dir = path("mine/data");
        refusal = other_error("cannot open data dir " + *who.data_dir + ": Permission denied (os error 13)");
    } else {
        move_pairing(path("locked/data"));
        hand_over(path("locked/data"), kNobody, 0700);
        ASSERT_EQ(::chmod(path("locked").c_str(), 0700), 0);
        fs::create_directory(path("shared"));
        ASSERT_EQ(::chmod(path("shared").c_str(), c.way == Way::LinkInAFolderOpenToAll ? 0777 : 01777), 0);
        fs::create_symlink(c.way == Way::RelativeLinkInASharedFolder ? "../locked/data" : path("locked/data"),
                           path("shared/link"));
        ASSERT_EQ(::lchown(path("shared/link").c_str(), kNobody, kNobody), 0);
        who.data_dir = path("shared/link");
        refusal = not_yours(fs::canonical(path("locked")).string(), 0, kNobody);
    }
    expect_every_command_refused(who, refusal);
}

INSTANTIATE_TEST_SUITE_P(Ways, DataFolderOutOfReach,
                         ::testing::Values(WayCase{"LinkInASharedStickyFolder", Way::LinkInASharedStickyFolder},
                                           WayCase{"LinkInAFolderOpenToAll", Way::LinkInAFolderOpenToAll},
                                           WayCase{"RelativeLinkInASharedFolder", Way::RelativeLinkInASharedFolder},
                                           WayCase{"ClosedFolderOfOnesOwn", Way::ClosedFolderOfOnesOwn}),
                         ParamName());

// Where the system itself refuses to follow a link (another user's link in a shared
// sticky folder, with fs.protected_symlinks on, as Debian ships), no folder is at fault:
// the shared folder is not named.
// Turns the system's protection of links in shared sticky folders on for a test, where it
// is off (containers often start without it) and may be turned on, and back off after.
class ProtectedLinks {
public:
    ProtectedLinks() {
        was_ = read_file(kSetting).value_or("");
        if (was_.starts_with("0")) std::ofstream(kSetting) << "1\n";
    }
    ~ProtectedLinks() {
        if (was_.starts_with("0")) std::ofstream(kSetting) << was_;
    }
    ProtectedLinks(const ProtectedLinks&) = delete;
    ProtectedLinks& operator=(const ProtectedLinks&) = delete;
    static bool on() { return read_file(kSetting).value_or("").starts_with("1"); }

private:
    static constexpr const char* kSetting = "/proc/sys/fs/protected_symlinks";
    std::string was_;
};

// The setting holds for the whole machine, so these run alone (their own ctest entry).
class DataFolderProtectedLinks : public DataFolderAccess {};

TEST_F(DataFolderProtectedLinks, ALinkTheSystemRefusesToFollowBlamesNoFolder) {
    ProtectedLinks protect;
    if (!ProtectedLinks::on()) GTEST_SKIP() << "the system follows links of others in shared sticky folders here";
    ASSERT_EQ(::chmod(sandbox.dir().path().c_str(), 0755), 0);
    move_pairing(path("mine/data"));
    hand_over(path("mine"), kNobody, 0700);
    fs::create_directory(path("shared"));
    ASSERT_EQ(::chmod(path("shared").c_str(), 01777), 0);
    // A link of a third user's, in root's folder: neither the folder's owner's nor the user's.
    fs::create_symlink(path("mine/data"), path("shared/link"));
    ASSERT_EQ(::lchown(path("shared/link").c_str(), kNobody - 1, kNobody - 1), 0);
    Runner who;
    who.as_nobody = true;
    who.data_dir = path("shared/link");
    // (Only the user's folder is compared: the system keeps root from the link as well.)
    const auto before = snapshot(path("mine"));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list"}, {"status"}, {"share", photos()}, {"unshare", "bf-7-a"},
          {"pair", kToken, "--provision-url", box.url()}}) {
        SCOPED_TRACE(args[0]);
        expect_run(run_helper(sandbox, who, with(args, engine.options())),
                   {"", other_error("cannot open data dir " + *who.data_dir + ": Permission denied (os error 13)"), 1});
    }
    EXPECT_EQ(snapshot(path("mine")), before);
    EXPECT_EQ(box.calls(), std::vector<std::string>{});
    EXPECT_EQ(engine.calls(), std::vector<std::string>{});
}

// ---- what the data folder must hold ----

// Something in the data folder that keeps it from holding what the helper keeps there is
// named with the fix by every command, and the client does not count the computer as
// paired; no command reaches a peer.
enum class Holds { SecretsIsAFile, SecretsIsADanglingLink, RecordIsAFolder };

struct HoldsCase {
    std::string name;
    Holds what;
};

void PrintTo(const HoldsCase& c, std::ostream* os) { *os << c.name; }

class DataFolderThatCannotHold : public DataFolderAccess, public ::testing::WithParamInterface<HoldsCase> {};

TEST_P(DataFolderThatCannotHold, IsNamedWithTheFixByEveryCommand) {
    const HoldsCase& c = GetParam();
    ASSERT_EQ(::chmod(sandbox.dir().path().c_str(), 0755), 0);
    write_pairing();
    const std::string data = path("data");
    std::string text;
    switch (c.what) {
        case Holds::SecretsIsAFile:
        case Holds::SecretsIsADanglingLink:
            fs::remove_all(data + "/secrets");
            if (c.what == Holds::SecretsIsAFile) std::ofstream(data + "/secrets") << "not a folder";
            else fs::create_symlink(path("nowhere"), data + "/secrets");
            text = data + "/secrets is not a folder: move it away, then try again";
            break;
        case Holds::RecordIsAFolder:
            fs::remove(data + "/client-config.json");
            fs::create_directory(data + "/client-config.json");
            text = "io error: " + data + "/client-config.json is a folder, not a file: move it away, then try again";
            break;
    }
    hand_over(data, kNobody, 0700);
    Runner who;
    who.as_nobody = true;
    // A run may leave its empty lock files; nothing else changes.
    const auto before = snapshot(data);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list"}, {"status"}, {"share", photos()}, {"unshare", "bf-7-a"},
          {"pair", kToken, "--provision-url", box.url()}}) {
        SCOPED_TRACE(args[0]);
        expect_run(run_helper(sandbox, who, with(args, engine.options())), {"", other_error(text), 1});
    }
    auto after = snapshot(data);
    for (const auto& [name, what] : before) {
        if (name == ".") continue;
        EXPECT_EQ(after[name], what) << name;
    }
    EXPECT_EQ(box.calls(), std::vector<std::string>{});
    EXPECT_EQ(engine.calls(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Holds, DataFolderThatCannotHold,
                         ::testing::Values(HoldsCase{"SecretsIsAFile", Holds::SecretsIsAFile},
                                           HoldsCase{"SecretsIsADanglingLink", Holds::SecretsIsADanglingLink},
                                           HoldsCase{"RecordIsAFolder", Holds::RecordIsAFolder}),
                         ParamName());

// The box spends an invitation when it answers: a pairing whose data folder could not
// keep the session it hands out stops before the box is asked, naming the folder and the
// fix, and changes nothing.
TEST_F(DataFolderAccess, PairStopsBeforeTheBoxWhenTheSessionCouldNotBeKept) {
    ASSERT_EQ(::chmod(sandbox.dir().path().c_str(), 0755), 0);
    const std::string data = path("data");
    const std::string secrets = data + "/secrets";
    const std::string secret = secret_file(sandbox, "127.0.0.1");
    auto no_write = [](const std::string& folder) {
        return "cannot write in " + folder + ": Permission denied (os error 13). Give yourself write access to it "
               "(chmod u+w " + folder + "), then try again.";
    };
    struct Case {
        std::string name;
        std::string made;       // the folder made, with its parents, in the empty data folder
        std::string read_only;  // a folder then closed to writing, if any
        std::string text;
    };
    const Case cases[] = {
        // The locks of earlier runs are there, so only the record's save would fail.
        {"the data folder is read-only", secrets, data, no_write(data)},
        {"secrets/ is read-only", secrets, secrets, no_write(secrets)},
        {"a folder holds the secret file's name", secret, "",
         "io error: " + secret + " is a folder, not a file: move it away, then try again"},
    };
    Runner who;
    who.as_nobody = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data);
        fs::create_directories(c.made);
        for (const char* lock : {"/.client-run.lock", "/.client-config.lock"}) std::ofstream(data + lock);
        hand_over(data, kNobody, 0700);
        if (!c.read_only.empty()) {
            ASSERT_EQ(::chmod(c.read_only.c_str(), 0500), 0);
        }
        expect_run(run_helper(sandbox, who, with({"pair", kToken, "--provision-url", box.url()}, engine.options())),
                   {"", other_error(c.text), 1});
        EXPECT_EQ(box.calls(), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(data + "/client-config.json"));
        EXPECT_EQ(fs::is_directory(secret), c.made == secret);
        if (!c.read_only.empty()) ::chmod(c.read_only.c_str(), 0700);
    }
}

}  // namespace
}  // namespace clitest
