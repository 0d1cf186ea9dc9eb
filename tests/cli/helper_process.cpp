/*
 * Starts the helper in a sandbox's own folders and checks what it printed and returned. A run lays
 * the sandbox's data folder and home over the environment, drops the settings that would reach the
 * real user, and hands back the result, which expect_run compares with the expected texts. For
 * runs as another user, a copy of the helper is made once, on first use, and shared by later calls
 * in the process.
 */
#include "helper_process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace clitest {

namespace {

namespace fs = std::filesystem;

// The caller's settings that would reach the real user's files or keys.
const std::vector<std::string> kUnset = {"BKF_LOCAL_API_KEY", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                         "DBUS_SESSION_BUS_ADDRESS"};

// The helper with its modules, copied where any user may run it, and the leak
// suppressions its sanitizer reads. Made once for the program.
struct SharedHelper {
    // Builds the copy in order: the files first, their modes last. The top folder is opened
    // separately because the walk at the end visits only what lies inside it.
    SharedHelper() {
        ::chmod(dir.path().c_str(), 0755);
        // Going up twice leads from the program to the folder above bin/: /b/bin/tool gives /b,
        // and so /b/lib.
        const fs::path built(kHelper);
        fs::create_directories(dir.file("bin"));
        fs::copy_file(built, helper);
        // The modules lie beside bin/, in the build tree as in an installed prefix.
        fs::copy(built.parent_path().parent_path() / "lib", dir.file("lib"), fs::copy_options::recursive);
        // An unset variable is read as empty text, which yields no options.
        const char* lsan = std::getenv("LSAN_OPTIONS");
        std::istringstream options(lsan ? lsan : "");
        for (std::string option; std::getline(options, option, ':');) {
            // The prefix is 13 characters long, so substr(13) is the path. With
            // "a=1:suppressions=/x/s", the file /x/s is copied and the second option then names
            // the copy, while "a=1" passes unchanged.
            if (option.rfind("suppressions=", 0) == 0) {
                fs::copy_file(option.substr(13), dir.file("lsan.supp"));
                option = "suppressions=" + dir.file("lsan.supp");
            }
            lsan_options += (lsan_options.empty() ? "" : ":") + option;
        }
        // Runs after all copying so that no file keeps a mode that shuts other users out. Folders
        // and the helper need the execute bit; the rest need only be readable.
        for (const auto& e : fs::recursive_directory_iterator(dir.path()))
            ::chmod(e.path().c_str(), e.is_directory() || e.path() == helper ? 0755 : 0644);
    }

    static const SharedHelper& get() {
        static const SharedHelper shared;
        return shared;
    }

    // Must stay declared before the helper's path, whose initializer uses it.
    testsupport::TempDir dir;
    std::string helper = dir.file("bin/bkf-redeem-helper");
    std::string lsan_options;
};

}  // namespace

// The first element is the program to start and the rest its arguments; the caller appends the
// helper's own. An LSAN_OPTIONS already in `env` is replaced, but only if there are options to
// pass on.
std::vector<std::string> helper_as(unsigned uid, std::map<std::string, std::string>& env) {
    const auto& shared = SharedHelper::get();
    if (!shared.lsan_options.empty()) env["LSAN_OPTIONS"] = shared.lsan_options;
    return {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups",
            shared.helper};
}

// Only the home is made; the data folder is left for the helper or the test to create.
HelperSandbox::HelperSandbox() {
    std::filesystem::create_directory(dir_.file("home"));
}

std::vector<std::string> HelperSandbox::traced_env() const {
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Leak checking is switched off at the end of the caller's options, because the sanitizer lets
    // a later setting override an earlier one.
    std::map<std::string, std::string> set = {
        {"BKF_DATA_DIR", dir_.file("data")},
        {"HOME", dir_.file("home")},
        {"XDG_RUNTIME_DIR", dir_.file("no-runtime")},
        {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":detect_leaks=0"}};
    std::vector<std::string> env;
    for (char** e = ::environ; *e != nullptr; ++e) {
        const std::string_view kv(*e);
        const std::string name(kv.substr(0, kv.find('=')));
        // Names about to be set are skipped here, so none appears twice in the result.
        if (!set.contains(name) && std::find(kUnset.begin(), kUnset.end(), name) == kUnset.end()) env.emplace_back(kv);
    }
    for (const auto& [name, value] : set) env.push_back(name + "=" + value);
    return env;
}

testsupport::Completed HelperSandbox::run(const std::vector<std::string>& args,
                                          const std::map<std::string, std::string>& env,
                                          const std::string& program) const {
    testsupport::Command c;
    c.program = program;
    c.args = args;
    c.env_set = {{"BKF_DATA_DIR", dir_.file("data")}, {"HOME", dir_.file("home")}};
    c.env_unset = kUnset;
    // Applied after the defaults, so a test can replace even the data folder or the home.
    for (const auto& [name, value] : env) c.env_set.insert_or_assign(name, value);
    c.cwd = dir_.path();
    c.timeout = run_limit_;
    auto r = testsupport::run(c);
    // A run that could not be carried out fails the test but does not end it; the caller gets an
    // empty result.
    if (!r) {
        ADD_FAILURE() << r.error();
        return {};
    }
    EXPECT_FALSE(r->timed_out) << "the helper did not finish";
    return std::move(r).value();
}

// The brackets make empty arguments and stray spaces visible: "EmptyArgument: []".
std::ostream& operator<<(std::ostream& os, const Case& c) {
    os << c.name << ":";
    for (const auto& a : c.args) os << " [" << a << "]";
    return os;
}

// The checks do not stop at the first difference. The exit code is compared as an optional, so a
// run without one fails too, and the signal is shown.
void expect_run(const testsupport::Completed& got, const Expected& want) {
    EXPECT_EQ(got.out, want.out) << "standard output";
    EXPECT_EQ(got.err, want.err) << "standard error";
    EXPECT_EQ(got.exit_code, std::optional<int>(want.exit_code)) << "exit code (signal " << got.signal << ")";
}

std::string unknown_command(const std::string& command) {
    return "bkf-redeem-helper: unknown command `" + command + "`. Try `bkf-redeem-helper --help`.\n";
}

std::string failure(const std::string& display) { return "\u2717 " + display + "\n"; }

}  // namespace clitest
