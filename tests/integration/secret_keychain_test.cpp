// The secret store against a real Secret Service: a gnome-keyring daemon per test, on
// the private session bus that tests/support/keyring-session.sh provides.
#include <gtest/gtest.h>

#include "case_names.hpp"
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "process.hpp"
#include "secret.hpp"
#include "temp_dir.hpp"

// Drives secret::store and secret::load against a live gnome-keyring daemon and checks where each
// secret ends up: in the keychain or in a private file. The Keychain fixture points the data
// folder into a temporary directory, and a test then chooses a KeyringDaemon with an unlocked
// default collection, one without, or none. The store does the work while secret-tool, a second
// libsecret connection and plain file reads arrange or check the same state from outside. All
// daemons use the same session bus, so one has to give up its name before the next starts.
// KeychainOrder plays scripted runs of locks, restarts and bus losses on one key.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using secret::StoredWhere;

// Has to equal the schema name the store writes, because the secret-tool checks filter on it: with
// any other name they would find no items.
const char* const kSchemaName = "org.brackenfold.Tidewell.Secret";
// Tests can share one key because every fixture object has its own temporary folder for both
// keyrings and files.
const std::string kKey = "session::box-1:8443";

std::string read_all(const std::string& path) { return testsupport::read_file(path); }

void write_all(const std::string& path, const std::string& bytes) { testsupport::write_file(path, bytes); }

// Repeats `ready` until it holds; false after a generous deadline, so a broken daemon
// fails the test instead of hanging it.
template <class F>
bool eventually(F ready) {
    // 1000 rounds of 20 ms give about 20 seconds of sleep, plus the time `ready` itself takes. The
    // check comes before the sleep, so a condition that already holds costs no wait.
    for (int i = 0; i < 1000; ++i) {
        if (ready()) return true;
        g_usleep(20 * 1000);
    }
    return false;
}

// The connection is opened on the first call and then kept. In the tests that use NoBus the daemon
// has started by then, so taking the address out of the environment does not cut these checks off.
GDBusConnection* bus() {
    static GDBusConnection* connection = [] {
        GError* error = nullptr;
        GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (c == nullptr) {
            ADD_FAILURE() << "no session bus: " << error->message;
            g_error_free(error);
        }
        return c;
    }();
    return connection;
}

// The answer of a method call of one string argument, or nothing when it failed.
GVariant* call(const char* dest, const char* path, const char* iface, const char* method, const char* arg,
               const char* reply_type) {
    // NO_AUTO_START keeps the bus from launching a service just because it was asked about, which
    // would spoil the checks for an absent one. The call consumes the floating argument tuple; the
    // reply belongs to the caller, who must unref it. A reply of another type counts as a failure
    // and gives null.
    return g_dbus_connection_call_sync(bus(), dest, path, iface, method, g_variant_new("(s)", arg),
                                       G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
                                       nullptr);
}

// Asks the bus daemon itself, not the Secret Service, so the question has an answer even when
// nobody owns the name. A failed call counts as not owned.
bool service_on_bus() {
    GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                       "org.freedesktop.secrets", "(b)");
    // The "(b)" format writes a whole gboolean, which is an int, so this must not become a bool.
    gboolean owned = FALSE;
    if (r != nullptr) {
        g_variant_get(r, "(b)", &owned);
        g_variant_unref(r);
    }
    return owned;
}

