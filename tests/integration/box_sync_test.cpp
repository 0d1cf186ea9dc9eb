// The proof that shared files really sync: the built helper pairs this computer's
// Syncthing with a test box (its provisioning service over TLS and its own Syncthing),
// shares a folder, watches it arrive on the box, and unshares it. Everything runs on
// loopback with its own homes and ports; every wait is bounded and a failure says what
// was seen last.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "case_names.hpp"
#include "process.hpp"
#include "syncthing_instance.hpp"
#include "temp_dir.hpp"
#include "test_box.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::SyncthingInstance;
using testsupport::TestBox;

namespace {

const std::string kHelper = BKF_HELPER_PATH;
constexpr auto kSyncLimit = std::chrono::seconds(120);

using Tree = std::map<std::string, std::string>;  // relative path -> content

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

// The regular files below root, without the engine's own marker folder.
Tree tree_of(const fs::path& root) {
    Tree out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string rel = fs::relative(it->path(), root).string();
        if (rel.starts_with(".stfolder")) continue;
        if (it->is_regular_file()) out[rel] = read_file(it->path());
    }
    return out;
}

// Which of the wanted files are missing or different in got.
std::string missing_from(const Tree& wanted, const Tree& got) {
    std::string out;
    for (const auto& [path, content] : wanted) {
        auto it = got.find(path);
        if (it == got.end())
            out += "  missing: " + path + "\n";
        else if (it->second != content)
            out += "  different: " + path + "\n";
    }
    return out;
}

std::string listing(const Tree& t) {
    std::string out;
    for (const auto& [path, content] : t) out += "  " + path + " (" + std::to_string(content.size()) + " bytes)\n";
    return out.empty() ? "  (no files)\n" : out;
}

