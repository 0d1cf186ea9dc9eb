// `pair` as a black box against a scripted engine and a scripted box: what it sends,
// prints, stores and leaves alone, on success and on each failure.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "peers.hpp"

namespace clitest {
namespace {

using testsupport::RawServer;
using testsupport::RefusingPort;

// The text for a successful pairing, the same for a first one and a repeated one. The box id
// appears in its short form, the first seven and last seven characters around an ellipsis.
const std::string kPairedText =
    "\u2713 Connected to Brackenfold as \"Ann Example\".\n"
    "  This device is paired; the box is now trusted for syncing.\n"
    "  Box device: BOXBOXA\u2026BOXBOXZ\n"
    "  Session saved to private file (0600).\n"
    "Next: share a folder to start syncing.\n";

// Expected on standard error, so that standard output holds nothing but the JSON object when
// `--json` is given.
const std::string kRePairInfo = "info: device already paired with this box \u2014 refreshing session.\n";

// Compared byte for byte, so the alphabetical key order matters. The last piece needs the `j`
// delimiter because its text contains `)"` after 0600, which would end an ordinary raw string.
std::string paired_json(bool re_pair) {
    return R"({"boxDeviceId":")" + kBoxId + R"(","deviceId":")" + kLocalId +
           R"(","employee":"Ann Example","ok":true,"rePair":)" + (re_pair ? "true" : "false") +
           R"j(,"storedWhere":"private file (0600)"})j" + "\n";
}

// The exact body of the PUT that adds the box to the engine: one address, and the fixed name
// Brackenfold whatever the employee or device is called.
std::string device_body(const std::string& id, const std::string& address) {
    return R"({"addresses":[")" + address + R"("],"deviceID":")" + id + R"(","name":"Brackenfold"})";
}

// The body is compared as text, so key order counts, and `ordered_json` keeps the order written
// here. `dump` leaves non-ASCII letters as UTF-8 and throws on invalid UTF-8, so names and tokens
// passed in must be valid.
std::string pair_body(const std::string& token, const std::string& name = "desk-1") {
    return nlohmann::ordered_json{{"deviceId", kLocalId}, {"deviceName", name}, {"token", token}}.dump();
}

// Whole seconds, rounded down, the same unit as `paired_at`. Take the value before the run: a
// pairing that starts and ends within one second then gives equal numbers, which the inclusive
// bounds in `expect_record` accept.
long long now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class PairCommand : public ::testing::Test {
protected:
    // Runs `pair` with the arguments, pointed at the scripted engine, on a computer
    // whose host name is "desk-1".
    testsupport::Completed pair(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
                                const std::vector<std::string>& secrets = {}) {
        // Fills in the host name only when the caller gave none, so a case that sets HOSTNAME
        // itself, even to an empty string, keeps its value.
        env.try_emplace("HOSTNAME", "desk-1");
        // The case's arguments come directly after `pair` and the engine's options last. A token
        // given as the first argument therefore stays in first position, where the helper takes it
        // as the positional token.
        return run_checked(sandbox, with(with({"pair"}, args), engine.options()), env, secrets);
    }

    // The stored record must be `want` with the pairing time of this run.
    void expect_record(Config want, long long started) {
        // The pairing time cannot be known in advance, so it is read back, checked to lie between
        // `started` and now, and copied into `want`. After that the whole file is compared as
        // text, which also covers key order and spacing. A failing ASSERT leaves only this helper;
        // the calling test goes on.
        auto text = config_text(sandbox);
        ASSERT_TRUE(text) << "no client-config.json";
        auto stored = nlohmann::json::parse(*text);
        ASSERT_TRUE(stored["paired_at"].is_string());
        std::string at = stored["paired_at"].get<std::string>();
        ASSERT_FALSE(at.empty());
        EXPECT_EQ(at.find_first_not_of("0123456789"), std::string::npos) << at;
        EXPECT_GE(std::stoll(at), started);
        EXPECT_LE(std::stoll(at), now_secs());
        want.paired_at = at;
        EXPECT_EQ(*text, layout(want));
    }

    // Nothing was stored: no record (or the previous one unchanged) and no secret.
    void expect_nothing_stored(const std::optional<std::string>& previous = std::nullopt) {
        // With the default argument the record file must not exist; with a previous text it must
        // be unchanged. The secrets folder must be missing in both cases, so a test that plants an
        // old secret first cannot use this check.
        EXPECT_EQ(config_text(sandbox), previous);
        std::error_code ec;
        EXPECT_FALSE(std::filesystem::exists(data_file(sandbox, "secrets"), ec));
    }

    // What a first pairing with `--provision-url` leaves behind. The host is that of the URL
    // without its port. The fields not set here keep the defaults of Config, which have to match
    // the standard answer of FakeBox for the comparisons to hold.
    Config fresh_record() const {
        Config c;
        c.provision_url = box.url();
        c.server_host = "127.0.0.1";
        c.employee_id = 42;
        return c;
    }

    // A record from an earlier pairing, with values that differ from the box's answer so that a
    // test can tell kept fields from replaced ones. `box_device_id` keeps its default, which is
    // the id the scripted box answers with, so pairing again counts as a re-pairing unless a test
    // changes that field.
    Config previous_record() const {
        Config c;
        c.provision_url = box.url();
        c.server_host = "box.test";
        c.employee = "Old Ann";
        c.device_id = "OLDDEVICE";
        c.box_address = "tcp://old.box:22000";
        c.employee_id = 7;
        c.folders = {{"bf-7-a", "Invoices", "/home/ann/Invoices", "/srv/a"},
                     {"bf-7-b", "Photos", "/home/ann/Photos", "/srv/b"}};
        return c;
    }

    // Each test gets new copies of these three. Runs inside one test share them, so request counts
    // add up and a record left by one run would turn the next into a re-pairing. Loops that pair
    // successfully therefore create their own sandbox.
    HelperSandbox sandbox;
    FakeEngine engine;
    FakeBox box;
};

