// The local engine client: the exact requests and every failure against a scripted
// server, and the operations against a real Syncthing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "syncthing.hpp"
#include "syncthing_instance.hpp"
#include "test_server.hpp"

using testsupport::RecordedRequest;
using testsupport::RefusingPort;
using testsupport::SyncthingInstance;
using testsupport::TestServer;

namespace {

// The kind check is non-fatal, so a wrong kind is recorded with its display text and the message
// is still returned for the caller to compare.
std::string detail_of(const Error& e) {
    EXPECT_EQ(e.kind, Error::Kind::LocalEngine) << e.display();
    return e.message;
}

// An outcome that unexpectedly succeeds becomes "(success)", so a comparison with an expected
// message fails readably and error() is not called on a success.
template <class T>
std::string failure(const Outcome<T>& r) {
    if (r.ok()) return "(success)";
    return detail_of(r.error());
}

// Runs every operation once and gives each one's failure detail (or "(success)").
std::vector<std::string> run_all(syncthing::Local& local) {
    // A braced list is evaluated left to right, so the operations run in this order and each
    // result keeps its position. kWhat must list its phrases in the same order, because the two
    // vectors are compared element by element.
    return {
        failure(local.my_id()),
        failure(local.add_device("DEV", "Brackenfold", {"tcp://127.0.0.1:22000"})),
        failure(local.add_folder("F", "L", "/p", "A", "B")),
        failure(local.box_connected("DEV")),
        failure(local.remove_folder("F")),
        failure(local.folder_ids_for_path("/p")),
        failure(local.rescan("F")),
    };
}

// The phrase each operation puts at the end of its failure message, in the order run_all calls
// them: index 0 belongs to my_id, index 4 to remove_folder. A new operation needs an entry at the
// same position in both places.
const std::vector<std::string> kWhat = {
    "reading local sync status", "adding the box device", "creating the local folder", "reading connections",
    "removing the local folder", "listing local folders",  "scanning the folder",
};

// Builds the full list that run_all should return when all seven operations fail the same way. The
// lead must end in a space: "local Syncthing not reachable while " plus the first phrase gives
// "local Syncthing not reachable while reading local sync status".
std::vector<std::string> each(const std::string& lead) {
    std::vector<std::string> out;
    for (const auto& w : kWhat) out.push_back(lead + w);
    return out;
}

// --- against a scripted server ---

TEST(LocalRequests, EachOperationSendsItsRequest) {
    TestServer server;
    // The three reads need a body the client can parse, so each gets the smallest one that will
    // do. The PUT, DELETE and POST calls are expected to succeed with no body set here.
    server.on([](const RecordedRequest& req, httplib::Response& res) {
        if (req.path == "/rest/system/status") res.set_content(R"({"myID":"ME"})", "application/json");
        if (req.path == "/rest/system/connections") res.set_content("{}", "application/json");
        if (req.path == "/rest/config/folders" && req.method == "GET") res.set_content("[]", "application/json");
    });
    // The expected targets all start with a single "/rest", so the three slashes added here must
    // be dropped before the path is joined on.
    syncthing::Local local(server.url() + "///", "key-1");
    ASSERT_EQ(*local.my_id(), "ME");
    // The space and the slash test the escaping: the id must appear as "DEV%201%2Fx" in the
    // target, so that the slash does not start a new path segment, but unchanged as "DEV 1/x" in
    // the JSON body.
    ASSERT_TRUE(local.add_device("DEV 1/x", "Brackenfold", {"tcp://10.0.0.5:22000"}).ok());
    ASSERT_TRUE(local.add_folder("a b/c", "Läbel \"q\"", "C:/Data\\x", "ME", "BOX").ok());
    ASSERT_TRUE(local.box_connected("BOX").ok());
    ASSERT_TRUE(local.remove_folder("a b/c").ok());
    ASSERT_TRUE(local.folder_ids_for_path("/x").ok());
    // Tilde, underscore, dot and hyphen are unreserved in URLs, so they must stay as they are in
    // the query while the space and slash before them are escaped.
    ASSERT_TRUE(local.rescan("a b/c~_.-").ok());

    struct Expected {
        std::string method;
        std::string target;
        std::string body;
    };
    // Listed in call order, since the recorded requests are matched by index. Bodies are compared
    // as text and not as parsed JSON, so key order and spacing count too: the keys come out
    // alphabetically with no blanks between them.
    const Expected expected[] = {
        {"GET", "/rest/system/status", ""},
        {"PUT", "/rest/config/devices/DEV%201%2Fx",
         R"({"addresses":["tcp://10.0.0.5:22000"],"deviceID":"DEV 1/x","name":"Brackenfold"})"},
        {"PUT", "/rest/config/folders/a%20b%2Fc",
         R"({"devices":[{"deviceID":"ME"},{"deviceID":"BOX"}],"fsWatcherEnabled":true,"id":"a b/c",)"
         R"("label":"Läbel \"q\"","path":"C:/Data\\x","type":"sendreceive"})"},
        {"GET", "/rest/system/connections", ""},
        {"DELETE", "/rest/config/folders/a%20b%2Fc", ""},
        {"GET", "/rest/config/folders", ""},
        {"POST", "/rest/db/scan?folder=a%20b%2Fc~_.-", ""},
    };
    auto got = server.requests();
    // This must be fatal: the loop below indexes expected by the number of requests received, so
    // an extra request would read past the end of the array.
    ASSERT_EQ(got.size(), std::size(expected));
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(expected[i].target);
        EXPECT_EQ(got[i].method, expected[i].method);
        EXPECT_EQ(got[i].target, expected[i].target);
        EXPECT_EQ(got[i].body, expected[i].body);
        EXPECT_EQ(got[i].header("X-API-Key"), "key-1");
        EXPECT_EQ(got[i].header("User-Agent"), "bkf-redeem-helper/0.1.0");
        // A request without a body must not announce a content type; one with a body must say it
        // is JSON.
        if (expected[i].body.empty()) {
            EXPECT_FALSE(got[i].has_header("Content-Type"));
        } else {
            EXPECT_EQ(got[i].header("Content-Type"), "application/json");
        }
    }
}

