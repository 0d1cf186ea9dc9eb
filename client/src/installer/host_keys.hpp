// The host keys first seen per box host (port 22), kept in the data folder so a server
// that later presents another key is refused before any credential is sent.
//
// File "box-host-keys", one line per host: "<host> 22 <key type> <base64 key>", the host
// percent-escaped (space, '%', control characters) so every host text round-trips.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/platform.hpp"
#include "common/result.hpp"

namespace installer::host_keys {

inline constexpr const char* kFileName = "box-host-keys";
// Thousands of hosts' lines; a larger store is taken for damaged.
inline constexpr std::size_t kStoreLimit = 4 * platform::kMiB;

struct HostKey {
    std::string type;    // "ssh-ed25519", "ecdsa-sha2-nistp256", ...
    std::string base64;  // the public key blob
    bool operator==(const HostKey&) const = default;
};

enum class Verdict {
    Stored,    // first contact: the presented key is now remembered
    Accepted,  // the same key as remembered
    Changed,   // another key than remembered: refuse; the entry is kept
};

// The folder that holds the store, made when missing, opened (a link there is followed)
// and checked as the helper checks its data folder: one that is not the user's, or that
// others may write to, is refused with the text that names it and the fix.
bkf::Result<platform::Dir, std::string> open_folder(const std::string& dir);

// Looks the host up in the store inside the open folder, which is all it reads and
// writes through, and remembers the presented key on first
// contact, under a lock shared by threads and processes. The error is a sentence naming
// the store when it cannot be read, parsed or written; nothing is accepted then.
bkf::Result<Verdict, std::string> check(const platform::Dir& folder, const std::string& host, const HostKey& presented);
// The same after opening the folder at `dir`.
bkf::Result<Verdict, std::string> check(const std::string& dir, const std::string& host, const HostKey& presented);

// The same in the data folder (BKF_DATA_DIR, else the user's configuration folder).
bkf::Result<Verdict, std::string> check_in_data_folder(const std::string& host, const HostKey& presented);

// The {e} of a refused, changed key.
std::string changed_key_text(const std::string& dir);

std::string escape_host(std::string_view host);
std::optional<std::string> unescape_host(std::string_view text);

}  // namespace installer::host_keys
