// The test box keeps the provisioning API as the helper's own client reads it (over
// TLS, trusting the box's certificate), and backs it with its real Syncthing.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "cli.hpp"
#include "provision.hpp"
#include "syncthing_instance.hpp"
#include "temp_dir.hpp"
#include "test_box.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testsupport::SyncthingInstance;
using testsupport::TestBox;

namespace {

// Tests compare this text verbatim, so it carries the details that matter: a 409 with the message
// "folder id already in use" becomes "Server 409: folder id already in use". A kind without a case
// of its own gets the prefix "other: " and so cannot pass for one of the named refusals.
std::string shown(const Error& e) {
    switch (e.kind) {
        case Error::Kind::Server:
            return "Server " + std::to_string(e.status) + ": " + e.message;
        case Error::Kind::SessionExpired:
            return "SessionExpired";
        case Error::Kind::InvitationRejected:
            return "InvitationRejected";
        case Error::Kind::AlreadyPairedSessionMissing:
            return "AlreadyPairedSessionMissing";
        default:
            return "other: " + e.display();
    }
}

// Puts success and failure into one string, so a single EXPECT_EQ covers both. An unexpected
// success shows up as "(success)" in the report, and T itself need not be printable.
template <class T>
std::string failure(const Outcome<T>& r) {
    return r.ok() ? "(success)" : shown(r.error());
}

// Asks the engine directly instead of going through the box, so that the box's answers can be
// checked against what the engine really holds.
Json engine_get(SyncthingInstance& engine, const std::string& path) {
    httplib::Client c("127.0.0.1", engine.port());
    c.set_read_timeout(std::chrono::seconds(10));
    auto r = c.Get(path, httplib::Headers{{"X-API-Key", engine.api_key()}});
    // The null value fails the is_object() assertions that callers make before they read fields.
    if (!r || r->status != 200) return nullptr;
    // With exceptions switched off, a body that is not JSON gives a discarded value, which is no
    // object either.
    return Json::parse(r->body, nullptr, false);
}

bool engine_has_folder(SyncthingInstance& engine, const std::string& id) {
    for (const auto& f : engine_get(engine, "/rest/config/folders"))
        if (f.value("id", "") == id) return true;
    return false;
}

// One box with its engine for the whole suite; each test pairs devices of its own.
class BoxApi : public ::testing::Test {
protected:
    // A box that cannot start must not end the run here: the exception's text is kept, box_ stays
    // null, and SetUp fails each test with that text before its body can dereference the box.
    static void SetUpTestSuite() {
        try {
            dir_ = std::make_unique<testsupport::TempDir>();
            box_ = std::make_unique<TestBox>(TestBox::Options{dir_->file("root"), true});
        } catch (const std::exception& e) {
            start_error_ = e.what();
        }
    }
    static void TearDownTestSuite() {
        // The box goes first, because its root lies inside the directory that dir_ stands for.
        box_.reset();
        dir_.reset();
    }
    void SetUp() override { ASSERT_TRUE(box_) << start_error_; }

    // Builds a new client on each call, so nothing carries over between requests except what a
    // test passes itself, such as the session secret. It needs a started box, which SetUp has
    // checked.
    static provision::Provision client() {
        http::Settings s;
        s.ca_file = box_->certificate_file();
        return provision::Provision(box_->url(), s);
    }

    struct Paired {
        std::string device;
        provision::PairResponse answer;
    };
    // Makes an invitation and redeems it at once with a new device id. It throws instead of
    // asserting, because gtest's ASSERT macros need a function returning void; gtest reports the
    // exception as a failure of the calling test.
    static Paired pair(const std::string& employee, std::optional<std::int64_t> id) {
        Paired p{SyncthingInstance::new_device_id(), {}};
        auto r = client().pair(box_->invite(employee, id).token, p.device, employee + "'s laptop");
        if (!r) throw std::runtime_error("pairing failed: " + shown(r.error()));
        p.answer = *r;
        return p;
    }

