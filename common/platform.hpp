// The few operating-system calls both programs need, behind one header so another
// platform can supply its own implementation file.
#pragma once

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// Absolute path with every link, "." and ".." resolved.
IoResult<std::string> canonical_path(const std::string& path);
bool is_directory(const std::string& path);
bool is_regular_file(const std::string& path);
class Dir;
// Whether a regular file stands at the name in the folder (links followed).
bool is_regular_file(const Dir& dir, std::string_view name);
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

// The owner and permission bits of a folder.
struct FolderAccess {
    unsigned owner = 0;
    bool others_may_write = false;  // the group or everyone may add, remove or rename entries
    bool is_folder = true;          // false: something else stands there
};

struct FileInDir;

// Why a folder was not reached, with what was seen on the way, so that a refusal can name
// the folder really at fault and no path has to be looked at again.
struct NotReached {
    IoError error;
    // No folder stands at the place: nothing (and none could be made there), or something
    // else, such as a file.
    bool no_folder = false;
    // A folder stands at the place that could be passed to but not opened: its owner and modes.
    std::optional<FolderAccess> there;
    // A folder on the way that the user may not pass through, when the failure is certainly
    // its doing: where it stands, after links, as the system names it, and its owner.
    struct KeptOut {
        std::string path;
        FolderAccess access;
    };
    std::optional<KeptOut> kept_out_by;
};

// An open folder. What is in it is reached through it, so once it is open, renaming or
// swapping it, or any folder above it, changes nothing for its holder. Copies share the
// one descriptor, which closes with the last of them.
class Dir {
public:
    // The folder at the path ("" is the working folder), links followed: what is opened is
    // what its holder examines and uses. The path is followed one folder at a time, each
    // folder on the way held only to pass through, so folders the user may pass through
    // but not read are no obstacle.
    static IoResult<Dir> open(const std::string& path);
    // The same after creating the folder when it is missing, together with its missing
    // parents, each owner only and each made in the folder opened just before it.
    // Something other than a folder at its place gives "File exists".
    static IoResult<Dir> create_private(const std::string& path);
    // open() or create_private(), telling why it failed.
    enum class Missing { Create, Fail };
    static bkf::Result<Dir, NotReached> reach(const std::string& path, Missing missing);

    // A folder in this one, opened as open() opens one.
    IoResult<Dir> open_dir(std::string_view name) const;
    // The same after creating it, owner only, when it is missing.
    IoResult<Dir> create_private_dir(std::string_view name) const;
    bkf::Result<Dir, NotReached> reach_in(std::string_view name, Missing missing) const;
    // What stands at the name in this folder, a link itself (not followed); nothing when
    // nothing does.
    IoResult<std::optional<FolderAccess>> entry_of(std::string_view name) const;
    // Whether the user may create and remove entries in the folder; the system's reason when not.
    IoResult<void> writable() const;

    // The path it was opened by, for messages; path_of names something in it.
    const std::string& path() const { return path_; }
    std::string path_of(std::string_view name) const { return join_path(path_, name); }
    int fd() const;

    // Of the open folder itself, whatever its name leads to now.
    IoResult<FolderAccess> access() const;
    // Takes group and other access away when the folder is this user's; anything else is left.
    IoResult<void> tighten() const;

private:
    friend IoResult<FileInDir> locate_file(const std::string& path);
    struct Descriptor;
    Dir(std::shared_ptr<const Descriptor> fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    static bkf::Result<Dir, NotReached> walk(int from, std::string_view path, Missing missing, std::string shown);

    std::shared_ptr<const Descriptor> fd_;
    std::string path_;
};

// A file named by a path, for files outside the data folder: the folder holding it,
// reached as any path is (links followed), and its name there.
struct FileInDir {
    Dir dir;
    std::string name;
};
IoResult<FileInDir> locate_file(const std::string& path);

// Creates the folder (not its parents) private to the user, and checks that what is
// there now is a real folder of the running user's that nobody else may enter: a
// folder someone else made first must not be used. False when it is not so.
bool make_private_dir(const std::string& path);

// Removes a file (not a folder) from the folder.
IoResult<void> remove_file(const Dir& dir, std::string_view name);

// Every read is bounded by what suits the file: a file that is larger, or grows larger
// while it is read, fails naming the file ("… is larger than 1 MiB") and is never taken
// into memory whole, whatever size it claims.
inline constexpr std::size_t kKiB = 1024;
inline constexpr std::size_t kMiB = 1024 * kKiB;

IoResult<std::string> read_file(const std::string& path, std::size_t limit);
// A file in the folder that must be a regular one: anything else there (a pipe, a
// socket, a device, which could block or never end) fails at once, without waiting for a
// writer; its error names the file by dir.path_of(name). Gives the time of the last
// change of what was read, in nanoseconds since the epoch, when asked.
IoResult<std::string> read_regular_file(const Dir& dir, std::string_view name, std::size_t limit,
                                        std::int64_t* modified_ns = nullptr);
// The same, for a file that must be in the folder itself: a link there is not followed
// ("Too many levels of symbolic links").
IoResult<std::string> read_regular_file_no_link(const Dir& dir, std::string_view name, std::size_t limit);
// Whether a failed read was refused for its size.
bool too_large(const IoError& e);
// Whether a failed read met something other than a regular file (a folder aside).
bool not_a_regular_file(const IoError& e);
// Renames what is at `from` in the folder (a link itself, never what it points to) to
// `to` there, which must be free: something already there is never replaced ("File
// exists"). Where the file system takes no flags with a rename (network and user-space
// file systems), the entry is linked to the new name and unlinked from the old one, or,
// where it cannot be linked either (a folder), renamed once the name was seen free;
// callers make sure that no one else creates entries in the folder meanwhile.
IoResult<void> rename_to_free_name(const Dir& dir, std::string_view from, std::string_view to);
// Removes what is at the name: a file, a link, a pipe, or a folder that is empty.
IoResult<void> remove_entry(const Dir& dir, std::string_view name);
// Writes the bytes to a temporary file of a unique name in the folder (created
// exclusively, never through a link), flushes it to disk, renames it over the named file
// and flushes the folder, so readers see the old content or the new, never a part, and
// a crash right after cannot bring the old one back.
IoResult<void> write_file_atomic(const Dir& dir, std::string_view name, std::string_view bytes, unsigned mode);
// Removes the temporary files that writes of this file killed half-way left behind.
// Only safe while no other write of the same file can be under way (under a lock).
void remove_stale_temporaries(const Dir& dir, std::string_view name);
// The same for every file in the folder whose name ends in `extension`, such as ".secret".
void remove_stale_temporaries_in(const Dir& dir, std::string_view extension);

// An exclusive advisory lock on a file in the folder (created when missing), held until
// destroyed. The file is never opened through a link and must be a regular file.
class FileLock {
public:
    static IoResult<FileLock> acquire(const Dir& dir, std::string_view name);
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    ~FileLock();

    // Takes the lock only when nobody holds it; nothing when another does.
    static IoResult<std::optional<FileLock>> try_acquire(const Dir& dir, std::string_view name);

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace platform
