#include "common/platform.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace platform {

IoError IoError::from_errno(int code) { return IoError{code, std::strerror(code)}; }
IoError IoError::plain(std::string message) { return IoError{0, std::move(message)}; }

std::string IoError::text() const {
    if (code == 0) return message;
    return message + " (os error " + std::to_string(code) + ")";
}

bool IoError::not_found() const { return code == ENOENT; }

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    std::string s(v);
    if (!text::is_valid_utf8(s)) return std::nullopt;
    return s;
}

std::string join_path(std::string_view left, std::string_view right) {
    std::string out(left);
    if (!out.empty() && out.back() != '/') out += '/';
    out += right;
    return out;
}

namespace {

bkf::Result<std::string, std::string> xdg_base(const char* var, const char* fallback) {
    if (auto v = env_text(var); v && !v->empty() && v->front() == '/') return *v;
    auto home = env_text("HOME");
    if (!home || home->empty()) return bkf::fail(std::string("HOME not set"));
    return join_path(*home, fallback);
}

}  // namespace

bkf::Result<std::string, std::string> config_home() { return xdg_base("XDG_CONFIG_HOME", ".config"); }
bkf::Result<std::string, std::string> data_home() { return xdg_base("XDG_DATA_HOME", ".local/share"); }

std::optional<std::string> parent_dir(std::string_view path) {
    const auto end = path.find_last_not_of('/');
    if (end == std::string_view::npos) return std::nullopt;
    const auto slash = path.rfind('/', end);
    if (slash == std::string_view::npos) return std::string();
    const auto keep = path.find_last_not_of('/', slash);
    if (keep == std::string_view::npos) return std::string("/");
    return std::string(path.substr(0, keep + 1));
}

namespace {

IoResult<void> make_dirs(const std::string& path, mode_t mode) {
    if (path.empty()) return {};
    if (::mkdir(path.c_str(), mode) == 0) return {};
    int err = errno;
    if (err != ENOENT) {
        if (is_directory(path)) return {};
        return bkf::fail(IoError::from_errno(err));
    }
    std::string parent = parent_dir(path).value_or("");
    if (parent.empty() || parent == path) return bkf::fail(IoError::plain("failed to create whole tree"));
    BKF_TRY(make_dirs(parent, mode));
    if (::mkdir(path.c_str(), mode) == 0) return {};
    err = errno;
    if (is_directory(path)) return {};
    return bkf::fail(IoError::from_errno(err));
}

}  // namespace

IoResult<void> create_dir_all(const std::string& path) { return make_dirs(path, 0777); }

IoResult<std::string> canonical_path(const std::string& path) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) return bkf::fail(IoError::from_errno(errno));
    return std::string(buf);
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_special_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

bool is_own_socket(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid();
}

IoResult<std::string> executable_path() { return canonical_path("/proc/self/exe"); }

unsigned user_id() { return ::getuid(); }

unsigned effective_user_id() { return ::geteuid(); }