TEST(LocalFailures, AnErrorStatusNamesTheStatusAndTheOperation) {
    TestServer server;
    // The reply body "boom" must not leak into the message: the comparison is exact, and the
    // expected text has only the status and the operation.
    server.on([](const RecordedRequest&, httplib::Response& res) {
        res.status = 500;
        res.set_content("boom", "text/plain");
    });
    syncthing::Local local(server.url(), "k");
    EXPECT_EQ(run_all(local), each("local Syncthing returned status 500 while "));
}

TEST(LocalFailures, ARefusedKeyIsAnErrorStatus) {
    TestServer server;
    server.on([](const RecordedRequest&, httplib::Response& res) { res.status = 403; });
    syncthing::Local local(server.url(), "wrong");
    EXPECT_EQ(failure(local.my_id()), "local Syncthing returned status 403 while reading local sync status");
}

TEST(LocalFailures, OnlyA404MeansTheFolderWasNotThere) {
    TestServer server;
    server.on([](const RecordedRequest&, httplib::Response& res) { res.status = 404; });
    syncthing::Local local(server.url(), "k");
    // For a removal, 404 is a success holding false: ok() says the question was answered, and the
    // value says whether there was a folder to remove. The same status on a rescan stays a
    // failure.
    auto removed = local.remove_folder("F");
    ASSERT_TRUE(removed.ok());
    EXPECT_FALSE(*removed);
    EXPECT_EQ(failure(local.rescan("F")), "local Syncthing returned status 404 while scanning the folder");
}