TEST_F(PairCommand, FirstPairingPrintsStoresAndTrustsTheBox) {
    long long started = now_secs();
    expect_run(pair({kToken, "--provision-url", box.url(), "--device-name", "Ann's PC \u00e9"}), {kPairedText, "", 0});

    auto sent = box.requests();
    // Stops the test here if the count is wrong, since the lines below index into the list.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(call_of(sent[0]), "POST /pair");
    EXPECT_EQ(sent[0].body, pair_body(kToken, "Ann's PC \u00e9"));
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].header("User-Agent"), "bkf-redeem-helper/0.1.0");
    // The engine's key belongs to the local engine only and must not travel to the box. The token
    // goes in the body, not in a header.
    EXPECT_FALSE(sent[0].has_header("Authorization"));
    EXPECT_FALSE(sent[0].has_header("X-API-Key"));

    // The engine is asked for this computer's id first, then told to trust the box.
    auto local = engine.requests();
    ASSERT_EQ(calls_of(local),
              (std::vector<std::string>{"GET /rest/system/status", "PUT /rest/config/devices/" + kBoxId}));
    // The address comes from the box's answer, not from the URL the box was reached at.
    EXPECT_EQ(local[1].body, device_body(kBoxId, "tcp://box.test:22000"));
    EXPECT_EQ(local[1].header("Content-Type"), "application/json");
    EXPECT_EQ(engine.devices()[kBoxId]["name"], "Brackenfold");

    expect_record(fresh_record(), started);
    const std::string secret = secret_file(sandbox, "127.0.0.1");
    EXPECT_EQ(secret, data_file(sandbox, "secrets/session__127_0_0_1.secret"));
    EXPECT_EQ(read_file(secret), kSessionSecret);
    // Read and write for the owner and nothing for anyone else, which is what the printed text
    // promises.
    EXPECT_EQ(mode_of(secret), 0600u);
    // The secret is nowhere in the record.
    EXPECT_EQ(config_text(sandbox)->find(kSessionSecret), std::string::npos);
}

TEST_F(PairCommand, FirstPairingInJson) {
    long long started = now_secs();
    expect_run(pair({"--json", "--token", kToken, "--provision-url", box.url()}), {paired_json(false), "", 0});
    EXPECT_EQ(box.requests().at(0).body, pair_body(kToken));
    expect_record(fresh_record(), started);
}

TEST_F(PairCommand, KeyFromTheEnvironmentOrAFile) {
    // Calls `run_checked` directly because `pair` would add the engine's own options, while here
    // the key has to come from the environment.
    expect_run(
        run_checked(sandbox, {"pair", kToken, "--provision-url", box.url(), "--json", "--local-api-url", engine.url()},
                    {{"BKF_LOCAL_API_KEY", kEngineKey}, {"HOSTNAME", "desk-1"}}),
        {paired_json(false), "", 0});

    // A key file wins over the environment; blanks around the key are dropped.
    HelperSandbox other;
    // A second sandbox keeps this a first pairing. In the first one the stored record names the
    // same box, so the answer would say `rePair` true and the info line would appear.
    write_file(other.dir().file("key.txt"), "  \t" + kEngineKey + "\r\n");
    expect_run(run_checked(other,
                           {"pair", kToken, "--provision-url", box.url(), "--json", "--local-api-url", engine.url(),
                            "--local-api-key-file", other.dir().file("key.txt")},
                           {{"BKF_LOCAL_API_KEY", "wrong"}, {"HOSTNAME", "desk-1"}}),
               {paired_json(false), "", 0});
    // Two runs with two requests each: the status query and the PUT of the box device. The loop
    // below would catch the environment's `wrong` being sent in either one.
    EXPECT_EQ(engine.requests().size(), 4u);
    for (const auto& r : engine.requests()) EXPECT_EQ(r.header("X-API-Key"), kEngineKey);
}

// Where the token, the base URL and the server host come from.
struct Resolution {
    std::string name;
    std::vector<std::string> args;  // "{box}" stands for the scripted box's URL
    std::string token;              // as the box must receive it
    std::string server_host;        // as stored, and naming the secret
    std::string provision_url;      // as stored; "{box}" as above
};

std::ostream& operator<<(std::ostream& os, const Resolution& r) {
    return os << r.name;
}

class PairResolution : public PairCommand, public ::testing::WithParamInterface<Resolution> {};

// The box's port is known only once the fixture exists, after the case tables are written, so they
// carry a placeholder. Only the first `{box}` is replaced, 5 being its length, and text without
// one comes back unchanged.
std::string fill(std::string s, const std::string& box) {
    if (auto p = s.find("{box}"); p != std::string::npos) s.replace(p, 5, box);
    return s;
}

