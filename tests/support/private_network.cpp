/*
 * Moves the caller into a network namespace of its own with a running loopback interface and, when
 * given text, an /etc/hosts of its own. The namespaces are separated first, so that the later
 * steps leave the host's interface and mounts alone.
 */
#include "private_network.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace testsupport {

namespace {

bool loopback_up() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    // Adds to the flags just read, so those already set are kept.
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    ::close(fd);
    return ok;
}

bool private_hosts_file(const std::string& hosts) {
    char path[] = "/tmp/bkf-hosts-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return false;
    bool written = ::write(fd, hosts.data(), hosts.size()) == static_cast<ssize_t>(hosts.size());
    ::close(fd);
    // Mounts are made private first; on a shared mount the bind would spread to the namespace the
    // caller came from.
    bool mounted = written && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   ::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    ::unlink(path);  // the bind mount keeps the file's content reachable
    return mounted;
}

}  // namespace

bool enter_private_network(const std::string& hosts) {
    if (::unshare(CLONE_NEWNET | (hosts.empty() ? 0 : CLONE_NEWNS)) != 0) return false;
    if (!hosts.empty() && !private_hosts_file(hosts)) return false;
    return loopback_up();
}

}  // namespace testsupport