TEST(LocalFailures, AnEngineThatCannotBeReachedIsUnreachableForEveryOperation) {
    RefusingPort refusing;
    TestServer looping;
    looping.on([](const RecordedRequest& req, httplib::Response& res) {
        // Each redirect adds "/x" to the path just requested, so the chain never ends by itself.
        // The fifth request asks for the status path followed by "/x" four times, and its redirect
        // is not followed.
        res.status = 307;
        res.set_header("Location", req.path + "/x");
    });
    // Besides a port that refuses connections, these are bases the client cannot use as an HTTP
    // address, such as one with no scheme and one with a foreign scheme. They must give the same
    // message as a dead engine, not a separate kind of error or an exception.
    const std::string bases[] = {
        "http://127.0.0.1:" + std::to_string(refusing.port()),
        "",
        "127.0.0.1:8384",
        "gopher://127.0.0.1:" + std::to_string(refusing.port()),
    };
    for (const auto& base : bases) {
        syncthing::Local local(base, "k");
        EXPECT_EQ(run_all(local), each("local Syncthing not reachable while ")) << base;
    }
    // Five redirects in a row: four are followed, then the request is given up.
    syncthing::Local redirected(looping.url(), "k");
    EXPECT_EQ(failure(redirected.my_id()), "local Syncthing not reachable while reading local sync status");
    // One original request plus four followed redirects. The count shows that the limit ended the
    // chain, which the message alone would not.
    EXPECT_EQ(looping.requests().size(), 5u);
}

TEST(LocalFailures, AKeyThatCannotBeAHeaderIsNeverSent) {
    TestServer server;
    // A line break would end the header early and let the rest of the key pass as a header of its
    // own. The last key contains a non-ASCII letter, written as its two UTF-8 bytes, and is
    // refused as well.
    for (std::string key : {"abc\r\nX-Evil: 1", "abc\n", "kl\xC3\xBC" "ssel"}) {
        syncthing::Local local(server.url(), key);
        EXPECT_EQ(run_all(local), each("local Syncthing not reachable while "));
    }
    // Three keys with seven operations each make 21 calls, and none may reach the server. Without
    // this check, a request that was sent and then failed could give the same message.
    EXPECT_TRUE(server.requests().empty());
}

TEST(LocalShapes, UnreadableAnswers) {
    struct Case {
        std::string path;
        std::string body;
        std::string expected;
    };
    // The column shows where reading stopped. In the first case the absent field is only certain
    // at the closing brace, column 16; in the second the repeat is noticed at the end of the
    // second key, column 18. An empty body has read nothing, hence column 0.
    const Case cases[] = {
        {"/rest/system/status", R"({"version":"v1"})",
         "unexpected status shape: Failed to read JSON: missing field `myID` at line 1 column 16"},
        {"/rest/system/status", R"({"myID":"A","myID":"B"})",
         "unexpected status shape: Failed to read JSON: duplicate field `myID` at line 1 column 18"},
        {"/rest/system/status", R"("x")",
         "unexpected status shape: Failed to read JSON: invalid type: string \"x\", expected struct SystemStatus at "
         "line 1 column 3"},
        {"/rest/system/status", R"({"myID":5})",
         "unexpected status shape: Failed to read JSON: invalid type: integer `5`, expected a string at line 1 column "
         "9"},
        {"/rest/system/status", "{\"myID\":\"A\"} x",
         "unexpected status shape: Failed to read JSON: trailing characters at line 1 column 14"},
        {"/rest/system/connections", "<html>", "connections shape: Failed to read JSON: expected value at line 1 column 1"},
        {"/rest/system/connections", "", "connections shape: Failed to read JSON: EOF while parsing a value at line 1 column 0"},
        {"/rest/config/folders", "[{\"id\":1}", "folders shape: Failed to read JSON: EOF while parsing a list at line 1 column 9"},
    };
    for (const auto& c : cases) {
        TestServer server;
        // The server gives this body whatever is requested, so the path in a case only selects the
        // operation to call. Capturing c by reference works because the server is destroyed before
        // the loop moves on.
        server.on([&](const RecordedRequest&, httplib::Response& res) { res.set_content(c.body, "application/json"); });
        syncthing::Local local(server.url(), "k");
        std::string got;
        // Each operation has its own lead, such as "connections shape", so the case must go
        // through the operation that reads that path. Any path other than the first two falls
        // through to the folder listing.
        if (c.path == "/rest/system/status") got = failure(local.my_id());
        else if (c.path == "/rest/system/connections") got = failure(local.box_connected("D"));
        else got = failure(local.folder_ids_for_path("/p"));
        EXPECT_EQ(got, c.expected) << c.body;
    }
}