// Polls until the check holds or the limit passes; false then.
bool eventually(const std::function<bool()>& check, std::chrono::seconds limit = kSyncLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (check()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

// An engine's REST interface; null when it does not answer 200 with JSON.
json engine_get(SyncthingInstance& engine, const std::string& path) {
    httplib::Client c("127.0.0.1", engine.port());
    c.set_connection_timeout(std::chrono::seconds(2));
    c.set_read_timeout(std::chrono::seconds(10));
    auto r = c.Get(path, httplib::Headers{{"X-API-Key", engine.api_key()}});
    if (!r || r->status != 200) return nullptr;
    return json::parse(r->body, nullptr, false);
}

std::vector<std::string> folder_ids(SyncthingInstance& engine) {
    std::vector<std::string> ids;
    for (const auto& f : engine_get(engine, "/rest/config/folders")) ids.push_back(f.value("id", ""));
    return ids;
}

bool has(const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

class BoxSync : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(work_.file("home"));
        bundle_ = testsupport::system_ca_bundle();
        ASSERT_FALSE(bundle_.empty()) << "libcurl names no default CA bundle to stand the box's certificate in for";
        box_ = std::make_unique<TestBox>(TestBox::Options{work_.file("box"), false});
        local_ = std::make_unique<SyncthingInstance>();
        secrets_ = {local_->api_key(), box_->engine().api_key()};

        // The helper trusts the box only through the private mount namespace; make sure
        // that works here before blaming the helper for a certificate error.
        auto probe = run(testsupport::trust_box_command(box_->certificate_file(), bundle_, "cat", {bundle_}));
        ASSERT_TRUE(probe.exited_with(0) && probe.out == read_file(box_->certificate_file()))
            << "cannot run a program in a private mount namespace with the box's certificate as its CA bundle "
               "(needs root or user namespaces): exit "
            << (probe.exit_code ? std::to_string(*probe.exit_code) : "none") << "\n"
            << probe.err;
    }

    void TearDown() override {
        // No run may show a secret, whatever else failed.
        if (!box_) return;
        auto secrets = secrets_;
        for (const auto& s : box_->session_secrets()) secrets.push_back(s);
        for (std::size_t i = 0; i < outputs_.size(); ++i)
            for (const auto& s : secrets)
                EXPECT_EQ(outputs_[i].find(s), std::string::npos) << "helper run " << i << " printed a secret";
    }

    testsupport::Completed run(const std::vector<std::string>& argv) {
        testsupport::Command c;
        c.program = argv.front();
        c.args.assign(argv.begin() + 1, argv.end());
        c.env_set = {{"BKF_DATA_DIR", work_.file("data")},
                     {"HOME", work_.file("home")},
                     {"BKF_LOCAL_API_KEY", local_->api_key()}};
        // No session bus: the session secret goes to the owner-only file.
        c.env_unset = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME"};
        c.cwd = work_.path();
        c.timeout = std::chrono::seconds(60);
        auto r = testsupport::run(c);
        if (!r) throw std::runtime_error(r.error());
        return std::move(r).value();
    }

    // The built helper with the box trusted, the local engine's URL and --json.
    testsupport::Completed helper(std::vector<std::string> args) {
        args.insert(args.end(), {"--local-api-url", local_->url(), "--json"});
        auto done = run(testsupport::trust_box_command(box_->certificate_file(), bundle_, kHelper, args));
        outputs_.push_back(done.out + done.err);
        return done;
    }

    // Text for a failure message, with every known secret blotted out.
    std::string shown(std::string text) const {
        auto secrets = secrets_;
        for (const auto& s : box_->session_secrets()) secrets.push_back(s);
        for (const auto& s : secrets)
            for (auto at = text.find(s); !s.empty() && at != std::string::npos; at = text.find(s, at))
                text.replace(at, s.size(), "[secret]");
        return text;
    }

    std::string described(const testsupport::Completed& r) const {
        return shown("exit " + (r.exit_code ? std::to_string(*r.exit_code) : "signal " + std::to_string(r.signal)) +
                     (r.timed_out ? " (timed out)" : "") + "\nstdout: " + r.out + "\nstderr: " + r.err);
    }

    // One success line of JSON, or a failure that says what the helper printed.
    json json_of(const testsupport::Completed& r) {
        EXPECT_TRUE(r.exited_with(0)) << described(r);
        json v = json::parse(r.out, nullptr, false);
        EXPECT_TRUE(v.is_object() || v.is_array()) << described(r);
        return v;
    }

    // What both engines and the box said, for a wait that ran out.
    std::string diagnosis(const std::string& folder_id, const fs::path& box_path) {
        std::string out = "last status answer: " + shown(last_status_) + "\n";
        const std::string box_id = box_->engine().device_id();
        out += "local engine's connection to the box: " +
               engine_get(*local_, "/rest/system/connections")
                   .value("connections", json::object())
                   .value(box_id, json())
                   .dump() +
               "\n";
        out += "box engine's connections: " +
               engine_get(box_->engine(), "/rest/system/connections").value("connections", json::object()).dump() +
               "\n";
        const std::string query = "/rest/db/status?folder=" + folder_id;
        for (auto* e : {local_.get(), &box_->engine()}) {
            json s = engine_get(*e, query);
            out += std::string(e == local_.get() ? "local" : "box") + " folder: " +
                   (s.is_object() ? json{{"state", s.value("state", json())},
                                         {"needBytes", s.value("needBytes", json())},
                                         {"errors", s.value("errors", json())},
                                         {"pullErrors", s.value("pullErrors", json())}}
                                        .dump()
                                  : "no answer") +
                   "\n";
        }
        out += "files on the box:\n" + listing(tree_of(box_path));
        return out;
    }

    // Runs status until the folder is reported up to date over a live connection.
    bool up_to_date(const std::string& folder_id) {
        auto r = helper({"status"});
        last_status_ = r.out + r.err;
        if (!r.exited_with(0)) return false;
        json v = json::parse(r.out, nullptr, false);
        if (!v.is_object() || v.value("boxConnected", false) != true || v.value("boxReachable", false) != true)
            return false;
        for (const auto& f : v.value("folders", json::array()))
            if (f.value("folderId", "") == folder_id) return f.value("state", "") == "up to date";
        return false;
    }

    testsupport::TempDir work_;
    std::string bundle_;
    std::unique_ptr<TestBox> box_;
    std::unique_ptr<SyncthingInstance> local_;
    std::vector<std::string> secrets_;
    std::vector<std::string> outputs_;
    std::string last_status_;
};

TEST_F(BoxSync, PairShareSyncAndUnshareWithTheBuiltHelper) {
    SyncthingInstance& box_engine = box_->engine();
    auto invitation = box_->invite("Ana Example", 7);
    secrets_.push_back(invitation.token);

    // Pair from the invitation link alone: https to the box, certificate verified.
    auto paired = json_of(helper({"pair", "--link", invitation.link}));
    ASSERT_TRUE(paired.is_object());
    EXPECT_EQ(paired.value("ok", false), true);
    EXPECT_EQ(paired.value("boxDeviceId", ""), box_engine.device_id());
    EXPECT_EQ(paired.value("deviceId", ""), local_->device_id());
    EXPECT_EQ(paired.value("employee", ""), "Ana Example");
    EXPECT_EQ(paired.value("storedWhere", ""), "private file (0600)");
    // The session secret is in one owner-only file and nowhere else in the data folder.
    ASSERT_EQ(box_->session_secrets().size(), 1u);
    const std::string session = box_->session_secrets().front();
    int holders = 0;
    for (const auto& entry : fs::recursive_directory_iterator(work_.file("data"))) {
        if (!entry.is_regular_file() || read_file(entry.path()).find(session) == std::string::npos) continue;
        ++holders;
        EXPECT_EQ(entry.path().parent_path().filename(), "secrets") << entry.path();
        EXPECT_EQ(entry.status().permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
            << entry.path();
    }
    EXPECT_EQ(holders, 1);
    // Each engine now trusts the other.
    json box_side = engine_get(*local_, "/rest/config/devices/" + box_engine.device_id());
    ASSERT_TRUE(box_side.is_object()) << "the local engine does not know the box";
    EXPECT_EQ(box_side.value("addresses", json()), json::array({box_engine.sync_address()}));
    EXPECT_TRUE(engine_get(box_engine, "/rest/config/devices/" + local_->device_id()).is_object())
        << "the box's engine does not know this computer";

    // Share a folder that already holds files; the box sent the employee id.
    const fs::path laptop = work_.file("laptop/Invoices");
    Tree files = {{"invoice-001.txt", "Invoice 1: 120.00\n"},
                  {"nested/deeper/notes.md", "# Notes\nkept in a subfolder\n"},
                  {"r\u00e9sum\u00e9 with spaces.txt", "non-ASCII name\n"}};
    std::string big(2 << 20, '\0');
    std::mt19937 random(7);
    for (auto& c : big) c = static_cast<char>(random());
    files["big.bin"] = big;
    for (const auto& [path, content] : files) write_file(laptop / path, content);

    auto shared = json_of(helper({"share", "--path", laptop.string()}));
    ASSERT_TRUE(shared.is_object());
    const std::string folder_id = shared.value("folderId", "");
    const fs::path box_path = shared.value("boxPath", "");
    EXPECT_TRUE(folder_id.starts_with("bf-7-")) << folder_id;
    EXPECT_EQ(box_path, fs::path(box_->root()) / folder_id);
    EXPECT_EQ(shared.value("localPath", ""), fs::canonical(laptop).string());
    EXPECT_EQ(shared.value("label", ""), "Invoices");
    ASSERT_TRUE(has(folder_ids(*local_), folder_id));
    ASSERT_TRUE(has(folder_ids(box_engine), folder_id));

    // The files arrive on the box, byte for byte, and the box then calls the folder up to date.
    ASSERT_TRUE(eventually([&] { return missing_from(files, tree_of(box_path)).empty(); }))
        << "the files did not reach the box within " << kSyncLimit.count() << " s:\n"
        << missing_from(files, tree_of(box_path)) << diagnosis(folder_id, box_path);
    ASSERT_TRUE(eventually([&] { return up_to_date(folder_id); })) << "status did not show the folder up to date:\n"
                                                                   << diagnosis(folder_id, box_path);

    // A file added afterwards follows without anyone asking for a scan.
    files["invoice-002.txt"] = "Invoice 2: 80.00\n";
    write_file(laptop / "invoice-002.txt", files["invoice-002.txt"]);
    ASSERT_TRUE(eventually([&] { return missing_from(files, tree_of(box_path)).empty(); }))
        << "a file added later did not reach the box:\n"
        << missing_from(files, tree_of(box_path)) << diagnosis(folder_id, box_path);

    // Unshare: both engines drop the folder, both sides keep the files.
    auto unshared = json_of(helper({"unshare", "--folder-id", folder_id}));
    ASSERT_TRUE(unshared.is_object());
    EXPECT_EQ(unshared, json({{"folderId", folder_id}, {"ok", true}, {"removedLocal", true}, {"removedServer", true}}));
    EXPECT_FALSE(has(folder_ids(*local_), folder_id));
    EXPECT_FALSE(has(folder_ids(box_engine), folder_id));
    EXPECT_EQ(missing_from(files, tree_of(laptop)), "") << "files gone on this computer";
    EXPECT_EQ(missing_from(files, tree_of(box_path)), "") << "files gone on the box";

    auto after = json_of(helper({"status"}));
    ASSERT_TRUE(after.is_object());
    EXPECT_EQ(after.value("folders", json()), json::array()) << shown(after.dump());
    EXPECT_EQ(json_of(helper({"list"})), json::array());
}

}  // namespace

namespace {

// Runs of share and unshare on one folder that overlap and are killed, against the test
// box (plain HTTP, so that a run is the helper's own process) and a real local engine:
// whatever happened, once a run that was not killed has ended, the engine's folders on
// the path are exactly the record's and the box keeps exactly the recorded folders.
class OverlappingRuns : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        work_ = new testsupport::TempDir();
        fs::create_directories(work_->file("home"));
        box_ = new TestBox(TestBox::Options{work_->file("box"), true});
        local_ = new SyncthingInstance();
        path_ = fs::canonical(local_->scratch("Ledger")).string();
        auto invitation = box_->invite("Ana Example", 7);
        auto paired = run({"pair", "--token", invitation.token, "--provision-url", box_->plain_url()});
        ASSERT_TRUE(paired.exited_with(0)) << paired.out << paired.err;
    }
    static void TearDownTestSuite() {
        delete local_;
        delete box_;
        delete work_;
    }

    static std::vector<std::string> env() {
        std::vector<std::string> out = {"BKF_DATA_DIR=" + work_->file("data"), "HOME=" + work_->file("home"),
                                        "BKF_LOCAL_API_KEY=" + local_->api_key()};
        static const std::set<std::string> kOurs = {"BKF_DATA_DIR",  "HOME",          "BKF_LOCAL_API_KEY",
                                                    "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                                    "DBUS_SESSION_BUS_ADDRESS", "BKF_RUN_WAIT_SECONDS"};
        for (char** e = ::environ; *e != nullptr; ++e) {
            std::string_view kv(*e);
            if (!kOurs.contains(std::string(kv.substr(0, kv.find('='))))) out.emplace_back(kv);
        }
        return out;
    }

    static std::vector<std::string> argv(std::vector<std::string> args, bool json = true) {
        args.insert(args.begin(), kHelper);
        args.insert(args.end(), {"--local-api-url", local_->url()});
        if (json) args.push_back("--json");
        return args;
    }

    static testsupport::Completed run(const std::vector<std::string>& args, bool json = true) {
        auto all = argv(args, json);
        testsupport::Command c;
        c.program = all.front();
        c.args.assign(all.begin() + 1, all.end());
        c.inherit_env = false;
        for (const auto& kv : env()) c.env_set[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
        auto r = testsupport::run(c);
        if (!r) throw std::runtime_error(r.error());
        return std::move(r).value();
    }

    static std::unique_ptr<testsupport::Started> start(const std::vector<std::string>& args, bool json = true) {
        static int count = 0;
        return std::make_unique<testsupport::Started>(argv(args, json), env(),
                                                      work_->file("run-" + std::to_string(++count)));
    }

    static std::set<std::string> recorded() {
        auto listed = run({"list"});
        EXPECT_TRUE(listed.exited_with(0)) << listed.err;
        std::set<std::string> ids;
        for (const auto& r : json::parse(listed.out, nullptr, false))
            if (r.value("local_path", "") == path_) ids.insert(r.value("folder_id", ""));
        return ids;
    }

    static std::set<std::string> on_engine() {
        std::set<std::string> ids;
        for (const auto& f : engine_get(*local_, "/rest/config/folders"))
            if (f.value("path", "") == path_) ids.insert(f.value("id", ""));
        return ids;
    }

    static std::set<std::string> on_box() {
        auto ids = box_->folder_ids();
        return {ids.begin(), ids.end()};
    }

    // The record, the engine and the box agree; gives the recorded ids.
    static std::set<std::string> expect_consistent() {
        auto ids = recorded();
        EXPECT_EQ(on_engine(), ids) << "the engine's folders on the path differ from the record's";
        EXPECT_EQ(on_box(), ids) << "the box keeps other folders than the recorded ones";
        return ids;
    }

    // A run that changes nothing of the path's, so only finishes what a killed run left;
    // in the text form, so that what it says about that is on its standard error.
    static std::string run_another() {
        auto r = run({"unshare", "--folder-id", "no-such-folder"}, false);
        EXPECT_TRUE(r.exited_with(0)) << r.out << r.err;
        return r.err;
    }

    static std::string note() { return work_->file("data") + "/.client-run.json"; }

    // Starts a run, lets the box hold the request it is told to, and kills the run there.
    static void kill_held(const std::vector<std::string>& args, const std::string& method, const std::string& prefix,
                          TestBox::Held how) {
        box_->hold(method, prefix, how);
        auto killed = start(args);
        ASSERT_TRUE(box_->wait_held(std::chrono::seconds(60))) << killed->err();
        killed->kill();
        EXPECT_FALSE(killed->wait().has_value());
        ASSERT_TRUE(fs::exists(note())) << "the killed run left no note";
    }

    static void clear_path() {
        for (const auto& id : recorded()) ASSERT_TRUE(run({"unshare", "--folder-id", id}).exited_with(0));
    }

    static std::string share_now() {
        auto r = run({"share", "--path", path_});
        EXPECT_TRUE(r.exited_with(0)) << r.out << r.err;
        return json::parse(r.out, nullptr, false).value("folderId", "");
    }

    static testsupport::TempDir* work_;
    static TestBox* box_;
    static SyncthingInstance* local_;
    static std::string path_;
};

testsupport::TempDir* OverlappingRuns::work_;
TestBox* OverlappingRuns::box_;
SyncthingInstance* OverlappingRuns::local_;
std::string OverlappingRuns::path_;

struct KillPoint {
    std::string name;
    bool shared_before;  // the path is shared by a finished run first
    std::string command;  // "share" or "unshare" of the path
    std::string held_method;
    bool held_earlier_folder;  // the held request names the earlier folder, else /folders
    TestBox::Held how;
    bool stays_shared;  // the earlier share is still recorded at the end
    std::string said;   // how the next run begins its line about it
};

const std::string kTookBack = "info: took back an interrupted share of \"Ledger\" that the box had not confirmed";

class KilledRun : public OverlappingRuns, public ::testing::WithParamInterface<KillPoint> {};

// A run killed while the box holds one of its requests; the next run finishes what it
// began, and never takes apart what a finished run made and the killed one left alone.
TEST_P(KilledRun, IsFinishedByTheNextRun) {
    const KillPoint& p = GetParam();
    for (const auto& id : recorded()) ASSERT_TRUE(run({"unshare", "--folder-id", id}).exited_with(0));
    std::string earlier = p.shared_before ? share_now() : "";
    ASSERT_EQ(expect_consistent(), p.shared_before ? std::set<std::string>{earlier} : std::set<std::string>{});

    box_->hold(p.held_method, p.held_earlier_folder ? "/folders/" + earlier : "/folders", p.how);
    auto killed = start(p.command == "share" ? std::vector<std::string>{"share", "--path", path_}
                                             : std::vector<std::string>{"unshare", "--folder-id", earlier});
    ASSERT_TRUE(box_->wait_held(std::chrono::seconds(60))) << killed->err();
    killed->kill();
    EXPECT_FALSE(killed->wait().has_value());
    box_->release();

    const std::string err = run_another();
    EXPECT_TRUE(err.starts_with(p.said)) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    auto ids = expect_consistent();
    EXPECT_EQ(ids, p.stays_shared ? std::set<std::string>{earlier} : std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    , KilledRun,
    ::testing::Values(
        KillPoint{"ShareWhileTheBoxCreates", false, "share", "POST", false, TestBox::Held::BeforeActing, false,
                  kTookBack + "."},
        KillPoint{"ShareAfterTheBoxCreated", false, "share", "POST", false, TestBox::Held::AfterActing, false,
                  kTookBack + "."},
        KillPoint{"ReplacingShareWhileTheBoxCreates", true, "share", "POST", false, TestBox::Held::AfterActing,
                  false, kTookBack + "."},
        // The box never had the requested folder: the line says how to remove it, should a
        // slow box still make it.
        KillPoint{"ReplacingShareInItsCleanup", true, "share", "DELETE", true, TestBox::Held::BeforeActing, false,
                  kTookBack + "; should the box still make it, `status` shows it and `unshare --folder-id bf-7-"},
        KillPoint{"ReplacingShareBeforeItsCleanupGotThrough", true, "share", "DELETE", true,
                  TestBox::Held::NotActing, true,
                  kTookBack + "; should the box still make it, `status` shows it and `unshare --folder-id bf-7-"},
        KillPoint{"UnshareWhileTheBoxDeletes", true, "unshare", "DELETE", true, TestBox::Held::BeforeActing, false,
                  "info: finished an interrupted unshare of \"Ledger\".\n"},
        KillPoint{"UnshareAfterTheBoxDeleted", true, "unshare", "DELETE", true, TestBox::Held::AfterActing, false,
                  "info: finished an interrupted unshare of \"Ledger\".\n"},
        // Cancelled before the box got it: the unshare did not happen, and is not carried
        // out later.
        KillPoint{"UnshareBeforeTheBoxGotIt", true, "unshare", "DELETE", true, TestBox::Held::NotActing, true,
                  "info: dropped an interrupted unshare of \"Ledger\": the box still has it, so it stays shared.\n"}),
    testsupport::ParamName());

// A killed run that the box will not let the next run settle: the note is dropped with
// a line that says so, and changes of other folders go on as if it were not there.
struct Refused {
    std::string name;
    std::string command;  // what was killed: "share" or "unshare" of the path
    int delete_status;    // the box's answer to DELETE of the killed run's folder; 0: it acts
    int status_status;    // the box's answer to GET /status; 0: it answers
    std::string said;     // the next run's line, whole
};

class RefusingBox : public OverlappingRuns, public ::testing::WithParamInterface<Refused> {};

TEST_P(RefusingBox, DropsTheNoteAndLetsOtherFoldersChange) {
    const Refused& p = GetParam();
    clear_path();
    std::string kept;  // the folder the killed run leaves on the box
    if (p.command == "unshare") {
        kept = share_now();
        // Cancelled before the box got the DELETE.
        kill_held({"unshare", "--folder-id", kept}, "DELETE", "/folders/" + kept, TestBox::Held::NotActing);
    } else {
        // The box made the folder but its answer never reached the run.
        kill_held({"share", "--path", path_}, "POST", "/folders", TestBox::Held::AfterActing);
    }
    box_->release();
    if (p.command == "share") {
        ASSERT_TRUE(eventually([&] { return on_box().size() == 1; }, std::chrono::seconds(60)));
        kept = *on_box().begin();
    }
    if (p.delete_status != 0) box_->refuse_delete(kept, p.delete_status);
    if (p.status_status != 0) box_->fail_status(p.status_status);

    const std::string other = fs::canonical(local_->scratch("Other-" + p.name)).string();
    const std::string other_label = fs::path(other).filename().string();
    auto shared = run({"share", "--path", other}, false);
    EXPECT_TRUE(shared.exited_with(0)) << shared.err;
    EXPECT_EQ(shared.err, p.said);
    EXPECT_FALSE(fs::exists(note()));
    auto again = run({"share", "--path", other});
    EXPECT_TRUE(again.exited_with(0)) << again.err;
    EXPECT_EQ(again.err, "");
    auto unshared = run({"unshare", "--label", other_label}, false);
    EXPECT_TRUE(unshared.exited_with(0)) << unshared.err;
    EXPECT_EQ(unshared.err, "");

    box_->refuse_delete(kept, 0);
    box_->fail_status(0);
    if (p.command == "unshare") {
        // The unshare never happened: the folder is shared as before.
        EXPECT_EQ(expect_consistent(), std::set<std::string>{kept});
    } else if (p.delete_status != 0) {
        // The box kept the folder it made; status shows it, and unshare removes it.
        EXPECT_EQ(recorded(), std::set<std::string>{});
        EXPECT_EQ(on_box(), std::set<std::string>{kept});
        ASSERT_TRUE(run({"unshare", "--folder-id", kept}).exited_with(0));
        EXPECT_EQ(expect_consistent(), std::set<std::string>{});
    } else {
        EXPECT_EQ(expect_consistent(), std::set<std::string>{});
    }
}

const std::string kCouldNot = "info: could not finish an interrupted ";
const std::string kWhereToLook = "; `list` shows what this computer keeps and `status` what the box keeps.\n";

INSTANTIATE_TEST_SUITE_P(
    , RefusingBox,
    ::testing::Values(
        Refused{"UnshareWhoseDeleteFails", "unshare", 500, 0,
                "info: dropped an interrupted unshare of \"Ledger\": the box still has it, so it stays shared.\n"},
        Refused{"UnshareWhoseDeleteIsForbidden", "unshare", 403, 0,
                "info: dropped an interrupted unshare of \"Ledger\": the box still has it, so it stays shared.\n"},
        Refused{"UnshareWhileStatusFails", "unshare", 0, 503,
                kCouldNot + "unshare of \"Ledger\" (the box answered with status 503)" + kWhereToLook},
        Refused{"ShareWhoseDeleteFails", "share", 500, 0,
                kCouldNot + "share of \"Ledger\" (the box answered with status 500)" + kWhereToLook},
        Refused{"ShareWhoseDeleteIsUnauthorized", "share", 401, 0,
                kCouldNot + "share of \"Ledger\" (the box did not accept this computer's session)" + kWhereToLook},
        Refused{"ShareWhileStatusFails", "share", 0, 503,
                kCouldNot + "share of \"Ledger\" (the box answered with status 503)" + kWhereToLook}),
    testsupport::ParamName());

// A slow box may make a killed share's folder after the next run has taken the share
// back: the line of that run names the folder, `status` shows it, and unshare removes it.
TEST_F(OverlappingRuns, ASlowBoxThatMakesAKilledShareLateLeavesWhatStatusShows) {
    clear_path();
    kill_held({"share", "--path", path_}, "POST", "/folders", TestBox::Held::Late);
    const std::string err = run_another();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m, std::regex("unshare --folder-id (bf-7-[0-9a-z]+)`"))) << err;
    const std::string id = m[1];
    EXPECT_EQ(err, kTookBack + "; should the box still make it, `status` shows it and `unshare --folder-id " + id +
                       "` removes it.\n");
    EXPECT_FALSE(fs::exists(note()));

    box_->release();
    ASSERT_TRUE(eventually([&] { return on_box().contains(id); }, std::chrono::seconds(60)));
    auto status = json::parse(run({"status"}).out, nullptr, false);
    ASSERT_TRUE(status.is_object()) << status.dump();
    ASSERT_EQ(status["folders"].size(), 1u) << status.dump();
    EXPECT_EQ(status["folders"][0].value("folderId", ""), id);
    EXPECT_EQ(status["folders"][0].value("label", ""), "Ledger");
    EXPECT_EQ(recorded(), std::set<std::string>{});
    ASSERT_TRUE(run({"unshare", "--folder-id", id}).exited_with(0));
    EXPECT_EQ(expect_consistent(), std::set<std::string>{});
}

// A slow box may carry out a killed unshare after the next run saw the folder still
// there: list keeps the folder while status no longer shows it, and unshare clears it.
TEST_F(OverlappingRuns, ASlowBoxThatDeletesLateLeavesWhatListShows) {
    clear_path();
    const std::string earlier = share_now();
    kill_held({"unshare", "--folder-id", earlier}, "DELETE", "/folders/" + earlier, TestBox::Held::Late);
    EXPECT_EQ(run_another(),
              "info: dropped an interrupted unshare of \"Ledger\": the box still has it, so it stays shared.\n");
    box_->release();
    ASSERT_TRUE(eventually([&] { return !on_box().contains(earlier); }, std::chrono::seconds(60)));
    EXPECT_EQ(recorded(), std::set<std::string>{earlier});
    EXPECT_EQ(on_engine(), std::set<std::string>{earlier});
    ASSERT_TRUE(run({"unshare", "--folder-id", earlier}).exited_with(0));
    EXPECT_EQ(expect_consistent(), std::set<std::string>{});
}

// Pairing again with the box is a changing run too: it finishes what a killed share left
// (here a folder the box made but never reported) before it pairs.
TEST_F(OverlappingRuns, PairingAgainFinishesAKilledShare) {
    for (const auto& id : recorded()) ASSERT_TRUE(run({"unshare", "--folder-id", id}).exited_with(0));
    box_->hold("POST", "/folders", TestBox::Held::AfterActing);
    auto killed = start({"share", "--path", path_});
    ASSERT_TRUE(box_->wait_held(std::chrono::seconds(60))) << killed->err();
    killed->kill();
    EXPECT_FALSE(killed->wait().has_value());
    box_->release();
    ASSERT_TRUE(fs::exists(work_->file("data") + "/.client-run.json")) << "the killed share left no note";

    auto invitation = box_->invite("Ana Example", 7);
    auto paired = run({"pair", "--token", invitation.token, "--provision-url", box_->plain_url()});
    ASSERT_TRUE(paired.exited_with(0)) << paired.out << paired.err;
    EXPECT_FALSE(fs::exists(work_->file("data") + "/.client-run.json"));
    EXPECT_EQ(expect_consistent(), std::set<std::string>{});
}

// A run that finds another at work says so, waits for it, and then takes its turn.
TEST_F(OverlappingRuns, ASecondRunWaitsForTheFirst) {
    for (const auto& id : recorded()) ASSERT_TRUE(run({"unshare", "--folder-id", id}).exited_with(0));
    for (bool kill_first : {false, true}) {
        SCOPED_TRACE(kill_first ? "the first run is killed" : "the first run finishes");
        box_->hold("POST", "/folders", TestBox::Held::BeforeActing);
        auto first = start({"share", "--path", path_});
        ASSERT_TRUE(box_->wait_held(std::chrono::seconds(60))) << first->err();
        // In the text form, as a person runs it: with --json the waiting is not told.
        auto second = start({"share", "--path", path_, "--label", "Second"}, false);
        ASSERT_TRUE(eventually([&] { return second->err() == "info: waiting for another run to finish\u2026\n"; },
                               std::chrono::seconds(60)))
            << second->err();
        if (kill_first) first->kill();
        box_->release();
        auto first_code = first->wait();
        EXPECT_EQ(first_code, kill_first ? std::nullopt : std::optional<int>(0)) << first->err();
        ASSERT_EQ(second->wait(), 0) << second->err();
        std::set<std::string> second_ids;
        for (const auto& r : json::parse(run({"list"}).out, nullptr, false))
            if (r.value("local_path", "") == path_ && r.value("label", "") == "Second")
                second_ids.insert(r.value("folder_id", ""));
        EXPECT_EQ(second_ids.size(), 1u) << second->out();
        EXPECT_EQ(expect_consistent(), second_ids);
    }
}

// Free-running: shares and unshares of the one folder started together, some killed at
// random moments; only the end state is checked (the kills at known points are above).
TEST_F(OverlappingRuns, ManyRoundsOfOverlappingAndKilledRuns) {
    std::mt19937 rng(std::random_device{}());
    constexpr int kRounds = 12;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::unique_ptr<testsupport::Started>> runs;
        for (int i = 0; i < 5; ++i)
            runs.push_back(i % 3 == 2 ? start({"unshare", "--label", "Ledger"}) : start({"share", "--path", path_}));
        std::vector<bool> killed(runs.size(), false);
        if (round % 3 != 0) {
            for (int k = 0; k < 2; ++k) {
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 150000));
                std::size_t victim = rng() % runs.size();
                runs[victim]->kill();
                killed[victim] = true;
            }
        }
        bool any_killed = false;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            auto code = runs[i]->wait();
            if (!code) {
                any_killed = true;
                continue;
            }
            EXPECT_EQ(code, 0) << runs[i]->err();
        }
        if (any_killed) (void)run_another();
        expect_consistent();
    }
}

}  // namespace
