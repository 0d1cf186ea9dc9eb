/*
 * Checks how client settings are decoded, encoded, changed and kept on disk, how the data folder
 * is chosen, and a few words and numbers shown for folders. The first tests work on strings alone:
 * JSON text goes through config::decode into a ClientConfig, and encode turns it back into a fixed
 * layout. The ConfigFiles tests take the same type through load, save and update in a real folder.
 * They share the BKF_DATA_DIR environment variable with the code under test, so it has to be set
 * before the first call that looks for the folder.
 */
#include <gtest/gtest.h>

#include "bounded_child.hpp"
#include "case_names.hpp"

#include "temp_dir.hpp"
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "config.hpp"
#include "paths.hpp"
#include "scoped_env.hpp"

namespace {

using config::ClientConfig;
using config::FolderRecord;

// Seven members that suffice for a valid config, without the outer braces so that a case can
// append one more. They take 122 bytes, so behind an opening brace the appended text starts at
// column 124. The expected columns below count from there: the 18 bytes of ,"employee_id":"7" end
// at column 141.
const std::string kRequired =
    R"("provision_url":"p","server_host":"s","employee":"e","device_id":"d","box_device_id":"b","box_address":"a","paired_at":"1")";

std::string read_all(const std::string& path) { return testsupport::read_file(path); }

void write_all(const std::string& path, const std::string& bytes) { testsupport::write_file(path, bytes); }

// The error is compared whole, column included, so changing even one blank in a text shifts the
// number expected with it.
struct DecodeCase {
    std::string text;
    std::string error;
};

class ConfigDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ConfigDecode, Message) {
    auto r = config::decode(GetParam().text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Error::Kind::Other);
    EXPECT_EQ(r.error().message, GetParam().error);
}

// A wrong scalar is reported at its last byte and a missing field at the brace closing its object,
// while a map in place of the list is reported at column 134, the colon before it. The repeated
// server_host key ends at column 33, yet 34 is expected, because the blank behind it counts too.
// In the array form nine elements are taken, and column 38 is the first byte of the tenth. The
// integer 9223372036854775808 is one above the largest signed 64-bit value.
INSTANTIATE_TEST_SUITE_P(
    Faults, ConfigDecode,
    ::testing::Values(
        DecodeCase{"", "data format error: EOF while parsing a value at line 1 column 0"},
        DecodeCase{"\xEF\xBB\xBF{" + kRequired + "}", "data format error: expected value at line 1 column 1"},
        DecodeCase{R"({"provision_url":"p","employee":"e","device_id":"d","box_device_id":"b","box_address":"a","paired_at":"1"})",
                   "data format error: missing field `server_host` at line 1 column 106"},
        // Several missing: the first in field order is named.
        DecodeCase{R"({"paired_at":"1"})", "data format error: missing field `provision_url` at line 1 column 17"},
        DecodeCase{"{" + kRequired + R"(,"employee_id":"7"})",
                   "data format error: invalid type: string \"7\", expected i64 at line 1 column 141"},
        DecodeCase{"{" + kRequired + R"(,"employee_id":1.5})",
                   "data format error: invalid type: floating point `1.5`, expected i64 at line 1 column 141"},
        DecodeCase{"{" + kRequired + R"(,"employee_id":9223372036854775808})",
                   "data format error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 157"},
        DecodeCase{"{" + kRequired + R"(,"folders":null})",
                   "data format error: invalid type: null, expected a sequence at line 1 column 138"},
        DecodeCase{"{" + kRequired + R"(,"folders":{}})",
                   "data format error: invalid type: map, expected a sequence at line 1 column 134"},
        DecodeCase{"{" + kRequired + R"(,"folders":[5]})",
                   "data format error: invalid type: integer `5`, expected struct FolderRecord at line 1 column 136"},
        DecodeCase{"{" + kRequired + R"(,"folders":[["a","b","c"]]})",
                   "data format error: invalid length 3, expected struct FolderRecord with 4 elements at line 1 column 148"},
        DecodeCase{"{" + kRequired + R"(,"folders":[{}]})",
                   "data format error: missing field `folder_id` at line 1 column 137"},
        DecodeCase{R"({"server_host":"a", "server_host" :"b"})",
                   "data format error: duplicate field `server_host` at line 1 column 34"},
        DecodeCase{"{" + kRequired + "} x", "data format error: trailing characters at line 1 column 126"},
        DecodeCase{R"(["p","s","e"])",
                   "data format error: invalid length 3, expected struct ClientConfig with 9 elements at line 1 column 13"},
        DecodeCase{R"(["p","s","e","d","b","a","1",null,[],"x"])",
                   "data format error: trailing characters at line 1 column 38"},
        DecodeCase{"5", "data format error: invalid type: integer `5`, expected struct ClientConfig at line 1 column 1"},
        DecodeCase{"{" + kRequired + R"(,"extra":[1,})", "data format error: expected value at line 1 column 136"}),
    // Named by the fault, without the prefix every case shares.
    testsupport::named_by([](const DecodeCase& c) {
        // Skips the 19 bytes of the common prefix. substr throws when its start lies past the end
        // of the text, so a new case needs an error that begins with this prefix.
        return std::string_view(c.error).substr(std::string_view("data format error: ").size());
    }));

