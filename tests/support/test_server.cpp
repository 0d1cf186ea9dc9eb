/*
 * Supplies the network peers that tests talk to on loopback: an HTTP or HTTPS server that records
 * requests and answers through a replaceable handler, a raw one that sends fixed bytes, and ports
 * that refuse or stall connections. Each server runs its own thread and shares what it recorded
 * with the test under a mutex. A request is recorded first and answered afterwards, so a test can
 * inspect it while the answer is pending. The server destructors wake what is waiting before they
 * join.
 */
#include "test_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <stdexcept>

namespace testsupport {

namespace {

std::string sys_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Binds to the address and the given port (0: any), and reports the port taken.
int bound_loopback_socket(int& port, const char* address = "127.0.0.1") {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(sys_error("socket"));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address, &addr.sin_addr) != 1) throw std::runtime_error("bad address");
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error(sys_error("bind"));
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// Owns both objects. Freeing null does nothing, so a half-filled one can be destroyed when
// make_certificate throws. Pass it by reference, as a copy would free both twice.
struct Pki {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ~Pki() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// The certificate is both issuer and subject here, as fits a self-signed one. X509_add_ext stores
// a copy, so the extension made here is freed afterwards.
void add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("X509V3_EXT_conf_nid failed");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A self-signed certificate for localhost and 127.0.0.1, valid for a day.
void make_certificate(Pki& pki) {
    pki.key = EVP_EC_gen("P-256");
    if (pki.key == nullptr) throw std::runtime_error("EVP_EC_gen failed");
    pki.cert = X509_new();
    // Versions count from zero, so 2 means X.509 v3, the one that allows extensions.
    X509_set_version(pki.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(pki.cert), 1);
    // Starts an hour in the past, so a client whose clock runs slightly behind still accepts it;
    // with the end 86400 seconds ahead, the window is 25 hours.
    X509_gmtime_adj(X509_getm_notBefore(pki.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(pki.cert), 86400);
    X509_set_pubkey(pki.cert, pki.key);
    X509_NAME* name = X509_get_subject_name(pki.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(pki.cert, name);
    add_extension(pki.cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(pki.cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
    // Clients match the host they connect to against these names; without the IP entry,
    // verification would fail for the address that url() gives.
    add_extension(pki.cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    if (X509_sign(pki.cert, pki.key, EVP_sha256()) == 0) throw std::runtime_error("X509_sign failed");
}

void write_pem(const std::string& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) throw std::runtime_error(sys_error("fopen"));
    PEM_write_X509(f, cert);
    std::fclose(f);
}

// The path of a request target, without its query.
std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

}  // namespace

// Compares names without regard to case and gives the first match, so content-type finds
// Content-Type.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return std::nullopt;
}

TestServer::TestServer(bool tls) : tls_(tls) {
    if (tls) {
        Pki pki;
        make_certificate(pki);
        cert_file_ = dir_.file("cert.pem");
        write_pem(cert_file_, pki.cert);
        // The server's TLS context takes its own references to both, so pki may free its own at
        // the end of this block.
        server_ = std::make_unique<httplib::SSLServer>(pki.cert, pki.key);
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    if (!server_->is_valid()) throw std::runtime_error("test server is not valid");
    server_->set_keep_alive_timeout(2);
    // A client starved on a loaded machine may wait seconds between connecting and
    // sending, or before it takes the answer; the library's 5-second defaults would close
    // on it, and the run would see a broken connection that no test asked for. (An idle
    // connection is still closed soon, so that stopping the server never waits long.)
    server_->set_read_timeout(std::chrono::seconds(60));
    server_->set_write_timeout(std::chrono::seconds(60));
    // Registered per method (not as a pre-routing handler) so that the body is read.
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest r;
        r.method = req.method;
        r.target = req.target;
        r.path = path_of(req.target);
        for (const auto& [k, v] : req.headers) {
            // cpp-httplib adds these of its own.
            if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
            r.headers.emplace(k, v);
        }
        r.body = req.body;
        r.remote_port = req.remote_port;
        Handler handler;
        {
            // The lock covers only the recording and the copy of the handler. The handler runs
            // without it, so it may block in hold() or call requests(); on() during a request
            // affects later requests only.
            std::lock_guard lock(mutex_);
            requests_.push_back(r);
            handler = handler_;
        }
        res.status = 200;
        if (handler) handler(r, res);
    };
    const std::string any = ".*";
    server_->Get(any, handle);
    server_->Post(any, handle);
    server_->Put(any, handle);
    server_->Patch(any, handle);
    server_->Delete(any, handle);
    server_->Options(any, handle);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test server cannot bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() does nothing before the accept loop runs, so wait for it.
    for (int i = 0; !server_->is_running(); ++i) {
        if (i == 5000) throw std::runtime_error("test server does not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TestServer::~TestServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Handlers blocked in hold() are woken first; otherwise their workers would never finish and
    // joining them would wait for ever.
    released_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();  // joins the workers
}

std::string TestServer::url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void TestServer::on(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<RecordedRequest> TestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Called from a handler, it leaves the client without an answer until the server is destroyed.
// Once stopping_ is set, it returns at once.
void TestServer::hold() {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [this] { return stopping_; });
}

RawServer::RawServer(std::string answer, const std::string& address, int port)
    : answer_(std::move(answer)), port_(port) {
    // port_ goes in as the wanted port, 0 for any, and comes back as the one taken. The thread
    // starts last, because serve() uses the socket and the pipe from its first step.
    listen_fd_ = bound_loopback_socket(port_, address.c_str());
    if (::listen(listen_fd_, 16) != 0) throw std::runtime_error(sys_error("listen"));
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error(sys_error("pipe2"));
    thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
    // This byte is never read, so the pipe stays readable and ends serve() whether it waits for a
    // connection or for a request head.
    char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string RawServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

int RawServer::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

std::vector<std::string> RawServer::heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
}

// Serves one connection at a time: accept, read the head, send the fixed answer, close. Others
// wait in the listen queue meanwhile.
void RawServer::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        {
            std::lock_guard lock(mutex_);
            ++connections_;
        }
        // Reads up to the end of the request head, however long a busy client takes to
        // send it, unless the server is going away.
        std::string head;
        char buf[4096];
        bool leaving = false;
        // The whole text is searched after each read, so an end mark split between two reads is
        // still found.
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd p[2] = {{conn, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (p[1].revents != 0) {
                leaving = true;
                break;
            }
            ssize_t n = ::read(conn, buf, sizeof buf);
            // A client that closes early still gets its partial head recorded, possibly empty, and
            // the answer is still tried.
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        if (leaving) {
            ::close(conn);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            heads_.push_back(head);
        }
        std::size_t sent = 0;
        // send may take only part: with 600 of 1000 bytes taken, the next round starts at 600. An
        // empty answer closes the connection without a byte.
        while (sent < answer_.size()) {
            ssize_t n = ::send(conn, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(conn, SHUT_WR);
        ::close(conn);
    }
}

// Bound but never listening, so connections are refused, while the held socket keeps other
// programs from taking the port.
RefusingPort::RefusingPort() { fd_ = bound_loopback_socket(port_); }

StalledPort::StalledPort(const std::string& address) {
    listen_fd_ = bound_loopback_socket(port_, address.c_str());
    // On Linux a backlog of 0 still admits one connection. The filler takes that place, so later
    // clients get no reply to their connection attempt and wait until they time out.
    if (::listen(listen_fd_, 0) != 0) throw std::runtime_error(sys_error("listen"));
    // One connection that is never accepted fills the queue.
    filler_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    if (filler_fd_ < 0 || ::connect(filler_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error(sys_error("connect"));
}

StalledPort::~StalledPort() {
    ::close(filler_fd_);
    ::close(listen_fd_);
}
RefusingPort::~RefusingPort() { ::close(fd_); }

// The port is given up again before returning: it was free a moment ago, but nothing reserves it
// for the caller.
int free_port() {
    int port = 0;  // any
    ::close(bound_loopback_socket(port));
    return port;
}

}  // namespace testsupport
