#include "paths.hpp"

#include "common/data_folder.hpp"
#include "common/platform.hpp"

namespace paths {

Outcome<std::string> data_dir() {
    auto dir = data_folder::locate();
    if (!dir) return bkf::fail(Error::other(dir.error()));
    if (auto made = platform::create_dir_all(*dir); !made)
        return bkf::fail(Error::other("cannot create data dir " + *dir + ": " + made.error().text()));
    return *dir;
}

}  // namespace paths
