// The three box commands over SSH: test a login, run the install script while
// streaming its output, and create a teammate invitation.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "installer/auth.hpp"
#include "installer/ssh.hpp"

namespace installer {

// The argument as one word for a POSIX shell: in single quotes, each ' as '\''.
std::string shell_quote(std::string_view text);

// "BKF_NONINTERACTIVE=1 BKF_BOX_LANG='<lang>' bash <(curl -fsSL <INSTALL_SCRIPT_URL>)"
std::string install_command_line(std::string_view lang);
// "brackenfold-sync-invite '<name>' --json"
std::string invite_command_line(std::string_view name);
inline constexpr const char* kResultCommandLine = "cat /etc/brackenfold/install-result.json";
std::string_view install_script_url();

// Receives each output line of the install, without its line end.
using LineSink = std::function<void(const std::string& line)>;

// Cuts every complete line out of the buffer, decodes it (invalid UTF-8 replaced),
// drops its trailing white space and hands it on; an unfinished line stays.
void emit_install_lines(std::string& buffer, const LineSink& emit);

// "bad result json: {e}" for a result file that is not one JSON value.
std::string map_result_json_error(const json::Error& error);

// null once a login worked.
bkf::Result<std::nullptr_t, std::string> ssh_test(const std::string& host, const std::string& user, const Auth& auth);

// Runs the install script, emitting each line of its output as it arrives, then
// answers the install result file's JSON value unchanged.
bkf::Result<json::Value, std::string> run_install(const LineSink& emit, const std::string& host,
                                                  const std::string& user, const Auth& auth, const std::string& lang);

// Answers the invitation command's JSON, or its trimmed output when it failed.
bkf::Result<json::Value, std::string> invite_teammate(const std::string& host, const std::string& user,
                                                      const Auth& auth, const std::string& name);

// The same with connection settings of the caller's (tests shorten the time-out).
bkf::Result<json::Value, std::string> run_install(const LineSink& emit, const std::string& host,
                                                  const std::string& user, const Auth& auth, const std::string& lang,
                                                  const ConnectSettings& settings);

}  // namespace installer