TEST(LocalShapes, ARecordWrittenAsAnArrayIsReadByPosition) {
    TestServer server;
    // The single array element fills the record's first field, myID, so this answer reads the same
    // as an object with "myID" set to "ME".
    server.on([](const RecordedRequest&, httplib::Response& res) { res.set_content(R"(["ME"])", "application/json"); });
    syncthing::Local local(server.url(), "k");
    auto id = local.my_id();
    ASSERT_TRUE(id.ok()) << id.error().display();
    EXPECT_EQ(*id, "ME");
}

TEST(LocalShapes, BoxConnectedIsTrueOnlyForALiteralTrue) {
    struct Case {
        std::string body;
        bool expected;
    };
    // All of these bodies are valid JSON, so the call must succeed even where the shape is
    // unexpected: an absent key, an array in place of an object or a bare null means "not
    // connected", not a failure. Nothing is converted to a boolean, so 1 and "true" count as
    // false, and the device id is matched with its case.
    const Case cases[] = {
        {R"({"connections":{"BOX":{"connected":true}}})", true},
        {R"({"connections":{"BOX":{"connected":false}}})", false},
        {R"({"connections":{"BOX":{"connected":null}}})", false},
        {R"({"connections":{"BOX":{"connected":"true"}}})", false},
        {R"({"connections":{"BOX":{"connected":1}}})", false},
        {R"({"connections":{"BOX":{}}})", false},
        {R"({"connections":{"box":{"connected":true}}})", false},
        {R"({"connections":{"OTHER":{"connected":true}}})", false},
        {R"({"connections":[]})", false},
        {R"({"total":{}})", false},
        {R"([{"connections":{"BOX":{"connected":true}}}])", false},
        {"null", false},
    };
    TestServer server;
    syncthing::Local local(server.url(), "k");
    for (const auto& c : cases) {
        // The handler is replaced before each call, so one server and one client serve all the
        // cases.
        server.on([&](const RecordedRequest&, httplib::Response& res) { res.set_content(c.body, "application/json"); });
        auto r = local.box_connected("BOX");
        ASSERT_TRUE(r.ok()) << c.body;
        EXPECT_EQ(*r, c.expected) << c.body;
    }
}

TEST(LocalShapes, FolderIdsMatchThePathExactlyUpToTrailingSlashes) {
    // Only the first, second and tenth entries match "C:/Data". A trailing backslash is not a
    // trailing slash, and "C:/Data/sub" is a different path. Entries without a usable string id or
    // path, and the bare string, are skipped without failing the whole list.
    const std::string list = R"([
        {"id":"one","path":"C:/Data"},
        {"id":"two","path":"C:/Data///"},
        {"id":"lower","path":"c:/data"},
        {"id":"backslash","path":"C:/Data\\"},
        {"path":"C:/Data"},
        {"id":7,"path":"C:/Data"},
        {"id":"nopath"},
        {"id":"numpath","path":5},
        "C:/Data",
        {"id":"one","path":"C:/Data/"},
        {"id":"sub","path":"C:/Data/sub"}
    ])";
    TestServer server;
    syncthing::Local local(server.url(), "k");
    server.on([&](const RecordedRequest&, httplib::Response& res) { res.set_content(list, "application/json"); });
    // Slashes are dropped from the query as well as from the stored paths, so all three spellings
    // must find the same entries.
    for (std::string path : {"C:/Data", "C:/Data/", "C:/Data////"}) {
        auto r = local.folder_ids_for_path(path);
        ASSERT_TRUE(r.ok());
        // The ids keep the order of the engine's list, and "one" appears twice because two
        // matching entries carry it: duplicates are not merged.
        EXPECT_EQ(*r, (std::vector<std::string>{"one", "two", "one"})) << path;
    }
    auto lower = local.folder_ids_for_path("c:/data");
    ASSERT_TRUE(lower.ok());
    EXPECT_EQ(*lower, std::vector<std::string>{"lower"});

    // Valid JSON that is not an array counts as having no folders, so the result is an empty list
    // and not an error.
    for (std::string body : {"{}", "null", "\"C:/Data\""}) {
        server.on([&](const RecordedRequest&, httplib::Response& res) { res.set_content(body, "application/json"); });
        auto r = local.folder_ids_for_path("C:/Data");
        ASSERT_TRUE(r.ok()) << body;
        EXPECT_TRUE(r->empty()) << body;
    }
}

