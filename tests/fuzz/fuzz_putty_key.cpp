// PuTTY key files whose MAC is valid, built from fuzzed fields, so the fuzzer reaches the
// key fields behind the MAC check (a mutated whole file almost never has a valid MAC).
// Input: version byte (even: 2, odd: 3), then algorithm, comment, public blob and
// private blob as libFuzzer's random-length strings.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdint>
#include <string>

#include "fuzz_args.hpp"
#include "fuzz_scratch.hpp"
#include "installer/base64.hpp"
#include "installer/key_file.hpp"
#include "installer/putty_key.hpp"

namespace {

// Computed here from the published format rather than with the reader's own code, so a
// fault there cannot hide itself.
std::string mac_hex(int version, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (version == 2) {
        const std::string label = "putty-private-key-file-mac-key";
        unsigned char key[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(label.data()), label.size(), key);
        HMAC(EVP_sha1(), key, sizeof key, reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
    } else {
        HMAC(EVP_sha256(), "", 0, reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
        hex += kHex[out[i] >> 4];
        hex += kHex[out[i] & 0xF];
    }
    return hex;
}

std::string base64_lines(const std::string& bytes, std::size_t& count) {
    std::string b64 = installer::base64::encode(bytes), out;
    count = 0;
    for (std::size_t i = 0; i < b64.size(); i += 64, ++count) out += b64.substr(i, 64) + "\n";
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const int version = in.ConsumeIntegral<std::uint8_t>() % 2 == 0 ? 2 : 3;
    // Header values are single lines; the reader keeps them whole.
    auto line = [&](std::size_t max) {
        std::string s = in.ConsumeRandomLengthString(max);
        for (char& c : s)
            if (c == '\n' || c == '\r') c = ' ';
        return s;
    };
    const std::string algorithm = line(40);
    const std::string comment = line(80);
    const std::string public_blob = in.ConsumeRandomLengthString(600);
    const std::string private_blob = in.ConsumeRemainingBytesAsString();
    if (public_blob.empty() || private_blob.empty()) return 0;

    std::string mac_data;
    for (std::string_view s : {std::string_view(algorithm), std::string_view("none"), std::string_view(comment),
                               std::string_view(public_blob), std::string_view(private_blob)})
        installer::putty::put_ssh_string(mac_data, s);
    std::size_t public_lines = 0, private_lines = 0;
    const std::string public_text = base64_lines(public_blob, public_lines);
    const std::string private_text = base64_lines(private_blob, private_lines);
    const std::string file = "PuTTY-User-Key-File-" + std::to_string(version) + ": " + algorithm +
                             "\nEncryption: none\nComment: " + comment +
                             "\nPublic-Lines: " + std::to_string(public_lines) + "\n" + public_text +
                             "Private-Lines: " + std::to_string(private_lines) + "\n" + private_text +
                             "Private-MAC: " + mac_hex(version, mac_data) + "\n";

    auto openssh = installer::putty::to_openssh(file);
    // The MAC is right, so any refusal is about the key fields, never the MAC.
    if (!openssh) FUZZ_CHECK(openssh.error() != "the PuTTY key file is damaged: its MAC does not match");
    auto key = installer::load_private_key(scratch_file("key.ppk", file));
    FUZZ_CHECK(key.ok() || !key.error().empty());
    return 0;
}
