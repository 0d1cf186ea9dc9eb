// The host-key store on arbitrary file contents, and the host escaping it uses.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_args.hpp"
#include "fuzz_scratch.hpp"
#include "installer/host_keys.hpp"

namespace hk = installer::host_keys;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Every host text survives the store's escaping.
    const std::string escaped = hk::escape_host(text);
    FUZZ_CHECK(escaped.find_first_of(" \n") == std::string::npos);
    FUZZ_CHECK(hk::unescape_host(escaped) == std::string(text));

    scratch_file(hk::kFileName, text);
    const hk::HostKey presented{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIFuzzFuzzFuzzFuzzFuzzFuzzFuzzFuzzFuzzFuzzFuzz"};
    auto first = hk::check(scratch_dir(), "box.example", presented);
    if (!first) {
        FUZZ_CHECK(first.error().find("damaged") != std::string::npos);
        return 0;
    }
    // Once checked, the host is known: the same key is accepted, another one refused.
    auto again = hk::check(scratch_dir(), "box.example", presented);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*first == hk::Verdict::Changed ? *again == hk::Verdict::Changed : *again == hk::Verdict::Accepted);
    if (*first == hk::Verdict::Stored) {
        auto other = hk::check(scratch_dir(), "box.example", hk::HostKey{"ssh-rsa", "AAAAB3NzaC1yc2E="});
        FUZZ_CHECK(other.ok() && *other == hk::Verdict::Changed);
    }
    return 0;
}