// The last two fields, employee_id and folders, may be left out, and they come last in the array
// form for that reason: seven elements are enough there, while the three of the fault case above
// are not.
TEST(ConfigDecode, OptionalKeysAndOtherForms) {
    auto minimal = config::decode("{" + kRequired + "}");
    ASSERT_TRUE(minimal.ok()) << minimal.error().message;
    EXPECT_FALSE(minimal->employee_id.has_value());
    EXPECT_TRUE(minimal->folders.empty());

    auto array_form = config::decode(R"(["p","s","e","d","b","a","1"])");
    ASSERT_TRUE(array_form.ok()) << array_form.error().message;
    EXPECT_EQ(array_form->paired_at, "1");

    // Blanks around the document are accepted, and a folder record may itself be an array, its
    // four strings read as id, label, local path and box path.
    auto full = config::decode(R"( ["p","s","e","d","b","a","1",-3,[["f","L","/x","/box/x"]]] )");
    ASSERT_TRUE(full.ok()) << full.error().message;
    EXPECT_EQ(full->employee_id, -3);
    ASSERT_EQ(full->folders.size(), 1u);
    EXPECT_EQ(full->folders[0], (FolderRecord{"f", "L", "/x", "/box/x"}));

    // Null is taken as absent for employee_id, although it is a fault for folders. The value of an
    // unknown key is skipped whole, however deeply it is nested.
    auto null_id = config::decode("{" + kRequired + R"(,"employee_id":null,"unknown":{"deep":[1,{"a":null}]}})");
    ASSERT_TRUE(null_id.ok()) << null_id.error().message;
    EXPECT_FALSE(null_id->employee_id.has_value());
}

