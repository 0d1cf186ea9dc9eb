// `pair` option parsing of arbitrary command lines.
#include <algorithm>

#include "cli.hpp"
#include "fuzz_args.hpp"

// Traps if a refusal is not a usage error in one of two wordings, or if an accepted value was not
// among the arguments.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto args = split_arguments(data, size);
    auto r = cli::parse_pair(args);
    if (!r.ok()) {
        const Error& e = r.error();
        FUZZ_CHECK(e.kind == Error::Kind::Usage);
        FUZZ_CHECK(e.message.ends_with(" for `pair`") || e.message.ends_with("` needs a value"));
        return 0;
    }
    const auto has = [&](const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); };
    // Checked one way only: `--json` on the line may be another option's value, so it need not set
    // the flag.
    FUZZ_CHECK(!r->json || has("--json"));
    // Every value that was set was on the command line.
    for (const auto* v : {&r->token, &r->link, &r->server, &r->provision_url, &r->device_name, &r->local_api_url,
                          &r->local_api_key, &r->local_api_key_file, &r->box_address_override}) {
        FUZZ_CHECK(!v->has_value() || has(**v));
    }
    return 0;
}
