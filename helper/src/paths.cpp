#include "paths.hpp"

#include "common/data_folder.hpp"
#include "common/platform.hpp"

namespace paths {

namespace {

constexpr const char* kSecretsName = "secrets";

Outcome<platform::Dir> checked(platform::Dir dir) {
    if (auto ok = data_folder::check_private(dir); !ok) return bkf::fail(Error::other(ok.error()));
    return dir;
}

}  // namespace

Outcome<platform::Dir> data_dir() {
    auto located = data_folder::locate();
    if (!located) return bkf::fail(Error::other(located.error()));
    // One run is one short process: the folder it opened first is the one it uses.
    static std::optional<platform::Dir> opened;
    if (!opened || opened->path() != *located) {
        auto dir = platform::Dir::create_private(*located);
        if (!dir) return bkf::fail(Error::other("cannot create data dir " + *located + ": " + dir.error().text()));
        auto data = checked(std::move(dir).value());
        if (!data) return bkf::fail(std::move(data).error());
        // "secrets" is refused as early; what cannot be opened there is reported by the
        // first use of it, in that use's words.
        if (auto secrets = data->open_dir(kSecretsName))
            if (auto ok = checked(std::move(secrets).value()); !ok) return bkf::fail(std::move(ok).error());
        opened = std::move(data).value();
    }
    return *opened;
}

Outcome<std::optional<platform::Dir>> secrets_dir(const platform::Dir& data) {
    auto dir = data.open_dir(kSecretsName);
    if (!dir) {
        if (dir.error().not_found()) return std::optional<platform::Dir>();
        return bkf::fail(Error::io(dir.error()));
    }
    auto ok = checked(std::move(dir).value());
    if (!ok) return bkf::fail(std::move(ok).error());
    return std::optional<platform::Dir>(std::move(ok).value());
}

Outcome<platform::Dir> make_secrets_dir(const platform::Dir& data) {
    auto dir = data.create_private_dir(kSecretsName);
    if (!dir) return bkf::fail(Error::io(dir.error()));
    if (auto tight = dir->tighten(); !tight) return bkf::fail(Error::io(tight.error()));
    return checked(std::move(dir).value());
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