// --- against a real Syncthing ---

class LocalWithSyncthing : public ::testing::Test {
protected:
    // One engine serves the whole suite, because starting it is costly compared with a request.
    // Devices and folders added by one test therefore remain for the next, so tests use their own
    // ids and look for their own entries instead of expecting an empty configuration. A failed
    // start is kept as text for SetUp to report.
    static void SetUpTestSuite() {
        try {
            engine_ = std::make_unique<SyncthingInstance>();
        } catch (const std::exception& e) {
            start_error_ = e.what();
        }
    }
    // Ends the engine with the suite instead of leaving it to the destruction of statics at
    // program exit.
    static void TearDownTestSuite() { engine_.reset(); }

    // A fatal failure here makes GoogleTest skip the test body, which is why the tests and helpers
    // can use engine_ without checking it for null.
    void SetUp() override {
        if (!engine_) GTEST_FAIL() << "Syncthing did not start: " << start_error_;
    }

    static syncthing::Local local() { return syncthing::Local(engine_->url(), engine_->api_key()); }

    // Reads the engine's configuration directly, not through the client under test.
    static nlohmann::json get(const std::string& path) {
        httplib::Client client("127.0.0.1", engine_->port());
        auto res = client.Get(path, httplib::Headers{{"X-API-Key", engine_->api_key()}});
        if (!res) return nullptr;
        if (res->status != 200) return res->status;
        return nlohmann::json::parse(res->body);
    }

    static std::vector<std::string> folder_ids() {
        std::vector<std::string> ids;
        // If get returned a status number, the loop would visit that number as its one element and
        // at() would throw, so an error status ends the test instead of passing for an empty list.
        for (const auto& f : get("/rest/config/folders")) ids.push_back(f.at("id").get<std::string>());
        return ids;
    }

    // Static because the suite-level functions set it without a test object. It stays null when
    // the engine failed to start, and start_error_ then holds the reason.
    static inline std::unique_ptr<SyncthingInstance> engine_;
    static inline std::string start_error_;
};

TEST_F(LocalWithSyncthing, MyIdIsTheEngineDeviceIdWhateverTheTrailingSlashes) {
    for (std::string tail : {"", "/", "///"}) {
        syncthing::Local l(engine_->url() + tail, engine_->api_key());
        auto id = l.my_id();
        ASSERT_TRUE(id.ok()) << id.error().display();
        EXPECT_EQ(*id, engine_->device_id()) << tail;
    }
}

TEST_F(LocalWithSyncthing, AWrongKeyIsRefusedWithItsStatus) {
    // This key is wrong but can be sent as a header, so the engine itself answers and the failure
    // carries its status. Keys that cannot be a header are reported as "not reachable" instead, as
    // LocalFailures checks.
    syncthing::Local l(engine_->url(), engine_->api_key() + "x");
    EXPECT_EQ(failure(l.my_id()), "local Syncthing returned status 403 while reading local sync status");
    syncthing::Local empty(engine_->url(), "");
    EXPECT_EQ(failure(empty.my_id()), "local Syncthing returned status 403 while reading local sync status");
}

