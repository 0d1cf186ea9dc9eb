/*
 * Sends HTTP requests through one reused libcurl handle and turns its results into the agent's own
 * responses and failures. A request is checked, then goes through one hop per address in the
 * redirect chain; a hop resolves the host itself and runs one exchange per resolved address until
 * one connects. The callbacks record in a shared transfer state how far an exchange got, and the
 * hop reads that state to pick the failure kind or to return an answer whose body was cut short.
 * Redirects and the silence and overall time limits are handled here instead of by libcurl.
 */
#include "http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "common/platform.hpp"
#include "common/text.hpp"

namespace http {

namespace {

using Clock = std::chrono::steady_clock;

// One deleter serves all three libcurl types; the pointer's type picks the matching release call.
struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, CurlDeleter>;
using UrlPtr = std::unique_ptr<CURLU, CurlDeleter>;
using ListPtr = std::unique_ptr<curl_slist, CurlDeleter>;

// libcurl's global set-up must precede its handles; call_once keeps several agents from running it
// twice.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Gives an empty string for a part that is absent or cannot be read. libcurl allocates the part,
// so it is copied and released with curl_free.
std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* p = nullptr;
    if (curl_url_get(u, part, &p, flags) != CURLUE_OK || p == nullptr) return {};
    std::string out(p);
    curl_free(p);
    return out;
}

// Checks what the client can send to; the address itself is parsed by the caller.
std::optional<TransportKind> check_target(CURLU* u) {
    std::string scheme = url_part(u, CURLUPART_SCHEME);
    if (!text::equals_ignore_ascii_case(scheme, "http") && !text::equals_ignore_ascii_case(scheme, "https"))
        return TransportKind::UnknownScheme;
    if (url_part(u, CURLUPART_HOST).empty()) return TransportKind::InvalidUrl;
    return std::nullopt;
}

constexpr unsigned kUrlFlags = CURLU_NON_SUPPORT_SCHEME;

// The addresses to try, in the resolver's order. Literal addresses need no lookup.
struct Addresses {
    std::string host;
    std::string port;
    std::vector<std::string> list;  // empty: connect to the literal host as written
};

// Looks the host up separately from libcurl so that hop can try the addresses one by one and tell
// a lookup failure from a connect failure.
bkf::Result<Addresses, TransportKind> resolve(CURLU* u) {
    Addresses out;
    out.host = url_part(u, CURLUPART_HOST);
    // The flag fills in the scheme's port when the address names none, 443 for https.
    out.port = url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (out.host.empty()) return bkf::fail(TransportKind::InvalidUrl);
    // A bracket marks a literal IPv6 address; the list stays empty and nothing is pinned.
    if (out.host.front() == '[') return out;
    unsigned char buf[sizeof(in6_addr)];
    if (inet_pton(AF_INET, out.host.c_str(), buf) == 1) return out;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may repeat an address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(out.host.c_str(), out.port.c_str(), &hints, &res) != 0 || res == nullptr)
        return bkf::fail(TransportKind::Dns);
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        std::string entry;
        if (ai->ai_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, text, sizeof text);
            entry = text;
        } else if (ai->ai_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, text, sizeof text);
            // Brackets keep the address's own colons apart from those that separate the fields of
            // the pinning entry.
            entry = "[" + std::string(text) + "]";
        } else {
            continue;
        }
        // Skips repeats but keeps the resolver's order, so a dead address does not cost its
        // connect time-out twice.
        if (std::find(out.list.begin(), out.list.end(), entry) == out.list.end()) out.list.push_back(entry);
    }
    freeaddrinfo(res);
    // An answer with neither IPv4 nor IPv6 addresses counts as a failed lookup.
    if (out.list.empty()) return bkf::fail(TransportKind::Dns);
    return out;
}

