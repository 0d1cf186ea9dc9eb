// The few operating-system calls both programs need, behind one header so another
// platform can supply its own implementation file.
#pragma once

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace platform {

// An input or output failure: the system's message and code, or a plain message.
struct IoError {
    int code = 0;  // errno; 0 when the failure has no system code
    std::string message;

    static IoError from_errno(int code);
    static IoError plain(std::string message);
    // "No such file or directory (os error 2)", or the plain message.
    std::string text() const;
    bool not_found() const;
};

template <class T>
using IoResult = bkf::Result<T, IoError>;

// The variable's value when it is set and valid UTF-8; nothing otherwise.
std::optional<std::string> env_text(const char* name);

// A bound that the variable (whole seconds) may only shorten: unset, 0, anything but
// plain digits, or more than the bound itself gives the bound.
inline std::chrono::seconds env_shortened(const char* name, std::chrono::seconds bound) {
    auto text = env_text(name);
    if (!text) return bound;
    std::uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), seconds);
    if (ec != std::errc() || end != text->data() + text->size() || seconds == 0 ||
        seconds > static_cast<std::uint64_t>(bound.count()))
        return bound;
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

// Joins two path parts with one separator unless the left part is empty or already
// ends with one.
std::string join_path(std::string_view left, std::string_view right);

// The user's configuration base folder ($XDG_CONFIG_HOME when absolute, else
// $HOME/.config); the error names the missing variable.
bkf::Result<std::string, std::string> config_home();
// The user's data base folder ($XDG_DATA_HOME when absolute, else $HOME/.local/share).
bkf::Result<std::string, std::string> data_home();

// Creates a folder and its missing parents; an existing folder and an empty path are
// success.
IoResult<void> create_dir_all(const std::string& path);
// The same, but every folder it creates is readable by the owner alone (0700); existing
// folders are left as they are.
IoResult<void> create_private_dir_all(const std::string& path);
// Takes group and other access away from a folder of this user's; anything else is left.
IoResult<void> tighten_dir(const std::string& path);

// Absolute path with every link, "." and ".." resolved.
IoResult<std::string> canonical_path(const std::string& path);
bool is_directory(const std::string& path);
bool is_regular_file(const std::string& path);
// Whether anything is at the path (links followed).
bool exists(const std::string& path);
// Whether something other than a regular file or a folder is at the path (a device, a
// pipe, a socket): reading one could block or never end.
bool is_special_file(const std::string& path);
// Whether the path is a socket owned by the running user (links followed).
bool is_own_socket(const std::string& path);

// The running program's own executable, every link resolved.
IoResult<std::string> executable_path();

// The folder holding `path` ("" for a bare name); nothing for "/" and "". Trailing
// separators are not a level: the parent of "a/b/" is "a".
std::optional<std::string> parent_dir(std::string_view path);

// The running user's numeric id.
unsigned user_id();
// The id whose rights the program acts with (differs from user_id() in a set-uid run).
unsigned effective_user_id();

// The owner and permission bits of a folder (links followed).
struct FolderAccess {
    unsigned owner = 0;
    bool others_may_write = false;  // the group or everyone may add, remove or rename entries
};
// Nothing when nothing is there; "Not a directory" when something else is.
IoResult<std::optional<FolderAccess>> folder_access(const std::string& path);

// Creates the folder (not its parents) private to the user, and checks that what is
// there now is a real folder of the running user's that nobody else may enter: a
// folder someone else made first must not be used. False when it is not so.
bool make_private_dir(const std::string& path);

// Removes a file (not a folder).
IoResult<void> remove_file(const std::string& path);

IoResult<std::string> read_file(const std::string& path);
// The same for a file that must be a regular one: anything else at the path (a pipe, a
// socket, a device, which could block or never end) fails at once, without waiting for
// a writer.
IoResult<std::string> read_regular_file(const std::string& path);
// The same, for a file that must be at the path itself: a link there is not followed
// ("Too many levels of symbolic links").
IoResult<std::string> read_regular_file_no_link(const std::string& path);
// Renames what is at `from` (a link itself, never what it points to) to `to`, which must
// be free: something already there is never replaced ("File exists").
IoResult<void> rename_to_free_name(const std::string& from, const std::string& to);
// Writes the bytes to a temporary file of a unique name beside the target (created
// exclusively, never through a link), flushes it to disk, renames it over the target and
// flushes the folder, so readers see the old content or the new, never a part, and a
// crash right after cannot bring the old one back.
IoResult<void> write_file_atomic(const std::string& path, std::string_view bytes, unsigned mode);
// Removes the temporary files that writes of this target killed half-way left behind.
// Only safe while no other write of the same target can be under way (under a lock).
void remove_stale_temporaries(const std::string& path);
// The same for every target in the folder whose name ends in `extension`, such as ".secret".
void remove_stale_temporaries_in(const std::string& folder, std::string_view extension);

// An exclusive advisory lock on a file (created when missing), held until destroyed.
// The file is never opened through a link and must be a regular file.
class FileLock {
public:
    static IoResult<FileLock> acquire(const std::string& path);
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    ~FileLock();

    // Takes the lock only when nobody holds it; nothing when another does.
    static IoResult<std::optional<FileLock>> try_acquire(const std::string& path);

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace platform
