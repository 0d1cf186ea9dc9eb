#include "common/platform.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>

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

IoResult<void> create_private_dir_all(const std::string& path) { return make_dirs(path, 0700); }

IoResult<void> tighten_dir(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return bkf::fail(IoError::from_errno(errno));
    struct stat st {};
    int rc = ::fstat(fd, &st);
    if (rc == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) rc = ::fchmod(fd, st.st_mode & 07700);
    int err = errno;
    ::close(fd);
    if (rc != 0) return bkf::fail(IoError::from_errno(err));
    return {};
}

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

IoResult<std::optional<FolderAccess>> folder_access(const std::string& path) {
    struct stat st {};
    if (::stat(path.empty() ? "." : path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<FolderAccess>();
        return bkf::fail(IoError::from_errno(errno));
    }
    if (!S_ISDIR(st.st_mode)) return bkf::fail(IoError::from_errno(ENOTDIR));
    return std::optional<FolderAccess>(FolderAccess{st.st_uid, (st.st_mode & 022) != 0});
}

bool make_private_dir(const std::string& path) {
    (void)::mkdir(path.c_str(), 0700);
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 077) == 0;
}

IoResult<void> remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return bkf::fail(IoError::from_errno(errno));
    return {};
}

namespace {

IoError not_regular(const std::string& path) { return IoError::plain(path + " is not a regular file"); }

// Reads an open file to its end and closes it.
IoResult<std::string> read_to_end(int fd) {
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size) + 1);
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return bkf::fail(IoError::from_errno(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

// Opens without waiting (a pipe with no writer would block the open itself) and keeps
// the descriptor only for a regular file.
IoResult<int> open_regular(const std::string& path, int flags, mode_t mode = 0) {
    int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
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
        return bkf::fail(S_ISDIR(st.st_mode) ? IoError::from_errno(EISDIR) : not_regular(path));
    }
    return fd;
}

}  // namespace

IoResult<std::string> read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bkf::fail(IoError::from_errno(errno));
    return read_to_end(fd);
}

IoResult<std::string> read_regular_file(const std::string& path) {
    auto fd = open_regular(path, O_RDONLY);
    if (!fd) return bkf::fail(std::move(fd).error());
    return read_to_end(*fd);
}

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

std::string folder_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The rename is only durable once the folder's entry list is on disk as well.
int sync_folder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    // Some file systems cannot sync a folder; the rename itself has still happened.
    return err == EINVAL ? 0 : err;
}

}  // namespace

IoResult<void> write_file_atomic(const std::string& path, std::string_view bytes, unsigned mode) {
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        tmp = path + std::string(kTempMarker) + random_suffix();
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd < 0 && (errno != EEXIST || attempt == 8)) return bkf::fail(IoError::from_errno(errno));
    }
    auto fail = [&](int err) -> IoResult<void> {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return bkf::fail(IoError::from_errno(err));
    };
    // The creation mode is filtered by the umask; an owner-only file must stay so.
    if ((mode & 077) == 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(errno);
    if (!write_all(fd, bytes) || ::fsync(fd) != 0) return fail(errno);
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
    if (int err = sync_folder(folder_of(path)); err != 0) return bkf::fail(IoError::from_errno(err));
    return {};
}

namespace {

void remove_temporaries_where(const std::string& folder, const std::function<bool(std::string_view)>& of_target) {
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return;
    while (const dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        auto marker = name.rfind(kTempMarker);
        if (marker != std::string_view::npos && marker + kTempMarker.size() < name.size() &&
            of_target(name.substr(0, marker)))
            ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

}  // namespace

void remove_stale_temporaries(const std::string& path) {
    const std::string target = name_of(path);
    remove_temporaries_where(folder_of(path), [&](std::string_view name) { return name == target; });
}

void remove_stale_temporaries_in(const std::string& folder, std::string_view extension) {
    remove_temporaries_where(folder, [&](std::string_view name) {
        return name.size() > extension.size() && name.ends_with(extension);
    });
}

namespace {

// The one way every lock file is opened: never through a link (whoever placed one could
// make us create or hold open a file of their choosing), not inherited by children, and
// only a regular file.
IoResult<int> open_lock_file(const std::string& path) { return open_regular(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600); }

}  // namespace

IoResult<FileLock> FileLock::acquire(const std::string& path) {
    auto fd = open_lock_file(path);
    if (!fd) return bkf::fail(std::move(fd).error());
    while (::flock(*fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(*fd);
        return bkf::fail(IoError::from_errno(err));
    }
    return FileLock(*fd);
}

IoResult<std::optional<FileLock>> FileLock::try_acquire(const std::string& path) {
    auto fd = open_lock_file(path);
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

IoResult<std::string> read_regular_file_no_link(const std::string& path) {
    auto fd = open_regular(path, O_RDONLY | O_NOFOLLOW);
    if (!fd) return bkf::fail(std::move(fd).error());
    return read_to_end(*fd);
}

IoResult<void> rename_to_free_name(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        return bkf::fail(IoError::from_errno(errno));
    return {};
}

}  // namespace platform
