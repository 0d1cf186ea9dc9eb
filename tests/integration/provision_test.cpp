// The provisioning client against a scripted service on loopback.
#include <gtest/gtest.h>

#include "case_names.hpp"

#include <ostream>
#include <string>

#include "growing_timeouts.hpp"
#include "provision.hpp"
#include "test_server.hpp"

using testsupport::RawServer;
using testsupport::RecordedRequest;
using testsupport::RefusingPort;
using testsupport::TestServer;

namespace {

// A complete pairing answer with the optional employeeId filled in. The pairing request test
// compares all five values field by field, so a change here must be repeated in its expectations.
const std::string kPairAnswer =
    R"({"boxDeviceId":"BOX-ID","boxAddress":"tcp://127.0.0.1:22000","sessionSecret":"s3cret","employee":"Ana","employeeId":42})";

// What the user would see, kind by kind.
std::string shown(const Error& e) {
    // Only Server errors show a status, and the kinds that carry a fixed meaning show their name
    // without the message. Expected strings in the tables below therefore pin the message text for
    // Network and Server, but only the kind for SessionExpired, InvitationRejected and
    // AlreadyPairedSessionMissing.
    switch (e.kind) {
        case Error::Kind::Network: return "Network: " + e.message;
        case Error::Kind::Server: return "Server " + std::to_string(e.status) + ": " + e.message;
        case Error::Kind::SessionExpired: return "SessionExpired";
        case Error::Kind::InvitationRejected: return "InvitationRejected";
        case Error::Kind::AlreadyPairedSessionMissing: return "AlreadyPairedSessionMissing";
        default: return "other: " + e.display();
    }
}

// Makes the server give the same answer to every request, whatever the method or path. The handler
// runs later, on requests that arrive after this function has returned, so it captures the status,
// body and type by copy; references to the parameters would dangle.
void answer(TestServer& server, int status, std::string body, std::string type = "application/json") {
    server.on([=](const RecordedRequest&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, type);
    });
}

// Shortens reading and writing only; the other settings keep their defaults.
http::Settings timeouts_of(std::chrono::milliseconds limit) {
    http::Settings s;
    s.read_timeout = limit;
    s.write_timeout = limit;
    return s;
}

TEST(ProvisionRequests, PairSendsTheFieldsInOrderWithoutSession) {
    TestServer server;
    answer(server, 200, kPairAnswer);
    // Three trailing slashes on the base must all vanish: the recorded target below is "/pair",
    // not "////pair".
    provision::Provision p(server.url() + "///");
    auto r = p.pair("tok-1", "DEV-1", "Ana's laptop");
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->box_device_id, "BOX-ID");
    EXPECT_EQ(r->box_address, "tcp://127.0.0.1:22000");
    EXPECT_EQ(r->session_secret, "s3cret");
    EXPECT_EQ(r->employee, "Ana");
    EXPECT_EQ(r->employee_id, 42);

    auto got = server.requests();
    // Stops the test before got[0] is touched if the request was never recorded, and also catches
    // a request sent twice.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].target, "/pair");
    // The body is compared as text, so key order counts: deviceId, deviceName, token, although the
    // token is the first argument of pair().
    EXPECT_EQ(got[0].body, R"({"deviceId":"DEV-1","deviceName":"Ana's laptop","token":"tok-1"})");
    EXPECT_EQ(got[0].header("Content-Type"), "application/json");
    EXPECT_EQ(got[0].header("User-Agent"), "bkf-redeem-helper/0.1.0");
    // Pairing happens before any session secret exists, so no bearer header may be sent.
    EXPECT_FALSE(got[0].has_header("Authorization"));
}