TEST_P(PairResolution, SendsStoresAndNamesTheSecret) {
    const auto& c = GetParam();
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(fill(a, box.url()));
    std::vector<std::string> tokens;
    // An empty token is not put on this list, because a search for an empty string succeeds in any
    // text.
    if (!c.token.empty()) tokens.push_back(c.token);
    long long started = now_secs();
    // `--json` is appended after the case's own arguments. TokenValueMayLookLikeAnOption needs
    // this: its first `--json` is consumed as the value of `--token`, and the one added here
    // selects the output form.
    expect_run(pair(with(args, {"--json"}), {}, tokens), {paired_json(false), "", 0});

    auto sent = box.requests();
    ASSERT_EQ(sent.size(), 1u);
    // Holds for the case with `///` at the end of the base URL too: the slashes are dropped for
    // the request, while the record keeps the URL as it was given.
    EXPECT_EQ(sent[0].target, "/pair");
    EXPECT_EQ(sent[0].body, pair_body(c.token));

    Config want = fresh_record();
    want.server_host = c.server_host;
    want.provision_url = fill(c.provision_url, box.url());
    expect_record(want, started);
    EXPECT_EQ(read_file(secret_file(sandbox, c.server_host)), kSessionSecret);
    // Only that one secret file.
    int files = 0;
    // A second file would mean that the secret was also stored under another host, such as the
    // link's server when `--server` overrides it.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(data_file(sandbox, "secrets"))) ++files;
    EXPECT_EQ(files, 1);
}

// In LinkValuesAreFormDecoded `%2B` becomes a plus, a bare plus becomes a space and `%C3%A9`
// becomes one accented letter, while the malformed `%zz` and `%4` stay as they are. LaterPieceWins
// shows that names must match exactly before decoding, so `Token` and `tok%65n` do not count, nor
// does `token` without an equals sign. A `#` does not end the query: it stays in the token, and
// the `server` after it still counts.
INSTANTIATE_TEST_SUITE_P(
    Links, PairResolution,
    ::testing::Values(
        Resolution{"LinkGivesTokenAndServer",
                   {"--link", "brackenfold-sync://pair?token=" + kToken + "&server=box.example:8443", "--provision-url",
                    "{box}"},
                   kToken,
                   "box.example:8443",
                   "{box}"},
        Resolution{"OptionsWinOverTheLink",
                   {"--link", "brackenfold-sync://pair?token=link-token&server=a", "--server", "b", "--token", kToken,
                    "--provision-url", "{box}"},
                   kToken,
                   "b",
                   "{box}"},
        Resolution{"PositionalTokenWinsOverTheLink",
                   {kToken, "--link", "brackenfold-sync://pair?token=link-token&server=a", "--provision-url", "{box}"},
                   kToken,
                   "a",
                   "{box}"},
        Resolution{"LinkValuesAreFormDecoded",
                   {"--link", "brackenfold-sync://any/path?x=1&token=t%2Bk+1%C3%A9&server=%C3%A9h%zz%4",
                    "--provision-url", "{box}"},
                   "t+k 1\u00e9",
                   "\u00e9h%zz%4",
                   "{box}"},
        Resolution{"InvalidUtf8BecomesReplacementCharacter",
                   {"--link", "brackenfold-sync://pair?token=a%FFb&server=s", "--provision-url", "{box}"},
                   "a\uFFFDb",
                   "s",
                   "{box}"},
        Resolution{
            "LaterPieceWinsAndOtherSpellingsAreIgnored",
            {"--link", "brackenfold-sync://pair?server=first&Token=no&tok%65n=no&token&token=abc#frag&server=second",
             "--provision-url", "{box}"},
            "abc#frag",
            "second",
            "{box}"},
        Resolution{"EmptyTokenIsSent",
                   {"--link", "brackenfold-sync://pair?token=&server=s", "--provision-url", "{box}"},
                   "",
                   "s",
                   "{box}"},
        Resolution{"EmptyFirstArgumentIsTheToken", {"", "--provision-url", "{box}"}, "", "127.0.0.1", "{box}"},
        Resolution{"TokenValueMayLookLikeAnOption",
                   {"--token", "--json", "--provision-url", "{box}"},
                   "--json",
                   "127.0.0.1",
                   "{box}"},
        Resolution{"ProvisionUrlAloneIsStoredAsGiven",
                   {kToken, "--provision-url", "{box}///"},
                   kToken,
                   "127.0.0.1",
                   "{box}///"}),
    ParamName());

TEST_F(PairCommand, ProvisionPathIsKeptBehindTheTrimmedBase) {
    expect_run(pair({kToken, "--provision-url", box.url() + "/api//"}), {kPairedText, "", 0});
    ASSERT_EQ(box.requests().size(), 1u);
    // The path `/api` stays and both trailing slashes go before `/pair` is added, so `/api//` does
    // not lead to `/api///pair`.
    EXPECT_EQ(box.requests()[0].target, "/api/pair");
}

