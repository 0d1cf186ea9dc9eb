// The blocking HTTP client both outgoing clients of the helper use: fixed settings,
// our own redirect loop, and outcomes sorted into success, status failure and
// transport failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace http {

inline constexpr const char* kUserAgent = "bkf-redeem-helper/0.1.0";
inline constexpr int kMaxRedirects = 4;
// No answer of the box or the engine comes near this; a larger one is refused while it
// arrives (a transport failure of kind Io), so a server cannot fill the helper's memory.
inline constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

// Why a request produced no usable answer. The names are shown to users.
enum class TransportKind {
    InvalidUrl,
    UnknownScheme,
    Dns,
    InsecureRequestHttpsOnly,
    ConnectionFailed,
    TooManyRedirects,
    BadStatus,
    BadHeader,
    Io,
    InvalidProxyUrl,
    ProxyConnect,
    ProxyUnauthorized,
    Http,
};

std::string_view kind_name(TransportKind kind);

// The longest a whole request may take, redirects included: two minutes, far above any
// answer of the box or the engine, so a server that trickles its answer cannot hold a run
// forever. BKF_REQUEST_TIME_LIMIT (whole seconds) may set a shorter one.
inline constexpr std::chrono::seconds kOverallLimit{120};
std::chrono::milliseconds default_overall_limit();

// The product always uses the defaults; tests shorten the time-outs or add a root
// certificate of their own.
struct Settings {
    std::chrono::milliseconds connect_timeout{8000};  // per address tried
    std::chrono::milliseconds read_timeout{20000};    // longest wait for the next byte
    std::chrono::milliseconds write_timeout{20000};   // longest wait for the peer to take a byte
    std::chrono::milliseconds overall_limit = default_overall_limit();  // fails like a time-out
    std::string ca_file;  // a PEM bundle to trust instead of the system's; empty: the system's
};

struct Header {
    std::string name;
    std::string value;
};

struct Response {
    // The head arrived but the body could not be read to its end.
    struct BodyFault {
        bool timed_out = false;
        std::string text;
    };

    std::uint16_t status = 0;
    std::vector<Header> headers;
    std::string body;
    std::optional<BodyFault> body_fault;

    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// A request that failed: either no usable answer (a transport failure) or an answer
// with a status of 400 or above.
struct Failure {
    std::optional<TransportKind> transport;
    Response response;  // the status failure's answer

    static Failure of_transport(TransportKind kind) { return {kind, {}}; }
    static Failure of_status(Response r) { return {std::nullopt, std::move(r)}; }
    bool is_transport() const { return transport.has_value(); }
    std::uint16_t status() const { return response.status; }
};

using Outcome = bkf::Result<Response, Failure>;

class Agent {
public:
    explicit Agent(Settings settings);
    Agent(Agent&&) noexcept;
    Agent& operator=(Agent&&) noexcept;
    ~Agent();

    // Sends one request and follows redirects. A body is sent as JSON. Header values
    // are checked before anything goes out.
    Outcome send(std::string_view method, std::string_view url, std::vector<Header> headers,
                 std::optional<std::string> json_body = std::nullopt);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A new agent with the product's settings (or the given ones).
Agent agent(Settings settings = {});

// Tab, space and visible ASCII only.
bool valid_header_value(std::string_view value);

// Every byte outside A-Z, a-z, 0-9, "-", ".", "_", "~" as "%" and two upper-case hex digits.
std::string percent_encode(std::string_view s);

// Removes every trailing "/".
std::string trim_trailing_slashes(std::string_view s);

// A device id for display: beyond 16 characters, the first 7, "…" and the last 7.
std::string short_id(std::string_view id);

// Reading a success answer as JSON; the error is the reading error's text.
bkf::Result<json::Value, std::string> read_json(const Response& response);

template <class T>
bkf::Result<T, std::string> read_json(const Response& response,
                                      const std::function<json::Status(json::Decoder&, T&)>& read);

// The text of a body that could not be read, or nothing when it arrived whole.
std::optional<std::string> body_reading_error(const Response& response);
std::string json_reading_error(const json::Error& e);

template <class T>
bkf::Result<T, std::string> read_json(const Response& response,
                                      const std::function<json::Status(json::Decoder&, T&)>& read) {
    if (auto fault = body_reading_error(response)) return bkf::fail(std::move(*fault));
    auto r = json::decode<T>(response.body, read);
    if (!r) return bkf::fail(json_reading_error(r.error()));
    return std::move(r).value();
}

}  // namespace http