struct Dir::Descriptor {
    explicit Descriptor(int opened) : fd(opened) {}
    ~Descriptor() { ::close(fd); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd;
};

namespace {

// The last component of a path and the folder that holds it ("" for a bare name);
// nothing for "/" and "", which have none.
struct LastPart {
    std::string parent;
    std::string name;
};

std::optional<LastPart> last_part(std::string_view path) {
    auto parent = parent_dir(path);
    if (!parent) return std::nullopt;
    const auto end = path.find_last_not_of('/');
    const auto slash = path.rfind('/', end);
    const auto start = slash == std::string_view::npos ? 0 : slash + 1;
    return LastPart{std::move(*parent), std::string(path.substr(start, end + 1 - start))};
}

}  // namespace

namespace {

// A descriptor held for one step of a walk.
class Held {
public:
    Held() = default;
    explicit Held(int fd) : fd_(fd) {}
    Held(Held&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Held& operator=(Held&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

// Folders on the way are held only to pass through: that needs no right to read them.
constexpr int kPass = O_PATH | O_DIRECTORY | O_CLOEXEC;
constexpr int kRead = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// As many links as the system itself follows in one path.
constexpr int kMaxLinks = 40;

std::vector<std::string> parts_of(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at < path.size()) {
        auto slash = path.find('/', at);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > at) parts.emplace_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return parts;
}

FolderAccess access_from(const struct stat& st) {
    return FolderAccess{st.st_uid, (st.st_mode & 022) != 0, S_ISDIR(st.st_mode)};
}

// Where the held folder stands, as the system names it.
std::optional<std::string> path_of_held(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::string out(PATH_MAX, '\0');
    ssize_t n = ::readlink(link, out.data(), out.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= out.size() || out[0] != '/') return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<NotReached::KeptOut> kept_out_at(int held) {
    struct stat st {};
    auto path = path_of_held(held);
    if (!path || ::fstat(held, &st) != 0) return std::nullopt;
    return NotReached::KeptOut{std::move(*path), access_from(st)};
}

// The folder that keeps the user from passing `name` in `held`, when that is certain:
// `held` itself when the user may not look into it, else, for a link, the folder that
// keeps them out on the way it leads, followed the same way from where it stands. A link
// the system refuses to follow (one of another user in a shared sticky folder) names no
// folder, nor does anything else.
std::optional<NotReached::KeptOut> keeping_out(int held, const std::string& name, int links) {
    struct stat st {};
    if (::fstatat(held, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == EACCES ? kept_out_at(held) : std::nullopt;
    if (!S_ISLNK(st.st_mode) || links >= kMaxLinks) return std::nullopt;
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlinkat(held, name.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    Held from(::openat(held, target.front() == '/' ? "/" : ".", kPass));
    if (from.get() < 0) return std::nullopt;
    for (const auto& part : parts_of(target)) {
        Held next(::openat(from.get(), part.c_str(), kPass));
        if (next.get() < 0) return errno == EACCES ? keeping_out(from.get(), part, links + 1) : std::nullopt;
        from = std::move(next);
    }
    return std::nullopt;
}

// One step of a walk: the entry `name` in `held`, made first when missing and asked for.
// The last step opens the folder to read; the others only to pass through.
bkf::Result<Held, NotReached> step(int held, const std::string& name, bool last, Dir::Missing missing) {
    const int flags = last ? kRead : kPass;
    Held next(::openat(held, name.c_str(), flags));
    int err = next.get() < 0 ? errno : 0;
    int made = 0;
    // A folder that whoever may write here removes between the two steps is made again.
    for (int attempt = 0; err == ENOENT && missing == Dir::Missing::Create && attempt < 3; ++attempt) {
        made = ::mkdirat(held, name.c_str(), 0700) == 0 ? 0 : errno;
        next = Held(::openat(held, name.c_str(), flags));
        err = next.get() < 0 ? errno : 0;
    }
    if (err == 0) return next;
    NotReached why;
    why.error = IoError::from_errno(err);
    if (made != 0 && made != EEXIST) {
        why.error = IoError::from_errno(made);
        why.no_folder = true;
    } else if (err == ENOTDIR || err == ENOENT) {
        // Something that is not a folder holds the name (or nothing does).
        why.no_folder = true;
        if (err == ENOTDIR && last && missing == Dir::Missing::Create) why.error = IoError::from_errno(EEXIST);
    } else if (err == EACCES) {
        // The folder itself may keep the user out while the way to it is open.
        Held there(last ? ::openat(held, name.c_str(), kPass) : -1);
        struct stat st {};
        if (there.get() >= 0 && ::fstat(there.get(), &st) == 0) why.there = access_from(st);
        else why.kept_out_by = keeping_out(held, name, 0);
    }
    return bkf::fail(std::move(why));
}

}  // namespace

namespace {

NotReached not_reached(int err) {
    NotReached why;
    why.error = IoError::from_errno(err);
    return why;
}

}  // namespace

bkf::Result<Dir, NotReached> Dir::walk(int from, std::string_view path, Missing missing, std::string shown) {
    const auto parts = parts_of(path);
    Held start;
    int held = from;
    if (!path.empty() && path.front() == '/') {
        start = Held(::open("/", parts.empty() ? kRead : kPass));
        if (start.get() < 0) return bkf::fail(not_reached(errno));
        held = start.get();
    }
    if (parts.empty()) {
        // "/" itself, or the folder walked from.
        Held self(start.get() >= 0 ? start.release() : ::openat(from, ".", kRead));
        if (self.get() < 0) return bkf::fail(not_reached(errno));
        return Dir(std::make_shared<const Descriptor>(self.release()), std::move(shown));
    }
    Held current;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto next = step(held, parts[i], i + 1 == parts.size(), missing);
        if (!next) return bkf::fail(std::move(next).error());
        current = std::move(next).value();
        held = current.get();
    }
    return Dir(std::make_shared<const Descriptor>(current.release()), std::move(shown));
}

bkf::Result<Dir, NotReached> Dir::reach(const std::string& path, Missing missing) {
    return walk(AT_FDCWD, path, missing, path);
}

bkf::Result<Dir, NotReached> Dir::reach_in(std::string_view name, Missing missing) const {
    return walk(fd(), name, missing, path_of(name));
}

namespace {

IoResult<Dir> plain(bkf::Result<Dir, NotReached> reached) {
    if (!reached) return bkf::fail(std::move(reached).error().error);
    return std::move(reached).value();
}

}  // namespace

IoResult<Dir> Dir::open(const std::string& path) { return plain(reach(path, Missing::Fail)); }

IoResult<Dir> Dir::create_private(const std::string& path) { return plain(reach(path, Missing::Create)); }

IoResult<Dir> Dir::open_dir(std::string_view name) const { return plain(reach_in(name, Missing::Fail)); }

IoResult<Dir> Dir::create_private_dir(std::string_view name) const { return plain(reach_in(name, Missing::Create)); }

int Dir::fd() const { return fd_->fd; }

bool is_regular_file(const Dir& dir, std::string_view name) {
    struct stat st {};
    return ::fstatat(dir.fd(), std::string(name).c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
}

IoResult<std::optional<FolderAccess>> Dir::entry_of(std::string_view name) const {
    struct stat st {};
    if (::fstatat(fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return std::optional<FolderAccess>(access_from(st));
    if (errno == ENOENT) return std::optional<FolderAccess>();
    return bkf::fail(IoError::from_errno(errno));
}

IoResult<void> Dir::writable() const {
    if (::faccessat(fd(), ".", W_OK | X_OK, AT_EACCESS) != 0) return bkf::fail(IoError::from_errno(errno));
    return {};
}

IoResult<FolderAccess> Dir::access() const {
    struct stat st {};
    if (::fstat(fd(), &st) != 0) return bkf::fail(IoError::from_errno(errno));
    return access_from(st);
}

IoResult<void> Dir::tighten() const {
    struct stat st {};
    if (::fstat(fd(), &st) != 0) return bkf::fail(IoError::from_errno(errno));
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::fchmod(fd(), st.st_mode & 07700) != 0)
        return bkf::fail(IoError::from_errno(errno));
    return {};
}

IoResult<FileInDir> locate_file(const std::string& path) {
    auto last = last_part(path);
    if (!last) return bkf::fail(IoError::from_errno(path.empty() ? ENOENT : EISDIR));
    auto dir = Dir::open(last->parent);
    if (!dir) return bkf::fail(std::move(dir).error());
    return FileInDir{std::move(dir).value(), std::move(last->name)};
}

bool make_private_dir(const std::string& path) {
    (void)::mkdir(path.c_str(), 0700);
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 077) == 0;
}

IoResult<void> remove_file(const Dir& dir, std::string_view name) {
    if (::unlinkat(dir.fd(), std::string(name).c_str(), 0) != 0) return bkf::fail(IoError::from_errno(errno));
    return {};
}

namespace {

constexpr std::string_view kNotRegular = " is not a regular file";

IoError not_regular(const std::string& path) { return IoError::plain(path + std::string(kNotRegular)); }

constexpr std::string_view kLargerThan = " is larger than ";

std::string size_text(std::size_t bytes) {
    if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    if (bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
    return std::to_string(bytes) + " bytes";
}

IoError larger_than(const std::string& path, std::size_t limit) {
    return IoError::plain(path + std::string(kLargerThan) + size_text(limit));
}

// Reads an open file to its end, at most `limit` bytes, and closes it. What the file
// says of its size only serves to refuse it early: the reading itself stops at the bound.
IoResult<std::string> read_to_end(int fd, std::size_t limit, const std::string& path) {
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > limit) {
        ::close(fd);
        return bkf::fail(larger_than(path, limit));
    }
    char buf[65536];
    for (;;) {
        // One byte beyond the bound tells a file that is larger.
        const std::size_t room = std::min(sizeof buf, limit + 1 - out.size());
        ssize_t n = ::read(fd, buf, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return bkf::fail(IoError::from_errno(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > limit) {
            ::close(fd);
            return bkf::fail(larger_than(path, limit));
        }
    }
    ::close(fd);
    return out;
}

// Opens without waiting (a pipe with no writer would block the open itself) and keeps
// the descriptor only for a regular file.
IoResult<int> open_regular(const Dir& dir, std::string_view name, int flags, mode_t mode = 0,
                           std::int64_t* modified_ns = nullptr) {
    int fd = ::openat(dir.fd(), std::string(name).c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) return bkf::fail(IoError::from_errno(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return bkf::fail(IoError::from_errno(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        // A folder gets the system's own words, as reading it would.
        return bkf::fail(S_ISDIR(st.st_mode) ? IoError::from_errno(EISDIR) : not_regular(dir.path_of(name)));
    }
    if (modified_ns != nullptr)
        *modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return fd;
}

}  // namespace

IoResult<std::string> read_file(const std::string& path, std::size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bkf::fail(IoError::from_errno(errno));
    return read_to_end(fd, limit, path);
}

IoResult<std::string> read_regular_file(const Dir& dir, std::string_view name, std::size_t limit,
                                        std::int64_t* modified_ns) {
    auto fd = open_regular(dir, name, O_RDONLY, 0, modified_ns);
    if (!fd) return bkf::fail(std::move(fd).error());
    return read_to_end(*fd, limit, dir.path_of(name));
}

bool too_large(const IoError& e) { return e.code == 0 && e.message.find(kLargerThan) != std::string::npos; }

bool not_a_regular_file(const IoError& e) { return e.code == 0 && e.message.ends_with(kNotRegular); }

namespace {

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

namespace {

constexpr std::string_view kTempMarker = ".tmp-";

std::string random_suffix() {
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
        // Without the kernel's source the pid and the clock still differ between runs;
        // a clash only means another try.
        timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        value = static_cast<std::uint64_t>(::getpid()) << 40 ^ static_cast<std::uint64_t>(now.tv_nsec) ^
                static_cast<std::uint64_t>(now.tv_sec) << 30;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// The rename is only durable once the folder's entry list is on disk as well.
int sync_folder(const Dir& dir) {
    int err = ::fsync(dir.fd()) == 0 ? 0 : errno;
    // Some file systems cannot sync a folder; the rename itself has still happened.
    return err == EINVAL ? 0 : err;
}

}  // namespace

IoResult<void> write_file_atomic(const Dir& dir, std::string_view name, std::string_view bytes, unsigned mode) {
    const std::string target(name);
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        tmp = target + std::string(kTempMarker) + random_suffix();
        fd = ::openat(dir.fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      static_cast<mode_t>(mode));
        if (fd < 0 && (errno != EEXIST || attempt == 8)) return bkf::fail(IoError::from_errno(errno));
    }
    auto fail = [&](int err) -> IoResult<void> {
        if (fd >= 0) ::close(fd);
        ::unlinkat(dir.fd(), tmp.c_str(), 0);
        return bkf::fail(IoError::from_errno(err));
    };
    // The creation mode is filtered by the umask; an owner-only file must stay so.
    if ((mode & 077) == 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(errno);
    if (!write_all(fd, bytes) || ::fsync(fd) != 0) return fail(errno);
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0 || ::renameat(dir.fd(), tmp.c_str(), dir.fd(), target.c_str()) != 0) return fail(errno);
    if (int err = sync_folder(dir); err != 0) return bkf::fail(IoError::from_errno(err));
    return {};
}

namespace {

void remove_temporaries_where(const Dir& dir, const std::function<bool(std::string_view)>& of_target) {
    // A descriptor of its own: reading the entries moves the position of the one it reads with.
    int fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return;
    }
    while (const dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        auto marker = name.rfind(kTempMarker);
        if (marker != std::string_view::npos && marker + kTempMarker.size() < name.size() &&
            of_target(name.substr(0, marker)))
            ::unlinkat(dir.fd(), e->d_name, 0);
    }
    ::closedir(d);
}

}  // namespace

void remove_stale_temporaries(const Dir& dir, std::string_view name) {
    remove_temporaries_where(dir, [&](std::string_view target) { return target == name; });
}

void remove_stale_temporaries_in(const Dir& dir, std::string_view extension) {
    remove_temporaries_where(dir, [&](std::string_view target) {
        return target.size() > extension.size() && target.ends_with(extension);
    });
}

namespace {

// The one way every lock file is opened: never through a link (whoever placed one could
// make us create or hold open a file of their choosing), not inherited by children, and
// only a regular file.
IoResult<int> open_lock_file(const Dir& dir, std::string_view name) {
    return open_regular(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
}

}  // namespace

IoResult<FileLock> FileLock::acquire(const Dir& dir, std::string_view name) {
    auto fd = open_lock_file(dir, name);
    if (!fd) return bkf::fail(std::move(fd).error());
    while (::flock(*fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(*fd);
        return bkf::fail(IoError::from_errno(err));
    }
    return FileLock(*fd);
}

IoResult<std::optional<FileLock>> FileLock::try_acquire(const Dir& dir, std::string_view name) {
    auto fd = open_lock_file(dir, name);
    if (!fd) return bkf::fail(std::move(fd).error());
    if (::flock(*fd, LOCK_EX | LOCK_NB) == 0) return std::optional<FileLock>(FileLock(*fd));
    int err = errno;
    ::close(*fd);
    if (err == EWOULDBLOCK) return std::optional<FileLock>();
    return bkf::fail(IoError::from_errno(err));
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

IoResult<std::string> read_regular_file_no_link(const Dir& dir, std::string_view name, std::size_t limit) {
    auto fd = open_regular(dir, name, O_RDONLY | O_NOFOLLOW);
    if (!fd) return bkf::fail(std::move(fd).error());
    return read_to_end(*fd, limit, dir.path_of(name));
}

IoResult<void> rename_to_free_name(const Dir& dir, std::string_view from, std::string_view to) {
    const std::string old_name(from), new_name(to);
    if (::renameat2(dir.fd(), old_name.c_str(), dir.fd(), new_name.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return bkf::fail(IoError::from_errno(errno));
    // No flags here: a new link never replaces what holds its name, and it is the entry
    // itself that is linked (a link is not followed).
    if (::linkat(dir.fd(), old_name.c_str(), dir.fd(), new_name.c_str(), 0) == 0) {
        if (::unlinkat(dir.fd(), old_name.c_str(), 0) == 0) return {};
        const int err = errno;
        ::unlinkat(dir.fd(), new_name.c_str(), 0);
        return bkf::fail(IoError::from_errno(err));
    }
    if (errno == EEXIST) return bkf::fail(IoError::from_errno(EEXIST));
    // Nothing can be linked (a folder, or a file system without links): a rename onto a
    // name seen free.
    struct stat st {};
    if (::fstatat(dir.fd(), new_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return bkf::fail(IoError::from_errno(EEXIST));
    if (errno != ENOENT) return bkf::fail(IoError::from_errno(errno));
    if (::renameat(dir.fd(), old_name.c_str(), dir.fd(), new_name.c_str()) != 0)
        return bkf::fail(IoError::from_errno(errno));
    return {};
}

IoResult<void> remove_entry(const Dir& dir, std::string_view name) {
    const std::string entry(name);
    if (::unlinkat(dir.fd(), entry.c_str(), 0) == 0) return {};
    if (errno != EISDIR && errno != EPERM) return bkf::fail(IoError::from_errno(errno));
    if (::unlinkat(dir.fd(), entry.c_str(), AT_REMOVEDIR) != 0) return bkf::fail(IoError::from_errno(errno));
    return {};
}

}  // namespace platform
