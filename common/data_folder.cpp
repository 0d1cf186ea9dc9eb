/*
 * Finds, opens and checks the folders that hold the helper's state. locate gives the path, and
 * open and open_in walk to a folder and pass what they reach to checked, which tests owner and
 * write access on the open folder. When the walk fails, why_not turns what it met into a refusal
 * or keeps the system's error. open_secrets and data_dir_text put that into words, and
 * paired_folder runs the whole chain with Missing::Leave.
 */
#include "common/data_folder.hpp"

#include <cerrno>

#include "common/contract.hpp"
#include "common/platform.hpp"

namespace data_folder {

bkf::Result<std::string, std::string> locate() {
    if (auto dir = platform::env_text(contract::kDataDirVariable)) return *dir;
    auto base = platform::config_home();
    if (!base) return bkf::fail(base.error());
    // With "/cfg" as the configuration home this gives "/cfg/Brackenfold/Tidewell".
    return platform::join_path(platform::join_path(*base, "Brackenfold"), "Tidewell");
}

namespace {

bkf::Result<void, std::string> check_access(const platform::FolderAccess& access, const std::string& path) {
    const std::string name = path.empty() ? "." : path;
    const unsigned me = platform::effective_user_id();
    // Ownership comes first: a folder of another user's that others may also write to gets this
    // text, since its modes are not the user's to change.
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

// A folder that could not be opened: the folder at its place, when it could be looked at,
// or a folder of another user's on the way that keeps the user out, says what to do.
NotOpened why_not(const std::string& path, platform::NotReached reached) {
    // Just the error is moved out of `reached`; its other members are still read below.
    NotOpened why{std::nullopt, std::move(reached.error), reached.no_folder};
    if (reached.there && reached.there->is_folder) {
        if (auto refused = check_access(*reached.there, path); !refused) why.refusal = std::move(refused).error();
    } else if (const auto& by = reached.kept_out_by; by && by->access.owner != platform::effective_user_id()) {
        // The owner is known to differ here, so check_access gives its ownership text. A folder of
        // the user's own on the way is not blamed for its modes.
        if (auto refused = check_access(by->access, by->path); !refused) why.refusal = std::move(refused).error();
    }
    return why;
}

platform::Dir::Missing missing_of(Missing missing) {
    return missing == Missing::Create ? platform::Dir::Missing::Create : platform::Dir::Missing::Fail;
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

// Three outcomes: an open folder, an empty optional for a missing one under Leave, or the reason
// it was not opened.
bkf::Result<std::optional<platform::Dir>, NotOpened> open(const std::string& path, Missing missing) {
    auto dir = platform::Dir::reach(path, missing_of(missing));
    if (dir) return checked(std::move(dir).value());
    if (missing == Missing::Leave && dir.error().error.not_found()) return std::optional<platform::Dir>();
    return bkf::fail(why_not(path, std::move(dir).error()));
}

bkf::Result<std::optional<platform::Dir>, NotOpened> open_in(const platform::Dir& data, std::string_view name,
                                                              Missing missing) {
    auto dir = data.reach_in(name, missing_of(missing));
    if (dir) return checked(std::move(dir).value());
    if (missing == Missing::Leave && dir.error().error.not_found()) {
        // A link that leads nowhere is still something in the way.
        auto entry = data.entry_of(name);
        // A failed look at the entry also counts as missing; an entry that was found goes on to
        // why_not.
        if (!entry || !*entry) return std::optional<platform::Dir>();
    }
    return bkf::fail(why_not(data.path_of(name), std::move(dir).error()));
}

std::string data_dir_text(const std::string& path, const NotOpened& why) {
    // A refusal is already a whole message that names the folder, so nothing is put around it.
    if (why.refusal) return *why.refusal;
    return std::string(why.no_folder ? "cannot create data dir " : "cannot open data dir ") + path + ": " +
           why.error.text();
}

bkf::Result<std::optional<platform::Dir>, std::string> open_secrets(const platform::Dir& data, Missing missing) {
    auto dir = open_in(data, kSecretsName, missing);
    if (dir) return std::move(dir).value();
    const NotOpened& why = dir.error();
    const std::string path = data.path_of(kSecretsName);
    // The refusal is tested before no_folder, so advice on ownership or modes wins over the
    // general texts.
    if (why.refusal) return bkf::fail(*why.refusal);
    if (why.no_folder) return bkf::fail(path + " is not a folder: move it away, then try again");
    return bkf::fail("cannot open " + path + ": " + why.error.text());
}

std::optional<platform::Dir> paired_folder() {
    auto path = locate();
    if (!path) return std::nullopt;
    auto dir = open(*path, Missing::Leave);
    if (!dir || !*dir) return std::nullopt;
    // A missing "secrets" comes back as a success holding an empty optional and passes; an error
    // from open_secrets means not paired.
    if (!platform::is_regular_file(**dir, kConfigFileName) || !open_secrets(**dir, Missing::Leave)) return std::nullopt;
    // The folder that was checked is handed over still open, so the caller need not walk the path
    // again.
    return std::move(**dir);
}

}  // namespace data_folder
