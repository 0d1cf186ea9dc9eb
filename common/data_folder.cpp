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

bkf::Result<void, std::string> check_private(const platform::Dir& dir) {
    auto access = dir.access();
    // What cannot be examined is reported by the first use of it, in that use's words.
    if (!access) return {};
    const std::string name = dir.path().empty() ? "." : dir.path();
    const unsigned me = platform::effective_user_id();
    if (access->owner != me)
        return bkf::fail("bad ownership or modes for " + name + ": it belongs to user " +
                         std::to_string(access->owner) + ", not to you (user " + std::to_string(me) +
                         "), so nothing in it is used. Move it away, or have it handed to you (chown), then try again.");
    if (access->others_may_write)
        return bkf::fail("bad ownership or modes for " + name +
                         ": others may write to it, so nothing in it is used. Take their write access away "
                         "(chmod go-w " + name + "), then try again.");
    return {};
}

}  // namespace data_folder
