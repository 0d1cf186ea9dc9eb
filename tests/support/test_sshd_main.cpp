// test-sshd: a box reached over SSH, for the page's end-to-end tests and for trying the
// set-up wizard by hand. A real sshd on 127.0.0.x:22 serves a test user whose install
// script prints the eight phase markers and leaves a result file, and whose invitation
// command prints a link. One JSON line on standard output names the host, the user and
// the files holding the credentials; secrets themselves are never printed. Runs until
// SIGTERM/SIGINT or until standard input closes, then removes everything it made.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>

#include "sshd_instance.hpp"
#include "temp_dir.hpp"

namespace {

// The program runs in one pass: main turns the command line into Args through parse and hands them
// to serve, which does everything else. There the signal mask comes first, then the sshd, then the
// scripted install and invitation answers, and only then the ready line, so a caller that reads it
// finds the box fully set up. The sshd object is a local of serve, so leaving the poll loop or
// throwing after its construction runs its destructor. The exit status is 2 for bad arguments, 1
// for an exception and 0 after an ordinary stop.
const char* const kUsage =
    "usage: test-sshd [--pause-ms N] [--install-exit N] [--no-result] [--pair-link LINK]\n"
    "                 [--invite-link LINK | --invite-fail TEXT] [--shell PATH] [--markup TEXT]\n"
    "Starts sshd on a free 127.0.0.x:22 with a test user, prints one JSON line (host, user,\n"
    "password_file, key_file, result_file, invite_argv_file, sshd_log) and runs until\n"
    "SIGTERM/SIGINT or until standard input closes. A line \"invite-fail TEXT\" on standard\n"
    "input makes the invitation command fail with TEXT from then on (\"invite fails\" confirms).\n"
    "  --pause-ms N       pause between install output lines (default 150)\n"
    "  --install-exit N   the install script's exit status (default 0)\n"
    "  --no-result        the install script leaves no result file\n"
    "  --pair-link LINK   owner_pair_link in the result (default: a link to box.test)\n"
    "  --invite-link LINK the link the invitation command prints\n"
    "  --invite-fail TEXT the invitation command prints TEXT and exits 1\n"
    "  --markup TEXT      TEXT (markup, say) ends every phase label and output line and\n"
    "                     starts the result's plane_login and finish_command\n";

// An unset pair_link or invite_link makes serve build a link with a fresh token. When both
// invite_fail and invite_link are given, invite_fail wins.
struct Args {
    int pause_ms = 150;
    int install_exit = 0;
    bool result = true;
    std::optional<std::string> pair_link;
    std::optional<std::string> invite_link;
    std::optional<std::string> invite_fail;
    std::string shell = "/bin/bash";
    std::string markup;
};

// The whole text must be the number: "150" passes, "150ms" stops at the "m" and is refused, and so
// are an empty text and a value beyond int. On refusal out may already be changed ("150ms" leaves
// 150 in it).
bool parse_int(const std::string& s, int& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

std::optional<Args> parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // A value option standing last fails this check and falls through to the final else, so a
        // lone "--pause-ms" is a usage error.
        bool has_value = i + 1 < argc;
        if (arg == "--pause-ms" && has_value) {
            if (!parse_int(argv[++i], a.pause_ms) || a.pause_ms < 0) return std::nullopt;
        } else if (arg == "--install-exit" && has_value) {
            if (!parse_int(argv[++i], a.install_exit)) return std::nullopt;
        } else if (arg == "--no-result") {
            a.result = false;
        } else if (arg == "--pair-link" && has_value) {
            a.pair_link = argv[++i];
        } else if (arg == "--invite-link" && has_value) {
            a.invite_link = argv[++i];
        } else if (arg == "--invite-fail" && has_value) {
            a.invite_fail = argv[++i];
        } else if (arg == "--shell" && has_value) {
            a.shell = argv[++i];
        } else if (arg == "--markup" && has_value) {
            a.markup = argv[++i];
        } else {
            return std::nullopt;
        }
    }
    return a;
}

std::string token() {
    std::random_device rd;
    std::string s;
    for (int i = 0; i < 24; ++i) s += "abcdefghijklmnopqrstuvwxyz0123456789"[rd() % 36];
    return s;
}

