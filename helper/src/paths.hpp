#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/platform.hpp"
#include "error.hpp"

namespace paths {

// The data folder, created with its parents when missing, opened (a link at its place
// leads to the folder used) and checked on what was opened: a folder (or its "secrets")
// that is not the user's own or that others may write to is refused, with the text that
// names it and the fix, before anything in it is read. Located afresh at every call, but opened once per location for the whole run:
// every file of the run is reached through this one open folder, so a swap of the folder
// or of a folder above it after that changes nothing.
Outcome<platform::Dir> data_dir();

// "secrets" in the data folder, opened and checked as the data folder is; nothing when
// there is none. Failures name the folder and the fix.
Outcome<std::optional<platform::Dir>> secrets_dir(const platform::Dir& data);
// The same, created owner only when missing; one an earlier version left open to others
// is closed first.
Outcome<platform::Dir> make_secrets_dir(const platform::Dir& data);

// Whether a secret file can be written: "secrets" can be opened, or made, and written in.
Outcome<void> can_hold_secret(const platform::Dir& data);
// Whether files can be made and replaced in the folder; the error names it and the fix.
Outcome<void> writable(const platform::Dir& dir);

// A file in the data folder that could not be read or written, named, with the fix where
// there is one: "io error: {path}: {error}", "io error: {path} is a folder, not a file:
// move it away, then try again".
Error file_error(const platform::Dir& dir, std::string_view name, const platform::IoError& e);

// The data folder's lock, which runs hold while they change a file in it, so overlapping
// runs apply their changes one after the other.
Outcome<platform::FileLock> lock_data_dir(const platform::Dir& dir);

// "cannot lock {path}: {error}": a lock that cannot be taken names its own file.
Error cannot_lock(const platform::Dir& dir, std::string_view name, const platform::IoError& e);

}  // namespace paths
