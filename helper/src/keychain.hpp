// The Secret Service, reached through a module that is loaded only when the session
// has a bus, so runs without one never load GLib.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keychain {

struct Lookup {
    std::optional<std::string> secret;  // of the most recently changed readable item
    std::uint64_t modified = 0;         // when that item was last changed, in seconds since the epoch
    bool locked = false;                // a matching item exists that cannot be read now
};

struct Api {
    // Stores into the unlocked default collection, never prompting. False when there is
    // no Secret Service or the store failed; the key's older items that can be removed
    // without unlocking anything are removed then, so they cannot shadow the file.
    bool (*store)(const std::string& key, std::string_view secret);
    Lookup (*lookup)(const std::string& key);
    // Removes the key's items that can be removed without unlocking anything.
    void (*forget)(const std::string& key);
};

inline constexpr const char* kModuleName = "bkf-redeem-helper-keychain.so";
inline constexpr const char* kEntrySymbol = "bkf_helper_keychain";

// Whether the session names a bus the way GLib looks for one; without this check GLib
// would start a bus of its own.
bool session_bus_present();

// The module's functions, or nothing without a session bus or when it cannot be loaded.
const Api* load();

}  // namespace keychain