// The codes hop reports as a failed connection: the handshake, the certificates or the TLS set-up
// went wrong.
bool is_tls_failure(CURLcode c) {
    switch (c) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

// Line ends are cut only at the back, where header lines carry them: " a \r\n" becomes "a".
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// One exchange on the wire, seen through libcurl's callbacks.
struct Transfer {
    // Borrowed, like the handle; the callbacks reach both through this object, which must stay in
    // place until the exchange ends.
    const Settings* settings = nullptr;
    CURL* handle = nullptr;
    Response response;
    bool connected = false;         // the connection was ready and the request about to go
    bool status_line_seen = false;  // the answer's status line was accepted
    bool head_complete = false;     // the final (non-1xx) head arrived
    bool timed_out = false;         // a time-out or the request's overall limit ended the exchange
    bool too_large = false;         // the answer's body passed the size limit
    // Set by the callbacks whenever something moves; on_progress measures the silence from here.
    Clock::time_point last_activity{};
    Clock::time_point deadline{};  // the end of the request's overall limit
    // Byte counts at the last progress call; a difference from them means data moved.
    curl_off_t last_dl = 0;
    curl_off_t last_ul = 0;

    void touch() { last_activity = Clock::now(); }
};

// Gets one header line per call. Each path returns the full length, because any other number makes
// libcurl abort the transfer.
size_t on_header(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    size_t len = size * n;
    t->touch();
    if (t->head_complete) return len;  // trailers
    std::string_view line(data, len);
    // A new status line starts a new head, so the headers of an interim 100 answer do not mix with
    // those of the final 200.
    if (line.starts_with("HTTP/")) {
        t->status_line_seen = true;
        t->response.headers.clear();
        return len;
    }
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
        // The empty line ends an interim head too; only a code from 200 up makes the head final.
        if (code >= 200) {
            t->head_complete = true;
            t->response.status = static_cast<std::uint16_t>(code);
        }
        return len;
    }
    // The folded text joins the previous value after one space: "X-A: one" followed by " two"
    // gives "one two".
    if ((line.front() == ' ' || line.front() == '\t') && !t->response.headers.empty()) {
        // An obsolete folded continuation of the previous header.
        auto& value = t->response.headers.back().value;
        value += ' ';
        value += trim_ows(line);
        return len;
    }
    auto colon = line.find(':');
    // A line without a colon is skipped without failing the answer.
    if (colon == std::string_view::npos) return len;
    t->response.headers.push_back(
        {std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
    return len;
}

size_t on_body(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    t->touch();
    // Compared by subtraction, which cannot wrap because the stored body never exceeds the limit.
    if (size * n > kMaxBodyBytes - t->response.body.size()) {
        t->too_large = true;
        t->response.body.clear();
        t->response.body.shrink_to_fit();
        // Ends the transfer with an error; the flag set above lets hop tell this from a body that
        // merely broke off.
        return CURL_WRITEFUNC_ERROR;
    }
    t->response.body.append(data, size * n);
    return size * n;
}

// libcurl calls this once the connection, including TLS, is ready and before the request is sent.
// Restarting the clock here keeps connecting time out of the read and write limits.
int on_prereq(void* p, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(p);
    t->connected = true;
    t->touch();
    return CURL_PREREQFUNC_OK;
}

// libcurl has no time-out per read or write, only a whole-transfer limit and an
// average-speed floor; this measures the silence since the last byte either way.
int on_progress(void* p, curl_off_t, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(p);
    // Checked before the connected test, so the overall limit also ends a slow connect. A non-zero
    // return aborts the transfer.
    if (Clock::now() >= t->deadline) {
        t->timed_out = true;
        return 1;
    }
    if (!t->connected) return 0;  // the connect time-out covers this phase
    // Both directions count as activity, so a slow but moving transfer is not cut off here.
    if (dlnow != t->last_dl || ulnow != t->last_ul) {
        t->last_dl = dlnow;
        t->last_ul = ulnow;
        t->touch();
    }
    // With a 100-byte body the write limit applies while 40 bytes are sent, and the read limit
    // once all 100 are. A request without a body is under the read limit throughout.
    bool sending = ultotal > 0 && ulnow < ultotal;
    auto limit = sending ? t->settings->write_timeout : t->settings->read_timeout;
    if (Clock::now() - t->last_activity > limit) {
        t->timed_out = true;
        return 1;
    }
    return 0;
}

// Uses the system's wording for a timed-out operation, whichever limit ended the transfer.
std::string timeout_text() { return platform::IoError::from_errno(ETIMEDOUT).text(); }

bool method_is(std::string_view m, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), m) != names.end();
}

