// The secret store without a session bus: every secret goes to its owner-only file.
#include <gtest/gtest.h>

#include "case_names.hpp"

#include "temp_dir.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scoped_env.hpp"
#include "secret.hpp"

namespace {

namespace fs = std::filesystem;
using secret::StoredWhere;

std::string read_all(const std::string& path) { return testsupport::read_file(path); }

void write_all(const std::string& path, const std::string& bytes) { testsupport::write_file(path, bytes); }

// The mask keeps the set-id and sticky bits too, so a comparison with 0600 also shows that none of
// them is set. If stat fails, the failure is recorded and the zeroed struct gives 0.
unsigned mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The order of the names is whatever the file system gives, so a caller expecting more than one
// has to sort them.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    return names;
}

// A data folder of its own and no session bus (nor a bus socket GLib could find), so
// nothing here can reach a keychain of the machine running the tests.
class SecretFile : public ::testing::Test {
protected:
    // Unlike in the config tests, the data folder exists from the start. Only "secrets" inside it
    // is left for the code under test to create.
    void SetUp() override {
        env_.unset("DBUS_SESSION_BUS_ADDRESS");
        env_.set("XDG_RUNTIME_DIR", runtime_.path());
        env_.set("BKF_DATA_DIR", data_.path());
    }

    std::string secrets_dir() const { return data_ / "secrets"; }
    // Uses EXPECT because the ASSERT macros can only be used in functions returning void. After a
    // failure it hands back an empty string, and the test goes on with a failure recorded.
    std::string path_of(const std::string& key) const {
        auto p = secret::secret_path(key);
        EXPECT_TRUE(p.ok()) << p.error().message;
        return p.ok() ? *p : std::string();
    }

    testenv::ScopedEnv env_;
    testenv::TempDir runtime_;
    testenv::TempDir data_;
};

// The wording is compared exactly because it is text for display.
TEST(SecretNames, DisplayTexts) {
    EXPECT_EQ(secret::display(StoredWhere::Keychain), "OS keychain");
    EXPECT_EQ(secret::display(StoredWhere::EncryptedFile), "encrypted-at-rest file (0600)");
    EXPECT_EQ(secret::display(StoredWhere::PrivateFile), "private file (0600)");
}

// The host goes in unchanged, port included. Characters that do not suit a file name are replaced
// later, when the key is turned into a path.
TEST(SecretNames, SessionKey) { EXPECT_EQ(secret::session_key("box-1:8443"), "session::box-1:8443"); }

struct NameCase {
    std::string host;
    std::string file;
};

// SecretFile is already a gtest fixture, so the parameter comes in through WithParamInterface.
// TestWithParam would bring in a second Test base.
class SecretFileName : public SecretFile, public ::testing::WithParamInterface<NameCase> {};

TEST_P(SecretFileName, InSecretsFolder) {
    EXPECT_EQ(path_of(secret::session_key(GetParam().host)), secrets_dir() + "/" + GetParam().file);
}

// Characters other than ASCII letters and digits become an underscore, one for a character and not
// one for a byte: the four-byte emoji between a and b gives a_b. The two colons after "session"
// give the double underscore. Letters keep their case. Different hosts can thus end up with the
// same file name.
INSTANTIATE_TEST_SUITE_P(
    Keys, SecretFileName,
    ::testing::Values(NameCase{"box-1:8443", "session__box_1_8443.secret"},
                      NameCase{"box-1", "session__box_1.secret"},
                      NameCase{"box.1", "session__box_1.secret"},  // shares box-1's file
                      NameCase{"Box.Example", "session__Box_Example.secret"},
                      NameCase{"b\xC3\xB8x", "session__b_x.secret"},         // two-byte character
                      NameCase{"a\xE2\x9C\x93" "b", "session__a_b.secret"},  // three bytes
                      NameCase{"a\xF0\x9F\x98\x80" "b", "session__a_b.secret"},  // four bytes
                      NameCase{"", "session__.secret"}),
    testsupport::named_by(&NameCase::host));

TEST_F(SecretFile, FileNameDoesNotCreateSecretsFolder) {
    // Called for its side effects alone: working out a file name must leave the disk without a
    // secrets folder.
    path_of("session::box");
    EXPECT_TRUE(fs::is_directory(data_.path()));
    EXPECT_FALSE(fs::exists(secrets_dir()));
}

