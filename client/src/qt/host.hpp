// What the core asks of its host, answered by the Qt application: events go to the page
// through the bridge, paths come from the running executable and the user's data home.
#pragma once

#include <atomic>

#include "core/app.hpp"
#include "qt/page_bridge.hpp"

namespace client::qt {

class QtHost : public Host {
public:
    void set_bridge(PageBridge* bridge) { bridge_.store(bridge); }
    void emit_event(std::string_view name, const json::Value& payload) override;
    std::optional<std::string> resource_dir() const override;
    bkf::Result<std::string, std::string> executable_path() const override;
    bkf::Result<std::string, std::string> app_data_dir() const override;

private:
    std::atomic<PageBridge*> bridge_{nullptr};
};

}  // namespace client::qt
