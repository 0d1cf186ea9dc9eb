// test-box: a box and a second engine for "this computer", on loopback, for trying the
// helper by hand. Secrets (the invitation token, the engine's API key) go to owner-only
// files; the screen only says where they are.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "syncthing_instance.hpp"
#include "temp_dir.hpp"
#include "test_box.hpp"

namespace fs = std::filesystem;

namespace {

const char* const kUsage =
    "usage: test-box [--dir DIR] [--employee NAME] [--employee-id N | --no-employee-id]\n"
    "                [--state WORD]\n"
    "Starts a test box (provisioning service and its own Syncthing) and a Syncthing for\n"
    "this computer, all on 127.0.0.1, until Ctrl-C. DIR keeps the box's folders and the\n"
    "files named on the screen; without it a temporary folder is used and removed.\n"
    "WORD, when given, is every folder's sync state in the box's status answers.\n";

// Written beside and renamed over: a reader sees the old file or the new one, whole.
void write_private(const fs::path& path, const std::string& text) {
    // Kept in the same directory as the target, so the rename below stays within one file system,
    // where it replaces the old file in a single step.
    const fs::path temp = path.string() + ".new";
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text << "\n";
    // Closed before the check below, because buffered text may be written only now; a failed write
    // or close then shows in the stream's state.
    out.close();
    // Done before the rename, so the new file never stands under its final name with wider rights.
    fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    if (!out) throw std::runtime_error("cannot write " + temp.string());
    fs::rename(temp, path);
}

// Single-quoted for a POSIX shell.
std::string quoted(const std::string& s) {
    // An empty string counts as not plain: left bare it would vanish from the command line, so it
    // comes out as ''.
    bool plain = !s.empty();
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) ||
              std::string_view("-_./:=@%+,").find(c) != std::string_view::npos))
            plain = false;
    if (plain) return s;
    std::string out = "'";
    // A single quote cannot stand inside single quotes, so each one closes the quoting, adds an
    // escaped quote and reopens it: it's becomes 'it'\''s'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The defaults are those of a run without options. An empty employee_id means the box sends no id,
// which differs from sending 0.
struct Args {
    std::optional<std::string> dir;
    std::string employee = "Test Employee";
    std::optional<std::int64_t> employee_id = 1;
    std::optional<std::string> state;
};

// Goes left to right, so a later option overrides an earlier one: --no-employee-id --employee-id 7
// ends with id 7.
std::optional<Args> parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // An option that needs a value but stands last matches no branch and is refused. The value
        // itself is not inspected: --dir --state uses a folder named --state.
        bool has_value = i + 1 < argc;
        if (arg == "--dir" && has_value) {
            a.dir = argv[++i];
        } else if (arg == "--employee" && has_value) {
            a.employee = argv[++i];
        } else if (arg == "--employee-id" && has_value) {
            std::string v = argv[++i];
            std::int64_t n = 0;
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            // The whole text must be a number: for 12x the conversion succeeds with 12 but stops
            // at the x, short of the end, and is refused. Empty text and values beyond 64 bits
            // fail through ec.
            if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
            a.employee_id = n;
        } else if (arg == "--state" && has_value) {
            a.state = argv[++i];
        } else if (arg == "--no-employee-id") {
            a.employee_id.reset();
        } else {
            return std::nullopt;
        }
    }
    return a;
}