// Each of the eight phases pauses twice, so the default 150 ms gives 16 pauses, about 2.4 seconds
// in all.
testsupport::BoxScript install_script(const Args& args, const std::string& result) {
    static const char* const kPhases[] = {
        "Checking the server",     "Installing packages",  "Setting up the database", "Starting the operator console",
        "Starting the task board", "Setting up file sync", "Creating the accounts",   "Finishing up",
    };
    const auto pause = std::chrono::milliseconds(args.pause_ms);
    // The separating space comes only with a markup text, so without one the lines end exactly at
    // their label.
    const std::string tail = args.markup.empty() ? "" : " " + args.markup;
    testsupport::BoxScript s;
    s.line("Brackenfold box installer (test)").bash("echo \"language: $BKF_BOX_LANG\"");
    for (int n = 1; n <= 8; ++n) {
        s.pause(pause).line("[PHASE " + std::to_string(n) + "/8] " + kPhases[n - 1] + tail);
        s.pause(pause).line("  step " + std::to_string(n) + " done" + tail);
        if (n == 2) s.err("warning: this is a test box, nothing is really installed\n");
    }
    // The result and the exit status are independent: a failing install still writes its result
    // unless --no-result is given, and "Done." is added either way.
    if (args.result) s.write_result(result);
    if (args.install_exit != 0) s.err("install failed (test)\n");
    return s.out("Done.").exit_with(args.install_exit);
}

int serve(const Args& args) {
    // Blocked before anything starts, so only the signalfd below sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    // Left unblocked, these signals would by default end the process before the sshd's destructor
    // could run. Threads started later inherit the mask.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    int signals = ::signalfd(-1, &stop, SFD_CLOEXEC);
    if (signals < 0) throw std::runtime_error("signalfd failed");

    testsupport::SshdInstance sshd(testsupport::SshdOptions{.shell = args.shell});
    const nlohmann::json result = {
        {"plane_login", args.markup + "owner@office.box.test"},
        {"admin_password", token()},
        {"finish_command", args.markup + "/finish-setup"},
        {"vantor_url", "https://vantor.box.test/"},
        {"plane_url", "https://plane.box.test/"},
        {"owner_pair_link",
         args.pair_link.value_or("brackenfold-sync://pair?token=" + token() + "&server=box.test:8443")},
    };
    // Dumped once and used for both the file and the install script, so the random password and
    // token agree in the two.
    const std::string result_text = result.dump();
    const std::string result_file = sshd.scratch() + "/install-result.json";
    testsupport::write_file(result_file, result_text + "\n");
    ::chmod(result_file.c_str(), 0600);

    sshd.set_install_script(install_script(args, result_text + "\n"));
    if (args.invite_fail) {
        sshd.set_invite(*args.invite_fail + "\n", 1);
    } else {
        std::string link =
            args.invite_link.value_or("brackenfold-sync://pair?token=" + token() + "&server=box.test:8443");
        sshd.set_invite(nlohmann::json{{"link", link}}.dump() + "\n", 0);
    }

    const nlohmann::json ready = {
        {"host", sshd.host()},
        {"user", sshd.user()},
        {"password_file", sshd.password_file()},
        {"key_file", sshd.key_file(testsupport::KeyFormat::Ed25519OpenSsh)},
        {"result_file", result_file},
        {"invite_argv_file", sshd.invite_arguments_file()},
        {"sshd_log", sshd.log_file()},
    };
    // The flush matters: into a pipe the line would otherwise sit in the buffer while the caller
    // waits for it.
    std::cout << ready.dump() << std::endl;

    pollfd fds[2] = {{signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    std::string input;
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The signal is never read from the descriptor, since its arrival alone ends the loop.
        if (fds[0].revents != 0) break;
        // Any event counts, not just POLLIN: a closed pipe may report only POLLHUP, and the read
        // then returns 0.
        if (fds[1].revents != 0) {
            char buf[256];
            ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) break;  // closed: the caller went away
            input.append(buf, static_cast<std::size_t>(n));
            // One read may hold several lines or part of one. After "invite-fail no" and then "
            // room\ninv", the line "invite-fail no room" is handled and "inv" waits for the rest.
            for (auto end = input.find('\n'); end != std::string::npos; end = input.find('\n')) {
                const std::string line = input.substr(0, end);
                input.erase(0, end + 1);
                static const std::string kFail = "invite-fail ";
                // True only when the line starts with the prefix, its trailing space included;
                // other lines are ignored without an answer.
                if (line.rfind(kFail, 0) == 0) {
                    sshd.set_invite(line.substr(kFail.size()) + "\n", 1);
                    // Printed after the change is made, so a test that waits for this line knows
                    // that set_invite has returned.
                    std::cout << "invite fails" << std::endl;
                }
            }
        }
    }
    ::close(signals);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    auto args = parse(argc, argv);
    if (!args) {
        // Usage goes to standard error, so a caller parsing standard output never meets it there.
        std::cerr << kUsage;
        return 2;
    }
    try {
        return serve(*args);
    } catch (const std::exception& e) {
        std::cerr << "test-sshd: " << e.what() << "\n";
        return 1;
    }
}
