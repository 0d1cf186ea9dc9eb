// A loopback address whose port 22 belongs to one test SSH server. The installer always
// connects to port 22, so test servers that run side by side (parallel ctest, the e2e
// suites) each take an address of their own in 127.0.0.2 … 127.0.0.254 instead.
#pragma once

#include <string>

namespace testsupport {

class LoopbackClaim {
public:
    // Takes the first address from `first_host_octet` on whose cross-process lock file
    // no other test server holds a lock and where port 22 can be bound. With `listen`,
    // the listening socket is kept for the caller (take it with release_socket());
    // otherwise it is closed again and the caller's server binds the port itself.
    // Throws std::runtime_error when no address is free.
    static LoopbackClaim claim(bool listen, int first_host_octet = 2);

    LoopbackClaim(LoopbackClaim&& other) noexcept;
    LoopbackClaim& operator=(LoopbackClaim&& other) noexcept;
    LoopbackClaim(const LoopbackClaim&) = delete;
    LoopbackClaim& operator=(const LoopbackClaim&) = delete;
    ~LoopbackClaim();  // closes the socket if still held and releases the lock

    const std::string& address() const { return address_; }
    int host_octet() const { return octet_; }
    // The listening socket (with `listen`), now owned by the caller; -1 otherwise.
    int release_socket();

private:
    LoopbackClaim() = default;
    void reset();

    std::string address_;
    int octet_ = 0;
    int lock_fd_ = -1;
    int socket_fd_ = -1;
};

}  // namespace testsupport
