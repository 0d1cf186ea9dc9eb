// The box's provisioning protocol, served for tests:
//
//   POST   /pair          token, deviceId, deviceName -> boxDeviceId, boxAddress,
//                         sessionSecret, employee, employeeId
//   POST   /folders       (session) folderId, label -> folderId, boxPath
//   DELETE /folders/{id}  (session)
//   GET    /status        (session) employee, folders[], syncthing.reachable
//
// Session requests carry "Authorization: Bearer {sessionSecret}"; a missing or unknown
// one is answered 401. Errors carry a JSON "detail"; a missing body field is a 422 with
// the list of {loc, msg} such services send.
//
// serve_provisioning routes a request, checks its session and reads its fields; what
// each request does is left to the box behind it (scripted or backed by an engine).
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "test_server.hpp"

namespace testsupport {

class ProvisionBox {
public:
    virtual ~ProvisionBox() = default;

    // Whether session requests may carry this secret.
    virtual bool knows_session(const std::string& secret) const = 0;

    virtual void pair(const std::string& token, const std::string& device_id, const std::string& device_name,
                      httplib::Response& res) = 0;
    virtual void create_folder(const std::string& secret, const std::string& folder_id, const std::string& label,
                               httplib::Response& res) = 0;
    // folder_id is percent-decoded.
    virtual void delete_folder(const std::string& secret, const std::string& folder_id, httplib::Response& res) = 0;
    virtual void status(const std::string& secret, httplib::Response& res) = 0;
};

// Answers one request for the box; the caller holds whatever lock the box needs.
void serve_provisioning(ProvisionBox& box, const RecordedRequest& req, httplib::Response& res);

void answer_json(httplib::Response& res, int status, const std::string& body);
void answer(httplib::Response& res, int status, const nlohmann::json& body);
// An error answer: {"detail": detail}.
void refuse(httplib::Response& res, int status, const std::string& detail);
// A 422 for one body field.
void invalid(httplib::Response& res, const std::string& field, const std::string& msg);

std::string percent_encode(const std::string& s);
// A path segment as the client meant it; a malformed escape stays as written.
std::string percent_decode(const std::string& s);

}  // namespace testsupport
