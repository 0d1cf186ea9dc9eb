#include "installer/key_file.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <optional>
#include <string_view>

#include "common/platform.hpp"
#include "installer/base64.hpp"
#include "installer/putty_key.hpp"

namespace installer {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kNotAKey = "not a private key in a supported format (OpenSSH, PEM, PKCS#8 or PuTTY)";

struct Wiped {
    std::string s;
    ~Wiped() {
        if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    }
};

// The label of the first PEM-style block ("OPENSSH PRIVATE KEY", "RSA PRIVATE KEY", ...).
std::string_view block_label(std::string_view text) {
    auto start = text.find(kBegin);
    if (start == std::string_view::npos) return {};
    auto rest = text.substr(start + kBegin.size());
    auto end = rest.find("-----");
    return end == std::string_view::npos ? std::string_view{} : rest.substr(0, end);
}

// Whether an OpenSSH key names a cipher other than "none" (it carries a passphrase).
bool openssh_encrypted(std::string_view text) {
    auto begin = text.find("-----BEGIN OPENSSH PRIVATE KEY-----");
    auto body_start = text.find('\n', begin);
    auto end = text.find("-----END OPENSSH PRIVATE KEY-----");
    if (body_start == std::string_view::npos || end == std::string_view::npos || end < body_start) return false;
    auto decoded = base64::decode(text.substr(body_start + 1, end - body_start - 1));
    if (!decoded) return false;
    Wiped body{std::move(*decoded)};
    static constexpr std::string_view kMagic("openssh-key-v1\0", 15);
    if (body.s.size() < kMagic.size() + 4 || std::string_view(body.s).substr(0, kMagic.size()) != kMagic) return false;
    std::string_view rest = std::string_view(body.s).substr(kMagic.size());
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(rest[static_cast<std::size_t>(i)]);
    rest.remove_prefix(4);
    if (rest.size() < n) return false;
    return rest.substr(0, n) != "none";
}

// A traditional PEM key with "Proc-Type: 4,ENCRYPTED" in its headers.
bool pem_encrypted(std::string_view text) {
    auto begin = text.find(kBegin);
    auto end = text.find("-----END ", begin);
    return text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin)
               .find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
}

int no_password(char*, int, int, void*) { return 0; }

// An Ed25519 key in PKCS#8 form, as the OpenSSH text the SSH library can sign with (it
// imports that form but cannot use it); nothing for any other key.
std::optional<std::string> pkcs8_ed25519_as_openssh(std::string_view text) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  &BIO_free);
    if (!bio) return std::nullopt;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr), &EVP_PKEY_free);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return std::nullopt;
    Wiped seed{std::string(32, '\0')};
    std::string pub(32, '\0');
    std::size_t seed_len = seed.s.size();
    std::size_t pub_len = pub.size();
    if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed.s.data()), &seed_len) != 1 ||
        EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &pub_len) != 1 ||
        seed_len != 32 || pub_len != 32)
        return std::nullopt;
    std::string blob;
    putty::put_ssh_string(blob, "ssh-ed25519");
    putty::put_ssh_string(blob, pub);
    Wiped both{seed.s + pub};
    Wiped fields;
    putty::put_ssh_string(fields.s, "ssh-ed25519");
    putty::put_ssh_string(fields.s, pub);
    putty::put_ssh_string(fields.s, both.s);
    return putty::openssh_private_key_text(blob, fields.s, "");
}

// Private key files are a few KiB at most.
constexpr std::size_t kKeyFileLimit = platform::kMiB;

// Never asked for in practice (encrypted keys are refused first); answering "no"
// keeps the crypto library from prompting on a terminal.
int refuse_passphrase(const char*, char*, size_t, int, int, void*) { return SSH_ERROR; }

}  // namespace

bkf::Result<KeyPtr, std::string> load_private_key(const std::string& path) {
    // A device or pipe is no key file, and reading one could block or never end.
    if (platform::is_special_file(path))
        return bkf::fail(std::string(kNotAKey));
    auto read = platform::read_file(path, kKeyFileLimit);
    if (!read) return bkf::fail(read.error().text());
    Wiped file{std::move(*read)};
    std::string_view text = file.s;

    Wiped converted;
    if (putty::is_putty_key(text)) {
        auto openssh = putty::to_openssh(text);
        if (!openssh) return bkf::fail(std::move(openssh).error());
        converted.s = std::move(*openssh);
        text = converted.s;
    } else {
        std::string_view label = block_label(text);
        if (label == "ENCRYPTED PRIVATE KEY") return bkf::fail(std::string(putty::kEncrypted));
        if (label == "OPENSSH PRIVATE KEY") {
            if (openssh_encrypted(text)) return bkf::fail(std::string(putty::kEncrypted));
        } else if (label == "PRIVATE KEY" || label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY" ||
                   label == "DSA PRIVATE KEY") {
            if (pem_encrypted(text)) return bkf::fail(std::string(putty::kEncrypted));
        } else {
            return bkf::fail(std::string(kNotAKey));
        }
        text = text.substr(text.find(kBegin));
        if (label == "PRIVATE KEY") {
            if (auto openssh = pkcs8_ed25519_as_openssh(text)) {
                converted.s = std::move(*openssh);
                text = converted.s;
            }
        }
    }

    Wiped terminated{std::string(text)};
    ssh_key key = nullptr;
    if (ssh_pki_import_privkey_base64(terminated.s.c_str(), nullptr, refuse_passphrase, nullptr, &key) != SSH_OK ||
        key == nullptr)
        return bkf::fail(std::string(kNotAKey));
    return KeyPtr(key);
}

}  // namespace installer
