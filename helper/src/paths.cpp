/*
 * Opens and checks the folders that hold the helper's files, and turns platform errors into
 * messages a user can act on. Other functions take the opened data folder as a Dir handle instead
 * of a path, so a caller gets it from data_dir first and passes it on. The only state shared
 * between calls is the handle data_dir keeps.
 */
#include "paths.hpp"

#include <cerrno>

#include "common/data_folder.hpp"
#include "common/platform.hpp"

namespace paths {

Outcome<platform::Dir> data_dir() {
    auto located = data_folder::locate();
    if (!located) return bkf::fail(Error::other(located.error()));
    // One run is one short process: the folder it opened first is the one it uses.
    static std::optional<platform::Dir> opened;
    // Reopened only when the located path differs from the one held, so repeated calls skip the
    // checks below.
    if (!opened || opened->path() != *located) {
        auto data = data_folder::open(*located, data_folder::Missing::Create);
        if (!data) return bkf::fail(Error::other(data_folder::data_dir_text(*located, data.error())));
        // "secrets" is judged as early, by the rule the client's paired check applies.
        auto secrets = data_folder::open_secrets(**data, data_folder::Missing::Leave);
        if (!secrets) return bkf::fail(Error::other(std::move(secrets).error()));
        // Assigned only after both checks pass. A refused folder is therefore never remembered,
        // and the next call judges it again.
        opened = std::move(**data);
    }
    return *opened;
}

Outcome<std::optional<platform::Dir>> secrets_dir(const platform::Dir& data) {
    auto dir = data_folder::open_secrets(data, data_folder::Missing::Leave);
    if (!dir) return bkf::fail(Error::other(std::move(dir).error()));
    return std::move(dir).value();
}

// A folder that is missing or cannot be opened skips the tightening and is left to open_secrets,
// which creates it or reports why not.
Outcome<platform::Dir> make_secrets_dir(const platform::Dir& data) {
    // One an earlier version left open to the group is closed before it is judged.
    if (auto existing = data.open_dir(data_folder::kSecretsName))
        if (auto tight = existing->tighten(); !tight) return bkf::fail(file_error(data, data_folder::kSecretsName, tight.error()));
    auto dir = data_folder::open_secrets(data, data_folder::Missing::Create);
    if (!dir) return bkf::fail(Error::other(std::move(dir).error()));
    return std::move(**dir);
}

Outcome<void> can_hold_secret(const platform::Dir& data) {
    auto secrets = secrets_dir(data);
    if (!secrets) return bkf::fail(std::move(secrets).error());
    // With no "secrets" folder yet, the data folder is tested instead, because that is where it
    // would have to be created.
    return writable(*secrets ? **secrets : data);
}

Outcome<void> writable(const platform::Dir& dir) {
    auto can = dir.writable();
    if (can) return {};
    std::string text = "cannot write in " + dir.path() + ": " + can.error().text();
    // The chmod advice is given only for a permission error. Other causes, such as a read-only
    // file system, keep just the system's text.
    if (can.error().code == EACCES)
        text += ". Give yourself write access to it (chmod u+w " + dir.path() + "), then try again.";
    return bkf::fail(Error::other(std::move(text)));
}

Error file_error(const platform::Dir& dir, std::string_view name, const platform::IoError& e) {
    const std::string path = dir.path_of(name);
    // Tested first because the plain system text for a folder in a file's place would not tell the
    // user what to do.
    if (e.code == EISDIR) return Error::other("io error: " + path + " is a folder, not a file: move it away, then try again");
    // The platform's own texts already name the file.
    if (e.code == 0) {
        // Code 0 marks an error without a system error number. Adding the path here would name the
        // file twice.
        std::string text = "io error: " + e.text();
        if (platform::not_a_regular_file(e)) text += ": move it away, then try again";
        return Error::other(std::move(text));
    }
    return Error::other("io error: " + path + ": " + e.text());
}

Outcome<platform::FileLock> lock_data_dir(const platform::Dir& dir) {
    // One fixed name, so that callers locking the same folder compete for the same file.
    constexpr const char* kName = ".client-config.lock";
    auto lock = platform::FileLock::acquire(dir, kName);
    if (!lock) return bkf::fail(cannot_lock(dir, kName, lock.error()));
    return std::move(lock).value();
}

Error cannot_lock(const platform::Dir& dir, std::string_view name, const platform::IoError& e) {
    return Error::other("cannot lock " + dir.path_of(name) + ": " + e.text());
}

}  // namespace paths
