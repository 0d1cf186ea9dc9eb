/*
 * Builds the command lines for the server, runs them over an SSH connection made anew for each
 * call, and turns their output into JSON or an error text. Text from the caller passes through the
 * shell quoting before it enters a command line. An install streams its output line by line to the
 * sink, and reads the result file over the same connection after the script has exited with 0.
 */
#include "installer/box.hpp"

#include "common/text.hpp"

#ifndef TIDEWELL_INSTALL_SCRIPT_URL
#error "TIDEWELL_INSTALL_SCRIPT_URL must be defined by the build"
#endif

namespace installer {

namespace {

constexpr std::string_view kInstallerFailed = "the installer exited with an error \u2014 see the details log";
constexpr std::string_view kResultUnreadable = "install finished but the result file was unreadable";

// Relies on trim returning a view into s, so the pointer difference is the count of leading
// blanks. For "  ok \r\n" that is 2, plus 2 for "ok", so the first 4 characters are kept. A blank
// line returns before that arithmetic.
std::string trim_end(std::string_view s) {
    std::string_view t = text::trim(s);
    if (t.empty()) return {};
    // Keep the leading white space: only the end is trimmed.
    return std::string(s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size()));
}

}  // namespace

std::string_view install_script_url() { return TIDEWELL_INSTALL_SCRIPT_URL; }

// A single quote cannot be escaped inside single quotes, so each one closes the word, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'. Empty text gives '', which still
// counts as one argument.
std::string shell_quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

std::string install_command_line(std::string_view lang) {
    return "BKF_NONINTERACTIVE=1 BKF_BOX_LANG=" + shell_quote(lang) + " bash <(curl -fsSL " +
           std::string(install_script_url()) + ")";
}

std::string invite_command_line(std::string_view name) {
    return "brackenfold-sync-invite " + shell_quote(name) + " --json";
}

// Decoding waits for the line end, so a UTF-8 character split between two chunks is whole by then.
// With "a\nb\nc" in the buffer, "a" and "b" are emitted and "c" stays for the next call. The
// buffer is erased once, after the loop, because start is an offset into it.
void emit_install_lines(std::string& buffer, const LineSink& emit) {
    std::size_t start = 0;
    for (;;) {
        auto nl = buffer.find('\n', start);
        if (nl == std::string::npos) break;
        std::string line = text::from_utf8_lossy(std::string_view(buffer).substr(start, nl + 1 - start));
        emit(trim_end(line));
        start = nl + 1;
    }
    buffer.erase(0, start);
}

std::string map_result_json_error(const json::Error& error) { return "bad result json: " + error.to_string(); }

// Runs no command on the server: a connection that ssh_connect hands back is the whole test.
bkf::Result<std::nullptr_t, std::string> ssh_test(const std::string& host, const std::string& user, const Auth& auth) {
    auto connection = ssh_connect(host, user, auth);
    if (!connection) return bkf::fail(std::move(connection).error());
    return nullptr;
}

bkf::Result<json::Value, std::string> run_install(const LineSink& emit, const std::string& host,
                                                  const std::string& user, const Auth& auth, const std::string& lang) {
    return run_install(emit, host, user, auth, lang, ConnectSettings{});
}

bkf::Result<json::Value, std::string> run_install(const LineSink& emit, const std::string& host,
                                                  const std::string& user, const Auth& auth, const std::string& lang,
                                                  const ConnectSettings& settings) {
    auto connection = ssh_connect(host, user, auth, settings);
    if (!connection) return bkf::fail(std::move(connection).error());

    // Both streams share one buffer, in arrival order; only the unfinished line stays.
    std::string buffer;
    // The callback holds buffer and emit by reference and ignores its flag, which is why both
    // streams end up in one buffer.
    auto status = ssh_exec_stream(*connection, install_command_line(lang), [&](std::string_view bytes, bool) {
        buffer.append(bytes);
        emit_install_lines(buffer, emit);
    });
    if (!status) return bkf::fail(std::move(status).error());
    // A last line without a line end is passed on before the exit status is judged, so the final
    // words of a failing script still reach the sink.
    if (!buffer.empty()) emit(trim_end(text::from_utf8_lossy(buffer)));
    // Returning here keeps a result file left by an earlier install from being answered as the
    // result of this one.
    if (*status != 0) return bkf::fail(std::string(kInstallerFailed));

    auto result = ssh_exec(*connection, kResultCommandLine);
    if (!result) return bkf::fail(std::move(result).error());
    if (result->exit_status != 0) return bkf::fail(std::string(kResultUnreadable));
    auto value = json::parse(result->output);
    if (!value) return bkf::fail(map_result_json_error(value.error()));
    return std::move(value).value();
}

bkf::Result<json::Value, std::string> invite_teammate(const std::string& host, const std::string& user,
                                                      const Auth& auth, const std::string& name) {
    auto connection = ssh_connect(host, user, auth);
    if (!connection) return bkf::fail(std::move(connection).error());
    auto result = ssh_exec(*connection, invite_command_line(name));
    if (!result) return bkf::fail(std::move(result).error());
    // The command's own output becomes the error text, so it is empty when the command failed
    // without printing anything.
    if (result->exit_status != 0) return bkf::fail(std::string(text::trim(result->output)));
    auto value = json::parse(result->output);
    if (!value) return bkf::fail("bad invite json: " + value.error().to_string());
    return std::move(value).value();
}

}  // namespace installer