TEST_F(LocalWithSyncthing, AddDeviceCreatesAndThenReplacesTheEntry) {
    std::string box = SyncthingInstance::new_device_id();
    auto l = local();
    ASSERT_TRUE(l.add_device(box, "Brackenfold", {"tcp://127.0.0.1:1"}).ok());
    auto device = get("/rest/config/devices/" + box);
    ASSERT_TRUE(device.is_object()) << device;
    EXPECT_EQ(device.at("deviceID"), box);
    EXPECT_EQ(device.at("name"), "Brackenfold");
    EXPECT_EQ(device.at("addresses"), nlohmann::json::array({"tcp://127.0.0.1:1"}));

    // The same id with a new address: the entry must be overwritten, so the old address ending in
    // :1 may not survive next to the new one.
    ASSERT_TRUE(l.add_device(box, "Brackenfold", {"tcp://127.0.0.1:2"}).ok());
    int count = 0;
    // Goes through the whole list because fetching the device by its id could not reveal a second
    // entry. Other devices in the shared engine are skipped, and the count must end at exactly 1.
    for (const auto& d : get("/rest/config/devices")) {
        if (d.at("deviceID") != box) continue;
        ++count;
        EXPECT_EQ(d.at("addresses"), nlohmann::json::array({"tcp://127.0.0.1:2"}));
    }
    EXPECT_EQ(count, 1);
}

TEST_F(LocalWithSyncthing, AddFolderSharesItWithBothDevices) {
    std::string box = SyncthingInstance::new_device_id();
    auto l = local();
    // The box is added first so that the engine already knows the device when the folder is shared
    // with it.
    ASSERT_TRUE(l.add_device(box, "Brackenfold", {"tcp://127.0.0.1:1"}).ok());
    std::string path = engine_->scratch("Shared Docs");
    auto added = l.add_folder("e42 docs", "Docs", path, engine_->device_id(), box);
    ASSERT_TRUE(added.ok()) << added.error().display();

    auto folder = get("/rest/config/folders/e42%20docs");
    ASSERT_TRUE(folder.is_object()) << folder;
    EXPECT_EQ(folder.at("id"), "e42 docs");
    EXPECT_EQ(folder.at("label"), "Docs");
    EXPECT_EQ(folder.at("path"), path);
    EXPECT_EQ(folder.at("type"), "sendreceive");
    EXPECT_EQ(folder.at("fsWatcherEnabled"), true);
    std::vector<std::string> devices;
    for (const auto& d : folder.at("devices")) devices.push_back(d.at("deviceID"));
    // Both lists are sorted because the test cares which devices share the folder, not the order
    // in which the engine returns them.
    std::sort(devices.begin(), devices.end());
    std::vector<std::string> both{engine_->device_id(), box};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(devices, both);
}

TEST_F(LocalWithSyncthing, AFolderIdWithASlashReachesTheEngineAsOneSegment) {
    // The engine decodes "%2F" before routing, so it finds no such address: the id
    // arrives whole (see LocalRequests) and the engine refuses it rather than creating
    // a folder under a different id.
    auto l = local();
    std::string path = engine_->scratch("slash");
    auto added = l.add_folder("a b/c", "Slash", path, engine_->device_id(), engine_->device_id());
    EXPECT_EQ(failure(added), "local Syncthing returned status 404 while creating the local folder");
    auto ids = folder_ids();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "a b/c"), 0);
    // "a b" is the id that would result if the address were cut at the slash, so its absence shows
    // that no folder was created under the shortened id.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "a b"), 0);
}