// The layout is pinned byte for byte: two blanks per level, no line feed at the end, and members
// in the order of the array form. An unset employee_id is written as null and an empty list as []
// on one line, so both members appear even when they hold nothing.
TEST(ConfigEncode, FixedLayout) {
    ClientConfig c;
    c.provision_url = "https://box.example:8443";
    c.server_host = "box.example";
    c.employee = "Zo\u00eb \"Z\"";
    c.device_id = "DEV";
    c.box_device_id = "BOX";
    c.box_address = "tcp://box.example:22000";
    c.paired_at = "1700000000";
    EXPECT_EQ(config::encode(c),
              "{\n"
              "  \"provision_url\": \"https://box.example:8443\",\n"
              "  \"server_host\": \"box.example\",\n"
              "  \"employee\": \"Zo\u00eb \\\"Z\\\"\",\n"
              "  \"device_id\": \"DEV\",\n"
              "  \"box_device_id\": \"BOX\",\n"
              "  \"box_address\": \"tcp://box.example:22000\",\n"
              "  \"paired_at\": \"1700000000\",\n"
              "  \"employee_id\": null,\n"
              "  \"folders\": []\n"
              "}");

    c.employee_id = -42;
    c.folders = {{"bf-1-a", "Invoices", "C:\\Data\\Invoices", "/srv/a"}, {"bf-1-b", "tab\there\x01", "/home/x", "/srv/b"}};
    EXPECT_EQ(config::encode(c),
              "{\n"
              "  \"provision_url\": \"https://box.example:8443\",\n"
              "  \"server_host\": \"box.example\",\n"
              "  \"employee\": \"Zo\u00eb \\\"Z\\\"\",\n"
              "  \"device_id\": \"DEV\",\n"
              "  \"box_device_id\": \"BOX\",\n"
              "  \"box_address\": \"tcp://box.example:22000\",\n"
              "  \"paired_at\": \"1700000000\",\n"
              "  \"employee_id\": -42,\n"
              "  \"folders\": [\n"
              "    {\n"
              "      \"folder_id\": \"bf-1-a\",\n"
              "      \"label\": \"Invoices\",\n"
              "      \"local_path\": \"C:\\\\Data\\\\Invoices\",\n"
              "      \"box_path\": \"/srv/a\"\n"
              "    },\n"
              "    {\n"
              "      \"folder_id\": \"bf-1-b\",\n"
              "      \"label\": \"tab\\there\\u0001\",\n"
              "      \"local_path\": \"/home/x\",\n"
              "      \"box_path\": \"/srv/b\"\n"
              "    }\n"
              "  ]\n"
              "}");
    // Decoding what encode wrote must give an equal object, so no escape or optional value may be
    // lost on the way.
    auto back = config::decode(config::encode(c));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c);
    // The compact form keeps the member order and escapes of encode but writes the record on one
    // line without blanks.
    EXPECT_EQ(config::compact(c.folders[0]),
              R"({"folder_id":"bf-1-a","label":"Invoices","local_path":"C:\\Data\\Invoices","box_path":"/srv/a"})");
}

// Follows one list through all its changes. Later sizes and indexes depend on the earlier steps,
// so a step added in the middle shifts the numbers after it.
TEST(ConfigFolders, FindRemoveUpsertDrop) {
    ClientConfig c;
    c.folders = {{"invoices", "Other", "/a", "/b1"}, {"x1", "Invoices", "/b", "/b2"}, {"x2", "\u00c9T\u00c9", "/c", "/b3"}};
    // A label match earlier in the list loses to an exact id anywhere.
    ASSERT_NE(c.find_folder("invoices"), nullptr);
    EXPECT_EQ(c.find_folder("invoices")->folder_id, "invoices");
    // Ids are compared exactly, labels without regard to ASCII case. "INVOICES" therefore passes
    // over the id "invoices" and finds x1 by its label "Invoices".
    EXPECT_EQ(c.find_folder("INVOICES")->folder_id, "x1");
    EXPECT_EQ(c.find_folder("\u00c9t\u00c9")->folder_id, "x2");  // ASCII letters fold
    EXPECT_EQ(c.find_folder("\u00e9T\u00e9"), nullptr);          // non-ASCII letters do not
    // A part of a label is no match.
    EXPECT_EQ(c.find_folder("Invoice"), nullptr);

    // A record with a known id is replaced where it stands, so x1 stays at index 1. An unknown id
    // is added at the end.
    c.upsert_folder({"x1", "New", "/n", "/bn"});
    EXPECT_EQ(c.folders[1], (FolderRecord{"x1", "New", "/n", "/bn"}));
    c.upsert_folder({"x3", "Three", "/t", "/bt"});
    EXPECT_EQ(c.folders.back().folder_id, "x3");

    // With a second x1 the list holds five records. One remove_folder call takes out both, leaving
    // invoices, x2 and x3, so the next call finds nothing and returns false.
    c.folders.push_back({"x1", "dup", "/d", "/bd"});
    EXPECT_TRUE(c.remove_folder("x1"));
    EXPECT_FALSE(c.remove_folder("x1"));
    EXPECT_EQ(c.folders.size(), 3u);

    // Now x3 and x4 share the path /t. Paths are compared with regard to case: "/T" drops nothing
    // and leaves four, "/t" drops both and leaves two.
    c.folders.push_back({"x4", "again", "/t", "/b4"});
    config::drop_records_by_path(c.folders, "/T");
    EXPECT_EQ(c.folders.size(), 4u);
    config::drop_records_by_path(c.folders, "/t");
    ASSERT_EQ(c.folders.size(), 2u);
    EXPECT_EQ(c.folders[0].folder_id, "invoices");
    EXPECT_EQ(c.folders[1].folder_id, "x2");
}