    static inline std::unique_ptr<testsupport::TempDir> dir_;
    static inline std::unique_ptr<TestBox> box_;
    static inline std::string start_error_;
};

TEST_F(BoxApi, AnInvitationLinkCarriesAOneTimeTokenAndTheTlsServer) {
    auto invitation = box_->invite("Ana", 42);
    auto link = cli::parse_deep_link(invitation.link);
    ASSERT_TRUE(link.ok());
    EXPECT_EQ(link->token, invitation.token);
    EXPECT_EQ(link->server, box_->server());
    EXPECT_EQ("https://" + box_->server(), box_->url());
    // A second invitation for the same person gets a token of its own and does not cancel the
    // first, which is still redeemed below.
    EXPECT_NE(box_->invite("Ana", 42).token, invitation.token);

    const std::string device = SyncthingInstance::new_device_id();
    auto answer = client().pair(invitation.token, device, "Ana's laptop");
    ASSERT_TRUE(answer.ok()) << shown(answer.error());
    SyncthingInstance& engine = box_->engine();
    EXPECT_EQ(answer->box_device_id, engine.device_id());
    EXPECT_EQ(answer->box_address, engine.sync_address());
    EXPECT_EQ(answer->employee, "Ana");
    EXPECT_EQ(answer->employee_id, 42);
    EXPECT_GE(answer->session_secret.size(), 32u);

    // The box's engine now trusts the device under the name it gave.
    Json trusted = engine_get(engine, "/rest/config/devices/" + device);
    // Fatal, because value() throws on anything but an object.
    ASSERT_TRUE(trusted.is_object());
    EXPECT_EQ(trusted.value("name", ""), "Ana's laptop");

    // Used once: a second device cannot redeem the same token.
    EXPECT_EQ(failure(client().pair(invitation.token, SyncthingInstance::new_device_id(), "x")), "InvitationRejected");
}

TEST_F(BoxApi, PairingRefusals) {
    const std::string paired_device = pair("Ben", 7).device;
    // One invitation serves two of the refusals below and is then redeemed, which shows that a
    // refused attempt leaves it unspent.
    auto fresh = box_->invite("Ben", 7);
    struct Case {
        std::string name;
        std::string token;
        std::string device;
        std::string expected;
    };
    // The third row pairs a good token with a device that already has a pairing, the fourth a good
    // token with a malformed id. The expected texts are those shown() builds.
    const Case cases[] = {
        {"unknown token", "not-a-token", SyncthingInstance::new_device_id(), "InvitationRejected"},
        {"empty token", "", SyncthingInstance::new_device_id(), "InvitationRejected"},
        {"device already paired", fresh.token, paired_device, "AlreadyPairedSessionMissing"},
        {"not a device id", fresh.token, "not a device", "Server 422: server returned an error status"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(client().pair(c.token, c.device, "d")), c.expected) << c.name;
    // Neither refusal used up the invitation.
    auto redeemed = client().pair(fresh.token, SyncthingInstance::new_device_id(), "d");
    EXPECT_TRUE(redeemed.ok()) << shown(redeemed.error());
}

TEST_F(BoxApi, WithoutAnEmployeeIdThePairingAnswerHasNone) {
    auto p = pair("Cleo", std::nullopt);
    EXPECT_EQ(p.answer.employee, "Cleo");
    // The missing id has to stay absent in the answer; a 0 would fail here.
    EXPECT_EQ(p.answer.employee_id, std::nullopt);
}

TEST_F(BoxApi, SessionRequestsWithoutTheSessionAre401) {
    const std::string secret = pair("Dana", 3).answer.session_secret;
    httplib::Client plain("127.0.0.1", std::stoi(box_->plain_url().substr(box_->plain_url().rfind(':') + 1)));
    // The body is well formed, so a 401 cannot be put down to its content.
    const std::string body = R"({"folderId":"bf-3-x","label":"X"})";
    // In order: no header, an empty secret, one character too many, the first character missing,
    // another scheme, and the right scheme in lower case. The last row pins down that the scheme's
    // case counts.
    const std::pair<std::string, std::string> headers[] = {
        {"", ""},
        {"Authorization", "Bearer "},
        {"Authorization", "Bearer " + secret + "x"},
        {"Authorization", "Bearer " + secret.substr(1)},
        {"Authorization", "Basic " + secret},
        {"Authorization", "bearer " + secret},
    };
    for (const auto& [name, value] : headers) {
        httplib::Headers h;
        // The row with the empty name sends no Authorization header at all.
        if (!name.empty()) h.emplace(name, value);
        auto created = plain.Post("/folders", h, body, "application/json");
        auto deleted = plain.Delete("/folders/bf-3-x", h);
        auto status = plain.Get("/status", h);
        // Stops here when a request got no response, since the lines below dereference all three
        // results.
        ASSERT_TRUE(created && deleted && status);
        // The length hints at the failing row without printing the secret. For a secret of n
        // characters the rows give 0, 7, n+8, n+6, n+6 and n+7.
        EXPECT_EQ(created->status, 401) << value.size();
        // This folder was never created, yet the answer is 401: the missing session counts before
        // the missing folder.
        EXPECT_EQ(deleted->status, 401) << value.size();
        EXPECT_EQ(status->status, 401) << value.size();
    }
    // The same requests with the session go through.
    httplib::Headers good{{"Authorization", "Bearer " + secret}};
    EXPECT_EQ(plain.Get("/status", good)->status, 200);
    // Seen through the provisioning client, a wrong or empty secret becomes the kind
    // SessionExpired.
    EXPECT_EQ(failure(client().status(secret + "x")), "SessionExpired");
    EXPECT_EQ(failure(client().create_folder("", "X", "bf-3-y")), "SessionExpired");
}

TEST_F(BoxApi, AFolderLivesOnTheBoxEngineUntilItIsDeletedAndItsFilesStay) {
    auto p = pair("Eve", 5);
    // A reference into p, so p has to stay in place for the rest of the test.
    const std::string& secret = p.answer.session_secret;
    SyncthingInstance& engine = box_->engine();

    auto created = client().create_folder(secret, "Invoices", "bf-5-abc");
    ASSERT_TRUE(created.ok()) << shown(created.error());
    EXPECT_EQ(created->folder_id, "bf-5-abc");
    EXPECT_EQ(fs::path(created->box_path), fs::path(box_->root()) / "bf-5-abc");
    EXPECT_TRUE(fs::is_directory(created->box_path));

    Json folder = engine_get(engine, "/rest/config/folders/bf-5-abc");
    ASSERT_TRUE(folder.is_object());
    EXPECT_EQ(folder.value("path", ""), created->box_path);
    EXPECT_EQ(folder.value("label", ""), "Invoices");
    EXPECT_EQ(folder.value("type", ""), "sendreceive");
    // A set, because the order in which the engine lists devices does not matter. Exactly two must
    // be there: the engine itself and the paired device.
    std::set<std::string> devices;
    for (const auto& d : folder.at("devices")) devices.insert(d.value("deviceID", ""));
    EXPECT_EQ(devices, (std::set<std::string>{engine.device_id(), p.device}));

    // The id alone decides: a different label does not make the request acceptable.
    EXPECT_EQ(failure(client().create_folder(secret, "Again", "bf-5-abc")), "Server 409: folder id already in use");

    // The engine's own state word and byte count, once the new folder has started (a
    // minute at the least: a busy machine may take many seconds).
    provision::StatusResponse st;
    // 600 rounds with a pause of 100 ms add up to 60 s of waiting, plus the requests. Running out
    // of rounds is no failure in itself; the checks below then judge the last answer.
    for (int i = 0; i < 600; ++i) {
        auto r = client().status(secret);
        ASSERT_TRUE(r.ok()) << shown(r.error());
        st = *r;
        // The order matters: the list may still be empty, and a listed folder may not have a sync
        // part yet.
        if (!st.folders.empty() && st.folders[0].sync && st.folders[0].sync->state == "idle") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(st.employee, "Eve");
    EXPECT_TRUE(st.syncthing.reachable);
    // Fatal, because the lines below index the first folder.
    ASSERT_EQ(st.folders.size(), 1u);
    EXPECT_EQ(st.folders[0].folder_id, "bf-5-abc");
    EXPECT_EQ(st.folders[0].label, "Invoices");
    EXPECT_EQ(st.folders[0].box_path, created->box_path);
    ASSERT_TRUE(st.folders[0].sync);
    EXPECT_EQ(st.folders[0].sync->state, "idle");
    EXPECT_EQ(st.folders[0].sync->need_bytes, 0);

    // The temporary stream closes at the end of this statement, so the file is complete before the
    // folder is deleted.
    std::ofstream(fs::path(created->box_path) / "kept.txt") << "kept\n";
    auto removed = client().delete_folder(secret, "bf-5-abc");
    ASSERT_TRUE(removed.ok()) << shown(removed.error());
    EXPECT_TRUE(*removed);
    EXPECT_FALSE(engine_has_folder(engine, "bf-5-abc"));
    EXPECT_TRUE(fs::exists(fs::path(created->box_path) / "kept.txt"));
    // Deleting twice is no error: the call succeeds both times, and its value tells whether there
    // was something to remove (true, then false).
    auto again = client().delete_folder(secret, "bf-5-abc");
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again);
    EXPECT_TRUE(client().status(secret)->folders.empty());
}

TEST_F(BoxApi, AFolderIdThatIsNoPlainNameIsRefusedAndCreatesNothing) {
    const std::string secret = pair("Finn", 6).answer.session_secret;
    // The directory that holds the root, where "../escaped" would end up if the id were joined to
    // the root unchecked.
    const fs::path outside = fs::path(box_->root()).parent_path();
    // Not every entry contains a forbidden character: ".hidden" and ".." are refused for their
    // form and the 129 letters for their length, all with the same message.
    for (const std::string& id : std::vector<std::string>{"../escaped", "a/b", "", ".hidden", "with space", "/abs",
                                                          "..", std::string(129, 'a')}) {
        EXPECT_EQ(failure(client().create_folder(secret, "L", id)),
                  "Server 422: letters, digits, '.', '_' and '-' only")
            << id;
        EXPECT_FALSE(engine_has_folder(box_->engine(), id)) << id;
    }
    EXPECT_FALSE(fs::exists(outside / "escaped"));
    // "a/b" would have left a directory "a" under the root.
    EXPECT_FALSE(fs::exists(fs::path(box_->root()) / "a"));
    EXPECT_TRUE(client().status(secret)->folders.empty());
}

TEST_F(BoxApi, AnEmployeeSeesAndRemovesOnlyTheirOwnFolders) {
    auto gus = pair("Gus", 8);
    auto hal = pair("Hal", 9);
    ASSERT_TRUE(client().create_folder(gus.answer.session_secret, "Gus's", "bf-8-own").ok());

    EXPECT_TRUE(client().status(hal.answer.session_secret)->folders.empty());
    // Hal gets the answer that a folder already deleted would give, success with false, so it does
    // not tell him that the id exists.
    auto refused = client().delete_folder(hal.answer.session_secret, "bf-8-own");
    ASSERT_TRUE(refused.ok()) << shown(refused.error());
    EXPECT_FALSE(*refused);
    EXPECT_TRUE(engine_has_folder(box_->engine(), "bf-8-own"));

    // A second device of the same employee shares the employee's view.
    auto gus_again = pair("Gus", 8);
    EXPECT_EQ(client().status(gus_again.answer.session_secret)->folders.size(), 1u);
}

// Its own box, since it stops the engine for good.
TEST(BoxWithoutEngine, StatusSaysTheEngineIsDownAndFoldersCannotBeMade) {
    testsupport::TempDir dir;
    TestBox box({dir.file("root"), false});
    http::Settings s;
    s.ca_file = box.certificate_file();
    provision::Provision client(box.url(), s);
    auto paired = client.pair(box.invite("Ivy", 10).token, SyncthingInstance::new_device_id(), "d");
    ASSERT_TRUE(paired.ok()) << shown(paired.error());
    const std::string& secret = paired->session_secret;
    // Made while the engine still runs, so that the status below has a folder to list.
    ASSERT_TRUE(client.create_folder(secret, "Docs", "bf-10-a").ok());

    box.stop_engine();
    auto st = client.status(secret);
    ASSERT_TRUE(st.ok()) << shown(st.error());
    EXPECT_FALSE(st->syncthing.reachable);
    // The folder is still listed with the engine down, so the list does not depend on it; only the
    // sync part is missing.
    ASSERT_EQ(st->folders.size(), 1u);
    EXPECT_FALSE(st->folders[0].sync);
    EXPECT_EQ(failure(client.create_folder(secret, "More", "bf-10-b")),
              "Server 503: the box's sync engine is not running");
    // Inviting still works without the engine, but redeeming does not. Pairing reports a general
    // text here, where creating a folder names the cause.
    EXPECT_EQ(failure(client.pair(box.invite("Ivy", 10).token, SyncthingInstance::new_device_id(), "d")),
              "Server 503: server returned an error status");
}

}  // namespace
