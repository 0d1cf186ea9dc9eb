#include "helper_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace clitest {

namespace {

// The caller's settings that would reach the real user's files or keys.
const std::vector<std::string> kUnset = {"BKF_LOCAL_API_KEY", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                         "DBUS_SESSION_BUS_ADDRESS"};

}  // namespace

HelperSandbox::HelperSandbox() {
    std::filesystem::create_directory(dir_.file("home"));
}

std::vector<std::string> HelperSandbox::traced_env() const {
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::map<std::string, std::string> set = {
        {"BKF_DATA_DIR", dir_.file("data")},
        {"HOME", dir_.file("home")},
        {"XDG_RUNTIME_DIR", dir_.file("no-runtime")},
        {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":detect_leaks=0"}};
    std::vector<std::string> env;
    for (char** e = ::environ; *e != nullptr; ++e) {
        const std::string_view kv(*e);
        const std::string name(kv.substr(0, kv.find('=')));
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
    for (const auto& [name, value] : env) c.env_set.insert_or_assign(name, value);
    c.cwd = dir_.path();
    auto r = testsupport::run(c);
    if (!r) {
        ADD_FAILURE() << r.error();
        return {};
    }
    EXPECT_FALSE(r->timed_out) << "the helper did not finish";
    return std::move(r).value();
}

std::ostream& operator<<(std::ostream& os, const Case& c) {
    os << c.name << ":";
    for (const auto& a : c.args) os << " [" << a << "]";
    return os;
}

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
