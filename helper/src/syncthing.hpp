// Client of the local sync engine's REST interface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "http.hpp"

namespace syncthing {

struct SystemStatus {
    std::string my_id;
};

json::Status read(json::Decoder& d, SystemStatus& out);

class Local {
public:
    // Drops every trailing "/" of the base URL; nothing else is checked before the
    // first request.
    Local(std::string_view base_url, std::string api_key, http::Settings settings = {});

    Outcome<std::string> my_id();
    Outcome<void> add_device(std::string_view device_id, std::string_view name,
                             const std::vector<std::string>& addresses);
    Outcome<void> add_folder(std::string_view folder_id, std::string_view label, std::string_view path,
                             std::string_view first_device_id, std::string_view second_device_id);
    Outcome<bool> box_connected(std::string_view device_id);
    // False when the engine has no such folder (404).
    Outcome<bool> remove_folder(std::string_view folder_id);
    Outcome<std::vector<std::string>> folder_ids_for_path(std::string_view path);
    Outcome<void> rescan(std::string_view folder_id);

    const std::string& base_url() const { return base_url_; }

private:
    http::Outcome request(std::string_view method, const std::string& path,
                          std::optional<std::string> body = std::nullopt);

    std::string base_url_;
    std::string api_key_;
    http::Agent agent_;
};

// The engine error for a failed request: unreachable, or an error status.
Error local_err(const http::Failure& failure, std::string_view what);
// Whether an error says the engine gave no answer at all (rather than refused).
bool unreachable(const Error& e);

}  // namespace syncthing
