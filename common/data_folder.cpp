#include "common/data_folder.hpp"

#include "common/contract.hpp"
#include "common/platform.hpp"

namespace data_folder {

bkf::Result<std::string, std::string> locate() {
    if (auto dir = platform::env_text(contract::kDataDirVariable)) return *dir;
    auto base = platform::config_home();
    if (!base) return bkf::fail(base.error());
    return platform::join_path(platform::join_path(*base, "Brackenfold"), "Tidewell");
}

}  // namespace data_folder
