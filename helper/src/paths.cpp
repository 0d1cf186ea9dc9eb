#include "paths.hpp"

#include "common/data_folder.hpp"
#include "common/platform.hpp"

namespace paths {

namespace {

constexpr const char* kSecretsName = "secrets";

// A refusal is the whole message; a folder that cannot be opened otherwise is an io error.
Error secrets_error(const data_folder::NotOpened& why) {
    if (why.refusal) return Error::other(*why.refusal);
    return Error::io(why.error);
}

}  // namespace

Outcome<platform::Dir> data_dir() {
    auto located = data_folder::locate();
    if (!located) return bkf::fail(Error::other(located.error()));
    // One run is one short process: the folder it opened first is the one it uses.
    static std::optional<platform::Dir> opened;
    if (!opened || opened->path() != *located) {
        auto data = data_folder::open(*located, data_folder::Missing::Create);
        if (!data) return bkf::fail(Error::other(data_folder::data_dir_text(*located, data.error())));
        // "secrets" is refused as early; what cannot be opened there is reported by the
        // first use of it, in that use's words.
        auto secrets = data_folder::open_in(**data, kSecretsName, data_folder::Missing::Leave);
        if (!secrets && secrets.error().refusal) return bkf::fail(Error::other(*secrets.error().refusal));
        opened = std::move(**data);
    }
    return *opened;
}

Outcome<std::optional<platform::Dir>> secrets_dir(const platform::Dir& data) {
    auto dir = data_folder::open_in(data, kSecretsName, data_folder::Missing::Leave);
    if (!dir) return bkf::fail(secrets_error(dir.error()));
    return std::move(dir).value();
}

Outcome<platform::Dir> make_secrets_dir(const platform::Dir& data) {
    // One an earlier version left open to the group is closed before it is judged.
    if (auto existing = data.open_dir(kSecretsName))
        if (auto tight = existing->tighten(); !tight) return bkf::fail(Error::io(tight.error()));
    auto dir = data_folder::open_in(data, kSecretsName, data_folder::Missing::Create);
    if (!dir) return bkf::fail(secrets_error(dir.error()));
    return std::move(**dir);
}

Outcome<platform::FileLock> lock_data_dir(const platform::Dir& dir) {
    constexpr const char* kName = ".client-config.lock";
    auto lock = platform::FileLock::acquire(dir, kName);
    if (!lock) return bkf::fail(cannot_lock(dir, kName, lock.error()));
    return std::move(lock).value();
}

Error cannot_lock(const platform::Dir& dir, std::string_view name, const platform::IoError& e) {
    return Error::other("cannot lock " + dir.path_of(name) + ": " + e.text());
}

}  // namespace paths