// ReadAlias answers with the path "/" when the alias points at no collection, so a successful call
// alone does not prove that a default exists.
bool has_default_collection() {
    GVariant* r = call("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                       "ReadAlias", "default", "(o)");
    if (r == nullptr) return false;
    const char* path = nullptr;
    // "&o" borrows the string from the reply, so the comparison has to be done before the reply is
    // released.
    g_variant_get(r, "(&o)", &path);
    bool set = std::string(path) != "/";
    g_variant_unref(r);
    return set;
}

// One gnome-keyring daemon with its keyrings in a folder of its own. With `unlock` it
// creates the login keyring from a password on standard input and unlocks it, which makes
// it the default collection; without, the daemon has no default collection.
class KeyringDaemon {
public:
    // Returns only after the daemon shows on the bus or the deadline has passed. When the pipe or
    // the start fails, pid_ stays or becomes -1 and the destructor has nothing to stop.
    KeyringDaemon(const std::string& dir, bool unlock) {
        // A map, so that the folders set below replace inherited values instead of standing beside
        // them as second entries of the same name.
        std::map<std::string, std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string kv(*e);
            auto eq = kv.find('=');
            // Splits at the first '=', so "A=b=c" becomes the name "A" with the value "b=c".
            if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        env["HOME"] = dir;
        env["XDG_DATA_HOME"] = dir + "/data";
        env["XDG_CONFIG_HOME"] = dir + "/config";
        env["XDG_CACHE_HOME"] = dir + "/cache";
        env["XDG_RUNTIME_DIR"] = dir + "/run";
        fs::create_directories(dir + "/run");
        fs::permissions(dir + "/run", fs::perms::owner_all);
        std::vector<std::string> env_strings;
        for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
        std::vector<char*> envp;
        // These pointers lead into env_strings, so that vector must be complete before the first
        // one is taken: a later push_back could move the strings and leave the pointers dangling.
        // The same holds for args and argv.
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);

        std::vector<std::string> args = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
        if (unlock) args.push_back("--unlock");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        int in[2];
        if (::pipe(in) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        // The child must not keep the write end: it would then hold its own standard input open
        // and never see it end.
        posix_spawn_file_actions_addclose(&actions, in[1]);
        // posix_spawnp returns the error number instead of setting errno, which is why strerror
        // gets rc below.
        int rc = ::posix_spawnp(&pid_, "gnome-keyring-daemon", &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        if (rc != 0) {
            ::close(in[1]);
            // A failed spawn leaves the pid's value unspecified, so it is set back to the value
            // the destructor skips.
            pid_ = -1;
            ADD_FAILURE() << "cannot start gnome-keyring-daemon: " << std::strerror(rc);
            return;
        }
        if (unlock) {
            const char password[] = "fake-keyring-password";
            // One less than the array's size, so the terminating nul does not become part of the
            // password.
            ssize_t n = ::write(in[1], password, sizeof password - 1);
            EXPECT_EQ(n, static_cast<ssize_t>(sizeof password - 1));
        }
        ::close(in[1]);

        // Without this wait a test could store before the service is reachable and see the file
        // fallback instead of the keychain.
        EXPECT_TRUE(eventually(service_on_bus)) << "gnome-keyring-daemon never took its bus name";
        if (unlock) {
            // A wait of its own, since owning the bus name does not yet mean that the login
            // keyring is open and set as default.
            EXPECT_TRUE(eventually(has_default_collection)) << "no default collection";
        }
    }

    ~KeyringDaemon() {
        // Also guards the kill below: a pid of -1 would signal every process this user may signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // The next daemon can take the bus name only once the bus has dropped this one.
        EXPECT_TRUE(eventually([] { return !service_on_bus(); }));
    }

    KeyringDaemon(const KeyringDaemon&) = delete;
    KeyringDaemon& operator=(const KeyringDaemon&) = delete;

private:
    pid_t pid_ = -1;
};

// A plain libsecret connection, for what the tests arrange and check beside the store.
struct Service {
    Service() {
        // OPEN_SESSION negotiates the transfer session at once, so secret values can be passed
        // over this connection.
        service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
        EXPECT_NE(service, nullptr);
    }
    ~Service() {
        // EXPECT_NE does not stop the constructor, so the pointer can still be null here.
        if (service != nullptr) g_object_unref(service);
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    SecretService* service = nullptr;
};

const SecretSchema& schema() {
    static const SecretSchema s = [] {
        // Zeroing matters: libsecret reads the attribute list up to the first entry without a
        // name, which here is the second.
        SecretSchema v{};
        v.name = kSchemaName;
        v.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return v;
    }();
    return s;
}

// Locks through a connection of its own. The lock is the daemon's state, so the store meets it as
// well.
void lock_default_collection() {
    Service s;
    SecretCollection* c = secret_collection_for_alias_sync(s.service, SECRET_COLLECTION_DEFAULT,
                                                           SECRET_COLLECTION_NONE, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    // The list does not take a reference, so freeing the list and dropping the collection are two
    // separate steps.
    GList* objects = g_list_append(nullptr, c);
    GError* error = nullptr;
    gint locked = secret_service_lock_sync(s.service, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    g_object_unref(c);
    ASSERT_EQ(error, nullptr) << error->message;
    // One collection went in, so one must come back as locked; 0 would mean that the daemon left
    // it open and the test would prove nothing.
    ASSERT_EQ(locked, 1);
}

// Puts an item under our schema into gnome-keyring's always-unlocked "session" collection,
// standing for a copy left in a collection that is no longer the default.
void add_item_to_session_collection(const std::string& key, const std::string& value) {
    Service s;
    SecretCollection* c =
        secret_collection_for_alias_sync(s.service, "session", SECRET_COLLECTION_NONE, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    GHashTable* attrs = secret_attributes_build(&schema(), "key", key.c_str(), nullptr);
    // The length is given, so a value with a nul inside would not be cut short.
    SecretValue* v = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    SecretItem* item =
        secret_item_create_sync(c, &schema(), attrs, "left over", v, SECRET_ITEM_CREATE_NONE, nullptr, nullptr);
    EXPECT_NE(item, nullptr);
    if (item != nullptr) g_object_unref(item);
    secret_value_unref(v);
    g_hash_table_unref(attrs);
    g_object_unref(c);
}

// What an independent client finds under the key: secret-tool's lookup answer, and per
// item the label that its search reports. The output holds secrets: never printed.
struct Seen {
    // Stays empty both when there is no item and when secret-tool could not be run; the second
    // also fails the test.
    std::string secret;
    // One entry per item found, so its size doubles as the number of copies under the key.
    std::vector<std::string> labels;
};

Seen seen_by_secret_tool(const std::string& key) {
    Seen seen;
    testsupport::Command lookup;
    lookup.program = "secret-tool";
    lookup.args = {"lookup", "xdg:schema", kSchemaName, "key", key};
    auto found = testsupport::run(lookup);
    // ok() speaks of the run, not of the exit code: ANewerPlainFileWinsOverTheItem calls this when
    // no item is left and still needs it to hold.
    EXPECT_TRUE(found.ok());
    if (found.ok()) seen.secret = found->out;

    testsupport::Command search;
    search.program = "secret-tool";
    search.args = {"search", "--all", "xdg:schema", kSchemaName, "key", key};
    auto listed = testsupport::run(search);
    EXPECT_TRUE(listed.ok());
    if (!listed.ok()) return seen;
    std::istringstream lines(listed->out);
    // The prefix "label = " has eight characters, so "label = abc" gives "abc"; the other lines of
    // the search output are passed over.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("label = ", 0) == 0) seen.labels.push_back(line.substr(8));
    return seen;
}

class Keychain : public ::testing::Test {
protected:
    void SetUp() override {
        // Outside the sandbox the session bus could be the real user's, keyring included.
        const char* sandbox = std::getenv("BKF_KEYRING_SANDBOX");
        // A fatal failure in SetUp keeps the test body from running, so no store or load happens
        // outside the sandbox.
        if (sandbox == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
            GTEST_FAIL() << "run through tests/support/keyring-session.sh";
        ::setenv("BKF_DATA_DIR", (root_.path() + "/data").c_str(), 1);
    }

    // The folder stays the same for the whole test, so a daemon started again finds the keyrings
    // of the one before. That one must already be gone, because the assignment builds the new
    // daemon before it drops the old.
    void start_daemon(bool unlock) { daemon_ = std::make_unique<KeyringDaemon>(root_.path() + "/keyring", unlock); }

    std::string file_of(const std::string& key) {
        auto p = secret::secret_path(key);
        EXPECT_TRUE(p.ok());
        return p.ok() ? *p : std::string();
    }

    // An empty result means that no secret is stored. A failed load also comes back empty, but has
    // already failed the test.
    std::optional<std::string> loaded(const std::string& key) {
        auto r = secret::load(key);
        EXPECT_TRUE(r.ok()) << r.error().message;
        return r.ok() ? *r : std::nullopt;
    }

    // Declared before daemon_, so it is destroyed after it: the daemon has ended by the time its
    // keyring folder is removed.
    testsupport::TempDir root_;
    std::unique_ptr<KeyringDaemon> daemon_;
};

TEST_F(Keychain, StoresInTheKeychainAndNotInAFile) {
    start_daemon(true);
    auto stored = secret::store(kKey, "fake-keychain-secret");
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    EXPECT_EQ(*stored, StoredWhere::Keychain);

    EXPECT_FALSE(fs::exists(fs::path(file_of(kKey)).parent_path()));  // not even the folder
    Seen seen = seen_by_secret_tool(kKey);
    EXPECT_EQ(seen.secret, "fake-keychain-secret");
    ASSERT_EQ(seen.labels.size(), 1u);
    // The label may name the key but must not carry the secret, since secret-tool's search, like
    // other keyring tools, shows labels in the open.
    EXPECT_EQ(seen.labels[0].find("fake-keychain-secret"), std::string::npos);
    EXPECT_NE(seen.labels[0].find(kKey), std::string::npos);

    EXPECT_EQ(loaded(kKey), "fake-keychain-secret");
}

class KeychainRoundTrip : public Keychain, public ::testing::WithParamInterface<std::string> {};

TEST_P(KeychainRoundTrip, LoadsWhatWasStored) {
    start_daemon(true);
    auto stored = secret::store(kKey, GetParam());
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    EXPECT_EQ(*stored, StoredWhere::Keychain);
    EXPECT_EQ(loaded(kKey), GetParam());
}

// The last value needs its length: "nul", the nul byte and "inside" make 10 bytes, while the
// constructor without a length would stop after "nul". The others cover an empty secret, a line
// end and blanks around non-ASCII bytes, none of which may be trimmed or changed.
INSTANTIATE_TEST_SUITE_P(Secrets, KeychainRoundTrip,
                         ::testing::Values(std::string(""), std::string("ends with lf\n"),
                                           std::string(" n\xC3\xAF \xE2\x9C\x93 "), std::string("nul\0inside", 10)),
                         testsupport::named_by(std::identity{}));

TEST_F(Keychain, StoringTwiceLeavesOneItemWithTheSecond) {
    start_daemon(true);
    ASSERT_TRUE(secret::store(kKey, "first-fake").ok());
    auto second = secret::store(kKey, "second-fake");
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, StoredWhere::Keychain);

    Seen seen = seen_by_secret_tool(kKey);
    // A single label proves that the second store replaced the first item instead of adding
    // another beside it.
    EXPECT_EQ(seen.labels.size(), 1u);
    EXPECT_EQ(seen.secret, "second-fake");
    EXPECT_EQ(loaded(kKey), "second-fake");
}

TEST_F(Keychain, StoringInTheKeychainRemovesTheFilesCopy) {
    start_daemon(true);
    // The file has to go because load prefers the copy changed last: one left behind and touched
    // later would hide the keychain's secret.
    write_all(file_of(kKey), "fake-in-file");
    ASSERT_EQ(secret::store(kKey, "fake-in-keychain").value(), StoredWhere::Keychain);
    EXPECT_FALSE(fs::exists(file_of(kKey)));
    EXPECT_EQ(loaded(kKey), "fake-in-keychain");
}

// A store killed half-way leaves its temporary file, which holds the secret in plain
// text; the next store clears every such leftover even when the keychain takes the secret.
TEST_F(Keychain, StoringInTheKeychainRemovesTheTemporariesOfKilledStores) {
    start_daemon(true);
    const std::string file = file_of(kKey);
    const std::string folder = fs::path(file).parent_path();
    const std::string other_host = folder + "/session__other_host.secret";
    write_all(file + ".tmp-0123456789abcdef", "fake-left-by-a-killed-store");
    write_all(other_host + ".tmp-fedcba9876543210", "fake-left-for-another-host");
    // A finished secret of another key in the same folder: only names with the ".tmp-" ending may
    // be cleared.
    write_all(other_host, "fake-of-another-host");
    ASSERT_EQ(secret::store(kKey, "fake-in-keychain").value(), StoredWhere::Keychain);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"session__other_host.secret"});
    EXPECT_EQ(read_all(other_host), "fake-of-another-host");
    EXPECT_EQ(loaded(kKey), "fake-in-keychain");
}

// Copies left by an earlier version, which kept the file when it stored in the keychain:
// the one changed last wins.
TEST_F(Keychain, ItemWinsOverAnOlderPlainFile) {
    start_daemon(true);
    ASSERT_TRUE(secret::store(kKey, "fake-in-keychain").ok());
    write_all(file_of(kKey), "fake-in-file");
    // Dated an hour back, so the item is the newer one beyond doubt, however coarse the clocks
    // are.
    fs::last_write_time(file_of(kKey), fs::file_time_type::clock::now() - std::chrono::hours(1));
    EXPECT_EQ(loaded(kKey), "fake-in-keychain");
}

TEST_F(Keychain, ANewerPlainFileWinsOverTheItem) {
    start_daemon(true);
    ASSERT_TRUE(secret::store(kKey, "fake-in-keychain").ok());
    // Item times in the Secret Service count whole seconds, so this file may well carry the same
    // second as the item and is still expected to win.
    write_all(file_of(kKey), "fake-in-file");
    EXPECT_EQ(loaded(kKey), "fake-in-file");
    // The stale item goes once it is seen.
    EXPECT_TRUE(seen_by_secret_tool(kKey).labels.empty());
}

TEST_F(Keychain, PlainFileReadWhenTheKeychainHasNoItem) {
    start_daemon(true);
    // The line end has to come back as well: the file is taken byte for byte.
    write_all(file_of(kKey), "fake-in-file\n");
    EXPECT_EQ(loaded(kKey), "fake-in-file\n");
    EXPECT_EQ(loaded("session::elsewhere"), std::nullopt);
}

TEST_F(Keychain, CopyInAnotherCollectionIsReplaced) {
    start_daemon(true);
    // The new secret goes to the default collection, so the single label below also shows that
    // this copy was removed from the other one.
    add_item_to_session_collection(kKey, "fake-old");
    ASSERT_TRUE(secret::store(kKey, "fake-new").ok());
    EXPECT_EQ(loaded(kKey), "fake-new");
    EXPECT_EQ(seen_by_secret_tool(kKey).labels.size(), 1u);
}

TEST_F(Keychain, LockedDefaultCollectionFallsBackToTheFile) {
    start_daemon(true);
    ASSERT_TRUE(secret::store(kKey, "fake-old").ok());
    // The item with the old value stays behind the lock, out of the store's reach, so the file has
    // to take the new value and win over it.
    lock_default_collection();

    auto stored = secret::store(kKey, "fake-new");
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    EXPECT_EQ(*stored, StoredWhere::PrivateFile);
    EXPECT_EQ(read_all(file_of(kKey)), "fake-new");
    struct stat st {};
    ASSERT_EQ(::stat(file_of(kKey).c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The locked item cannot be read without a prompt; the file is.
    EXPECT_EQ(loaded(kKey), "fake-new");
}

TEST_F(Keychain, LockedItemWithoutAFileIsAnError) {
    start_daemon(true);
    ASSERT_TRUE(secret::store(kKey, "fake-secret").ok());
    lock_default_collection();
    // The item is known to exist but cannot be read, so load must report an error: an empty result
    // would look as if nothing had ever been stored.
    auto r = secret::load(kKey);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Error::Kind::Other);
    EXPECT_EQ(r.error().display(),
              "Something went wrong: the keyring that holds your Brackenfold session is locked. Unlock your keyring, "
              "then try again.");
    EXPECT_EQ(r.error().exit_code(), 1);
}

// Without a session bus the helper never looks for the Secret Service; the bus itself
// stays up for the test's own checks.
class NoBus {
public:
    // The address must be set when this is built, as SetUp has checked, because a std::string
    // cannot be made from null. The runtime folder is redirected too, since D-Bus clients without
    // an address try the "bus" socket in there.
    NoBus() : address_(std::getenv("DBUS_SESSION_BUS_ADDRESS")), runtime_(std::getenv("XDG_RUNTIME_DIR")) {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::setenv("XDG_RUNTIME_DIR", "/nonexistent-runtime", 1);
    }
    ~NoBus() {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        if (runtime_) ::setenv("XDG_RUNTIME_DIR", runtime_->c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
    }
    NoBus(const NoBus&) = delete;
    NoBus& operator=(const NoBus&) = delete;

private:
    std::string address_;
    std::optional<std::string> runtime_;
};

// A run of stores and loads between locking and unlocking the keyring and losing and
// regaining the bus. Steps: "store:<value>:keychain|file", "load:<value>", "load-none", "load-locked",
// "lock", "unlock" (the daemon restarts and unlocks the login keyring from its password),
// "nobus", "bus".
struct Order {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    std::string name;
    std::vector<std::string> steps;
};

class KeychainOrder : public Keychain, public ::testing::WithParamInterface<Order> {};

TEST_P(KeychainOrder, LoadsTheSecretStoredLast) {
    start_daemon(true);
    // Local to the test, so a failed ASSERT in the middle of a "nobus" stretch still puts the
    // environment back for the tests that follow.
    std::unique_ptr<NoBus> no_bus;
    for (const std::string& step : GetParam().steps) {
        SCOPED_TRACE(step);
        // "store:a:keychain" gives the verb "store" and the rest "a:keychain". "lock" has no
        // colon: substr up to npos takes the whole step, and the rest is empty.
        auto colon = step.find(':');
        std::string verb = step.substr(0, colon);
        std::string rest = colon == std::string::npos ? "" : step.substr(colon + 1);
        if (verb == "lock") {
            lock_default_collection();
        } else if (verb == "unlock") {
            // The old daemon must have left the bus before the new one starts, hence the reset
            // first.
            daemon_.reset();
            start_daemon(true);
        } else if (verb == "nobus") {
            no_bus = std::make_unique<NoBus>();
        } else if (verb == "bus") {
            no_bus.reset();
        } else if (verb == "store") {
            // "a:keychain" stores "fake-a" and expects the keychain; any other word after the
            // second colon means the private file.
            auto sep = rest.find(':');
            std::string value = "fake-" + rest.substr(0, sep);
            auto stored = secret::store(kKey, value);
            ASSERT_TRUE(stored.ok()) << stored.error().message;
            EXPECT_EQ(*stored, rest.substr(sep + 1) == "keychain" ? StoredWhere::Keychain : StoredWhere::PrivateFile);
            // One copy outside the keychain at most, and none beside a keychain store.
            EXPECT_EQ(fs::exists(file_of(kKey)), *stored != StoredWhere::Keychain);
        } else if (verb == "load") {
            EXPECT_EQ(loaded(kKey), "fake-" + rest);
        } else if (verb == "load-none") {
            EXPECT_EQ(loaded(kKey), std::nullopt);
        } else if (verb == "load-locked") {
            auto r = secret::load(kKey);
            ASSERT_FALSE(r.ok());
            EXPECT_NE(r.error().message.find("is locked. Unlock your keyring"), std::string::npos);
        } else {
            FAIL() << "unknown step";
        }
    }
}

// "load-none" and "load-locked" differ on purpose. Without a bus the item cannot even be seen, and
// the keychain store had removed the file, so nothing is found; with a locked keyring the item is
// seen but not readable, which is an error.
INSTANTIATE_TEST_SUITE_P(
    Orders, KeychainOrder,
    ::testing::Values(
        Order{"StoreLockStoreUnlockLoad",
              {"store:a:keychain", "lock", "store:b:file", "load:b", "unlock", "load:b", "store:c:keychain", "load:c",
               "lock", "load-locked", "unlock", "load:c"}},
        Order{"BusNoBusBus", {"store:a:keychain", "nobus", "store:b:file", "load:b", "bus", "load:b", "store:c:keychain",
                              "nobus", "load-none", "bus", "load:c"}},
        Order{"NoBusThenLockedKeychain", {"nobus", "store:a:file", "bus", "lock", "load:a", "store:b:file", "load:b",
                                          "unlock", "load:b", "store:c:keychain", "lock", "load-locked"}},
        Order{"LockedWithoutBusThenUnlocked",
              {"store:a:keychain", "lock", "nobus", "store:b:file", "bus", "load:b", "unlock", "nobus", "load:b", "bus",
               "load:b"}}),
    [](const ::testing::TestParamInfo<Order>& order) { return order.param.name; });

TEST_F(Keychain, NoDefaultCollectionFallsBackToTheFile) {
    start_daemon(false);
    // A copy elsewhere must not shadow what goes to the file.
    add_item_to_session_collection(kKey, "fake-old");
    auto stored = secret::store(kKey, "fake-new");
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    EXPECT_EQ(*stored, StoredWhere::PrivateFile);
    EXPECT_EQ(read_all(file_of(kKey)), "fake-new");
    EXPECT_EQ(loaded(kKey), "fake-new");
}

// No daemon is started, so the bus is there but nobody owns the Secret Service name.
TEST_F(Keychain, NoSecretServiceOnTheBusFallsBackToTheFile) {
    auto stored = secret::store(kKey, "fake-secret");
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    EXPECT_EQ(*stored, StoredWhere::PrivateFile);
    EXPECT_EQ(read_all(file_of(kKey)), "fake-secret");
    EXPECT_EQ(loaded(kKey), "fake-secret");
}

}  // namespace
