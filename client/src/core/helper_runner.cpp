/*
 * Turns one page request into a run of the helper program and its outcome into a command result.
 * Before a process starts, the Syncthing home, the API key and the helper's path must all be
 * found, and the first one missing ends the request with its own error text. After the run, exit
 * code 0 leads to parsing standard output as JSON; any other ending leads to a search for the best
 * available error text. No state is kept between requests.
 */
#include "core/helper_runner.hpp"

#include <utility>

#include "common/contract.hpp"
#include "common/text.hpp"
#include "core/engine.hpp"

namespace client::helper_runner {

bkf::Result<std::string, std::string> helper_path(const App& app) {
    auto exe = app.host.executable_path();
    if (!exe) return bkf::fail(exe.error());
    auto dir = platform::parent_dir(*exe);
    if (!dir) return bkf::fail(std::string("no executable directory"));
    return platform::join_path(*dir, contract::kHelperFileName);
}

CommandResult run_helper(const App& app, std::vector<std::string> args) {
    auto home = engine::syncthing_home(app);
    if (!home) return bkf::fail(home.error());
    auto key = engine::read_api_key(*home);
    // An absent key is reported as an engine that is not ready, so the helper is never started
    // without one.
    if (!key) return bkf::fail(std::string("Syncthing is not ready yet"));
    auto path = helper_path(app);
    if (!path) return bkf::fail(path.error());
    if (!platform::exists(*path)) return bkf::fail("engine not found: " + text::from_utf8_lossy(*path));

    // Appended after the caller's arguments, so the subcommand stays first: {"status"} becomes
    // status, --local-api-url, the engine URL, --json.
    args.insert(args.end(), {"--local-api-url", contract::kEngineUrl, "--json"});
    auto ran = run_helper_blocking(*path, args, *key);
    if (!ran) return bkf::fail(ran.error().text());

    // The exit code is optional, and an empty one compares unequal to 0, so a helper ended by a
    // signal takes the error path below.
    if (ran->exit_code == 0) {
        std::string out = text::from_utf8_lossy(ran->out);
        auto value = json::parse(out);
        // The raw output follows the parser's message, so the page shows what the helper really
        // printed. Empty output lands here too, since it is not valid JSON.
        if (!value) return bkf::fail("unexpected response: " + value.error().to_string() + ": " + out);
        return std::move(value).value();
    }
    // The helper writes "✗ " and its message to standard error; that reaches the page
    // as written, trimmed at both ends only.
    const std::string err = text::from_utf8_lossy(ran->err);
    // Standard error comes first, then standard output, then the exit code; text of only white
    // space counts as none and falls through to the next source.
    if (auto trimmed = text::trim(err); !trimmed.empty()) return bkf::fail(std::string(trimmed));
    const std::string out = text::from_utf8_lossy(ran->out);
    if (auto trimmed = text::trim(out); !trimmed.empty()) return bkf::fail(std::string(trimmed));
    std::optional<std::uint32_t> code;
    if (ran->exit_code) code = static_cast<std::uint32_t>(*ran->exit_code);
    return bkf::fail(helper_exit_code_text(code));
}

platform::IoResult<process::Output> run_helper_blocking(const std::string& path, const std::vector<std::string>& args,
                                                        const std::string& key) {
    return process::run(path, args, {{contract::kApiKeyVariable, key}});
}

std::string helper_exit_code_text(std::optional<std::uint32_t> code) {
    if (!code) return "helper exit code None";
    // The cast back to signed gives the negative form: 4294967295 is shown as Some(-1).
    return "helper exit code Some(" + std::to_string(static_cast<std::int32_t>(*code)) + ")";
}

json::Value reply_json(const CommandResult& result) {
    json::Value envelope = json::Value::object();
    if (result) {
        envelope["data"] = result.value();
        envelope["ok"] = true;
    } else {
        envelope["error"] = result.error();
        envelope["ok"] = false;
    }
    return envelope;
}

}  // namespace client::helper_runner