TEST_F(LocalWithSyncthing, FolderIdsForPathIgnoreTrailingSlashesButNotCase) {
    auto l = local();
    std::string path = engine_->scratch("Data");
    std::string other = engine_->scratch("data2");
    ASSERT_TRUE(l.add_folder("first", "First", path, engine_->device_id(), engine_->device_id()).ok());
    // The same directory as "first" but with a slash at the end, so one query has to return two
    // ids. "third" has a different path and must stay out of every result.
    ASSERT_TRUE(l.add_folder("second", "Second", path + "/", engine_->device_id(), engine_->device_id()).ok());
    ASSERT_TRUE(l.add_folder("third", "Third", other, engine_->device_id(), engine_->device_id()).ok());

    for (std::string query : {path, path + "/", path + "///"}) {
        auto ids = l.folder_ids_for_path(query);
        ASSERT_TRUE(ids.ok()) << ids.error().display();
        // Sorted before comparing, since the order of the engine's own list is not what this test
        // checks.
        auto sorted = *ids;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, (std::vector<std::string>{"first", "second"})) << query;
    }
    std::string upper = path;
    // Taking the character as unsigned matters: toupper is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes in the path.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    auto none = l.folder_ids_for_path(upper);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

TEST_F(LocalWithSyncthing, RemoveFolder) {
    auto l = local();
    std::string path = engine_->scratch("gone");
    ASSERT_TRUE(l.add_folder("to-remove", "Gone", path, engine_->device_id(), engine_->device_id()).ok());
    auto removed = l.remove_folder("to-remove");
    ASSERT_TRUE(removed.ok()) << removed.error().display();
    EXPECT_TRUE(*removed);
    // Asks the engine directly, so the removal is confirmed by its configuration and not just by
    // the client's own answer.
    auto ids = folder_ids();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "to-remove"), 0);

    // This engine answers an unknown id with 200, not 404, so it counts as removed; the
    // 404 rule is covered against the scripted server.
    auto unknown = l.remove_folder("never-existed");
    ASSERT_TRUE(unknown.ok()) << unknown.error().display();
    EXPECT_TRUE(*unknown);
}

TEST_F(LocalWithSyncthing, RescanAKnownFolderAndRefuseAnUnknownOne) {
    auto l = local();
    std::string path = engine_->scratch("scan me");
    ASSERT_TRUE(l.add_folder("scan me", "Scan", path, engine_->device_id(), engine_->device_id()).ok());
    // The new folder starts in the background; until it runs the engine refuses scans.
    // A minute at the least: a busy machine may take many seconds.
    Outcome<void> scanned = bkf::fail(Error::other("not tried"));
    // 600 attempts with a 100 ms pause after each failure give at least 60 seconds, and the first
    // success ends the loop at once.
    for (int i = 0; i < 600 && !scanned.ok(); ++i) {
        scanned = l.rescan("scan me");
        if (!scanned.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(scanned.ok()) << scanned.error().display();
    // Unlike a folder that is still starting, an unknown id is not retried: one call must already
    // give the engine's 500.
    EXPECT_EQ(failure(l.rescan("no such folder")), "local Syncthing returned status 500 while scanning the folder");
}

TEST_F(LocalWithSyncthing, BoxConnectedFollowsTheEngineConnection) {
    SyncthingInstance box;
    auto l = local();
    // A device the engine has never heard of is a successful answer of false, so the value can be
    // read directly.
    EXPECT_FALSE(*l.box_connected(box.device_id()));  // unknown to the engine

    ASSERT_TRUE(l.add_device(box.device_id(), "Brackenfold", {box.sync_address()}).ok());
    // Syncthing connects only devices that each have the other in their configuration, so the
    // box's engine gets its own client and is told about the first engine too.
    syncthing::Local from_box(box.url(), box.api_key());
    ASSERT_TRUE(from_box.add_device(engine_->device_id(), "Laptop", {engine_->sync_address()}).ok());

    bool connected = false;
    for (int i = 0; i < 600 && !connected; ++i) {
        auto r = l.box_connected(box.device_id());
        // Not being connected yet is a reason to wait, but a failed query is not: it stops the
        // test at once instead of using up the whole minute.
        ASSERT_TRUE(r.ok()) << r.error().display();
        connected = *r;
        if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(connected);
    // Repeated now that one connection is up: the answer must belong to the device asked about,
    // not to whether the engine has a connection at all.
    EXPECT_FALSE(*l.box_connected(SyncthingInstance::new_device_id()));
}

}  // namespace
