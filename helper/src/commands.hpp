// The commands that talk to the box, the sync engine or the keyring live in a module
// loaded on first use, so `list`, `help` and `version` start without loading the
// network and keyring libraries.
#pragma once

#include <string>
#include <vector>

#include "error.hpp"

namespace commands {

using Entry = Outcome<void> (*)(const std::vector<std::string>&);

struct Table {
    Entry pair;
    Entry share;
    Entry status;
    Entry unshare;
};

inline constexpr const char* kModuleName = "bkf-redeem-helper-commands.so";
inline constexpr const char* kEntrySymbol = "bkf_helper_commands";

// Loads the module from the executable's folder.
Outcome<const Table*> load();

}  // namespace commands