// A server without --provision-url means https on that host and port.
TEST_F(PairCommand, ServerFromLinkOrOptionIsReachedOverHttps) {
    for (bool from_option : {false, true}) {
        SCOPED_TRACE(from_option ? "--server" : "link server");
        HelperSandbox fresh;
        // Answers in plain HTTP to whatever arrives. A client that starts with TLS cannot use that
        // answer and reports a network error; one that wrongly spoke plain HTTP would be caught by
        // the first byte checked below.
        RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
        // The port belongs to the server value, so the connection arriving at `raw` proves that
        // host and port were taken from it. In the option run the link names another host, which
        // must lose.
        std::string server = "127.0.0.1:" + std::to_string(raw.port());
        std::vector<std::string> args =
            from_option
                ? std::vector<std::string>{"--link",
                                           "brackenfold-sync://pair?token=" + kToken + "&server=elsewhere.invalid",
                                           "--server", server}
                : std::vector<std::string>{"--link", "brackenfold-sync://pair?token=" + kToken + "&server=" + server};
        auto got = run_checked(fresh, with(with({"pair"}, args), engine.options()), {{"HOSTNAME", "h"}});
        expect_run(got, {"", network_error("connection refused/failed"), 5});
        // Exactly one connection: the helper neither retries nor falls back to plain HTTP after
        // the failed handshake.
        ASSERT_EQ(raw.connections(), 1);
        // A TLS handshake record, not an HTTP request line.
        ASSERT_FALSE(raw.heads().at(0).empty());
        // 0x16 is the TLS record type for a handshake, the first byte a TLS client sends.
        EXPECT_EQ(raw.heads()[0][0], '\x16');
        // `expect_nothing_stored` looks at the fixture's sandbox, so the files of `fresh` are
        // checked by path.
        EXPECT_FALSE(std::filesystem::exists(fresh.dir().file("data/client-config.json")));
        EXPECT_FALSE(std::filesystem::exists(fresh.dir().file("data/secrets")));
    }
}

TEST_F(PairCommand, AServerBehindAnUntrustedCertificateIsANetworkError) {
    FakeBox tls_box(true);
    expect_run(pair({"--server", "127.0.0.1:" + std::to_string(tls_box.port()), "--token", kToken}),
               {"", network_error("connection refused/failed"), 5});
    // The handshake fails before any HTTP request is sent, so the token never reaches this server.
    EXPECT_TRUE(tls_box.requests().empty());
    expect_nothing_stored();
}

TEST_F(PairCommand, PreviousRecordSuppliesBaseUrlAndHost) {
    Config previous = previous_record();
    previous.provision_url = box.url() + "/";
    // Another box id makes this a new pairing rather than a re-pairing, so standard error stays
    // empty although a record exists.
    previous.box_device_id = "OTHERBOX";
    write_config(sandbox, previous);
    long long started = now_secs();
    expect_run(pair({kToken}), {kPairedText, "", 0});
    EXPECT_EQ(calls_of(box.requests()), std::vector<std::string>{"POST /pair"});

    // Starting from the previous record states what must survive: the base URL with its trailing
    // slash, the host and the folder list. Only the fields that come from the box or from this
    // computer are replaced.
    Config want = previous;
    want.employee = "Ann Example";
    want.device_id = kLocalId;
    want.box_device_id = kBoxId;
    want.box_address = "tcp://box.test:22000";
    want.employee_id = 42;
    expect_record(want, started);
    EXPECT_EQ(read_file(secret_file(sandbox, "box.test")), kSessionSecret);
}

TEST_F(PairCommand, EmptyPreviousHostIsReplacedByTheHostOfTheUrl) {
    Config previous = previous_record();
    previous.server_host = "";
    // With no previous box id there is nothing to match the answer against, so `rePair` is false.
    previous.box_device_id = "";
    write_config(sandbox, previous);
    expect_run(pair({kToken, "--json"}), {paired_json(false), "", 0});
    EXPECT_EQ(nlohmann::json::parse(*config_text(sandbox))["server_host"], "127.0.0.1");
    EXPECT_EQ(read_file(secret_file(sandbox, "127.0.0.1")), kSessionSecret);
}

TEST_F(PairCommand, ProvisionUrlOptionKeepsThePreviousHost) {
    Config previous = previous_record();
    // Nothing scripted listens at this old address, so success shows that the option replaced it.
    // The stored host still wins over the host of the new URL.
    previous.provision_url = "http://127.0.0.1:9/old";
    write_config(sandbox, previous);
    expect_run(pair({kToken, "--provision-url", box.url(), "--json"}), {paired_json(true), kRePairInfo, 0});
    auto stored = nlohmann::json::parse(*config_text(sandbox));
    EXPECT_EQ(stored["provision_url"], box.url());
    EXPECT_EQ(stored["server_host"], "box.test");
    EXPECT_EQ(stored["folders"].size(), 2u);
    EXPECT_EQ(read_file(secret_file(sandbox, "box.test")), kSessionSecret);
}

// Base URLs that give no usable address: the engine was asked, the box never.
TEST_F(PairCommand, UnusableBaseUrlsAreNetworkErrors) {
    for (const auto& [url, detail] : std::vector<std::pair<std::string, std::string>>{
             {"gopher://127.0.0.1:9", "UnknownScheme"}, {"", "InvalidUrl"}, {"127.0.0.1:9", "InvalidUrl"}}) {
        SCOPED_TRACE(url);
        expect_run(pair({kToken, "--provision-url", url}), {"", network_error(detail), 5});
        expect_nothing_stored();
    }
    // Three runs with one status query each. The box is asked before the engine is changed, so no
    // PUT follows.
    EXPECT_EQ(engine.calls().size(), 3u);
}

