/*
 * Gives the core its way to the page and to the client's paths, turning platform errors into plain
 * text.
 */
#include "qt/host.hpp"

#include "common/platform.hpp"
#include "core/app_config.hpp"

namespace client::qt {

// The pointer is loaded once, so the check and the call use the same bridge. While none is set,
// the event is dropped.
void QtHost::emit_event(std::string_view name, const json::Value& payload) {
    if (auto* b = bridge_.load()) b->send_event(std::string(name), payload);
}

std::optional<std::string> QtHost::resource_dir() const {
    auto exe = executable_path();
    if (!exe) return std::nullopt;
    // Installed as <prefix>/bin/tidewell with its resources in <prefix>/share/tidewell.
    auto bin = platform::parent_dir(*exe);
    // "/usr/bin/tidewell" leads to "/usr/share/tidewell"; without a parent to climb to, the root
    // serves as prefix.
    auto prefix = bin ? platform::parent_dir(*bin) : std::nullopt;
    return platform::join_path(prefix.value_or("/"), "share/tidewell");
}

bkf::Result<std::string, std::string> QtHost::executable_path() const {
    auto p = platform::executable_path();
    if (!p) return bkf::fail(p.error().text());
    return *p;
}

bkf::Result<std::string, std::string> QtHost::app_data_dir() const {
    auto base = platform::data_home();
    if (!base) return bkf::fail(base.error());
    return platform::join_path(*base, app_config::kIdentifier);
}

}  // namespace client::qt
