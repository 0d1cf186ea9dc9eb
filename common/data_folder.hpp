// Where the helper keeps its state; both programs apply the same rule.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/platform.hpp"
#include "common/result.hpp"

namespace data_folder {

// BKF_DATA_DIR when set and valid text (used as it is, even empty), else the user's
// configuration folder joined with Brackenfold/Tidewell. The error text names the
// missing variable. Creates nothing.
bkf::Result<std::string, std::string> locate();

// Why a folder was not opened: a refusal with its whole text, or the system's error.
struct NotOpened {
    std::optional<std::string> refusal;
    platform::IoError error;
    // No folder stood at the place: nothing (and none could be made), or something else.
    bool no_folder = false;
};

enum class Missing { Create, Leave };

// The data folder at `path`, opened (links followed, so it may be a link to a folder of
// the user's own) and checked: a folder that is not the user's own or that others may
// write to is refused, since whoever can change the files in it could point the helper,
// and the session secret, at a server of their own. The open folder is examined, so what
// passes is what is used afterwards, whatever its name leads to by then; the refusal
// names the folder and the fix. Folders above it need only let the user pass. Created
// owner only, with its missing parents, when missing and `Create`; nothing when missing
// and `Leave`. A folder that cannot be opened is judged by what the walk to it met: the
// folder at its place when that could be looked at, else a folder on the way (links
// followed) that keeps the user out and belongs to another user. Nothing else is blamed.
bkf::Result<std::optional<platform::Dir>, NotOpened> open(const std::string& path, Missing missing);
// The same for a folder in the open data folder.
bkf::Result<std::optional<platform::Dir>, NotOpened> open_in(const platform::Dir& data, std::string_view name,
                                                              Missing missing);

// The data folder's failures in its own words: the refusal, else "cannot create data dir
// {path}: {error}" where no folder stood, or "cannot open data dir {path}: {error}".
std::string data_dir_text(const std::string& path, const NotOpened& why);

inline constexpr const char* kSecretsName = "secrets";
// "secrets" in the data folder, checked as the data folder is; nothing when there is none.
// The error is the whole message, naming the folder: the refusal, "{path} is not a
// folder: move it away, then try again" for anything else there (a dangling link too),
// or "cannot open {path}: {error}".
bkf::Result<std::optional<platform::Dir>, std::string> open_secrets(const platform::Dir& data, Missing missing);

// The data folder when this computer is paired: it opens and passes the check, holds the
// record as a regular file, and its "secrets" is missing or opens and passes the check.
// The helper uses the folder by the same rules, so it works exactly when this holds.
std::optional<platform::Dir> paired_folder();
inline bool has_record() { return paired_folder().has_value(); }

inline constexpr const char* kConfigFileName = "client-config.json";
// The record names the employee, the box and local folders; far above any real one.
inline constexpr std::size_t kConfigLimit = 16 * platform::kMiB;

}  // namespace data_folder