bool name_is(const Header& h, std::string_view name) { return text::equals_ignore_ascii_case(h.name, name); }

}  // namespace

std::chrono::milliseconds default_overall_limit() {
    return platform::env_shortened("BKF_REQUEST_TIME_LIMIT", kOverallLimit);
}

std::string_view kind_name(TransportKind kind) {
    switch (kind) {
        case TransportKind::InvalidUrl: return "InvalidUrl";
        case TransportKind::UnknownScheme: return "UnknownScheme";
        case TransportKind::Dns: return "Dns";
        case TransportKind::InsecureRequestHttpsOnly: return "InsecureRequestHttpsOnly";
        case TransportKind::ConnectionFailed: return "ConnectionFailed";
        case TransportKind::TooManyRedirects: return "TooManyRedirects";
        case TransportKind::BadStatus: return "BadStatus";
        case TransportKind::BadHeader: return "BadHeader";
        case TransportKind::Io: return "Io";
        case TransportKind::InvalidProxyUrl: return "InvalidProxyUrl";
        case TransportKind::ProxyConnect: return "ProxyConnect";
        case TransportKind::ProxyUnauthorized: return "ProxyUnauthorized";
        case TransportKind::Http: return "HTTP";
    }
    // Reached only by a value outside the enum.
    return "Io";
}

// Gives the first header of that name, letter case ignored. The view points into this response and
// must not outlive it.
std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& h : headers)
        if (name_is(h, name)) return std::string_view(h.value);
    return std::nullopt;
}

// Accepts tab, space and visible ASCII. Carriage return and line feed are refused, so a value
// cannot begin a header line of its own; an empty value passes.
bool valid_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
}