// Points the program at a folder inside a temporary one. Members are destroyed in reverse order of
// declaration, so the environment object ends before the folder its value names.
class ConfigFiles : public ::testing::Test {
protected:
    testenv::TempDir tmp;
    testenv::ScopedEnv env;
    // Only names the folder and does not create it, which lets the tests see how the code under
    // test does that itself.
    void SetUp() override { env.set("BKF_DATA_DIR", tmp / "data"); }
    std::string file() { return tmp / "data/client-config.json"; }
};

// Having no file is not a failure: load succeeds with an empty optional. It does create the data
// folder on the way, but no config file in it.
TEST_F(ConfigFiles, NeverPairedCreatesOnlyTheFolder) {
    auto r = ClientConfig::load();
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "data").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(ConfigFiles, ReadFaults) {
    // Asking for the data folder first has the program's own code create it, before the test puts
    // a file there by hand.
    ASSERT_TRUE(paths::data_dir().ok());
    // The byte 0xFF cannot occur in UTF-8. It is reported as an io error about the stream, not as
    // a data format error with a column, so the text check comes before the JSON is judged.
    write_all(file(), "{\"x\":\"\xff\"}");
    auto bad = ClientConfig::load();
    ASSERT_FALSE(bad.ok());
    // display() puts the general sentence in front, while message, used further down, holds the
    // bare text.
    EXPECT_EQ(bad.error().display(), "Something went wrong: io error: stream did not contain valid UTF-8");

    std::filesystem::remove(file());
    // A folder in the place of the file gets a message that tells the user what to do, not the
    // bare system error.
    std::filesystem::create_directory(file());
    auto dir = ClientConfig::load();
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().message, "io error: " + file() + " is a folder, not a file: move it away, then try again");
}

TEST_F(ConfigFiles, SaveRewritesInFixedOrderAndDropsUnknownKeys) {
    ASSERT_TRUE(paths::data_dir().ok());
    // The keys stand in reverse order with an unknown "x" among them. Loading drops "x", and
    // saving writes the order of the fields whatever order was read.
    write_all(file(), R"({"paired_at":"9","x":1,"box_address":"a","box_device_id":"b","device_id":"d","employee":"e","server_host":"s","provision_url":"p"})");
    auto r = ClientConfig::load();
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_TRUE(r->has_value());
    ASSERT_TRUE((*r)->save().ok());
    EXPECT_EQ(read_all(file()),
              "{\n  \"provision_url\": \"p\",\n  \"server_host\": \"s\",\n  \"employee\": \"e\",\n  \"device_id\": \"d\",\n"
              "  \"box_device_id\": \"b\",\n  \"box_address\": \"a\",\n  \"paired_at\": \"9\",\n  \"employee_id\": null,\n"
              "  \"folders\": []\n}");
    // No temporary file is left behind.
    int entries = 0;
    // Looks for ".tmp" anywhere in a name, so other files beside the config, such as the lock
    // file, are not counted.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp / "data"))
        if (e.path().filename().string().find(".tmp") != std::string::npos) ++entries;
    EXPECT_EQ(entries, 0);
}

