#include "helper_process.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace clitest {

HelperSandbox::HelperSandbox() {
    std::filesystem::create_directory(dir_.file("home"));
}

testsupport::Completed HelperSandbox::run(const std::vector<std::string>& args,
                                          const std::map<std::string, std::string>& env,
                                          const std::string& program) const {
    testsupport::Command c;
    c.program = program;
    c.args = args;
    c.env_set = {{"BKF_DATA_DIR", dir_.file("data")}, {"HOME", dir_.file("home")}};
    c.env_unset = {"BKF_LOCAL_API_KEY", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "DBUS_SESSION_BUS_ADDRESS"};
    for (const auto& [name, value] : env) c.env_set.insert_or_assign(name, value);
    c.cwd = dir_.path();
    c.timeout = run_limit_;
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