// Writes the files that the printed commands read, then waits in a poll loop. Returning or
// throwing stops the box and both engines through their destructors.
int serve(const Args& args) {
    // Blocked before any thread starts, so only the signalfd below sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    int signals = ::signalfd(-1, &stop, SFD_CLOEXEC);
    if (signals < 0) throw std::runtime_error("signalfd failed");

    // Declared before the box, so it is destroyed after it: the temporary folder outlasts the box
    // that keeps its folders there. Stays null with --dir, whose folder is kept.
    std::unique_ptr<testsupport::TempDir> temp;
    fs::path dir;
    if (args.dir) {
        // Made absolute because the printed commands are meant for another shell, whose working
        // directory may differ.
        dir = fs::absolute(*args.dir);
        fs::create_directories(dir);
    } else {
        temp = std::make_unique<testsupport::TempDir>();
        dir = temp->path();
    }
    ::chmod(dir.c_str(), 0700);

    std::cout << "Starting two Syncthing instances and the box…" << std::endl;
    // The true turns on plain HTTP as well, which the printed pair command needs for its
    // --provision-url.
    testsupport::TestBox box({(dir / "box").string(), true});
    if (args.state) box.set_state(*args.state);
    testsupport::SyncthingInstance local;

    const fs::path link_file = dir / "invitation-link";
    const fs::path key_file = dir / "local-api-key";
    const fs::path cert_file = dir / "box-certificate.pem";
    const fs::path sample = dir / "laptop" / "Documents";
    write_private(link_file, box.invite(args.employee, args.employee_id).link);
    write_private(key_file, local.api_key());
    // A --dir used before still holds the certificate of an earlier run, and each box makes its
    // own at start-up.
    fs::copy_file(box.certificate_file(), cert_file, fs::copy_options::overwrite_existing);
    fs::create_directories(sample);
    std::ofstream(sample / "hello.txt") << "Hello from this computer.\n";

    const std::string bundle = testsupport::system_ca_bundle();
    const std::string run_helper = quoted(BKF_HELPER_PATH) + " \"$@\" --local-api-url " + local.url();
    std::string trusted;
    // Each word is quoted and followed by a space, so the "$@" printed after it starts a new word
    // and passes on the arguments of h.
    for (const auto& a : testsupport::trust_box_command(cert_file.string(), bundle, BKF_HELPER_PATH, {}))
        trusted += quoted(a) + " ";
    auto& engine = box.engine();
    std::cout << "\nTest box running; Ctrl-C stops it and both engines.\n"
              << "  Provisioning service:   " << box.url() << "   (plain HTTP: " << box.plain_url() << ")\n"
              << "  Box engine:             " << engine.url() << ", syncs at " << engine.sync_address() << "\n"
              << "  Box folders:            " << box.root() << "\n"
              << "  This computer's engine: " << local.url() << ", API key in " << key_file.string() << "\n"
              << "  Invitation link:        in " << link_file.string() << " (one use; Enter makes a new one)\n"
              << "  A folder to share:      " << sample.string() << "\n\n"
              << "Try the helper in a shell of its own (data in " << (dir / "helper-data").string()
              << ", no keyring):\n"
              << "  export BKF_DATA_DIR=" << quoted((dir / "helper-data").string()) << " BKF_LOCAL_API_KEY=\"$(cat "
              << quoted(key_file.string()) << ")\" DBUS_SESSION_BUS_ADDRESS=\n"
              << "  h() { " << run_helper << "; }\n"
              << "  h pair --link \"$(cat " << quoted(link_file.string()) << ")\" --provision-url " << box.plain_url()
              << "\n"
              << "  h share --path " << quoted(sample.string()) << "\n"
              << "  h status\n"
              << "  h unshare --label Documents\n"
              << "Over TLS, as the product speaks (needs root or user namespaces), define h as below\n"
              << "and pair without --provision-url; only that command trusts the box's certificate:\n"
              << "  h() { " << trusted << "\"$@\" --local-api-url " << local.url() << "; }\n"
              << std::endl;

    pollfd fds[2] = {{signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    nfds_t watched = 2;
    for (;;) {
        if (::poll(fds, watched, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) break;
        if (fds[1].revents != 0) {
            char buf[256];
            ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) {
                // At end of input the descriptor would stay ready and poll would return at once
                // for ever. The signals stay watched because they come first in fds.
                watched = 1;  // no more input; wait for a signal alone
                continue;
            }
            // What was typed is ignored: each read of up to 256 bytes gives one new invitation for
            // the same employee, and its link replaces the old one in the file.
            write_private(link_file, box.invite(args.employee, args.employee_id).link);
            std::cout << "New invitation in " << link_file.string() << std::endl;
        }
    }
    std::cout << "Stopping…" << std::endl;
    ::close(signals);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    auto args = parse(argc, argv);
    if (!args) {
        std::cerr << kUsage;
        return 2;
    }
    try {
        return serve(*args);
    } catch (const std::exception& e) {
        std::cerr << "test-box: " << e.what() << "\n";
        return 1;
    }
}
