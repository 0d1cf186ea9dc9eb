/*
 * Reserves addresses in 127.0.0.x whose port 22 can be bound, across processes. claim goes up
 * through the last octet and for each candidate takes a file lock first, then tries to bind the
 * port; a failure in either moves it on to the next. The object keeps the lock's descriptor, so
 * the address stays reserved after the socket is closed or released, until the object is reset or
 * destroyed.
 */
#include "loopback_claim.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace testsupport {

namespace {

constexpr const char* kLockDir = "/tmp/bkf-loopback-22";

int bind_port22(const std::string& address, bool listen) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // As sshd does, so connections of an earlier server in TIME_WAIT do not block it.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(22);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || (listen && ::listen(fd, 64) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

LoopbackClaim LoopbackClaim::claim(bool listen, int first_host_octet) {
    ::mkdir(kLockDir, 0755);
    for (int octet = first_host_octet; octet <= 254; ++octet) {
        std::string address = "127.0.0." + std::to_string(octet);
        std::string lock_path = std::string(kLockDir) + "/" + address + ".lock";
        int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lock < 0) continue;
        // The lock belongs to the open descriptor, not to the file's existence, so a file left
        // behind by an ended process does not block its address.
        if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
            ::close(lock);
            continue;
        }
        // Something that is not one of ours may hold the port (or 0.0.0.0:22).
        int fd = bind_port22(address, listen);
        if (fd < 0) {
            ::close(lock);
            continue;
        }
        // The bind was just a trial; until the caller's server binds the port, the lock keeps
        // other claimants away.
        if (!listen) {
            ::close(fd);
            fd = -1;
        }
        LoopbackClaim c;
        c.address_ = std::move(address);
        c.octet_ = octet;
        c.lock_fd_ = lock;
        c.socket_fd_ = fd;
        return c;
    }
    throw std::runtime_error("no loopback address with a free port 22 in 127.0.0." + std::to_string(first_host_octet) +
                             "-254");
}

// The source is left with -1 in both descriptors, so its destructor closes nothing.
LoopbackClaim::LoopbackClaim(LoopbackClaim&& other) noexcept
    : address_(std::move(other.address_)),
      octet_(other.octet_),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      socket_fd_(std::exchange(other.socket_fd_, -1)) {}

LoopbackClaim& LoopbackClaim::operator=(LoopbackClaim&& other) noexcept {
    if (this != &other) {
        // Gives up the present claim first, or its descriptors would leak.
        reset();
        address_ = std::move(other.address_);
        octet_ = other.octet_;
        lock_fd_ = std::exchange(other.lock_fd_, -1);
        socket_fd_ = std::exchange(other.socket_fd_, -1);
    }
    return *this;
}

LoopbackClaim::~LoopbackClaim() { reset(); }

void LoopbackClaim::reset() {
    // The socket goes before the lock, so the next holder of the lock does not find the port still
    // taken by this one.
    if (socket_fd_ >= 0) ::close(socket_fd_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
    socket_fd_ = lock_fd_ = -1;
}

int LoopbackClaim::release_socket() { return std::exchange(socket_fd_, -1); }

}  // namespace testsupport
