// Runs bkf-redeem-helper for one request and turns its exit status and output into a
// command result: the JSON value it printed, or an error text for the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/platform.hpp"
#include "common/process.hpp"
#include "common/result.hpp"
#include "core/app.hpp"

namespace client::helper_runner {

// A page command's answer: a JSON value, or the error text the page shows.
using CommandResult = bkf::Result<json::Value, std::string>;

// The helper beside the client's executable, or the error text.
bkf::Result<std::string, std::string> helper_path(const App& app);

// Runs the helper with the caller's arguments plus "--local-api-url", the engine URL
// and "--json", the API key read afresh from Syncthing's config.xml travelling only in
// the environment. Blocks until the helper has ended (no time-out): call it from a
// worker thread, never from the event loop.
CommandResult run_helper(const App& app, std::vector<std::string> args);

// Starts the helper at `path` with `args` (used as given) and the client's environment
// plus BKF_LOCAL_API_KEY = `key`; standard input empty; waits for its end.
platform::IoResult<process::Output> run_helper_blocking(const std::string& path, const std::vector<std::string>& args,
                                                        const std::string& key);

// "helper exit code Some(3)"; a code above 2147483647 shows as its negative 32-bit
// value; a helper ended by a signal has no code: "helper exit code None". The
// "Some(n)"/"None" wording is what the page and earlier clients show, so it stays.
std::string helper_exit_code_text(std::optional<std::uint32_t> code);

// {"data":…,"ok":true} or {"error":"…","ok":false}.
json::Value reply_json(const CommandResult& result);

}  // namespace client::helper_runner
