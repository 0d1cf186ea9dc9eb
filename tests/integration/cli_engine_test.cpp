// The built helper's pair, share, status and unshare against a real Syncthing (one for
// the process: ctest runs each case in one of its own) and a scripted box; and many
// overlapping runs of it, which must not lose each other's changes to the pairing record.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "peers.hpp"
#include "syscall_stops.hpp"
#include "syncthing_instance.hpp"

namespace clitest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::RefusingPort;
using testsupport::Started;
using testsupport::SyncthingInstance;

class RealEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        try {
            engine_ = std::make_unique<SyncthingInstance>();
            box_id_ = SyncthingInstance::new_device_id();
        } catch (const std::exception& e) {
            start_error_ = e.what();
        }
        // The box's sync address: loopback, refusing, so the engine's dialling stays here.
        nowhere_ = std::make_unique<RefusingPort>();
    }
    static void TearDownTestSuite() {
        engine_.reset();
        nowhere_.reset();
    }

    void SetUp() override {
        if (!engine_) GTEST_FAIL() << "Syncthing did not start: " << start_error_;
        // Runs started together take the run lock one after another, so on a busy
        // machine the last of them waits minutes.
        sandbox.set_run_limit(std::chrono::minutes(10));
        auto answer = FakeBox::pair_answer();
        answer["boxDeviceId"] = box_id_;
        answer["boxAddress"] = box_address();
        answer["employeeId"] = 5;
        box.answer_pair(200, answer.dump());
    }

    static std::string box_address() { return "tcp://127.0.0.1:" + std::to_string(nowhere_->port()); }

    // A helper run the way the client makes it: the key in the environment.
    testsupport::Completed helper(const std::vector<std::string>& args) const {
        return run_checked(sandbox, with(args, {"--local-api-url", engine_->url()}),
                           {{"BKF_LOCAL_API_KEY", engine_->api_key()}, {"HOSTNAME", "desk-9"}}, {engine_->api_key()});
    }

    void pair() const {
        expect_run(helper({"pair", kToken, "--provision-url", box.url(), "--json"}),
                   {R"({"boxDeviceId":")" + box_id_ + R"(","deviceId":")" + engine_->device_id() +
                        R"j(","employee":"Ann Example","ok":true,"rePair":false,"storedWhere":"private file (0600)"})j"
                        "\n",
                    "", 0});
    }

    // The engine's own view, straight from its REST interface.
    static json rest(const std::string& method, const std::string& path) {
        httplib::Client client("127.0.0.1", engine_->port());
        httplib::Headers headers{{"X-API-Key", engine_->api_key()}};
        auto res = method == "DELETE" ? client.Delete(path, headers) : client.Get(path, headers);
        if (!res) {
            ADD_FAILURE() << method << " " << path << ": no answer";
            return nullptr;
        }
        if (res->status != 200) return res->status;
        return res->body.empty() ? json() : json::parse(res->body);
    }

    static std::vector<std::string> engine_folders_on(const std::string& path) {
        std::vector<std::string> ids;
        for (const auto& f : rest("GET", "/rest/config/folders"))
            if (f["path"] == path) ids.push_back(f["id"]);
        return ids;
    }

    static void put_foreign_folder(const std::string& id, const std::string& path) {
        httplib::Client client("127.0.0.1", engine_->port());
        json body = {{"id", id}, {"label", "foreign"}, {"path", path}, {"type", "sendreceive"}};
        auto res = client.Put("/rest/config/folders/" + id, httplib::Headers{{"X-API-Key", engine_->api_key()}},
                              body.dump(), "application/json");
        ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    }

    std::vector<json> records() const {
        auto text = config_text(sandbox);
        if (!text) return {};
        auto folders = json::parse(*text)["folders"];
        return {folders.begin(), folders.end()};
    }

    static inline std::unique_ptr<SyncthingInstance> engine_;
    static inline std::string start_error_;
    static inline std::unique_ptr<RefusingPort> nowhere_;
    static inline std::string box_id_;
    HelperSandbox sandbox;
    FakeBox box;
};

