#include "test_user.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "process.hpp"
#include "temp_dir.hpp"

namespace testsupport {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Test users of runs that died without cleaning up are found here (one file per user,
// holding the creating process id) and removed by the next fixture.
constexpr const char* kUserRegistry = "/tmp/bkf-sshd-users";

std::string registry_file(const std::string& name) { return std::string(kUserRegistry) + "/" + name; }

Command cmd(std::string program, std::vector<std::string> args) {
    Command c;
    c.program = std::move(program);
    c.args = std::move(args);
    return c;
}

// Serialises useradd/userdel across test processes (they lock /etc/passwd and give up
// quickly when another holds it).
class UsersLock {
public:
    UsersLock() {
        ::mkdir(kUserRegistry, 0700);
        fd_ = ::open(registry_file(".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~UsersLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    UsersLock(const UsersLock&) = delete;
    UsersLock& operator=(const UsersLock&) = delete;

private:
    int fd_ = -1;
};

bool userdel(const std::string& name) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        auto r = run(cmd("userdel", {"-r", name}));
        if (r.ok() && r->exit_code &&
            (*r->exit_code == 0 || *r->exit_code == 6 /* no such user */ ||
             *r->exit_code == 12 /* home already gone */))
            return true;
        std::this_thread::sleep_for(100ms);  // a process of the user is still ending
    }
    return false;
}

// "<pid> <pid namespace>": a process id means something only in its own namespace.
std::string owner_record() {
    std::error_code ec;
    auto ns = fs::read_symlink("/proc/self/ns/pid", ec);
    return std::to_string(::getpid()) + " " + (ec ? std::string("?") : ns.string());
}

void remove_stale_users() {
    DIR* d = ::opendir(kUserRegistry);
    if (!d) return;
    const std::string mine = owner_record();
    const std::string my_ns = mine.substr(mine.find(' ') + 1);
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind("bkf-t-", 0) != 0) continue;
        std::istringstream owner(read_file(registry_file(name)));
        long pid = -1;
        std::string ns;
        owner >> pid >> ns;
        if (!ns.empty() && ns != my_ns) continue;  // its creator may live in another namespace
        if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) stale.push_back(name);
    }
    ::closedir(d);
    for (const auto& name : stale)
        if (userdel(name)) ::unlink(registry_file(name).c_str());
}

std::string random_name() {
    static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string s = "bkf-t-";
    for (int i = 0; i < 10; ++i) s += kAlphabet[pick(rd)];
    return s;
}

}  // namespace

TestUser::TestUser(const std::string& shell) {
    UsersLock lock;
    remove_stale_users();
    for (int attempt = 0; attempt < 5 && name_.empty(); ++attempt) {
        std::string name = random_name();
        if (::getpwnam(name.c_str()) != nullptr) continue;
        // Registered first, so a run that dies right after useradd is still cleaned up.
        {
            std::ofstream out(registry_file(name), std::ios::binary | std::ios::trunc);
            out << owner_record();
            if (!out) throw std::runtime_error("cannot write " + registry_file(name));
        }
        ::chmod(registry_file(name).c_str(), 0600);
        auto made = run(cmd("useradd", {"-m", "-s", shell, name}));
        if (!made.ok()) throw std::runtime_error("useradd: " + made.error());
        if (!made->exited_with(0)) throw std::runtime_error("useradd failed: " + made->err + made->out);
        name_ = name;
    }
    if (name_.empty()) throw std::runtime_error("could not pick a free user name");
    passwd* pw = ::getpwnam(name_.c_str());
    if (pw == nullptr) throw std::runtime_error("the new user " + name_ + " is unknown");
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
}

TestUser::~TestUser() {
    UsersLock lock;
    if (userdel(name_)) ::unlink(registry_file(name_).c_str());
}

bool TestUser::can_create() {
    return ::geteuid() == 0 && (::access("/usr/sbin/useradd", X_OK) == 0 || ::access("/sbin/useradd", X_OK) == 0);
}

}  // namespace testsupport
