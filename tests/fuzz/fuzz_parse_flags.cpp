// Folder-command option parsing of arbitrary command lines.
#include <algorithm>

#include "cli.hpp"
#include "fuzz_args.hpp"

// Parses the split input and traps unless the result can be traced back to the arguments.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto args = split_arguments(data, size);
    auto r = cli::parse_flags(args);
    if (!r.ok()) {
        FUZZ_CHECK(r.error().kind == Error::Kind::Usage);
        FUZZ_CHECK(!args.empty() && args.back().starts_with("--") && args.back() != "--json");
        return 0;
    }
    const auto has = [&](const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); };
    // `--json` may have been taken as an option's value, as in `--x --json`, so the flag can be
    // unset although the word is there.
    FUZZ_CHECK(r->json == has("--json") || r->options.size() > 0);
    for (const auto& p : r->positional) FUZZ_CHECK(!p.starts_with("--") && has(p));
    for (const auto& [name, value] : r->options) {
        FUZZ_CHECK(has("--" + name) && has(value));
        FUZZ_CHECK(r->get(name) == value);
    }
    // `a --b c --json` gives 1 + 2 + 1 <= 4; a repeated `--json` still counts once.
    FUZZ_CHECK(r->positional.size() + 2 * r->options.size() + (r->json ? 1 : 0) <= args.size());
    return 0;
}
