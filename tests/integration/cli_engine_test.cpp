// The built helper's pair, share, status and unshare against a real Syncthing (one for
// the whole suite) and a scripted box; and many overlapping runs of it, which must not
// lose each other's changes to the pairing record.
#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "peers.hpp"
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
        engine_ = std::make_unique<SyncthingInstance>();
        box_id_ = SyncthingInstance::new_device_id();
        // The box's sync address: loopback, refusing, so the engine's dialling stays here.
        nowhere_ = std::make_unique<RefusingPort>();
    }
    static void TearDownTestSuite() {
        engine_.reset();
        nowhere_.reset();
    }

    void SetUp() override {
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

    static std::unique_ptr<SyncthingInstance> engine_;
    static std::unique_ptr<RefusingPort> nowhere_;
    static std::string box_id_;
    HelperSandbox sandbox;
    FakeBox box;
};

std::unique_ptr<SyncthingInstance> RealEngine::engine_;
std::unique_ptr<RefusingPort> RealEngine::nowhere_;
std::string RealEngine::box_id_;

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

// Overlapping runs, half of them killed at a random moment: the record always decodes,
// every run that finished kept its change, and temporary files do not pile up.
TEST_F(RealEngine, RunsKilledAtRandomMomentsNeverCorruptOrLoseTheRecord) {
    pair();
    // The environment helper() gives, for runs started without waiting.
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
    std::mt19937 rng(std::random_device{}());
    std::set<std::string> expected_ids, gone_ids, unknown_ids;
    int died = 0;
    constexpr int kRounds = 12;
    constexpr int kRuns = 6;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::unique_ptr<Started>> runs;
        std::vector<std::string> unshared;
        for (int i = 0; i < kRuns; ++i) {
            std::vector<std::string> argv = {kHelper};
            // Two of the six take back a folder that an earlier round shared.
            if (i < 2 && !expected_ids.empty()) {
                std::string id = *std::next(expected_ids.begin(), static_cast<long>(rng() % expected_ids.size()));
                if (std::find(unshared.begin(), unshared.end(), id) == unshared.end()) {
                    unshared.push_back(id);
                    argv.insert(argv.end(), {"unshare", "--folder-id", id});
                }
            }
            if (argv.size() == 1) {
                std::string path = fs::canonical(engine_->scratch("crash-" + std::to_string(round) + "-" +
                                                                  std::to_string(i)))
                                       .string();
                argv.insert(argv.end(), {"share", "--path", path});
            }
            argv.insert(argv.end(), {"--local-api-url", engine_->url(), "--json"});
            runs.push_back(std::make_unique<Started>(argv, env, sandbox.dir().file("run-" + std::to_string(i))));
        }
        // Half of them die at a random moment of their run (a share takes some tens of ms).
        std::vector<int> order(kRuns);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), rng);
        for (int k = 0; k < kRuns / 2; ++k) {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
            runs[static_cast<std::size_t>(order[static_cast<std::size_t>(k)])]->kill();
        }
        for (std::size_t i = 0; i < runs.size(); ++i) {
            auto code = runs[i]->wait();
            bool is_unshare = i < unshared.size();
            if (code == 0) {
                auto answer = json::parse(runs[i]->out());
                std::string id = answer["folderId"];
                if (is_unshare) {
                    expected_ids.erase(id);
                    gone_ids.insert(id);
                } else {
                    expected_ids.insert(id);
                }
                unknown_ids.erase(id);
            } else {
                ++died;
                EXPECT_FALSE(code.has_value()) << "a run that was not killed failed: "
                                               << read_file(sandbox.dir().file("run-" + std::to_string(i) + ".err"))
                                                      .value_or("");
                if (is_unshare) {
                    // Taken back or not: either is right for a killed run.
                    expected_ids.erase(unshared[i]);
                    unknown_ids.insert(unshared[i]);
                }
            }
        }
        // Every run has ended: the record decodes and holds every finished change.
        auto listed = helper({"list", "--json"});
        ASSERT_EQ(listed.exit_code, 0) << listed.err;
        std::set<std::string> stored;
        for (const auto& r : json::parse(listed.out)) stored.insert(r["folder_id"].get<std::string>());
        for (const auto& id : expected_ids) EXPECT_TRUE(stored.contains(id)) << "lost " << id;
        for (const auto& id : gone_ids) EXPECT_FALSE(stored.contains(id)) << "came back " << id;
        // What a killed share left in the record counts from now on, like a finished one.
        for (const auto& id : stored)
            if (!gone_ids.contains(id)) expected_ids.insert(id);
        // At most the killed runs' own temporary files are there.
        EXPECT_LE(temporaries_in(sandbox.dir().file("data")).size(), std::size_t{kRuns / 2});
    }
    // The kills did land in the middle of runs.
    EXPECT_GT(died, kRounds);
    // One more save clears whatever the last round's killed runs left.
    const std::string last = fs::canonical(engine_->scratch("crash-last")).string();
    auto final_share = helper({"share", "--path", last});
    ASSERT_EQ(final_share.exit_code, 0) << final_share.err;
    EXPECT_TRUE(temporaries_in(sandbox.dir().file("data")).empty());
    for (const auto& r : records()) rest("DELETE", "/rest/config/folders/" + r["folder_id"].get<std::string>());
}

}  // namespace
}  // namespace clitest