TEST(ProvisionRequests, SessionRequestsCarryTheBearerSecret) {
    TestServer server;
    // The DELETE matches neither branch and leaves the response untouched, which shows that
    // delete_folder needs no body to report success.
    server.on([](const RecordedRequest& req, httplib::Response& res) {
        if (req.path == "/folders" && req.method == "POST")
            res.set_content(R"({"folderId":"e42-docs","boxPath":"/srv/e42/docs"})", "application/json");
        else if (req.path == "/status")
            res.set_content(R"({"employee":"Ana","syncthing":{"reachable":true}})", "application/json");
    });
    provision::Provision p(server.url() + "/");

    auto created = p.create_folder("sec", "Docs \"2024\"", "e42-docs");
    ASSERT_TRUE(created.ok()) << created.error().display();
    EXPECT_EQ(created->folder_id, "e42-docs");
    EXPECT_EQ(created->box_path, "/srv/e42/docs");
    // The id holds a space and a slash. They must arrive as %20 and %2F, since a bare slash would
    // split the id into two path segments and address something else.
    auto deleted = p.delete_folder("sec", "a b/c");
    ASSERT_TRUE(deleted.ok());
    EXPECT_TRUE(*deleted);
    auto status = p.status("sec");
    ASSERT_TRUE(status.ok()) << status.error().display();
    EXPECT_EQ(status->employee, "Ana");
    // The scripted status answer has no "folders" key at all, and that reads as an empty list. An
    // explicit null is refused, as UnreadableSuccessAnswersAreReportedAs200 shows.
    EXPECT_TRUE(status->folders.empty());
    EXPECT_TRUE(status->syncthing.reachable);

    auto got = server.requests();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].target, "/folders");
    // The label's own quotes must be escaped again in the JSON. Here too the keys have a fixed
    // order, folderId before label, the reverse of the argument order.
    EXPECT_EQ(got[0].body, R"({"folderId":"e42-docs","label":"Docs \"2024\""})");
    EXPECT_EQ(got[0].header("Content-Type"), "application/json");
    EXPECT_EQ(got[1].method, "DELETE");
    EXPECT_EQ(got[1].target, "/folders/a%20b%2Fc");
    EXPECT_EQ(got[1].body, "");
    EXPECT_EQ(got[2].method, "GET");
    EXPECT_EQ(got[2].target, "/status");
    for (const auto& req : got) EXPECT_EQ(req.header("Authorization"), "Bearer sec") << req.target;
}

// --- pairing outcomes ---

TEST(ProvisionPair, StatusOutcomes) {
    // One scripted answer and the text shown() must give for it. Pairing ignores the server's
    // "detail": the 500 and 422 rows expect the generic sentence even though their bodies explain
    // the failure. The 201 row counts as a success whose body is unreadable, and is then reported
    // as 200. Columns count from 1 to the point where reading stopped: 51 is the closing brace,
    // where sessionSecret is known to be missing, and 87 is the closing quote of "7".
    struct Case {
        int status;
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        {401, R"({"detail":"bad token"})", "InvitationRejected"},
        {409, R"({"detail":"already"})", "AlreadyPairedSessionMissing"},
        {404, "", "Server 404: server returned an error status"},
        {500, R"({"detail":"database down"})", "Server 500: server returned an error status"},
        {422, R"({"detail":[{"msg":"token: field required"}]})", "Server 422: server returned an error status"},
        {201, R"({"boxDeviceId":"B","boxAddress":"A","employee":"E"})",
         "Server 200: unexpected response shape: Failed to read JSON: missing field `sessionSecret` at line 1 "
         "column 51"},
        {200, "<html>", "Server 200: unexpected response shape: Failed to read JSON: expected value at line 1 column 1"},
        {200, R"({"boxDeviceId":"B","boxAddress":"A","sessionSecret":"S","employee":"E","employeeId":"7"})",
         "Server 200: unexpected response shape: Failed to read JSON: invalid type: string \"7\", expected i64 at "
         "line 1 column 87"},
    };
    for (const auto& c : cases) {
        TestServer server;
        answer(server, c.status, c.body);
        provision::Provision p(server.url());
        auto r = p.pair("t", "d", "n");
        // A fatal assertion leaves the whole test, so the rows after a failing one are not run;
        // reading the error of a successful result is thereby avoided.
        ASSERT_FALSE(r.ok()) << c.status;
        EXPECT_EQ(shown(r.error()), c.expected) << c.status << " " << c.body;
    }
}

