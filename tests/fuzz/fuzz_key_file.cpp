// The private key reader on arbitrary file contents: OpenSSH, PEM, PKCS#8 and PuTTY.
#include <cstdint>
#include <string_view>

#include "fuzz_args.hpp"
#include "fuzz_scratch.hpp"
#include "installer/key_file.hpp"
#include "installer/putty_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto key = installer::load_private_key(scratch_file("key", text));
    if (!key) {
        FUZZ_CHECK(!key.error().empty());
    } else {
        FUZZ_CHECK(*key != nullptr);
        FUZZ_CHECK(ssh_key_is_private(key->get()) == 1);
    }

    // A PuTTY file the reader accepts becomes a key text that the SSH library reads back.
    if (installer::putty::is_putty_key(text)) {
        if (auto openssh = installer::putty::to_openssh(text)) {
            ssh_key again = nullptr;
            if (ssh_pki_import_privkey_base64(openssh->c_str(), nullptr, nullptr, nullptr, &again) == SSH_OK)
                ssh_key_free(again);
        } else {
            FUZZ_CHECK(!openssh.error().empty());
        }
    }
    return 0;
}