class SecretRoundTrip : public SecretFile, public ::testing::WithParamInterface<std::string> {};

// With no session bus to reach a keychain, store has to fall back to the file and say so in its
// result.
TEST_P(SecretRoundTrip, StoredInPrivateFileAndLoadedUnchanged) {
    const std::string& value = GetParam();
    auto stored = secret::store("session::box", value);
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    EXPECT_EQ(*stored, StoredWhere::PrivateFile);

    std::string path = path_of("session::box");
    // The file holds the bytes of the secret and nothing else, with no header and no line feed
    // added.
    EXPECT_EQ(read_all(path), value);
    EXPECT_EQ(mode_of(path), 0600u);

    auto loaded = secret::load("session::box");
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    ASSERT_TRUE(loaded->has_value());
    // The first star opens the result, the second the optional in it. A load can fail, find
    // nothing or find a secret, and the two checks above rule out the first two.
    EXPECT_EQ(**loaded, value);
}

// White space and line ends at the edges must survive, so nothing may be trimmed. The value with a
// zero byte gives its length, 10, as a string built from the bare literal would stop after "nul".
INSTANTIATE_TEST_SUITE_P(Secrets, SecretRoundTrip,
                         ::testing::Values(std::string("fake-session-secret"), std::string("ends with lf\n"),
                                           std::string("  spaced \r\n"), std::string(""),
                                           std::string("n\xC3\xAF \xE2\x9C\x93"), std::string("nul\0inside", 10)),
                         testsupport::named_by(std::identity{}));

TEST_F(SecretFile, OwnerOnlyEvenWithPermissiveUmask) {
    // A file left readable by others must be narrowed, not kept.
    write_all(path_of("session::box"), "old");
    // Opens the file to everyone first, so the test fails if store merely writes into the file
    // that is there and keeps its mode.
    fs::permissions(path_of("session::box"), fs::perms::all);
    // With a umask of 0 the system takes away no permission bits, so the 0600 has to come from the
    // code itself. The umask belongs to the whole process and is put back before an ASSERT can
    // leave the test.
    mode_t old = ::umask(0);
    auto stored = secret::store("session::box", "fake-secret");
    ::umask(old);
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    EXPECT_EQ(mode_of(path_of("session::box")), 0600u);
}

TEST_F(SecretFile, StoringTwiceKeepsOnlyTheSecond) {
    // The first secret has 32 characters and the second 6, so writing over the old file without
    // cutting it would leave a visible tail.
    ASSERT_TRUE(secret::store("session::box", "first-fake-secret-that-is-longer").ok());
    auto second = secret::store("session::box", "second");
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, StoredWhere::PrivateFile);

    EXPECT_EQ(read_all(path_of("session::box")), "second");
    // A list with a single name needs no sorting, and it also rules out a lock file in the secrets
    // folder.
    EXPECT_EQ(names_in(secrets_dir()), std::vector<std::string>{"session__box.secret"});  // no temporary left
    auto loaded = secret::load("session::box");
    ASSERT_TRUE(loaded.ok() && loaded->has_value());
    EXPECT_EQ(**loaded, "second");
}

// A folder an earlier version made open to others is closed, and what a killed store
// left half-written goes.
TEST_F(SecretFile, StoringClosesTheFolderAndClearsLeftovers) {
    // Made before the first store, so store meets a folder it did not create and has to correct
    // the mode from 0755 to 0700.
    fs::create_directory(secrets_dir());
    fs::permissions(secrets_dir(), fs::perms(0755));
    // Named after the file about to be stored plus ".tmp-", the mark of an unfinished write. The
    // file of the other secret has no such ending and must stay.
    write_all(secrets_dir() + "/session__box.secret.tmp-4242", "half");
    write_all(secrets_dir() + "/session__other.secret", "other-fake");
    ASSERT_TRUE(secret::store("session::box", "fake").ok());
    EXPECT_EQ(mode_of(secrets_dir()), 0700u);
    auto names = names_in(secrets_dir());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"session__box.secret", "session__other.secret"}));
}