// Works byte by byte, so "é" becomes "%C3%A9". The slash is encoded as well, which keeps a value
// with slashes within one path segment.
std::string percent_encode(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

// Removes all slashes at the end, so "a//" gives "a" and a text of slashes alone gives an empty
// one.
std::string trim_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

// Shortens by characters, not bytes, so no UTF-8 sequence is cut. Up to 16 characters stay whole;
// "abcdefghijklmnopqrst", with 20, becomes "abcdefg…nopqrst".
std::string short_id(std::string_view id) {
    // Character starts: every byte that is not a UTF-8 continuation byte.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < id.size(); ++i)
        if ((static_cast<unsigned char>(id[i]) & 0xC0) != 0x80) starts.push_back(i);
    if (starts.size() <= 16) return std::string(id);
    // The offset at index 7 is where the eighth character starts, so the first part ends after
    // seven; the second part starts at the seventh character from the end.
    return std::string(id.substr(0, starts[7])) + "\u2026" + std::string(id.substr(starts[starts.size() - 7]));
}

std::string json_reading_error(const json::Error& e) { return "Failed to read JSON: " + e.to_string(); }

std::optional<std::string> body_reading_error(const Response& response) {
    if (!response.body_fault) return std::nullopt;
    // A time-out keeps its plain text; other faults are worded as a failure to read JSON.
    if (response.body_fault->timed_out) return response.body_fault->text;
    return "Failed to read JSON: " + response.body_fault->text;
}

bkf::Result<json::Value, std::string> read_json(const Response& response) {
    // Checked before parsing, so a body that was cut off is reported by its real cause and not as
    // a syntax error.
    if (auto fault = body_reading_error(response)) return bkf::fail(std::move(*fault));
    auto r = json::parse(response.body);
    if (!r) return bkf::fail(json_reading_error(r.error()));
    return std::move(r).value();
}

// Holds the one handle all requests of an agent share, which is what lets connections be reused.
// Two requests must not use it at the same time.
struct Agent::Impl {
    Settings settings;
    EasyPtr easy;

    // One exchange with the address pinned (or none for a literal host).
    struct Attempt {
        CURLcode code = CURLE_OK;
        Transfer transfer;
        std::string error_text;
        // True once TCP was up, even if TLS was not; hop needs the difference to decide whether
        // another address may be tried.
        bool tcp_connected = false;
    };

    Attempt exchange(CURLU* url, std::string_view method, const std::vector<Header>& headers,
                     const std::optional<std::string>& body, const std::string* pinned, Clock::time_point deadline) {
        Attempt a;
        CURL* h = easy.get();
        // Clears the options of the last request; connections and the name cache survive.
        curl_easy_reset(h);
        char errbuf[CURL_ERROR_SIZE] = {};
        Transfer& t = a.transfer;
        t.settings = &settings;
        t.handle = h;
        t.deadline = deadline;

        ListPtr resolve_list;
        if (pinned != nullptr) {
            // The entry has the form host:port:address. Only the connection goes to the pinned
            // address; the Host header and the certificate check keep using the name.
            std::string entry = url_part(url, CURLUPART_HOST) + ":" + url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT) +
                                ":" + *pinned;
            resolve_list.reset(curl_slist_append(nullptr, entry.c_str()));
            curl_easy_setopt(h, CURLOPT_RESOLVE, resolve_list.get());
        }

        ListPtr header_list;
        auto add = [&](const std::string& line) {
            // Returns the same list head after the first line, so the old pointer must be released
            // before the reset, or the list would be freed while in use. On failure it gives null
            // and the old list stays owned.
            curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
            if (next != nullptr) {
                (void)header_list.release();
                header_list.reset(next);
            }
        };
        bool has_content_type = false;
        for (const auto& hd : headers) {
            // "Name;" is libcurl's spelling of a header sent with an empty value.
            add(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
            if (name_is(hd, "Content-Type")) has_content_type = true;
        }
        // A name with a colon and no value removes the header libcurl would add. Otherwise a
        // larger body could wait for an interim 100 answer before it is sent.
        add("Expect:");
        // libcurl would label a posted body as form data if the caller named no type.
        if (!has_content_type) add("Content-Type:");

        curl_easy_setopt(h, CURLOPT_CURLU, url);
        // Sends the path as written, without resolving "/../" or "/./" in it.
        curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        // An empty proxy also makes libcurl ignore the proxy variables of the environment.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // send follows redirects itself, because it decides which methods and headers may go
        // along.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
        // No transfer limit in libcurl; on_progress enforces the deadline, which spans all hops.
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        // The value 2 demands that the certificate matches the host name.
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        // Without a file of its own the agent uses libcurl's default certificates.
        if (!settings.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_file.c_str());
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prereq);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
        // The progress callback is off by default, and without it neither the silence limits nor
        // the deadline would work.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

        // libcurl resends any request that meets a closed reused connection before its
        // answer; only GET, HEAD and DELETE may go out twice, so the others get a new one.
        if (!method_is(method, {"GET", "HEAD", "DELETE"})) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);

        // libcurl needs a terminated string, which a view does not promise.
        std::string method_text(method);
        if (body) {
            // libcurl keeps only the pointer, so the body must stay alive and unchanged until the
            // transfer ends.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
            // Setting the fields makes the request a POST; this replaces just the method's name,
            // for a PUT for example.
            if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text.c_str());
        } else if (method == "POST") {
            // Makes a POST without a body state a length of zero.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        } else if (method == "HEAD") {
            // Without this libcurl would wait for a body that an answer to HEAD does not have.
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            if (method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text.c_str());
        }

        t.touch();
        a.code = curl_easy_perform(h);
        curl_off_t connect_time = 0;
        curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_time);
        // A reused connection can report a connect time of zero, so the mark set by on_prereq
        // counts as well.
        a.tcp_connected = connect_time > 0 || t.connected;
        if (a.code == CURLE_OK) {
            long code = 0;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
            t.response.status = static_cast<std::uint16_t>(code);
        }
        // The buffer's text is more specific, but libcurl does not fill it for each failure.
        a.error_text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(a.code));
        // The handle points into this frame (lists, buffer, callbacks); forget all of it.
        // Connections and the name cache stay.
        curl_easy_reset(h);
        return a;
    }

    // A single hop: tries each address in turn until one connects.
    bkf::Result<Response, TransportKind> hop(CURLU* url, std::string_view method, const std::vector<Header>& headers,
                                             const std::optional<std::string>& body, Clock::time_point deadline) {
        if (auto bad = check_target(url)) return bkf::fail(*bad);
        auto addresses = resolve(url);
        if (!addresses) return bkf::fail(addresses.error());
        // A literal host has no list but still gets one pass, unpinned.
        std::size_t count = std::max<std::size_t>(1, addresses->list.size());
        for (std::size_t i = 0; i < count; ++i) {
            const std::string* pinned = addresses->list.empty() ? nullptr : &addresses->list[i];
            // All addresses share the deadline, so a long list does not extend the request.
            Attempt a = exchange(url, method, headers, body, pinned, deadline);
            Transfer& t = a.transfer;
            if (a.code == CURLE_OK) return std::move(t.response);
            // Must come before the head test: an oversized answer also has a complete head and
            // would pass for one with a short body.
            if (t.too_large) return bkf::fail(TransportKind::Io);
            if (t.head_complete) {
                // The answer is there; only its body is short.
                t.response.body_fault = Response::BodyFault{t.timed_out, t.timed_out ? timeout_text() : a.error_text};
                return std::move(t.response);
            }
            // Before a connection the overall limit ends the request as a connect time-out would.
            if (t.timed_out) return bkf::fail(t.connected ? TransportKind::Io : TransportKind::ConnectionFailed);
            // Either case means that no request was sent, so moving on to the next address cannot
            // send it twice. A time-out during the TLS handshake does not count.
            bool connect_failed = a.code == CURLE_COULDNT_CONNECT ||
                                  (a.code == CURLE_OPERATION_TIMEDOUT && !a.tcp_connected);
            if (connect_failed && i + 1 < count) continue;
            // A TLS failure ends the hop at once, without a try at the next address.
            if (connect_failed || is_tls_failure(a.code)) return bkf::fail(TransportKind::ConnectionFailed);
            switch (a.code) {
                case CURLE_OPERATION_TIMEDOUT:
                    return bkf::fail(t.connected ? TransportKind::Io : TransportKind::ConnectionFailed);
                case CURLE_COULDNT_RESOLVE_HOST:
                    return bkf::fail(TransportKind::Dns);
                case CURLE_URL_MALFORMAT:
                    return bkf::fail(TransportKind::InvalidUrl);
                case CURLE_UNSUPPORTED_PROTOCOL:
                    // After sending it means an answer without a status line (HTTP/0.9).
                    return bkf::fail(t.connected ? TransportKind::BadStatus : TransportKind::UnknownScheme);
                case CURLE_WEIRD_SERVER_REPLY:
                    // A bad answer after an accepted status line is blamed on its headers, before
                    // that on the status line.
                    return bkf::fail(t.status_line_seen ? TransportKind::BadHeader : TransportKind::BadStatus);
                default:
                    return bkf::fail(TransportKind::Io);
            }
        }
        // The last pass always returns inside the loop.
        return bkf::fail(TransportKind::ConnectionFailed);
    }
};