TEST_F(RealEngine, PairShareStatusUnshare) {
    pair();
    json device = rest("GET", "/rest/config/devices/" + box_id_);
    EXPECT_EQ(device["name"], "Brackenfold");
    EXPECT_EQ(device["addresses"], json::array({box_address()}));
    EXPECT_EQ(box.requests().at(0).body,
              json({{"deviceId", engine_->device_id()}, {"deviceName", "desk-9"}, {"token", kToken}}).dump());

    const std::string path = fs::canonical(engine_->scratch("cycle-Invoices")).string();
    auto shared = helper({"share", path, "--json"});
    ASSERT_EQ(shared.exit_code, 0) << shared.err;
    auto result = json::parse(shared.out);
    const std::string id = result["folderId"];
    EXPECT_TRUE(id.starts_with("bf-5-")) << id;
    json folder = rest("GET", "/rest/config/folders/" + id);
    EXPECT_EQ(folder["path"], path);
    EXPECT_EQ(folder["label"], "cycle-Invoices");
    EXPECT_EQ(folder["type"], "sendreceive");
    EXPECT_EQ(folder["fsWatcherEnabled"], true);
    std::set<std::string> devices;
    for (const auto& d : folder["devices"]) devices.insert(d["deviceID"]);
    EXPECT_EQ(devices, (std::set<std::string>{engine_->device_id(), box_id_}));

    // The box's engine is not there: not connected.
    expect_run(helper({"status", "--json"}),
               {R"({"boxConnected":false,"boxReachable":true,"employee":"Ann Example","folders":[{"boxPath":")" +
                    result["boxPath"].get<std::string>() + R"(","folderId":")" + id +
                    R"(","label":"cycle-Invoices","state":"up to date"}]})"
                    "\n",
                "", 0});

    // Sharing again replaces our folder and one that someone else put on the path.
    put_foreign_folder("foreign-cycle", path);
    auto again = helper({"share", "--path", path, "--label", "Again", "--json"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    const std::string id2 = json::parse(again.out)["folderId"];
    EXPECT_NE(id2, id);
    EXPECT_EQ(engine_folders_on(path), std::vector<std::string>{id2});
    EXPECT_EQ(box.folder_ids(), std::set<std::string>{id2});
    expect_run(helper({"list"}), {"Shared folders (1):\n  \u2022 Again\n      on this computer: " + path +
                                      "\n      on the team box:  /srv/brackenfold/ann/" + id2 + "\n",
                                  "", 0});

    expect_run(helper({"unshare", "--label", "AGAIN", "--json"}),
               {R"({"folderId":")" + id2 +
                    R"(","ok":true,"removedLocal":true,"removedServer":true})"
                    "\n",
                "", 0});
    EXPECT_TRUE(engine_folders_on(path).empty());
    EXPECT_TRUE(box.folder_ids().empty());
    expect_run(helper({"list", "--json"}), {"[]\n", "", 0});
    EXPECT_TRUE(fs::is_directory(path)) << "files on disk are never touched";
}

TEST_F(RealEngine, AlreadyConnectedTrustsTheBoxAgain) {
    pair();
    auto removed = rest("DELETE", "/rest/config/devices/" + box_id_);
    ASSERT_FALSE(removed.is_number()) << removed;
    ASSERT_EQ(rest("GET", "/rest/config/devices/" + box_id_), 404);
    auto before = config_text(sandbox);

    box.answer_pair(409, R"({"detail":"already paired"})");
    expect_run(helper({"pair", "--token", kToken}),
               {"\u2713 Already connected to Brackenfold as \"Ann Example\" \u2014 no changes needed.\n"
                "  Box device: " +
                    short_id(box_id_) + "\n",
                "", 0});
    EXPECT_EQ(rest("GET", "/rest/config/devices/" + box_id_)["name"], "Brackenfold");
    EXPECT_EQ(config_text(sandbox), before);
}