// Box device ids shown in the short form, cut between characters.
TEST_F(PairCommand, ShortFormOfTheBoxDevice) {
    // Up to 16 characters are shown whole; from 17 on, the first seven and last seven remain, so
    // `0123456789abcdefg` becomes `0123456`, an ellipsis and `abcdefg`. Characters are counted,
    // not bytes: the 16 accented letters take 32 bytes and still stay whole.
    for (const auto& [id, shown] : std::vector<std::pair<std::string, std::string>>{
             {"0123456789abcdef", "0123456789abcdef"},
             {"0123456789abcdefg", "0123456\u2026abcdefg"},
             {"\u00c4\u00d6\u00dc\u00e4\u00f6\u00fc\u00df\u00c4\u00d6\u00dc\u00e4\u00f6\u00fc\u00df\u00c4\u00d6",
              "\u00c4\u00d6\u00dc\u00e4\u00f6\u00fc\u00df\u00c4\u00d6\u00dc\u00e4\u00f6\u00fc\u00df\u00c4\u00d6"},
             {"\U0001F4C1bcdefghijklmnop\U0001F4C2", "\U0001F4C1bcdefg\u2026klmnop\U0001F4C2"}}) {
        SCOPED_TRACE(id);
        HelperSandbox fresh;
        auto answer = FakeBox::pair_answer();
        answer["boxDeviceId"] = id;
        box.answer_pair(200, answer.dump());
        auto got = run_checked(fresh, with({"pair", kToken, "--provision-url", box.url()}, engine.options()));
        EXPECT_EQ(got.exit_code, 0) << got.err;
        // The line breaks on both sides pin the whole line, so an id that is cut when it should
        // not be, or the reverse, cannot match as part of a longer one.
        EXPECT_NE(got.out.find("\n  Box device: " + shown + "\n"), std::string::npos) << got.out;
    }
}

TEST_F(PairCommand, ServerOptionNamesTheSecretEvenWithAPreviousHost) {
    write_config(sandbox, previous_record());
    expect_run(pair({kToken, "--server", "new.example", "--provision-url", box.url(), "--json"}),
               {paired_json(true), kRePairInfo, 0});
    EXPECT_EQ(nlohmann::json::parse(*config_text(sandbox))["server_host"], "new.example");
    EXPECT_EQ(read_file(secret_file(sandbox, "new.example")), kSessionSecret);
    // No secret appears under the previous host. The run still counts as a re-pairing, because
    // that depends on the box id and not on the host.
    EXPECT_FALSE(read_file(secret_file(sandbox, "box.test")));
}

// Failures found before anything is sent.
struct Early {
    std::string name;
    std::optional<std::string> file;  // client-config.json before the run
    std::vector<std::string> args;
    Expected expected;
};

std::ostream& operator<<(std::ostream& os, const Early& e) {
    return os << e.name;
}

class PairEarlyFailure : public PairCommand, public ::testing::WithParamInterface<Early> {};

TEST_P(PairEarlyFailure, SendsNothingAndStoresNothing) {
    const auto& c = GetParam();
    // Written only when the case has a file. The same text goes to `expect_nothing_stored` below,
    // so even a record that cannot be parsed must stay byte for byte as it was.
    if (c.file) write_file(data_file(sandbox, "client-config.json"), *c.file);
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(fill(a, box.url()));
    expect_run(pair(args), c.expected);
    EXPECT_TRUE(engine.requests().empty());
    EXPECT_TRUE(box.requests().empty());
    expect_nothing_stored(c.file);
}

// Starts like `null` and breaks at the second letter, hence column 2 in the parse error. The link
// cases use this file to show order: their link error appears, so the link is checked before the
// record is read.
const std::string kBrokenConfig = "not json";

// Together the cases fix the order of the checks: link scheme, stored record, token, base URL. A
// bad link fails even when a positional token makes it unnecessary. A link without a query gives
// no token and ends with code 2, unlike `token=`, which supplies an empty token that is sent.
INSTANTIATE_TEST_SUITE_P(
    Inputs, PairEarlyFailure,
    ::testing::Values(Early{"UpperCaseScheme",
                            kBrokenConfig,
                            {"--link", "BRACKENFOLD-SYNC://pair?token=t&server=s"},
                            {"", failure("link must start with brackenfold-sync://"), 2}},
                      Early{"OneSlash",
                            kBrokenConfig,
                            {"--link", "brackenfold-sync:/pair?token=t&server=s"},
                            {"", failure("link must start with brackenfold-sync://"), 2}},
                      Early{"HttpsLink",
                            kBrokenConfig,
                            {kToken, "--link", "https://box/pair?token=t"},
                            {"", failure("link must start with brackenfold-sync://"), 2}},
                      Early{"UnreadableRecord",
                            kBrokenConfig,
                            {kToken, "--provision-url", "{box}"},
                            {"", other_error("data format error: expected ident at line 1 column 2"), 1}},
                      Early{"LinkWithoutQueryGivesNoToken",
                            std::nullopt,
                            {"--link", "brackenfold-sync://pair", "--server", "s"},
                            {"", failure("a pairing token is required (--token or --link)"), 2}},
                      Early{"NoTokenAtAll",
                            std::nullopt,
                            {"--provision-url", "{box}"},
                            {"", failure("a pairing token is required (--token or --link)"), 2}},
                      Early{"NoBaseUrl",
                            std::nullopt,
                            {kToken, "--link", "brackenfold-sync://pair?token=x"},
                            {"", failure("need --provision-url or --server (or a previous pairing)"), 2}}),
    ParamName());

TEST_F(PairCommand, KeyProblemsAreUsageErrorsBeforeAnyRequest) {
    for (const auto& [args, err] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{}, kNeedKey},
             {{"--local-api-key-file", "/nonexistent/k"},
              "cannot read local API key file /nonexistent/k: No such file or directory (os error 2)"}}) {
        // The empty variable counts as no key, so the first case ends in the message that a key is
        // needed. The second names a key file that does not exist and must report that path with
        // the system's error.
        auto got = run_checked(
            sandbox, with({"pair", kToken, "--provision-url", box.url(), "--local-api-url", engine.url()}, args),
            {{"BKF_LOCAL_API_KEY", ""}});
        expect_run(got, {"", failure(err), 2});
    }
    // The token and the base URL are settled before the key is looked for.
    expect_run(run_checked(sandbox, {"pair", "--provision-url", box.url()}),
               {"", failure("a pairing token is required (--token or --link)"), 2});
    // No key is supplied in this run or the one before it, yet each reports its own missing input
    // rather than the key.
    expect_run(run_checked(sandbox, {"pair", kToken}),
               {"", failure("need --provision-url or --server (or a previous pairing)"), 2});
    EXPECT_TRUE(engine.requests().empty());
    EXPECT_TRUE(box.requests().empty());
    expect_nothing_stored();
}