TEST(ProvisionPair, EmployeeNumberMayBeAbsentOrNull) {
    // The tail is spliced in before the closing brace: the empty one leaves the key out, the other
    // adds it as null. Both must give an empty optional and not a zero or an error.
    for (std::string tail : {"", R"(,"employeeId":null)"}) {
        TestServer server;
        answer(server, 200, R"({"boxDeviceId":"B","boxAddress":"A","sessionSecret":"S","employee":"E")" + tail + "}");
        provision::Provision p(server.url());
        auto r = p.pair("t", "d", "n");
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_FALSE(r->employee_id.has_value());
    }
}

// --- session request outcomes ---

struct SessionCase {
    int status;
    std::string body;
    std::string type;
    std::string create;  // create_folder and status (with their own {what})
    std::string remove;  // delete_folder
};

// Lets gtest print a failing row readably. It is found by argument-dependent lookup, so it has to
// stay in the same namespace as SessionCase.
void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.status << " " << c.body; }

class SessionOutcomes : public ::testing::TestWithParam<SessionCase> {};

TEST_P(SessionOutcomes, MapStatusAndBodyToTheError) {
    const auto& c = GetParam();
    TestServer server;
    answer(server, c.status, c.body, c.type);
    provision::Provision p(server.url());

    auto created = p.create_folder("sec", "L", "F");
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(shown(created.error()), c.create);

    auto removed = p.delete_folder("sec", "F");
    // A 404 on removal is not an error: the folder is already gone, so the call succeeds and
    // returns false, against true for a removal that took place. The other two calls do report the
    // 404.
    if (c.remove == "false") {
        ASSERT_TRUE(removed.ok()) << removed.error().display();
        EXPECT_FALSE(*removed);
    } else {
        ASSERT_FALSE(removed.ok());
        EXPECT_EQ(shown(removed.error()), c.remove);
    }

    auto status = p.status("sec");
    ASSERT_FALSE(status.ok());
    std::string expected_status = c.create;
    // The status call differs from create_folder only in the phrase used when the body offers no
    // detail. For example "Server 503: error while creating the folder" becomes "Server 503: error
    // while reading status". Rows without the phrase, such as "Server 409: exists", are compared
    // unchanged.
    if (auto at = expected_status.find("creating the folder"); at != std::string::npos)
        expected_status.replace(at, std::string("creating the folder").size(), "reading status");
    EXPECT_EQ(shown(status.error()), expected_status);
}

// The rows fix how a message is chosen. 401 wins over any body. A string detail is used as it is,
// and a list gives the msg of its first entry if that is a string, so "second" is dropped. Any
// other detail is printed as compact JSON with sorted keys: {"z":1,"a":[true]} gives
// {"a":[true],"z":1}. Without an object holding a detail key, the phrase for the operation is
// used. Eight rows share the label "500 application/json", and gtest requires distinct test names,
// so telling them apart is left to named_by.
INSTANTIATE_TEST_SUITE_P(
    Table, SessionOutcomes,
    ::testing::Values(
        SessionCase{401, R"({"detail":"expired"})", "application/json", "SessionExpired", "SessionExpired"},
        SessionCase{401, "nope", "text/plain", "SessionExpired", "SessionExpired"},
        SessionCase{404, R"({"detail":"no such folder"})", "application/json", "Server 404: no such folder", "false"},
        SessionCase{409, R"({"detail":"exists"})", "application/json", "Server 409: exists", "Server 409: exists"},
        SessionCase{422, R"({"detail":[{"loc":["body"],"msg":"label too long"},{"msg":"second"}]})",
                    "application/json", "Server 422: label too long", "Server 422: label too long"},
        SessionCase{503, "<html><body>Bad gateway</body></html>", "text/html",
                    "Server 503: error while creating the folder", "Server 503: error while removing the folder"},
        SessionCase{500, R"(["detail"])", "application/json", "Server 500: error while creating the folder",
                    "Server 500: error while removing the folder"},
        SessionCase{500, R"({"message":"x"})", "application/json", "Server 500: error while creating the folder",
                    "Server 500: error while removing the folder"},
        SessionCase{500, R"({"detail":5})", "application/json", "Server 500: 5", "Server 500: 5"},
        SessionCase{500, R"({"detail":null})", "application/json", "Server 500: null", "Server 500: null"},
        SessionCase{500, R"({"detail":[]})", "application/json", "Server 500: []", "Server 500: []"},
        SessionCase{500, R"({"detail":{"z":1,"a":[true]}})", "application/json", R"(Server 500: {"a":[true],"z":1})",
                    R"(Server 500: {"a":[true],"z":1})"},
        SessionCase{500, R"({"detail":[{"msg":7}]})", "application/json", R"(Server 500: [{"msg":7}])",
                    R"(Server 500: [{"msg":7}])"},
        SessionCase{500, R"({"detail":["text"]})", "application/json", R"(Server 500: ["text"])",
                    R"(Server 500: ["text"])"},
        SessionCase{502, "", "text/plain", "Server 502: error while creating the folder",
                    "Server 502: error while removing the folder"}),
    testsupport::named_by([](const SessionCase& c) { return std::to_string(c.status) + " " + c.type; }));