TEST_F(ConfigFiles, SaveFailureNamesTheFileAndKeepsTheOldContent) {
    ASSERT_TRUE(paths::data_dir().ok());
    ClientConfig c;
    c.server_host = "old";
    ASSERT_TRUE(c.save().ok());
    // Kept for comparison after the failed save. The new host name must not show up in the file,
    // not even in part.
    std::string before = read_all(file());
    // A child that may not write files beyond a few bytes tries the save.
    auto child = testsupport::run_in_child([&](int fd) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Sixteen bytes are far fewer than an encoded config needs. As SIGXFSZ is ignored, a write
        // beyond the limit fails with EFBIG, error 27 on Linux, where the default action of the
        // signal would end the process. The limit is set in the child because it would also hit
        // the later tests if the test process took it on.
        rlimit small{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &small);
        c.server_host = "new";
        auto r = c.save();
        // The outcome travels back as text through fd. If the save went through against
        // expectation, the parent reads "saved" and the comparison below fails.
        return testsupport::write_all(fd, r.ok() ? std::string("saved") : r.error().message) ? 0 : 1;
    });
    ASSERT_FALSE(child.timed_out) << "the save blocked";
    const std::string& message = child.out;
    EXPECT_EQ(message, "cannot write config " + file() + ": File too large (os error 27)");
    EXPECT_EQ(read_all(file()), before);
    // Nothing half-written is left beside it.
    for (const auto& e : std::filesystem::directory_iterator(tmp / "data"))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(ConfigFiles, SavesForTheOwnerAloneAndTightensAnOlderFile) {
    ASSERT_TRUE(paths::data_dir().ok());
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "data").c_str(), &st), 0);
    // The data folder is created with access for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Starts from a valid file that others may read, mode 0644. Saving has to leave it at 0600, so
    // the mode of the old file must not be carried over to the new content.
    write_all(file(), "{" + kRequired + "}");
    ::chmod(file().c_str(), 0644);
    auto loaded = ClientConfig::load();
    ASSERT_TRUE(loaded.ok() && loaded->has_value());
    ASSERT_TRUE((*loaded)->save().ok());
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Runs killed while saving leave their temporary files; the next save clears them, and
// never the file itself or anything else in the folder.
TEST_F(ConfigFiles, ASaveRemovesTemporaryFilesOfKilledRuns) {
    ASSERT_TRUE(paths::data_dir().ok());
    // The first two names begin with the config file's own name followed by ".tmp-" and must go,
    // whatever comes after the dash. The other two only resemble it: one is the temporary file of
    // something else, one merely has a longer ending.
    for (const char* name : {"client-config.json.tmp-4242", "client-config.json.tmp-0123456789abcdef", "other.tmp-1",
                             "client-config.jsonx"})
        write_all(tmp / (std::string("data/") + name), "{");
    ClientConfig c;
    ASSERT_TRUE(c.save().ok());
    // A set is sorted, so the order in which the folder is listed does not matter.
    std::set<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(tmp / "data")) left.insert(e.path().filename().string());
    // The lock file was not put there by the test. Saving creates it and leaves it in place.
    EXPECT_EQ(left, (std::set<std::string>{".client-config.lock", "client-config.json", "other.tmp-1",
                                           "client-config.jsonx"}));
}

// A run opens its data folder once: moving it away and putting another folder in its
// place afterwards changes neither what the run reads nor where it saves.
TEST_F(ConfigFiles, AFolderMovedAfterItWasOpenedStaysTheOneUsed) {
    // The first save opens the data folder, so it has to come before the rename.
    ClientConfig mine;
    mine.server_host = "mine";
    ASSERT_TRUE(mine.save().ok());
    // BKF_DATA_DIR still holds the same path afterwards, but the path now leads to a different
    // folder with a valid config of its own. Code that looked the path up again would load
    // server_host "s" instead of "mine".
    std::filesystem::rename(tmp / "data", tmp / "moved");
    std::filesystem::create_directory(tmp / "data");
    const std::string theirs = "{" + kRequired + "}";
    write_all(file(), theirs);

    auto loaded = ClientConfig::load();
    ASSERT_TRUE(loaded.ok() && loaded->has_value());
    EXPECT_EQ((*loaded)->server_host, "mine");
    mine.server_host = "changed";
    ASSERT_TRUE(mine.save().ok());
    // The second save must land in the folder that was moved, and the file at the old path must
    // keep its bytes.
    EXPECT_NE(read_all(tmp / "moved/client-config.json").find("\"changed\""), std::string::npos);
    EXPECT_EQ(read_all(file()), theirs);
}