// Both keys lead to session__box_1.secret, as in the name table above. The later store wins, so
// asking for box-1 returns what was stored for box.1.
TEST_F(SecretFile, HostsSharingAFileShareTheSecret) {
    ASSERT_TRUE(secret::store(secret::session_key("box-1"), "for-box-1").ok());
    ASSERT_TRUE(secret::store(secret::session_key("box.1"), "for-box.1").ok());
    auto loaded = secret::load(secret::session_key("box-1"));
    ASSERT_TRUE(loaded.ok() && loaded->has_value());
    EXPECT_EQ(**loaded, "for-box.1");
}

// Storing one key must neither replace nor clear the file of another when their file names differ.
TEST_F(SecretFile, OtherKeysStayUntouched) {
    ASSERT_TRUE(secret::store("session::a", "secret-a").ok());
    ASSERT_TRUE(secret::store("session::b", "secret-b").ok());
    auto a = secret::load("session::a");
    ASSERT_TRUE(a.ok() && a->has_value());
    EXPECT_EQ(**a, "secret-a");
}

// Files written by hand or by an older version: plain text, read whole.
struct PlainCase {
    std::string name;
    std::string content;
    // Its presence decides which branch the test takes. The error text is compared only when it is
    // empty.
    std::optional<std::string> secret;  // expected secret, or none for an error
    std::string error;
};

class SecretPlainFile : public SecretFile, public ::testing::WithParamInterface<PlainCase> {};

TEST_P(SecretPlainFile, Read) {
    // Writes the file directly, without store, so load meets content the program did not produce.
    // path_of does not create the secrets folder, so the write helper has to.
    write_all(path_of("session::box"), GetParam().content);
    auto loaded = secret::load("session::box");
    if (GetParam().secret) {
        ASSERT_TRUE(loaded.ok()) << loaded.error().message;
        ASSERT_TRUE(loaded->has_value());
        EXPECT_EQ(**loaded, *GetParam().secret);
    } else {
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error().kind, Error::Kind::Other);
        EXPECT_EQ(loaded.error().message, GetParam().error);
    }
}

// Nothing is trimmed on reading, not even a final line feed an editor may have added. The last two
// cases break UTF-8 in different ways: 0xFF cannot occur in it, and 0xC3 starts a two-byte
// character whose second byte is missing. Both fail as a whole, and the readable "ab" is not
// returned.
INSTANTIATE_TEST_SUITE_P(
    Contents, SecretPlainFile,
    ::testing::Values(PlainCase{"TrailingLineFeedKept", "plain-fake\n", "plain-fake\n", ""},
                      PlainCase{"EmptyIsEmptySecret", "", "", ""},
                      PlainCase{"WhiteSpaceKept", " \tx \r\n", " \tx \r\n", ""},
                      PlainCase{"InvalidUtf8", "ab\xFF", std::nullopt, "io error: stream did not contain valid UTF-8"},
                      PlainCase{"TruncatedUtf8", "ab\xC3", std::nullopt,
                                "io error: stream did not contain valid UTF-8"}),
    testsupport::ParamName());

// Nothing stored yet is a normal answer: load succeeds with an empty optional, whether the folder
// or just the file is missing. Callers can thus tell it from a failure to read.
TEST_F(SecretFile, MissingFileOrFolderIsNone) {
    auto no_folder = secret::load("session::box");
    ASSERT_TRUE(no_folder.ok()) << no_folder.error().message;
    EXPECT_FALSE(no_folder->has_value());
    EXPECT_FALSE(fs::exists(secrets_dir()));  // loading creates nothing

    fs::create_directory(secrets_dir());
    auto no_file = secret::load("session::box");
    ASSERT_TRUE(no_file.ok()) << no_file.error().message;
    EXPECT_FALSE(no_file->has_value());
}

TEST_F(SecretFile, UnreadableFileIsIoError) {
    // A folder in the file's place fails to read even for root, unlike a mode of 000.
    fs::create_directories(path_of("session::box"));
    auto loaded = secret::load("session::box");
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message,
              "io error: " + path_of("session::box") + " is a folder, not a file: move it away, then try again");
}

// A plain file takes the name "secrets". The store has to fail with advice to the user and may not
// put the secret elsewhere.
TEST_F(SecretFile, SecretsFolderCannotBeCreated) {
    write_all(secrets_dir(), "not a folder");
    auto stored = secret::store("session::box", "fake-secret");
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error().kind, Error::Kind::Other);
    EXPECT_EQ(stored.error().message, secrets_dir() + " is not a folder: move it away, then try again");
}