TEST(ProvisionSession, UnreadableSuccessAnswersAreReportedAs200) {
    TestServer server;
    server.on([](const RecordedRequest& req, httplib::Response& res) {
        // Sent as 201 so that the 200 in the expected texts can't be mistaken for an echo of the
        // real status.
        res.status = 201;
        if (req.path == "/folders") res.set_content(R"({"folderId":"F"})", "application/json");
        else res.set_content(R"({"employee":"E","folders":null,"syncthing":{}})", "application/json");
    });
    provision::Provision p(server.url());
    auto created = p.create_folder("s", "L", "F");
    ASSERT_FALSE(created.ok());
    // Column 16 is the closing brace of {"folderId":"F"}, the first point at which boxPath is
    // known to be absent.
    EXPECT_EQ(shown(created.error()),
              "Server 200: unexpected response shape: Failed to read JSON: missing field `boxPath` at line 1 column 16");
    auto status = p.status("s");
    ASSERT_FALSE(status.ok());
    // Column 30 is the last letter of null, the value given for folders.
    EXPECT_EQ(shown(status.error()),
              "Server 200: unexpected response shape: Failed to read JSON: invalid type: null, expected a sequence at "
              "line 1 column 30");
}

// --- transport failures ---

TEST(ProvisionTransport, EachFailureBecomesANetworkErrorWithItsDetail) {
    RefusingPort refusing;
    TestServer tls(true);
    TestServer redirecting;
    // The target of the redirect is answered by this same handler with another 302, so following
    // it never ends and the client has to give up at its own limit.
    redirecting.on([](const RecordedRequest&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "/again");
    });
    struct Case {
        std::string base;
        std::string detail;
    };
    const Case cases[] = {
        {"http://127.0.0.1:" + std::to_string(refusing.port()), "connection refused/failed"},
        {tls.url(), "connection refused/failed"},
        {"ftp://127.0.0.1:" + std::to_string(refusing.port()), "UnknownScheme"},
        {"", "InvalidUrl"},
        {"127.0.0.1", "InvalidUrl"},
        {redirecting.url(), "TooManyRedirects"},
    };
    for (const auto& c : cases) {
        provision::Provision p(c.base);
        auto pair = p.pair("t", "d", "n");
        ASSERT_FALSE(pair.ok());
        EXPECT_EQ(shown(pair.error()), "Network: " + c.detail) << c.base;
        auto created = p.create_folder("s", "L", "F");
        ASSERT_FALSE(created.ok());
        EXPECT_EQ(shown(created.error()), "Network: " + c.detail) << c.base;
        auto removed = p.delete_folder("s", "F");
        ASSERT_FALSE(removed.ok());
        EXPECT_EQ(shown(removed.error()), "Network: " + c.detail) << c.base;
        auto status = p.status("s");
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(shown(status.error()), "Network: " + c.detail) << c.base;
    }
    // The connection has to fail before a request gets through, so the server must have recorded
    // none from the four calls.
    EXPECT_TRUE(tls.requests().empty());
}