// Default device names, from the environment.
struct NameCase {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string sent;
};

std::ostream& operator<<(std::ostream& os, const NameCase& n) {
    return os << n.name;
}

class PairDeviceName : public PairCommand, public ::testing::WithParamInterface<NameCase> {};

TEST_P(PairDeviceName, IsSentToTheBox) {
    const auto& c = GetParam();
    // The cases in the table all set HOSTNAME. One that left it out would get `desk-1` from `pair`
    // and would not test a missing variable.
    expect_run(pair(with({kToken, "--provision-url", box.url(), "--json"}, c.args), c.env),
               {paired_json(false), "", 0});
    ASSERT_EQ(box.requests().size(), 1u);
    EXPECT_EQ(box.requests()[0].body, pair_body(kToken, c.sent));
}

// HOSTNAME, COMPUTERNAME and NAME are tried in that order, then a fixed name. A value made only of
// blanks is skipped, but an accepted one is sent untrimmed, so ` PC-7 ` keeps its spaces.
// `--device-name` is taken as it stands, even when empty.
INSTANTIATE_TEST_SUITE_P(
    Environment, PairDeviceName,
    ::testing::Values(
        NameCase{"Hostname", {{"HOSTNAME", "desk-1"}, {"COMPUTERNAME", "pc"}, {"NAME", "n"}}, {}, "desk-1"},
        NameCase{"BlankHostnameThenComputerNameUntrimmed",
                 {{"HOSTNAME", " \t"}, {"COMPUTERNAME", " PC-7 "}, {"NAME", "n"}},
                 {},
                 " PC-7 "},
        NameCase{"ThenName", {{"HOSTNAME", ""}, {"COMPUTERNAME", "  "}, {"NAME", "nm"}}, {}, "nm"},
        NameCase{
            "HostnameNotUnicodeIsSkipped", {{"HOSTNAME", "desk\xFF"}, {"COMPUTERNAME", "pc"}, {"NAME", "n"}}, {}, "pc"},
        NameCase{"AllBlank", {{"HOSTNAME", ""}, {"COMPUTERNAME", " "}, {"NAME", "\n"}}, {}, "Bracken Sync Client"},
        NameCase{"EmptyOptionIsSent", {{"HOSTNAME", "desk-1"}}, {"--device-name", ""}, ""},
        NameCase{"OptionWins", {{"HOSTNAME", "desk-1"}}, {"--device-name", "  Front desk  "}, "  Front desk  "}),
    ParamName());

// The engine's status is read before the box is contacted, so an engine that is down ends the
// command with code 6 and the token is never sent.
TEST_F(PairCommand, EngineDownMeansNoBoxRequest) {
    RefusingPort down;
    auto got =
        run_checked(sandbox, {"pair", kToken, "--provision-url", box.url(), "--local-api-url",
                              "http://127.0.0.1:" + std::to_string(down.port()) + "/", "--local-api-key", kEngineKey});
    expect_run(got, {"", engine_error("local Syncthing not reachable while reading local sync status"), 6});
    EXPECT_TRUE(box.requests().empty());
    expect_nothing_stored();
}

TEST_F(PairCommand, EngineRefusingTheKeyMeansNoBoxRequest) {
    auto got = run_checked(sandbox, {"pair", kToken, "--provision-url", box.url(), "--local-api-url", engine.url(),
                                     "--local-api-key", "wrong-key"});
    // An engine that answers with an error status also gives code 6, but the message carries the
    // status where the test above says not reachable.
    expect_run(got, {"", engine_error("local Syncthing returned status 403 while reading local sync status"), 6});
    EXPECT_TRUE(box.requests().empty());
    expect_nothing_stored();
}

// The box's answers that end the command.
struct Refusal {
    std::string name;
    int status;
    std::string body;
    Expected expected;
};

std::ostream& operator<<(std::ostream& os, const Refusal& r) {
    return os << r.name;
}

class PairRefused : public PairCommand, public ::testing::WithParamInterface<Refusal> {};

TEST_P(PairRefused, StoresNothingAndLeavesTheEngineAlone) {
    const auto& c = GetParam();
    box.answer_pair(c.status, c.body);
    expect_run(pair({kToken, "--provision-url", box.url(), "--json"}), c.expected);
    // Only the status query. The PUT that makes the engine trust the box follows a usable answer,
    // so a refusal leaves the engine's devices as they were.
    EXPECT_EQ(engine.calls(), std::vector<std::string>{"GET /rest/system/status"});
    expect_nothing_stored();
}