// Goes through the sources of the data folder within one process, changing the environment between
// calls. A folder opened earlier must not be used once the setting names another path.
TEST(DataDir, LocationRules) {
    testenv::TempDir tmp;
    testenv::ScopedEnv env;
    // Cleared so that the HOME rule further down is tested alone, whatever the machine running the
    // tests has set.
    env.unset("XDG_CONFIG_HOME");

    env.set("BKF_DATA_DIR", tmp.path());
    EXPECT_EQ(paths::data_dir()->path(), tmp.path());

    env.set("BKF_DATA_DIR", "");
    auto empty = paths::data_dir();
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->path(), "");

    write_all(tmp / "file", "x");
    // A file at the path itself gives "File exists", a file further up the path gives "Not a
    // directory". Both messages name the whole path as it was set.
    env.set("BKF_DATA_DIR", tmp / "file");
    auto on_file = paths::data_dir();
    ASSERT_FALSE(on_file.ok());
    EXPECT_EQ(on_file.error().message, "cannot create data dir " + (tmp / "file") + ": File exists (os error 17)");
    env.set("BKF_DATA_DIR", tmp / "file/sub");
    EXPECT_EQ(paths::data_dir().error().message,
              "cannot create data dir " + (tmp / "file/sub") + ": Not a directory (os error 20)");

    // A link to a folder of the user's own (another disk, say) leads to the folder used,
    // still named as given.
    std::filesystem::create_directory(tmp / "real");
    std::filesystem::create_directory_symlink(tmp / "real", tmp / "link");
    env.set("BKF_DATA_DIR", tmp / "link");
    auto linked = paths::data_dir();
    ASSERT_TRUE(linked.ok()) << linked.error().message;
    // The path shown to the user stays that of the link, while the save below ends up in the
    // folder behind it.
    EXPECT_EQ(linked->path(), tmp / "link");
    config::ClientConfig c;
    c.server_host = "linked";
    ASSERT_TRUE(c.save().ok());
    EXPECT_NE(read_all(tmp / "real/client-config.json").find("\"linked\""), std::string::npos);

    // A link that leads nowhere is no folder to create.
    std::filesystem::create_directory_symlink(tmp / "gone", tmp / "dangling");
    // The folder the link points to does not exist. The call has to fail and must not create it,
    // which the check on "gone" confirms.
    env.set("BKF_DATA_DIR", tmp / "dangling");
    EXPECT_EQ(paths::data_dir().error().message,
              "cannot create data dir " + (tmp / "dangling") + ": No such file or directory (os error 2)");
    EXPECT_FALSE(std::filesystem::exists(tmp / "gone"));

    env.set("BKF_DATA_DIR", "\xff");  // not valid text: counts as unset
    env.set("HOME", tmp / "home");
    EXPECT_EQ(paths::data_dir()->path(), tmp / "home/.config/Brackenfold/Tidewell");
    // The missing folders along the path are created too, since not even "home" existed before.
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "home/.config/Brackenfold/Tidewell"));

    // XDG_CONFIG_HOME takes the place of HOME plus .config, but a relative value is ignored and
    // HOME is used again.
    env.set("XDG_CONFIG_HOME", tmp / "xdg");
    EXPECT_EQ(paths::data_dir()->path(), tmp / "xdg/Brackenfold/Tidewell");
    env.set("XDG_CONFIG_HOME", "relative");
    EXPECT_EQ(paths::data_dir()->path(), tmp / "home/.config/Brackenfold/Tidewell");

    // XDG_CONFIG_HOME is still "relative" here, so with HOME gone no source is left and the call
    // reports an error instead of guessing a folder.
    env.unset("BKF_DATA_DIR");
    env.unset("HOME");
    auto none = paths::data_dir();
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().display(), "Something went wrong: HOME not set");
}

// Many processes each add their own record at the same time: every one survives.
TEST_F(ConfigFiles, OverlappingUpdatesLoseNothing) {
    // The file has to exist before the writers start, because their change uses the config without
    // checking that there is one.
    ClientConfig base;
    base.server_host = "s";
    ASSERT_TRUE(base.save().ok());
    constexpr int kWriters = 24;
    std::vector<pid_t> children;
    for (int i = 0; i < kWriters; ++i) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child must not return into the test runner. It leaves through _exit, which runs no
        // destructors or exit handlers, so objects copied from the parent are not torn down twice.
        if (pid == 0) {
            bool ok = true;
            for (int round = 0; round < 5 && ok; ++round) {
                // Reading, changing and saving have to be one step with respect to other
                // processes. If two writers read the same list and then both saved, the second
                // would wipe out the record of the first.
                auto r = ClientConfig::update([&](std::optional<ClientConfig>& c) -> Outcome<void> {
                    // Writer and round make the id unique, such as f3-2, so upsert_folder adds a
                    // record and does not replace one.
                    std::string id = "f" + std::to_string(i) + "-" + std::to_string(round);
                    c->upsert_folder({id, id, "/p/" + id, "/b/" + id});
                    return {};
                });
                ok = r.ok();
            }
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        // The wait has a time limit and gives no status when it runs out, so writers blocking each
        // other end in a failure, not in a hang.
        auto status = testsupport::wait_bounded(pid);
        ASSERT_TRUE(status.has_value()) << "a writer did not end in time";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }
    auto after = ClientConfig::load();
    ASSERT_TRUE(after.ok()) << after.error().message;
    ASSERT_TRUE(after->has_value());
    // Twenty-four writers with five rounds each make 120 records, and one lost update would leave
    // fewer.
    EXPECT_EQ((*after)->folders.size(), static_cast<size_t>(kWriters * 5));
    EXPECT_EQ((*after)->server_host, "s");
}

