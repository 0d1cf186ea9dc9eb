// Loopback HTTP servers that answer as a test case says and record what they got:
// a cpp-httplib server (plain or TLS with a certificate made on the spot) and a raw
// socket server for answers no HTTP library would write and for the raw request head.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "temp_dir.hpp"

namespace testsupport {

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query exactly as they arrived
    std::string path;    // the target's path, still percent-encoded
    std::multimap<std::string, std::string> headers;
    std::string body;
    int remote_port = 0;

    std::optional<std::string> header(const std::string& name) const;
    bool has_header(const std::string& name) const { return header(name).has_value(); }
};

class TestServer {
public:
    using Handler = std::function<void(const RecordedRequest&, httplib::Response&)>;

    // Listens on 127.0.0.1 at a free port; with tls, under a self-signed certificate
    // for "localhost" and 127.0.0.1. Throws std::runtime_error when it cannot.
    explicit TestServer(bool tls = false);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:{port}" or "https://..." without a trailing slash.
    std::string url() const;
    // A PEM file with the server's certificate, to trust it in a test (TLS only).
    const std::string& certificate_file() const { return cert_file_; }

    // Answers every request; the default answers 200 with an empty body.
    void on(Handler handler);
    std::vector<RecordedRequest> requests() const;

    // Blocks a handler until the server shuts down, for answers that never come.
    void hold();

private:
    TempDir dir_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    bool tls_ = false;
    std::string cert_file_;

    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool stopping_ = false;
    Handler handler_;
    std::vector<RecordedRequest> requests_;
};

// Accepts connections one after another, reads each request head, writes the canned
// bytes and closes the connection.
class RawServer {
public:
    // Port 0: any free port.
    explicit RawServer(std::string answer, const std::string& address = "127.0.0.1", int port = 0);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    int port() const { return port_; }
    std::string url() const;
    int connections() const;
    // The request heads received, byte for byte.
    std::vector<std::string> heads() const;

private:
    void serve();

    std::string answer_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    int connections_ = 0;
    std::vector<std::string> heads_;
};

// A loopback port that refuses connections while this object lives: it is bound, so
// no one else takes it, and never listens.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A loopback port whose listener never accepts and whose queue is full, so a new
// connection attempt neither succeeds nor is refused until the caller gives up.
class StalledPort {
public:
    explicit StalledPort(const std::string& address = "127.0.0.1");
    ~StalledPort();
    StalledPort(const StalledPort&) = delete;
    StalledPort& operator=(const StalledPort&) = delete;

    int port() const { return port_; }

private:
    int listen_fd_ = -1;
    int filler_fd_ = -1;
    int port_ = 0;
};

// A loopback port that was free a moment ago, for programs that take their port on
// their command line.
int free_port();

}  // namespace testsupport