// 401 gives exit code 4, 409 without a record 8, and the other answers here 7. In
// AnswerWithoutSecret column 51 is the closing brace, the point where the missing field is
// noticed. A 201 is accepted as success, but when its body cannot be read the message carries 200.
INSTANTIATE_TEST_SUITE_P(
    Answers, PairRefused,
    ::testing::Values(
        Refusal{"Unauthorized", 401, R"({"detail":"bad token"})", {"", failure(kInvitationRejected), 4}},
        Refusal{"AlreadyPairedWithoutRecord", 409, R"({"detail":"already paired"})", {"", failure(kSessionMissing), 8}},
        Refusal{"ServerErrorIgnoresDetail",
                500,
                R"({"detail":"db down"})",
                {"", server_error(500, "server returned an error status"), 7}},
        Refusal{"NotFound", 404, "", {"", server_error(404, "server returned an error status"), 7}},
        Refusal{
            "AnswerWithoutSecret",
            200,
            R"({"boxDeviceId":"B","boxAddress":"a","employee":"E"})",
            {"",
             server_error(
                 200,
                 "unexpected response shape: Failed to read JSON: missing field `sessionSecret` at line 1 column 51"),
             7}},
        Refusal{
            "AnswerNotJson",
            201,
            "<html>",
            {"", server_error(200, "unexpected response shape: Failed to read JSON: expected value at line 1 column 1"),
             7}}),
    ParamName());

TEST_F(PairCommand, BoxDownIsANetworkError) {
    RefusingPort down;
    expect_run(pair({kToken, "--provision-url", "http://127.0.0.1:" + std::to_string(down.port())}),
               {"", network_error("connection refused/failed"), 5});
    // The engine has already been asked when the box turns out to be unreachable, and nothing is
    // undone because nothing was changed.
    EXPECT_EQ(engine.calls(), std::vector<std::string>{"GET /rest/system/status"});
    expect_nothing_stored();
}

// The box says this device is already paired.
class PairAlreadyConnected : public PairCommand {
protected:
    void SetUp() override {
        box.answer_pair(409, R"({"detail":"device already paired"})");
        Config previous = previous_record();
        previous.server_host = "box.test";
        write_config(sandbox, previous);
        write_file(secret_file(sandbox, "box.test"), "old-session-value");
        // Taken after the record is written, since `expect_untouched` compares against this text.
        // A test that rewrites the record has to take it again.
        before_ = config_text(sandbox);
    }

    // The counterpart of `expect_nothing_stored` for tests that begin with a secret on disk: the
    // record and the old secret must keep their content, and no second secret may appear.
    void expect_untouched() {
        EXPECT_EQ(config_text(sandbox), before_);
        EXPECT_EQ(read_file(secret_file(sandbox, "box.test")), "old-session-value");
        int files = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(data_file(sandbox, "secrets")))
            ++files;
        EXPECT_EQ(files, 1);
    }

    std::optional<std::string> before_;
};

TEST_F(PairAlreadyConnected, TextTrustsThePreviousBoxAgain) {
    expect_run(pair({kToken}), {"\u2713 Already connected to Brackenfold as \"Old Ann\" \u2014 no changes needed.\n"
                                "  Box device: BOXBOXA\u2026BOXBOXZ\n",
                                "", 0});
    auto local = engine.requests();
    ASSERT_EQ(calls_of(local),
              (std::vector<std::string>{"GET /rest/system/status", "PUT /rest/config/devices/" + kBoxId}));
    // The 409 answer holds no box id or address, so both come from the stored record, as does the
    // name Old Ann in the text above.
    EXPECT_EQ(local[1].body, device_body(kBoxId, "tcp://old.box:22000"));
    expect_untouched();
}

TEST_F(PairAlreadyConnected, JsonWithOverrideAddress) {
    // The base URL and host of this run are not compared with the previous record.
    expect_run(pair({kToken, "--json", "--server", "elsewhere.example", "--provision-url", box.url() + "/",
                     "--box-address-override", "tcp://127.0.0.1:22999"}),
               {R"({"alreadyPaired":true,"boxDeviceId":")" + kBoxId + R"(","deviceId":")" + kLocalId +
                    R"(","employee":"Old Ann","ok":true})" + "\n",
                "", 0});
    ASSERT_EQ(engine.requests().size(), 2u);
    // The override goes to the engine for this run only: the record is checked below and still
    // holds the old address.
    EXPECT_EQ(engine.requests()[1].body, device_body(kBoxId, "tcp://127.0.0.1:22999"));
    expect_untouched();
}

TEST_F(PairAlreadyConnected, EngineRefusingTheDeviceFails) {
    // Only the PUT fails. The status query and the box's 409 still go through, so the error names
    // the step of adding the box device.
    engine.fail("PUT", "/rest/config/devices/" + kBoxId, 500);
    expect_run(pair({kToken, "--json"}),
               {"", engine_error("local Syncthing returned status 500 while adding the box device"), 6});
    expect_untouched();
}

TEST_F(PairAlreadyConnected, WithoutAPreviousBoxDeviceItIsSessionMissing) {
    Config previous = previous_record();
    // A record without a box id leaves nothing to trust again, so the result is the same code 8 as
    // with no record at all, and no PUT is sent.
    previous.box_device_id = "";
    write_config(sandbox, previous);
    before_ = config_text(sandbox);
    expect_run(pair({kToken, "--json"}), {"", failure(kSessionMissing), 8});
    EXPECT_EQ(engine.calls(), std::vector<std::string>{"GET /rest/system/status"});
    expect_untouched();
}

// Pairing again: the folder list stays; the employee id stays unless the box sends one.
struct Again {
    std::string name;
    // Stored as `box_device_id` before the run. `re_pair` is expected only when it equals the id
    // in the box's answer exactly.
    std::string previous_box;
    bool answer_has_employee_id;
    bool json;
    bool re_pair;
    // 42 when the box sends an employee id, otherwise the 7 from `previous_record`.
    std::int64_t employee_id_after;
};

