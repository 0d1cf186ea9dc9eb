#include "paths.hpp"

#include "common/data_folder.hpp"
#include "common/platform.hpp"

namespace paths {

Outcome<std::string> data_dir() {
    auto dir = data_folder::locate();
    if (!dir) return bkf::fail(Error::other(dir.error()));
    if (auto made = platform::create_private_dir_all(*dir); !made)
        return bkf::fail(Error::other("cannot create data dir " + *dir + ": " + made.error().text()));
    for (const std::string& folder : {*dir, secrets_dir(*dir)})
        if (auto checked = data_folder::check_private(folder); !checked) return bkf::fail(Error::other(checked.error()));
    return *dir;
}

std::string secrets_dir(const std::string& data_dir) { return platform::join_path(data_dir, "secrets"); }

platform::IoResult<platform::FileLock> lock_data_dir(const std::string& dir) {
    return platform::FileLock::acquire(platform::join_path(dir, ".client-config.lock"));
}

}  // namespace paths
