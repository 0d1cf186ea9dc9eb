// Entry of bkf-redeem-helper: picks the command from the first argument.
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "console.hpp"
#include "error.hpp"
#include "commands.hpp"
#include "folders.hpp"

namespace {

void write_stderr(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
}

// The checks the commands make before they read or send anything; they repeat them.
Outcome<void> check_arguments(const std::string& command, const std::vector<std::string>& rest) {
    if (command != "pair") {
        auto flags = cli::parse_flags(rest);
        if (!flags) return bkf::fail(std::move(flags).error());
        return {};
    }
    auto args = cli::parse_pair(rest);
    if (!args) return bkf::fail(std::move(args).error());
    if (args->link) {
        auto link = cli::parse_deep_link(*args->link);
        if (!link) return bkf::fail(std::move(link).error());
    }
    return {};
}

int dispatch(const std::vector<std::string>& args) {
    if (args.empty()) {
        write_stdout(cli::help_text());
        return 0;
    }
    const std::string& command = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command.empty() || command == "help" || command == "-h" || command == "--help") {
        write_stdout(cli::help_text());
        return 0;
    }
    if (command == "version" || command == "-V" || command == "--version") {
        write_stdout(cli::version_line());
        return 0;
    }
    if (command == "list") return run(folders::list(rest));
    if (command == "pair" || command == "share" || command == "status" || command == "unshare") {
        // A malformed command line is answered before the module is looked for, so it
        // is a usage error even in an install that lacks the module.
        if (auto checked = check_arguments(command, rest); !checked) return run(checked);
        auto table = commands::load();
        if (!table) return run(bkf::fail(std::move(table).error()));
        const commands::Table& t = **table;
        commands::Entry entry = command == "pair"    ? t.pair
                                : command == "share" ? t.share
                                : command == "status" ? t.status
                                                      : t.unshare;
        return run(entry(rest));
    }
    write_stderr(cli::unknown_command_message(command));
    return 2;
}

// An exception is a fault of ours, but the caller still gets the usual error shape.
int report_unexpected() noexcept {
    const Error e = Error::from_current_exception();
    try {
        return run(bkf::fail(e));
    } catch (...) {
        return e.exit_code();
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // argc can be 0 when a program is started with an empty argument vector.
        std::vector<std::string> args;
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        return dispatch(args);
    } catch (...) {
        return report_unexpected();
    }
}
