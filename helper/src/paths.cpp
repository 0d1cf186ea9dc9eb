#include "paths.hpp"

#include "common/data_folder.hpp"
#include "common/platform.hpp"

namespace paths {

Outcome<std::string> data_dir() {
    auto dir = data_folder::locate();
    if (!dir) return bkf::fail(Error::other(dir.error()));
    if (auto made = platform::create_private_dir_all(*dir); !made)
        return bkf::fail(Error::other("cannot create data dir " + *dir + ": " + made.error().text()));
    return *dir;
}

Outcome<platform::FileLock> lock_data_dir(const std::string& dir) {
    std::string lock_path = platform::join_path(dir, ".client-config.lock");
    auto lock = platform::FileLock::acquire(lock_path);
    if (!lock) return bkf::fail(Error::other("cannot lock config " + lock_path + ": " + lock.error().text()));
    return std::move(lock).value();
}

}  // namespace paths