std::ostream& operator<<(std::ostream& os, const Again& a) {
    return os << a.name;
}

class PairAgain : public PairCommand, public ::testing::WithParamInterface<Again> {};

TEST_P(PairAgain, KeepsTheFolders) {
    const auto& c = GetParam();
    Config previous = previous_record();
    previous.box_device_id = c.previous_box;
    write_config(sandbox, previous);
    // An old secret under the same host, so the check at the end shows that pairing again replaces
    // its content.
    write_file(secret_file(sandbox, "box.test"), "old-session-value");
    auto answer = FakeBox::pair_answer();
    // Removes the key altogether rather than setting it to null, so the answer must be accepted
    // without it.
    if (!c.answer_has_employee_id) answer.erase("employeeId");
    box.answer_pair(200, answer.dump());

    long long started = now_secs();
    std::vector<std::string> args = {kToken};
    if (c.json) args.push_back("--json");
    // The text output does not mention a re-pairing; there only the info line on standard error
    // tells the two apart. With `--json` the `rePair` field says so too.
    expect_run(pair(args), {c.json ? paired_json(c.re_pair) : kPairedText, c.re_pair ? kRePairInfo : "", 0});

    Config want = previous;
    want.employee = "Ann Example";
    want.device_id = kLocalId;
    want.box_device_id = kBoxId;
    want.box_address = "tcp://box.test:22000";
    want.employee_id = c.employee_id_after;
    expect_record(want, started);
    EXPECT_EQ(read_file(secret_file(sandbox, "box.test")), kSessionSecret);
}

// An empty previous id counts as another box, so `rePair` is false although a record with folders
// exists. Two of the four cases leave the employee id out of the answer, one for each value of
// `re_pair`, to show that keeping the 7 does not depend on it being the same box.
INSTANTIATE_TEST_SUITE_P(Previous, PairAgain,
                         ::testing::Values(Again{"SameBoxText", kBoxId, true, false, true, 42},
                                           Again{"SameBoxJsonKeepsEmployeeId", kBoxId, false, true, true, 7},
                                           // Equal only ignoring case is another box.
                                           Again{"OtherBoxJson",
                                                 "boxboxa-1111111-2222222-3333333-4444444-5555555-6666666-boxboxz",
                                                 true, true, false, 42},
                                           Again{"OtherBoxTextKeepsEmployeeId", "", false, false, false, 7}),
                         ParamName());

TEST_F(PairCommand, RePairInfoLineComesEvenWhenTheEngineThenFails) {
    Config previous = previous_record();
    write_config(sandbox, previous);
    auto before = config_text(sandbox);
    // A 409 from the engine must not be taken for the box's 409, which means already paired. Here
    // it is an ordinary engine failure with code 6.
    engine.fail("PUT", "/rest/config/devices/" + kBoxId, 409);
    expect_run(pair({kToken, "--json"}),
               {"", kRePairInfo + engine_error("local Syncthing returned status 409 while adding the box device"), 6});
    EXPECT_EQ(config_text(sandbox), before);
    // The engine is told to trust the box before anything is written, so a failed PUT leaves no
    // secrets folder behind.
    EXPECT_FALSE(std::filesystem::exists(data_file(sandbox, "secrets")));
}

TEST_F(PairCommand, BoxAddressOverrideIsGivenToTheEngineAndStored) {
    long long started = now_secs();
    expect_run(pair({kToken, "--provision-url", box.url(), "--box-address-override", "tcp://127.0.0.1:22001"}),
               {kPairedText, "", 0});
    EXPECT_EQ(engine.requests().at(1).body, device_body(kBoxId, "tcp://127.0.0.1:22001"));
    Config want = fresh_record();
    want.box_address = "tcp://127.0.0.1:22001";
    expect_record(want, started);
}

// The secret is stored before the record: when it cannot be, the old record stays.
// A store that fails after the box answered (here a disk that fails every flush, so the
// checks made before the box is asked all pass) names the file and keeps the record.
TEST_F(PairCommand, FailedSecretStoreLeavesTheRecordAlone) {
    for (bool with_previous : {true, false}) {
        SCOPED_TRACE(with_previous ? "with a previous record" : "first pairing");
        HelperSandbox fresh;
        if (with_previous) write_config(fresh, previous_record());
        auto before = config_text(fresh);
        // The program started here is the one at BKF_REFUSE_CALLS_PATH; what follows `--` is the
        // helper with its usual arguments.
        auto got = fresh.run(with({"--no-fsync", "--", kHelper, "pair", kToken, "--provision-url", box.url(), "--json"},
                                  engine.options()),
                             {{"HOSTNAME", "h"}}, BKF_REFUSE_CALLS_PATH);
        // This run does not go through `run_checked`, so the test itself looks for the secret in
        // standard error.
        EXPECT_EQ(got.err.find(kSessionSecret), std::string::npos) << "standard error shows the secret";
        // (the previous record names the same box: a re-pairing)
        expect_run(got, {"",
                         (with_previous ? kRePairInfo : "") +
                             other_error("io error: " + secret_file(fresh, with_previous ? "box.test" : "127.0.0.1") +
                                         ": Input/output error (os error 5)"),
                         1});
        EXPECT_EQ(config_text(fresh), before);
    }
    // Both runs got as far as trusting the box.
    EXPECT_EQ(engine.calls().size(), 4u);
}

}  // namespace
}  // namespace clitest
