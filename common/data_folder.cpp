#include "common/data_folder.hpp"

#include <cerrno>

#include "common/contract.hpp"
#include "common/platform.hpp"

namespace data_folder {

bkf::Result<std::string, std::string> locate() {
    if (auto dir = platform::env_text(contract::kDataDirVariable)) return *dir;
    auto base = platform::config_home();
    if (!base) return bkf::fail(base.error());
    return platform::join_path(platform::join_path(*base, "Brackenfold"), "Tidewell");
}

namespace {

bkf::Result<void, std::string> check_access(const platform::FolderAccess& access, const std::string& path) {
    const std::string name = path.empty() ? "." : path;
    const unsigned me = platform::effective_user_id();
    if (access.owner != me)
        return bkf::fail("bad ownership or modes for " + name + ": it belongs to user " + std::to_string(access.owner) +
                         ", not to you (user " + std::to_string(me) +
                         "), so nothing in it is used. Move it away, or have it handed to you (chown), then try again.");
    if (access.others_may_write)
        return bkf::fail("bad ownership or modes for " + name +
                         ": others may write to it, so nothing in it is used. Take their write access away "
                         "(chmod go-w " + name + "), then try again.");
    return {};
}

// A folder that could not be opened: when what stands at its place (or, where that
// cannot even be looked at, the nearest folder above that cannot be entered) is a folder
// that would be refused, the refusal says what to do about it.
NotOpened why_not(const std::string& path, const std::optional<platform::IoResult<platform::FolderAccess>>& there,
                  platform::IoError error) {
    std::string at = path;
    auto seen = there ? *there : platform::access_at(path);
    for (int depth = 0; !seen && seen.error().code == EACCES && depth < 64; ++depth) {
        auto up = platform::parent_dir(at);
        if (!up || *up == at) break;
        at = up->empty() ? "." : *up;
        seen = platform::access_at(at);
    }
    if (seen && seen->is_folder)
        if (auto refused = check_access(*seen, at); !refused) return NotOpened{std::move(refused).error(), std::move(error)};
    return NotOpened{std::nullopt, std::move(error)};
}

bkf::Result<std::optional<platform::Dir>, NotOpened> checked(platform::Dir dir) {
    auto access = dir.access();
    // What cannot be examined is reported by the first use of it, in that use's words.
    if (access)
        if (auto refused = check_access(*access, dir.path()); !refused)
            return bkf::fail(NotOpened{std::move(refused).error(), platform::IoError::from_errno(EACCES)});
    return std::optional<platform::Dir>(std::move(dir));
}

}  // namespace

bkf::Result<std::optional<platform::Dir>, NotOpened> open(const std::string& path, Missing missing) {
    auto dir = missing == Missing::Create ? platform::Dir::create_private(path) : platform::Dir::open(path);
    if (dir) return checked(std::move(dir).value());
    if (missing == Missing::Leave && dir.error().not_found()) return std::optional<platform::Dir>();
    return bkf::fail(why_not(path, std::nullopt, std::move(dir).error()));
}

bkf::Result<std::optional<platform::Dir>, NotOpened> open_in(const platform::Dir& data, std::string_view name,
                                                              Missing missing) {
    auto dir = missing == Missing::Create ? data.create_private_dir(name) : data.open_dir(name);
    if (dir) return checked(std::move(dir).value());
    if (missing == Missing::Leave && dir.error().not_found()) return std::optional<platform::Dir>();
    // The data folder was checked: nothing above this one can keep us out.
    return bkf::fail(why_not(data.path_of(name), data.access_of(name), std::move(dir).error()));
}

std::string data_dir_text(const std::string& path, const NotOpened& why) {
    if (why.refusal) return *why.refusal;
    auto there = platform::access_at(path);
    const bool a_folder = there && there->is_folder;
    return std::string(a_folder ? "cannot open data dir " : "cannot create data dir ") + path + ": " + why.error.text();
}

bool has_record() {
    auto path = locate();
    if (!path) return false;
    auto dir = open(*path, Missing::Leave);
    if (!dir || !*dir) return false;
    return platform::is_regular_file(**dir, kConfigFileName);
}

}  // namespace data_folder
