#include <cstdlib>

#include "common/platform.hpp"
#include "keychain.hpp"
#include "module_loader.hpp"

namespace keychain {

bool session_bus_present() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        std::string_view a(address);
        return !a.empty() && a.find("autolaunch:") == std::string_view::npos;
    }
    auto runtime = platform::env_text("XDG_RUNTIME_DIR");
    if (!runtime || runtime->empty()) return false;
    std::string bus = platform::join_path(*runtime, "bus");
    return platform::is_own_socket(bus);
}

const Api* load() {
    if (!session_bus_present()) return nullptr;
    // A keychain that cannot be loaded is like one that is not there: the file serves.
    auto entry = load_module_entry(kModuleName, kEntrySymbol);
    if (!entry) return nullptr;
    return reinterpret_cast<const Api* (*)()>(*entry)();
}

}  // namespace keychain