TEST(ProvisionTransport, NoAnswerInTimeIsANetworkIoError) {
    TestServer server;
    // Nothing is set on the response before the hold, so the client sees no head and its 300 ms
    // read limit runs out. This is the counterpart of the next test, where the head does arrive.
    server.on([&](const RecordedRequest&, httplib::Response&) { server.hold(); });
    provision::Provision p(server.url(), timeouts_of(std::chrono::milliseconds(300)));
    auto r = p.status("s");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(shown(r.error()), "Network: network I/O error");
}

// The head must come within the read time-out for the body to stop after it, hence a
// longer one where the server was too late.
TEST(ProvisionTransport, ABodyThatStopsComingMakesTheAnswerUnreadable) {
    // The first function makes one attempt under the given limit, with a server of its own; the
    // second says whether the outcome counts. A Network error means even the head came too late,
    // so that attempt is not accepted. An unexpected success is accepted, so that the assertion
    // below reports it at once, and testing ok() first keeps error() from being called on it.
    auto r = testsupport::with_growing_timeouts(
        [](std::chrono::milliseconds limit) {
            TestServer server;
            server.on([&](const RecordedRequest&, httplib::Response& res) {
                // The provider is called after the handler has returned, so it may use only what
                // outlives the handler; here that is the server, not the response.
                res.set_chunked_content_provider("application/json", [&](size_t offset, httplib::DataSink& sink) {
                    // The first call, at offset 0, sends 12 bytes: the brace, the ten characters
                    // of the quoted key and the colon. The next call finds offset 12, holds, and
                    // then returns false to end the stream without completing the body.
                    if (offset == 0) return sink.write("{\"employee\":", 12);
                    server.hold();
                    return false;
                });
            });
            provision::Provision p(server.url(), timeouts_of(limit));
            return p.status("s");
        },
        [](const auto& o) { return o.ok() || o.error().kind != Error::Kind::Network; });
    ASSERT_FALSE(r.ok());
    // The head arrived with status 200, so the time-out counts as an unreadable answer and not as
    // a Network error. The number 110 is the Linux value for a timed-out connection, which ties
    // this text to that platform.
    EXPECT_EQ(shown(r.error()), "Server 200: unexpected response shape: Connection timed out (os error 110)");
}

TEST(ProvisionTransport, AMalformedAnswerHeadIsNamedByItsKind) {
    // The answer is written as raw bytes because the httplib response takes its status as an
    // integer and could not produce "xyz".
    RawServer bad_status("HTTP/1.1 xyz\r\n\r\n");
    provision::Provision p(bad_status.url());
    auto r = p.status("s");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(shown(r.error()), "Network: BadStatus");
}

TEST(ProvisionTransport, ASecretThatCannotBeAHeaderIsNeverSent) {
    TestServer server;
    provision::Provision p(server.url());
    // A carriage return and line feed would end the Authorization line and start a second header,
    // a lone line feed is no more allowed, and the last secret has bytes outside ASCII. Each must
    // be refused by all three session calls.
    for (std::string secret : {"abc\r\nX-Evil: 1", "abc\ndef", "s\xC3\xA9kret"}) {
        auto created = p.create_folder(secret, "L", "F");
        ASSERT_FALSE(created.ok());
        EXPECT_EQ(shown(created.error()), "Network: BadHeader");
        auto removed = p.delete_folder(secret, "F");
        ASSERT_FALSE(removed.ok());
        EXPECT_EQ(shown(removed.error()), "Network: BadHeader");
        auto status = p.status(secret);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(shown(status.error()), "Network: BadHeader");
    }
    // Nine calls were made and none reached the server, so the check comes before sending and the
    // error is not an answer to a bad request.
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
