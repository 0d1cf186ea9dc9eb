// Client of the box's provisioning service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "http.hpp"

namespace provision {

struct PairResponse {
    std::string box_device_id;
    std::string box_address;
    std::string session_secret;
    std::string employee;
    std::optional<std::int64_t> employee_id;
};

struct FolderResponse {
    std::string folder_id;
    std::string box_path;
};

struct StatusSync {
    std::optional<std::string> state;
    std::optional<std::int64_t> need_bytes;
};

struct StatusFolder {
    std::string folder_id;
    std::string label;
    std::string box_path;
    std::optional<StatusSync> sync;
};

struct StatusSyncthing {
    bool reachable = false;
};

struct StatusResponse {
    std::string employee;
    std::vector<StatusFolder> folders;
    StatusSyncthing syncthing;
};

// Decoders of the answer records, with the reader's messages.
json::Status read(json::Decoder& d, PairResponse& out);
json::Status read(json::Decoder& d, FolderResponse& out);
json::Status read(json::Decoder& d, StatusSync& out);
json::Status read(json::Decoder& d, StatusFolder& out);
json::Status read(json::Decoder& d, StatusSyncthing& out);
json::Status read(json::Decoder& d, StatusResponse& out);

class Provision {
public:
    // Drops every trailing "/" of the base URL.
    explicit Provision(std::string_view base_url, http::Settings settings = {});

    Outcome<PairResponse> pair(std::string_view token, std::string_view device_id, std::string_view device_name);
    Outcome<FolderResponse> create_folder(std::string_view session_secret, std::string_view label,
                                          std::string_view folder_id);
    // False when the box has no such folder (404).
    Outcome<bool> delete_folder(std::string_view session_secret, std::string_view folder_id);
    Outcome<StatusResponse> status(std::string_view session_secret);

    const std::string& base_url() const { return base_url_; }

private:
    std::string base_url_;
    http::Agent agent_;
};

// The error of a failed session request.
Error session_err(const http::Failure& failure, std::string_view what);
// The detail of a Network error for a transport failure.
std::string transport_detail(http::TransportKind kind);

}  // namespace provision
