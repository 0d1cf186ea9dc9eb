// Another local user's part in the data-folder swap tests: exchange-loop, run as that
// user, swapping two entries of one folder until stopped.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "test_user.hpp"

namespace clitest {

inline const std::string kExchangeLoop = BKF_EXCHANGE_LOOP_PATH;

// exchange-loop, run as the other user until stop().
class ExchangeLoop {
public:
    ExchangeLoop(const testsupport::TestUser& user, const std::string& folder, const std::string& a,
                 const std::string& b) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        const std::vector<std::string> args = {kExchangeLoop, folder, a, b};
        std::vector<char*> argv;
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        const uid_t uid = user.uid();
        const gid_t gid = user.gid();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only system calls between fork and exec: the test has threads.
            if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::setgroups(0, nullptr) != 0 ||
                ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0 ||
                ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
                ::_exit(127);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stop_ = in[1];
        out_ = out[0];
        if (pid_ < 0) ADD_FAILURE() << "fork";
    }
    ~ExchangeLoop() { stop(); }
    ExchangeLoop(const ExchangeLoop&) = delete;
    ExchangeLoop& operator=(const ExchangeLoop&) = delete;

    // Ends the loop (both folders back under their own names) and gives how many
    // exchanges it made; nothing when it failed.
    std::optional<unsigned long long> stop() {
        if (pid_ <= 0) return std::nullopt;
        ::close(stop_);  // the loop ends at the end of its input
        std::string printed;
        char buf[64];
        // It looks at its input every few hundred exchanges; the wait is bounded all the same.
        pollfd p{out_, POLLIN, 0};
        bool ended = false;
        while (!ended && ::poll(&p, 1, 60000) > 0) {
            ssize_t n = ::read(out_, buf, sizeof buf);
            if (n > 0) printed.append(buf, static_cast<std::size_t>(n));
            ended = n <= 0;
        }
        ::close(out_);
        if (!ended) ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || printed.empty()) return std::nullopt;
        return std::stoull(printed);
    }

private:
    pid_t pid_ = -1;
    int stop_ = -1;
    int out_ = -1;
};

}  // namespace clitest