TEST_F(ConfigFiles, UpdateWithoutFileCanCreateIt) {
    // Without a file the change gets an empty optional, and filling it is what makes update write
    // a new file.
    auto r = ClientConfig::update([](std::optional<ClientConfig>& c) -> Outcome<void> {
        EXPECT_FALSE(c.has_value());
        c = ClientConfig{};
        c->server_host = "fresh";
        return {};
    });
    ASSERT_TRUE(r.ok());
    auto loaded = ClientConfig::load();
    ASSERT_TRUE(loaded.ok() && loaded->has_value());
    EXPECT_EQ((*loaded)->server_host, "fresh");

    // A failing change saves nothing.
    auto failed = ClientConfig::update([](std::optional<ClientConfig>& c) -> Outcome<void> {
        // The change is made in memory before the error is returned, so this shows that update
        // throws the altered copy away.
        c->server_host = "changed";
        return bkf::fail(Error::other("stop"));
    });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ((*ClientConfig::load())->server_host, "fresh");
}

}  // namespace

#include "folders.hpp"
#include "pair.hpp"

namespace {

// Pins the order of the rules. No sync data means starting, then a positive byte count means
// syncing whatever the state says, so {"error", 5} gives syncing but {"error", 0} gives error.
// Zero and negative counts are treated like a missing one.
TEST(FolderWords, PlainState) {
    using provision::StatusSync;
    // The two members of StatusSync are the state and the bytes still needed. A state without a
    // word of its own is shown as it came, and "Idle" is such a state because case matters.
    struct Case {
        std::optional<StatusSync> sync;
        const char* word;
    } cases[] = {
        {std::nullopt, "starting\u2026"},
        {StatusSync{std::nullopt, std::nullopt}, "up to date"},
        {StatusSync{"idle", std::nullopt}, "up to date"},
        {StatusSync{"idle", 0}, "up to date"},
        {StatusSync{"idle", -4}, "up to date"},
        {StatusSync{"error", 5}, "syncing\u2026"},
        {StatusSync{std::nullopt, 1}, "syncing\u2026"},
        {StatusSync{"scanning", std::nullopt}, "checking\u2026"},
        {StatusSync{"syncing", std::nullopt}, "syncing\u2026"},
        {StatusSync{"sync-preparing", 0}, "syncing\u2026"},
        {StatusSync{"error", 0}, "error"},
        {StatusSync{"Idle", std::nullopt}, "Idle"},
        {StatusSync{"paused", std::nullopt}, "paused"},
    };
    for (const auto& c : cases) EXPECT_EQ(folders::plain_state(c.sync), c.word);
}

TEST(FolderWords, SuffixAndEpochComeFromTheClock) {
    std::string a = folders::rand_suffix();
    // 36 to the power of 11 nanoseconds is about 4.2 years and 36 to the power of 12 about 150
    // years, so counted from 1970 the number has twelve digits between those dates.
    EXPECT_EQ(a.size(), 12u);  // nanoseconds in base 36 from 1974 to 2120
    EXPECT_EQ(a.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
    // The twelve characters must come from the number itself and not from zeros filled in at the
    // front.
    EXPECT_NE(a.front(), '0');
    std::string secs = pair::epoch_secs();
    EXPECT_EQ(secs.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_GT(std::stoll(secs), 1700000000LL);
}

}  // namespace