// "secrets" may be a link to a folder of the user's own: the folder it leads to is
// checked and used. One that others may write to is refused, named as given.
TEST_F(SecretFile, ALinkedSecretsFolderIsCheckedAndUsed) {
    testenv::TempDir elsewhere;
    // The mode is set explicitly so that the first half of the test starts from a folder others
    // cannot write to.
    ASSERT_EQ(::chmod(elsewhere.path().c_str(), 0700), 0);
    write_all(elsewhere / "session__box.secret", "elsewhere-fake");
    fs::create_directory_symlink(elsewhere.path(), secrets_dir());

    auto loaded = secret::load("session::box");
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    // Reading goes through the link, and so does the store below: it changes the file in the
    // linked folder and leaves the link a link.
    EXPECT_EQ(*loaded, std::optional<std::string>("elsewhere-fake"));
    auto stored = secret::store("session::box", "fake-secret");
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    EXPECT_EQ(read_all(elsewhere / "session__box.secret"), "fake-secret");
    EXPECT_TRUE(fs::is_symlink(secrets_dir()));

    // Opens the folder to everyone after it has been used successfully. The next load must notice,
    // so an earlier good check may not be remembered.
    ASSERT_EQ(::chmod(elsewhere.path().c_str(), 0777), 0);
    // The message names the link in the data folder, not the folder behind it, because that is the
    // path the user knows.
    const std::string refused = "bad ownership or modes for " + secrets_dir() +
                                ": others may write to it, so nothing in it is used. Take their write access away "
                                "(chmod go-w " + secrets_dir() + "), then try again.";
    loaded = secret::load("session::box");
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message, refused);
    // The refusal concerns use of the folder and does not touch the secret in it.
    EXPECT_EQ(read_all(elsewhere / "session__box.secret"), "fake-secret");
}

// "secrets" is checked each time a run opens it, also when it changed hands after the
// run first looked at the data folder.
TEST_F(SecretFile, SecretsHandedToAnotherUserDuringARunAreRefused) {
    // Giving files to another user needs root, so the test is skipped for other users and not
    // failed.
    if (::geteuid() != 0) GTEST_SKIP() << "hands a folder to another user: runs as root, as CI does";
    // Has to come before the folder is made, so that the data folder is already open when
    // "secrets" appears with another owner.
    ASSERT_TRUE(secret::secret_path("session::box").ok());  // the run has opened its data folder
    fs::create_directory(secrets_dir());
    write_all(secrets_dir() + "/session__box.secret", "theirs-fake");
    ASSERT_EQ(::chown((secrets_dir() + "/session__box.secret").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(secrets_dir().c_str(), 65534, 65534), 0);
    // The text differs from the one for write access: it gives the owner's number and the number
    // of the user running the program, which is 0 here because the test runs as root.
    const std::string refused = "bad ownership or modes for " + secrets_dir() +
                                ": it belongs to user 65534, not to you (user 0), so nothing in it is used. Move it "
                                "away, or have it handed to you (chown), then try again.";

    auto loaded = secret::load("session::box");
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message, refused);
    // Writing is refused with the same words as reading. Root could write there regardless of the
    // mode, so the refusal must come from the check of the owner and not from the system.
    auto stored = secret::store("session::box", "fake-secret");
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error().message, refused);
    EXPECT_EQ(read_all(secrets_dir() + "/session__box.secret"), "theirs-fake");
}

TEST_F(SecretFile, DataFolderNamingAFile) {
    std::string file = data_ / "plain-file";
    write_all(file, "x");
    // Replaces the folder set in SetUp before the first call to the secret code, so the failure
    // arises while opening the data folder.
    env_.set("BKF_DATA_DIR", file);
    const std::string expected = "cannot create data dir " + file + ": File exists (os error 17)";

    // Store, load and secret_path all need the data folder first and have to pass its error on
    // unchanged. For load this means that a data folder that cannot be used is an error, not the
    // empty answer given for a missing secret.
    auto stored = secret::store("session::box", "fake-secret");
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error().message, expected);
    auto loaded = secret::load("session::box");
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message, expected);
    auto path = secret::secret_path("session::box");
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error().message, expected);
}

}  // namespace