TEST_F(RealEngine, StatusSeesALiveConnection) {
    // A second real engine that plays the box's engine: once the two know each
    // other, the helper reports the connection.
    SyncthingInstance other;
    auto answer = FakeBox::pair_answer();
    answer["boxDeviceId"] = other.device_id();
    answer["boxAddress"] = other.sync_address();
    box.answer_pair(200, answer.dump());
    expect_run(helper({"pair", kToken, "--provision-url", box.url()}),
               {"\u2713 Connected to Brackenfold as \"Ann Example\".\n"
                "  This device is paired; the box is now trusted for syncing.\n"
                "  Box device: " +
                    short_id(other.device_id()) +
                    "\n"
                    "  Session saved to private file (0600).\n"
                    "Next: share a folder to start syncing.\n",
                "", 0});
    httplib::Client client("127.0.0.1", other.port());
    json device = {{"deviceID", engine_->device_id()}, {"name", "client"}, {"addresses", {engine_->sync_address()}}};
    auto res = client.Put("/rest/config/devices/" + engine_->device_id(),
                          httplib::Headers{{"X-API-Key", other.api_key()}}, device.dump(), "application/json");
    ASSERT_TRUE(res && res->status == 200);

    box.answer_status(200, R"({"employee":"Ann Example","syncthing":{"reachable":true}})");
    std::string last;
    for (int i = 0; i < 120; ++i) {
        auto got = helper({"status"});
        last = got.out;
        if (got.out.find("box: connected") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(last,
              "Brackenfold \u2014 connected as \"Ann Example\".\n"
              "  Team box: online   \u00b7   This computer \u2194 box: connected\n"
              "  No shared folders yet.\n");
    rest("DELETE", "/rest/config/devices/" + other.device_id());
}

// Runs every command line at the same time and gives their outcomes in order.
std::vector<testsupport::Completed> all_at_once(const std::vector<std::function<testsupport::Completed()>>& runs) {
    std::vector<testsupport::Completed> out(runs.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < runs.size(); ++i) threads.emplace_back([&, i] { out[i] = runs[i](); });
    for (auto& t : threads) t.join();
    return out;
}

TEST_F(RealEngine, OverlappingRunsLoseNoUpdate) {
    pair();
    constexpr int kFolders = 16;
    std::vector<std::string> paths;
    for (int i = 0; i < kFolders; ++i)
        paths.push_back(fs::canonical(engine_->scratch("overlap-" + std::to_string(i))).string());

    // Shares of distinct folders, with two re-pairings among them.
    std::vector<std::function<testsupport::Completed()>> runs;
    for (const auto& p : paths) runs.push_back([&, p] { return helper({"share", "--path", p, "--json"}); });
    for (int i = 0; i < 2; ++i)
        runs.insert(runs.begin() + 5 + 6 * i, [&] { return helper({"pair", kToken, "--json"}); });
    auto results = all_at_once(runs);
    std::set<std::string> ids;
    for (const auto& r : results) {
        ASSERT_EQ(r.exit_code, 0) << r.err;
        auto j = json::parse(r.out);
        if (j.contains("folderId")) ids.insert(j["folderId"].get<std::string>());
    }
    ASSERT_EQ(ids.size(), std::size_t{kFolders});

    auto stored = records();
    std::set<std::string> stored_ids, stored_paths;
    for (const auto& r : stored) {
        stored_ids.insert(r["folder_id"].get<std::string>());
        stored_paths.insert(r["local_path"].get<std::string>());
    }
    EXPECT_EQ(stored.size(), std::size_t{kFolders});
    EXPECT_EQ(stored_ids, ids);
    EXPECT_EQ(stored_paths, std::set<std::string>(paths.begin(), paths.end()));
    for (const auto& p : paths) EXPECT_EQ(engine_folders_on(p).size(), 1u) << p;
    EXPECT_EQ(box.folder_ids(), ids);

    // Now all of them go at once.
    runs.clear();
    for (const auto& id : ids) runs.push_back([&, id] { return helper({"unshare", "--folder-id", id, "--json"}); });
    for (const auto& r : all_at_once(runs)) {
        ASSERT_EQ(r.exit_code, 0) << r.err;
        auto j = json::parse(r.out);
        EXPECT_EQ(j["removedLocal"], true);
        EXPECT_EQ(j["removedServer"], true);
    }
    EXPECT_TRUE(records().empty());
    for (const auto& p : paths) EXPECT_TRUE(engine_folders_on(p).empty()) << p;
    EXPECT_TRUE(box.folder_ids().empty());
    auto text = config_text(sandbox);
    ASSERT_TRUE(text);
    EXPECT_EQ(json::parse(*text)["employee_id"], 5);
    EXPECT_EQ(json::parse(*text)["box_device_id"], box_id_);
}

TEST_F(RealEngine, OverlappingSharesAndUnsharesOfDistinctFolders) {
    pair();
    constexpr int kEach = 10;
    std::vector<std::string> keep, drop;
    for (int i = 0; i < kEach; ++i) {
        keep.push_back(fs::canonical(engine_->scratch("mixed-keep-" + std::to_string(i))).string());
        drop.push_back(fs::canonical(engine_->scratch("mixed-drop-" + std::to_string(i))).string());
    }
    std::vector<std::string> drop_ids;
    for (const auto& p : drop) {
        auto r = helper({"share", p, "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        drop_ids.push_back(json::parse(r.out)["folderId"]);
    }
    std::vector<std::function<testsupport::Completed()>> runs;
    for (int i = 0; i < kEach; ++i) {
        runs.push_back([&, i] { return helper({"share", "--path", keep[i]}); });
        runs.push_back([&, i] { return helper({"unshare", drop_ids[i]}); });
    }
    for (const auto& r : all_at_once(runs)) EXPECT_EQ(r.exit_code, 0) << r.err;

    std::set<std::string> stored_paths;
    for (const auto& r : records()) stored_paths.insert(r["local_path"].get<std::string>());
    EXPECT_EQ(stored_paths, std::set<std::string>(keep.begin(), keep.end()));
    for (const auto& p : keep) EXPECT_EQ(engine_folders_on(p).size(), 1u) << p;
    for (const auto& p : drop) EXPECT_TRUE(engine_folders_on(p).empty()) << p;
    for (const auto& r : records()) rest("DELETE", "/rest/config/folders/" + r["folder_id"].get<std::string>());
}

std::vector<std::string> temporaries_in(const std::string& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec))
        if (e.path().filename().string().find(".tmp-") != std::string::npos) found.push_back(e.path());
    return found;
}

// Points of a run that changes the record, in the order it reaches them: the network
// work before the save, then each step of the save.
enum class Moment {
    Started,
    BeforeTheLock,     // at a chosen system call before the lock is asked for
    AskingForTheLock,  // entering flock on the data folder's lock
    TempCreated,       // the temporary file exists, empty
    TempWritten,       // the new record is (at least partly) in it
    TempSynced,        // it is on disk
    Renaming,          // entering the rename over the record
    Renamed,           // the new record is in place
    FolderSynced,      // the folder's entry is on disk
    Answering,         // writing the answer
};

const char* name_of(Moment m) {
    switch (m) {
        case Moment::Started:
            return "started";
        case Moment::BeforeTheLock:
            return "before the lock";
        case Moment::AskingForTheLock:
            return "asking for the lock";
        case Moment::TempCreated:
            return "temporary file created";
        case Moment::TempWritten:
            return "temporary file written";
        case Moment::TempSynced:
            return "temporary file synced";
        case Moment::Renaming:
            return "renaming";
        case Moment::Renamed:
            return "renamed";
        case Moment::FolderSynced:
            return "folder synced";
        case Moment::Answering:
            return "answering";
    }
    return "?";
}

bool is_open(long nr) {
#ifdef SYS_open
    if (nr == SYS_open) return true;
#endif
    return nr == SYS_openat;
}

// Where the path is among the arguments of an open, and of a rename's source.
std::size_t path_arg(long nr) {
#ifdef SYS_open
    if (nr == SYS_open) return 0;
#endif
#ifdef SYS_rename
    if (nr == SYS_rename) return 0;
#endif
    return 1;
}

bool is_rename(long nr) {
#ifdef SYS_rename
    if (nr == SYS_rename) return true;
#endif
#ifdef SYS_renameat2
    if (nr == SYS_renameat2) return true;
#endif
    return nr == SYS_renameat;
}

// Follows one helper run through its system calls and ends it when it reaches `target`
// (never, when the target is Started). For BeforeTheLock it ends the run at the entry of
// system call number `early_index`, or at the lock request if that comes first.
class SaveTracker {
    static constexpr std::string_view kRecordTemp = "client-config.json.tmp-";

public:
    SaveTracker(Moment target, std::size_t early_index) : target_(target), early_index_(early_index) {}

    testsupport::AtStop at(const testsupport::SyscallStop& s) {
        using testsupport::AtStop;
        if (s.entry) {
            if (is_open(s.number)) {
                opening_ = s.text_at(s.args[path_arg(s.number)]);
                open_flags_ = s.args[path_arg(s.number) + 1];
            }
            // The record's save lock, not the run-long lock every changing run takes first.
            const bool lock_request = s.number == SYS_flock && (s.args[1] & LOCK_EX) != 0 && save_lock_fd_ &&
                                      s.args[0] == *save_lock_fd_;
            if (reached_ == Moment::Started) {
                if (target_ == Moment::BeforeTheLock && (s.index >= early_index_ || lock_request)) {
                    killed_at_index_ = s.index;
                    return land(Moment::BeforeTheLock);
                }
                if (lock_request) {
                    pre_lock_calls_ = s.index - 1;
                    // An untouched run goes on by itself from here, so its own exit (and
                    // the sanitizer's checks at exit) is not traced.
                    if (target_ == Moment::Started) return AtStop::Release;
                    return land(Moment::AskingForTheLock);
                }
            }
            if (reached_ == Moment::TempSynced && is_rename(s.number) &&
                s.text_at(s.args[path_arg(s.number)]).find(kRecordTemp) != std::string::npos) {
                // The rename's target folder, which the save flushes next.
                if (path_arg(s.number) == 1) folder_fd_ = s.args[2];
                return land(Moment::Renaming);
            }
            if (reached_ == Moment::FolderSynced && s.number == SYS_write && s.args[0] == 1)
                return land(Moment::Answering);
            return AtStop::Continue;
        }
        const auto fd = static_cast<std::uint64_t>(s.result);
        if (is_open(s.number) && s.result >= 0) {
            if (opening_.ends_with(".client-config.lock")) save_lock_fd_ = fd;
            // The record's temporary file, not the run's note's.
            if (reached_ == Moment::AskingForTheLock && (open_flags_ & O_CREAT) != 0 &&
                opening_.find(kRecordTemp) != std::string::npos) {
                temp_fd_ = fd;
                return land(Moment::TempCreated);
            }
        }
        if (reached_ == Moment::TempCreated && s.number == SYS_write && s.args[0] == temp_fd_)
            return land(Moment::TempWritten);
        if (reached_ == Moment::TempWritten && s.number == SYS_fsync && s.args[0] == temp_fd_)
            return land(Moment::TempSynced);
        if (reached_ == Moment::Renaming && is_rename(s.number) && s.result == 0) return land(Moment::Renamed);
        if (reached_ == Moment::Renamed && s.number == SYS_fsync && folder_fd_ && s.args[0] == *folder_fd_)
            return land(Moment::FolderSynced);
        return AtStop::Continue;
    }

    Moment reached() const { return reached_; }
    std::size_t killed_at_index() const { return killed_at_index_; }
    std::optional<std::size_t> pre_lock_calls() const { return pre_lock_calls_; }

private:
    testsupport::AtStop land(Moment m) {
        reached_ = m;
        return m == target_ ? testsupport::AtStop::Kill : testsupport::AtStop::Continue;
    }

    Moment target_;
    std::size_t early_index_;
    Moment reached_ = Moment::Started;
    std::string opening_;
    std::uint64_t open_flags_ = 0;
    std::uint64_t temp_fd_ = ~std::uint64_t{0};
    std::optional<std::uint64_t> folder_fd_;
    std::optional<std::uint64_t> save_lock_fd_;
    std::size_t killed_at_index_ = 0;
    std::optional<std::size_t> pre_lock_calls_;
};

// Overlapping runs, half of them killed, each at a moment it is stopped at, so every
// kill lands where it was meant to in any build on any machine: at system calls before
// the record's save (the network work), asking for its lock, at each step of the save,
// and after it. The record always decodes; once a later run has finished what the killed
// ones left, every run that finished kept its change, the engine's folders on each path
// are the record's, and no temporary file is left.
TEST_F(RealEngine, RunsKilledAtEveryMomentOfTheSaveNeverCorruptOrLoseTheRecord) {
    pair();
    // The environment helper() gives, for runs started from threads of their own.
    std::vector<std::string> env = {"BKF_DATA_DIR=" + sandbox.dir().file("data"), "HOME=" + sandbox.dir().file("home"),
                                    "XDG_RUNTIME_DIR=" + sandbox.dir().file("no-runtime"),
                                    "BKF_LOCAL_API_KEY=" + engine_->api_key()};
    for (char** e = ::environ; *e != nullptr; ++e) {
        std::string_view kv(*e);
        std::string_view name = kv.substr(0, kv.find('='));
        if (name != "BKF_DATA_DIR" && name != "HOME" && name != "XDG_RUNTIME_DIR" && name != "BKF_LOCAL_API_KEY" &&
            name != "DBUS_SESSION_BUS_ADDRESS" && name != "XDG_CONFIG_HOME" && name != "XDG_DATA_HOME")
            env.emplace_back(kv);
    }
    struct Outcome {
        Moment target = Moment::Started;
        SaveTracker tracker{Moment::Started, 0};
        bkf::Result<testsupport::TracedEnd, std::string> end = bkf::fail(std::string("not run"));
    };
    auto run = [&](const std::vector<std::string>& argv, const std::string& name, Outcome& o) {
        testsupport::TracedRun traced{argv, env, sandbox.dir().file(name), sandbox.dir().file(name + ".err")};
        // A round's runs take the run lock one after another, so on a busy machine its
        // last run waits for all the others, each slowed by its tracing.
        traced.deadline = std::chrono::minutes(10);
        o.end = testsupport::run_traced(traced, [&o](const testsupport::SyscallStop& s) { return o.tracker.at(s); });
    };
    auto share_argv = [&](const std::string& path) {
        return std::vector<std::string>{kHelper, "share", "--path", path, "--local-api-url", engine_->url(), "--json"};
    };

    // A first share, untouched, tells how many system calls come before the lock.
    const std::string first = fs::canonical(engine_->scratch("crash-first")).string();
    Outcome calibration;
    run(share_argv(first), "calibration", calibration);
    ASSERT_TRUE(calibration.end.ok()) << calibration.end.error();
    ASSERT_EQ(calibration.end->exit_code, std::optional<int>(0)) << read_file(sandbox.dir().file("calibration.err")).value_or("");
    ASSERT_TRUE(calibration.tracker.pre_lock_calls().has_value()) << "the share never asked for the lock";
    const std::size_t pre_lock_calls = *calibration.tracker.pre_lock_calls();
    ASSERT_GT(pre_lock_calls, 0u);

    std::mt19937 rng(std::random_device{}());
    constexpr int kRuns = 8;
    constexpr int kKilledEachRound = kRuns / 2;
    // Each moment is the target of kEach kills, in a random order over the rounds.
    const std::vector<Moment> moments = {Moment::BeforeTheLock, Moment::AskingForTheLock, Moment::TempCreated,
                                         Moment::TempWritten,   Moment::TempSynced,       Moment::Renaming,
                                         Moment::Renamed,       Moment::FolderSynced,     Moment::Answering};
    constexpr int kEach = 4;
    std::vector<Moment> deck;
    for (int k = 0; k < kEach; ++k) deck.insert(deck.end(), moments.begin(), moments.end());
    std::shuffle(deck.begin(), deck.end(), rng);
    const int rounds = static_cast<int>(deck.size()) / kKilledEachRound;

    std::set<std::string> expected_ids, gone_ids;
    {
        auto listed = helper({"list", "--json"});
        ASSERT_EQ(listed.exit_code, 0) << listed.err;
        for (const auto& r : json::parse(listed.out)) expected_ids.insert(r["folder_id"].get<std::string>());
        ASSERT_EQ(expected_ids.size(), 1u);
    }
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::vector<std::string>> argvs;
        std::vector<std::string> unshared;  // the folder id each unshare takes back
        std::vector<std::string> paths;     // the folder each share shares
        for (int i = 0; i < kRuns; ++i) {
            // Two of the eight take back a folder that an earlier run shared.
            if (i < 2 && expected_ids.size() > unshared.size()) {
                std::string id;
                do {
                    id = *std::next(expected_ids.begin(), static_cast<long>(rng() % expected_ids.size()));
                } while (std::find(unshared.begin(), unshared.end(), id) != unshared.end());
                unshared.push_back(id);
                argvs.push_back({kHelper, "unshare", "--folder-id", id, "--local-api-url", engine_->url(), "--json"});
                continue;
            }
            paths.push_back(fs::canonical(engine_->scratch("crash-" + std::to_string(round) + "-" + std::to_string(i)))
                                .string());
            argvs.push_back(share_argv(paths.back()));
        }
        std::vector<Outcome> outcomes(kRuns);
        std::vector<int> order(kRuns);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), rng);
        for (int k = 0; k < kKilledEachRound; ++k) {
            Outcome& o = outcomes[static_cast<std::size_t>(order[static_cast<std::size_t>(k)])];
            o.target = deck[static_cast<std::size_t>(round * kKilledEachRound + k)];
            o.tracker = SaveTracker(o.target, 1 + rng() % pre_lock_calls);
        }
        std::vector<std::thread> threads;
        for (int i = 0; i < kRuns; ++i)
            threads.emplace_back(run, argvs[static_cast<std::size_t>(i)], "run-" + std::to_string(i),
                                 std::ref(outcomes[static_cast<std::size_t>(i)]));
        for (auto& t : threads) t.join();

        // Every kill landed where it was meant to; every run that was let be finished.
        std::set<std::string> finished_shares, finished_unshares, killed_unshares;
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            const Outcome& o = outcomes[i];
            const bool is_unshare = i < unshared.size();
            const std::string what = is_unshare ? "unshare " + unshared[i] : "share " + paths[i - unshared.size()];
            SCOPED_TRACE(what + ", meant to be killed " + name_of(o.target));
            ASSERT_TRUE(o.end.ok()) << o.end.error();
            ASSERT_FALSE(o.end->timed_out) << "still running at its deadline";
            const std::string err = read_file(sandbox.dir().file("run-" + std::to_string(i) + ".err")).value_or("");
            if (o.target == Moment::Started) {
                ASSERT_EQ(o.end->exit_code, std::optional<int>(0)) << err;
                if (is_unshare) {
                    finished_unshares.insert(unshared[i]);
                } else {
                    auto answer = json::parse(read_file(sandbox.dir().file("run-" + std::to_string(i))).value_or(""));
                    finished_shares.insert(answer["folderId"].get<std::string>());
                }
                continue;
            }
            ASSERT_TRUE(o.end->killed) << "it ended " << name_of(o.tracker.reached()) << ": " << err;
            EXPECT_EQ(name_of(o.tracker.reached()), std::string(name_of(o.target)));
            if (o.target == Moment::BeforeTheLock) {
                EXPECT_LE(o.tracker.killed_at_index(), pre_lock_calls);
            }
            if (is_unshare) killed_unshares.insert(unshared[i]);
        }

        // The record decodes after every round, whatever was killed where.
        auto listed = helper({"list", "--json"});
        ASSERT_EQ(listed.exit_code, 0) << "the record does not decode: " << listed.err;
        // A run the round did not touch finishes what its killed runs left, as the next
        // run of any user would; then the record, the engine and the runs agree.
        const std::string settle = fs::canonical(engine_->scratch("settle-" + std::to_string(round))).string();
        auto settled = helper({"share", "--path", settle, "--json"});
        ASSERT_EQ(settled.exit_code, 0) << settled.err;
        paths.push_back(settle);
        finished_shares.insert(json::parse(settled.out)["folderId"].get<std::string>());

        // The settling run read and saved the record and the next run reads it again, so
        // here the file itself will do.
        std::map<std::string, std::set<std::string>> stored;  // local path -> folder ids
        std::set<std::string> stored_ids;
        for (const auto& r : records()) {
            stored[r["local_path"].get<std::string>()].insert(r["folder_id"].get<std::string>());
            stored_ids.insert(r["folder_id"].get<std::string>());
        }
        for (const auto& id : finished_shares) EXPECT_TRUE(stored_ids.contains(id)) << "lost the finished share " << id;
        for (const auto& id : finished_unshares) EXPECT_FALSE(stored_ids.contains(id)) << "came back " << id;
        for (const auto& id : expected_ids) {
            if (!finished_unshares.contains(id) && !killed_unshares.contains(id)) {
                EXPECT_TRUE(stored_ids.contains(id)) << "lost " << id;
            }
        }
        for (const auto& id : gone_ids) EXPECT_FALSE(stored_ids.contains(id)) << "came back " << id;
        for (const auto& path : paths) {
            std::set<std::string> on_engine;
            for (const auto& f : engine_folders_on(path)) on_engine.insert(f);
            EXPECT_EQ(on_engine, stored[path]) << "the engine's folders on " << path << " differ from the record's";
        }
        for (const auto& id : killed_unshares)
            if (!stored_ids.contains(id)) gone_ids.insert(id);
        for (const auto& id : finished_unshares) gone_ids.insert(id);
        expected_ids = stored_ids;
        for (const auto& id : gone_ids) expected_ids.erase(id);
        // The settling save removed what killed saves left.
        EXPECT_EQ(temporaries_in(sandbox.dir().file("data")), std::vector<std::string>{});
    }
    // One more save clears whatever the last round's killed runs left.
    const std::string last = fs::canonical(engine_->scratch("crash-last")).string();
    auto final_share = helper({"share", "--path", last});
    ASSERT_EQ(final_share.exit_code, 0) << final_share.err;
    EXPECT_TRUE(temporaries_in(sandbox.dir().file("data")).empty());
    for (const auto& r : records()) rest("DELETE", "/rest/config/folders/" + r["folder_id"].get<std::string>());
}

}  // namespace
}  // namespace clitest