namespace {

bool is_https(CURLU* u) { return text::equals_ignore_ascii_case(url_part(u, CURLUPART_SCHEME), "https"); }
bool is_http(CURLU* u) { return text::equals_ignore_ascii_case(url_part(u, CURLUPART_SCHEME), "http"); }

// Compares scheme, host and port with default ports filled in, so https with no port and https
// with port 443 are the same origin.
bool same_origin(CURLU* a, CURLU* b) {
    for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT})
        if (url_part(a, part, CURLU_DEFAULT_PORT) != url_part(b, part, CURLU_DEFAULT_PORT)) return false;
    return true;
}

}  // namespace

Agent::Agent(Settings settings) : impl_(std::make_unique<Impl>()) {
    // Must run before the handle is created.
    global_init();
    impl_->settings = std::move(settings);
    // A null handle is not reported here; send turns it into an Io failure.
    impl_->easy.reset(curl_easy_init());
}
// These are defaulted here because destroying the pointer needs the full definition of Impl.
Agent::Agent(Agent&&) noexcept = default;
Agent& Agent::operator=(Agent&&) noexcept = default;
Agent::~Agent() = default;

Agent agent(Settings settings) { return Agent(std::move(settings)); }

// Runs one hop per address and loops as long as a redirect may be followed. A transport failure
// comes back as its kind, a status from 400 up as a failure holding the response, and other
// answers as they are.
Outcome Agent::send(std::string_view method, std::string_view url, std::vector<Header> headers,
                    std::optional<std::string> json_body) {
    std::vector<Header> all{{"User-Agent", kUserAgent}, {"Accept", "*/*"}};
    for (auto& h : headers) all.push_back(std::move(h));
    if (json_body) all.push_back({"Content-Type", "application/json"});
    // Includes the headers added above, and happens before any lookup or connection.
    for (const auto& h : all)
        if (!valid_header_value(h.value)) return bkf::fail(Failure::of_transport(TransportKind::BadHeader));
    if (!impl_->easy) return bkf::fail(Failure::of_transport(TransportKind::Io));

    UrlPtr current(curl_url());
    if (!current) return bkf::fail(Failure::of_transport(TransportKind::Io));
    std::string url_text(url);
    if (curl_url_set(current.get(), CURLUPART_URL, url_text.c_str(), kUrlFlags) != CURLUE_OK)
        return bkf::fail(Failure::of_transport(TransportKind::InvalidUrl));

    std::string current_method(method);
    std::optional<std::string> body = std::move(json_body);
    int followed = 0;
    // Set once for the whole chain, so redirects do not earn extra time.
    const Clock::time_point deadline = Clock::now() + impl_->settings.overall_limit;
    for (;;) {
        auto r = impl_->hop(current.get(), current_method, all, body, deadline);
        if (!r) return bkf::fail(Failure::of_transport(r.error()));
        Response response = std::move(r).value();
        std::uint16_t s = response.status;

        // The range stops at 398, so 399 is returned as an ordinary answer.
        bool is_redirect = s >= 300 && s <= 398;
        if (is_redirect) {
            // Tested before the Location header is looked at, so a further redirect answer fails
            // here even if it names no target.
            if (followed == kMaxRedirects) return bkf::fail(Failure::of_transport(TransportKind::TooManyRedirects));
            auto location = response.header("Location");
            if (location) {
                // A copy of the current address serves as the base for a relative Location: "/b"
                // keeps the scheme, host and port.
                UrlPtr next(curl_url_dup(current.get()));
                // Copied because the header's view belongs to the response and is not a terminated
                // string.
                std::string target(*location);
                if (!next) return bkf::fail(Failure::of_transport(TransportKind::Io));
                // An empty reference stands for the current address itself.
                if (!target.empty() && curl_url_set(next.get(), CURLUPART_URL, target.c_str(), kUrlFlags) != CURLUE_OK)
                    return bkf::fail(Failure::of_transport(TransportKind::InvalidUrl));
                std::optional<std::string> next_method;
                if (s == 301 || s == 302 || s == 303) {
                    // GET and HEAD stay as they are; anything else becomes GET, so a redirected
                    // POST is not repeated as a POST.
                    next_method = method_is(current_method, {"GET", "HEAD"}) ? current_method : "GET";
                } else if (s == 307 || s == 308) {
                    // These codes ask for the same method again. For a POST no method is set, and
                    // the redirect itself is returned to the caller.
                    if (method_is(current_method, {"GET", "HEAD", "OPTIONS", "TRACE"})) next_method = current_method;
                }
                if (next_method) {
                    // What came over TLS is only trusted from TLS: an https address never
                    // hands the request on to plain http. Any other scheme is not one the
                    // agent speaks, which the next hop reports as such.
                    if (is_https(current.get()) && is_http(next.get()))
                        return bkf::fail(Failure::of_transport(TransportKind::InsecureRequestHttpsOnly));
                    // The engine's API key is a credential too: it never follows a
                    // redirect to another origin.
                    const bool cross_origin = !same_origin(current.get(), next.get());
                    // Content-Length goes because the body is dropped, Cookie and Authorization on
                    // any redirect. The list is changed for good, so a later hop back to the first
                    // origin does not get them again.
                    std::erase_if(all, [&](const Header& h) {
                        return name_is(h, "Content-Length") || name_is(h, "Cookie") || name_is(h, "Authorization") ||
                               (cross_origin && name_is(h, "X-API-Key"));
                    });
                    current = std::move(next);
                    current_method = *next_method;
                    body.reset();
                    ++followed;
                    continue;
                }
            }
        }
        // A redirect that was not followed, for want of a Location or because of its method,
        // passes this test and is returned as a success.
        if (s >= 400) return bkf::fail(Failure::of_status(std::move(response)));
        return response;
    }
}

}  // namespace http
