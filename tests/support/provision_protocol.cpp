/*
 * Turns a recorded HTTP request into one call on a ProvisionBox, or into an error answer the box
 * never sees. Checks run in a fixed order: path (404), method (405), then for everything but /pair
 * the session (401), and last the body fields (422). The box writes its own answer into the same
 * response, for which answer, refuse and invalid are shared helpers.
 */
#include "provision_protocol.hpp"

#include <map>
#include <vector>

namespace testsupport {

namespace {

using nlohmann::json;

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The string members of a JSON object body, or the name of the first one missing.
bool read_fields(const std::string& body, const std::vector<std::string>& names,
                 std::map<std::string, std::string>& out, std::string& missing) {
    // With exceptions off, a malformed body parses to a discarded value, which is no object, so
    // the first name is reported missing.
    json value = json::parse(body, nullptr, false);
    for (const auto& name : names) {
        if (!value.is_object() || !value.contains(name) || !value.at(name).is_string()) {
            // For /pair, the body {"token":"t"} stops here with deviceId; an empty string would
            // count as present.
            missing = name;
            return false;
        }
        out[name] = value.at(name).get<std::string>();
    }
    return true;
}

// The secret of "Authorization: Bearer {secret}", empty when there is none.
std::string bearer_of(const RecordedRequest& req) {
    static const std::string kScheme = "Bearer ";
    auto header = req.header("Authorization");
    // The match is exact in case and spacing; "Bearer " alone gives an empty secret, which the
    // caller treats as none.
    if (!header || !header->starts_with(kScheme)) return {};
    return header->substr(kScheme.size());
}

}  // namespace

void serve_provisioning(ProvisionBox& box, const RecordedRequest& req, httplib::Response& res) {
    const std::string& path = req.path;
    static const std::string kFolderPrefix = "/folders/";
    // The id is checked while still encoded: /folders/a%2Fb is one segment and reaches the box as
    // a/b, but /folders/a/b and /folders/ are unknown.
    bool known = path == "/pair" || path == "/folders" || path == "/status" ||
                 (path.starts_with(kFolderPrefix) && path.size() > kFolderPrefix.size() &&
                  path.find('/', kFolderPrefix.size()) == std::string::npos);
    if (!known) return refuse(res, 404, "Not Found");
    const std::string wanted = path == "/pair" || path == "/folders" ? "POST" : path == "/status" ? "GET" : "DELETE";
    if (req.method != wanted) return refuse(res, 405, "Method Not Allowed");

    std::map<std::string, std::string> f;
    std::string missing;
    if (path == "/pair") {
        if (!read_fields(req.body, {"token", "deviceId", "deviceName"}, f, missing))
            return invalid(res, missing, "field required");
        return box.pair(f["token"], f["deviceId"], f["deviceName"], res);
    }

    std::string secret = bearer_of(req);
    if (secret.empty() || !box.knows_session(secret)) {
        res.set_header("WWW-Authenticate", "Bearer");
        return refuse(res, 401, "Not authenticated");
    }
    if (path == "/status") return box.status(secret, res);
    if (path == "/folders") {
        if (!read_fields(req.body, {"folderId", "label"}, f, missing)) return invalid(res, missing, "field required");
        return box.create_folder(secret, f["folderId"], f["label"], res);
    }
    return box.delete_folder(secret, percent_decode(path.substr(kFolderPrefix.size())), res);
}

void answer_json(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
}

void answer(httplib::Response& res, int status, const json& body) { answer_json(res, status, body.dump()); }

void refuse(httplib::Response& res, int status, const std::string& detail) {
    answer(res, status, json{{"detail", detail}});
}

void invalid(httplib::Response& res, const std::string& field, const std::string& msg) {
    // For token this gives {"detail":[{"loc":["body","token"],"msg":"field required"}]}.
    answer(res, 422, json{{"detail", json::array({{{"loc", {"body", field}}, {"msg", msg}}})}});
}

std::string percent_encode(const std::string& s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes must be unsigned for the shift to stay within kHex: 0xC3 gives indexes 12 and 3,
    // so %C3.
    for (unsigned char c : s) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string percent_decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must lie inside the string: "%41" gives 4 and 1, so 65 or 'A', while in "%4"
        // the percent sign is copied and the 4 follows on its own.
        int hi = i + 2 < s.size() && s[i] == '%' ? hex_digit(s[i + 1]) : -1;
        int lo = hi >= 0 ? hex_digit(s[i + 2]) : -1;
        if (lo >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace testsupport
