/*
 * Talks to the box over HTTP: each Provision method sends one JSON request and returns either a
 * decoded answer or an Error the commands can report. Successful bodies go through read_answer to
 * the read overload for their type, which is driven by a table of fields. Failures of calls that
 * carry a session go through session_err, while pair maps its own because no session exists yet.
 * The object holds just the base address and the HTTP agent, so the session secret is passed in at
 * each call that needs it.
 */
#include "provision.hpp"

#include <array>

namespace provision {

namespace {

constexpr const char* kCreateWhat = "creating the folder";
constexpr const char* kDeleteWhat = "removing the folder";
constexpr const char* kStatusWhat = "reading status";

// A successful answer is always reported as 200 when it cannot be read, whatever it carried.
constexpr std::uint16_t kShapeStatus = 200;

// The name read is a set of overloads, which cannot be passed on as a template argument's value
// without choosing one. This wrapper gives each type a single function to hand over.
template <class T>
json::Status read_into(json::Decoder& d, T& out) {
    return read(d, out);
}

// The response has already counted as a success here, so any error is about its body. A 201 whose
// body lacks "boxPath" is reported as status 200 with the decoder's reason.
template <class T>
Outcome<T> read_answer(const http::Response& response) {
    auto r = http::read_json<T>(response, read_into<T>);
    if (!r) return bkf::fail(Error::server(kShapeStatus, "unexpected response shape: " + r.error()));
    return std::move(r).value();
}

http::Header bearer(std::string_view secret) { return {"Authorization", "Bearer " + std::string(secret)}; }

}  // namespace

// The table is built on the first call and reused. "employeeId" is the one entry flagged false,
// and it lands in an optional that the pair command tests before using.
json::Status read(json::Decoder& d, PairResponse& out) {
    using F = json::Field<PairResponse>;
    static const std::array<F, 5> kFields{{
        {"boxDeviceId", true, [](json::Decoder& dd, PairResponse& r) { return dd.string(r.box_device_id); }},
        {"boxAddress", true, [](json::Decoder& dd, PairResponse& r) { return dd.string(r.box_address); }},
        {"sessionSecret", true, [](json::Decoder& dd, PairResponse& r) { return dd.string(r.session_secret); }},
        {"employee", true, [](json::Decoder& dd, PairResponse& r) { return dd.string(r.employee); }},
        {"employeeId", false, [](json::Decoder& dd, PairResponse& r) { return dd.optional_i64(r.employee_id); }},
    }};
    return d.record<PairResponse>(out, "PairResponse", kFields);
}

json::Status read(json::Decoder& d, FolderResponse& out) {
    using F = json::Field<FolderResponse>;
    static const std::array<F, 2> kFields{{
        {"folderId", true, [](json::Decoder& dd, FolderResponse& r) { return dd.string(r.folder_id); }},
        {"boxPath", true, [](json::Decoder& dd, FolderResponse& r) { return dd.string(r.box_path); }},
    }};
    return d.record<FolderResponse>(out, "FolderResponse", kFields);
}

json::Status read(json::Decoder& d, StatusSync& out) {
    using F = json::Field<StatusSync>;
    static const std::array<F, 2> kFields{{
        {"state", false, [](json::Decoder& dd, StatusSync& r) { return dd.optional_string(r.state); }},
        {"needBytes", false, [](json::Decoder& dd, StatusSync& r) { return dd.optional_i64(r.need_bytes); }},
    }};
    return d.record<StatusSync>(out, "StatusSync", kFields);
}

json::Status read(json::Decoder& d, StatusFolder& out) {
    using F = json::Field<StatusFolder>;
    static const std::array<F, 4> kFields{{
        {"folderId", true, [](json::Decoder& dd, StatusFolder& r) { return dd.string(r.folder_id); }},
        {"label", true, [](json::Decoder& dd, StatusFolder& r) { return dd.string(r.label); }},
        {"boxPath", true, [](json::Decoder& dd, StatusFolder& r) { return dd.string(r.box_path); }},
        {"sync", false,
         [](json::Decoder& dd, StatusFolder& r) -> json::Status {
             // Decoded into a local first, so an absent value gives an empty optional instead of a
             // StatusSync with nothing in it. Callers can then tell "no sync information" from
             // "sync information without details".
             bool present = false;
             StatusSync sync;
             BKF_TRY(dd.optional([&](json::Decoder& inner) { return read(inner, sync); }, present));
             r.sync = present ? std::optional<StatusSync>(std::move(sync)) : std::nullopt;
             return {};
         }},
    }};
    return d.record<StatusFolder>(out, "StatusFolder", kFields);
}

json::Status read(json::Decoder& d, StatusSyncthing& out) {
    using F = json::Field<StatusSyncthing>;
    static const std::array<F, 1> kFields{{
        {"reachable", false, [](json::Decoder& dd, StatusSyncthing& r) { return dd.boolean(r.reachable); }},
    }};
    return d.record<StatusSyncthing>(out, "StatusSyncthing", kFields);
}

json::Status read(json::Decoder& d, StatusResponse& out) {
    using F = json::Field<StatusResponse>;
    static const std::array<F, 3> kFields{{
        {"employee", true, [](json::Decoder& dd, StatusResponse& r) { return dd.string(r.employee); }},
        {"folders", false,
         [](json::Decoder& dd, StatusResponse& r) {
             // Each element goes through the StatusFolder overload, which in turn reads its nested
             // "sync", so an error deep in one folder fails the whole status answer.
             return dd.sequence<StatusFolder>(r.folders, read_into<StatusFolder>);
         }},
        {"syncthing", true, [](json::Decoder& dd, StatusResponse& r) { return read(dd, r.syncthing); }},
    }};
    return d.record<StatusResponse>(out, "StatusResponse", kFields);
}

// Three kinds get wording of their own; the rest fall back to the HTTP layer's name for the kind,
// so a new kind still yields some text.
std::string transport_detail(http::TransportKind kind) {
    switch (kind) {
        case http::TransportKind::Dns: return "could not resolve server host";
        case http::TransportKind::ConnectionFailed: return "connection refused/failed";
        case http::TransportKind::Io: return "network I/O error";
        default: return std::string(http::kind_name(kind));
    }
}

// Picks the most specific text the failure offers. A transport failure is handled first because
// there is no response to read, and 401 next, so an expired session gets the same error whatever
// its body says. Otherwise the body's "detail" is used, or the fallback naming the action when the
// body is not an object or lacks that key.
Error session_err(const http::Failure& failure, std::string_view what) {
    if (failure.is_transport()) return Error::network(transport_detail(*failure.transport));
    std::uint16_t status = failure.status();
    if (status == 401) return Error::session_expired();
    std::string fallback = "error while " + std::string(what);
    auto value = http::read_json(failure.response);
    if (!value || !value->is_object()) return Error::server(status, fallback);
    auto it = value->find("detail");
    if (it == value->end()) return Error::server(status, fallback);
    const json::Value& detail = *it;
    if (detail.is_string()) return Error::server(status, detail.get<std::string>());
    // Handles a list of validation errors by showing the first message only: status 422 with
    // [{"msg": "field required"}] becomes "field required". The emptiness test must precede
    // front(), which is undefined on an empty array.
    if (detail.is_array() && !detail.empty() && detail.front().is_object()) {
        auto msg = detail.front().find("msg");
        if (msg != detail.front().end() && msg->is_string()) return Error::server(status, msg->get<std::string>());
    }
    // A detail of another shape, including an empty list or a first item without a text "msg", is
    // shown as its JSON rather than dropped.
    return Error::server(status, json::write(detail));
}

Provision::Provision(std::string_view base_url, http::Settings settings)
    : base_url_(http::trim_trailing_slashes(base_url)), agent_(http::agent(std::move(settings))) {}

// Sends no Authorization header, since the token in the body is the only credential at this stage.
Outcome<PairResponse> Provision::pair(std::string_view token, std::string_view device_id,
                                      std::string_view device_name) {
    json::OrderedValue body = json::OrderedValue::object();
    body["deviceId"] = device_id;
    body["deviceName"] = device_name;
    body["token"] = token;
    auto r = agent_.send("POST", base_url_ + "/pair", {}, json::write(body));
    if (r) return read_answer<PairResponse>(*r);
    const http::Failure& f = r.error();
    if (f.is_transport()) return bkf::fail(Error::network(transport_detail(*f.transport)));
    // Here 401 means the token was refused, so it must not go through session_err, which would
    // report an expired session.
    if (f.status() == 401) return bkf::fail(Error::invitation_rejected());
    // The pair command looks for exactly this error kind to take its already-connected path;
    // mapping 409 to another kind would turn that case into a failure.
    if (f.status() == 409) return bkf::fail(Error::already_paired_session_missing());
    return bkf::fail(Error::server(f.status(), "server returned an error status"));
}

Outcome<FolderResponse> Provision::create_folder(std::string_view session_secret, std::string_view label,
                                                 std::string_view folder_id) {
    json::OrderedValue body = json::OrderedValue::object();
    body["folderId"] = folder_id;
    body["label"] = label;
    auto r = agent_.send("POST", base_url_ + "/folders", {bearer(session_secret)}, json::write(body));
    if (!r) return bkf::fail(session_err(r.error(), kCreateWhat));
    return read_answer<FolderResponse>(*r);
}

// The result tells whether this call removed the folder: true on success, false when the box did
// not have it. Both count as success, so a caller repeating a removal gets false rather than an
// error.
Outcome<bool> Provision::delete_folder(std::string_view session_secret, std::string_view folder_id) {
    // The id becomes part of the path, where a raw slash or question mark would change which
    // address is asked.
    auto r = agent_.send("DELETE", base_url_ + "/folders/" + http::percent_encode(folder_id), {bearer(session_secret)});
    if (r) return true;
    // The transport test comes first because a request that got no response has no status to
    // compare.
    if (!r.error().is_transport() && r.error().status() == 404) return false;
    return bkf::fail(session_err(r.error(), kDeleteWhat));
}

Outcome<StatusResponse> Provision::status(std::string_view session_secret) {
    auto r = agent_.send("GET", base_url_ + "/status", {bearer(session_secret)});
    if (!r) return bkf::fail(session_err(r.error(), kStatusWhat));
    return read_answer<StatusResponse>(*r);
}

}  // namespace provision
