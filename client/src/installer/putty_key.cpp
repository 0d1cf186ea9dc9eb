#include "installer/putty_key.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "common/text.hpp"
#include "installer/base64.hpp"

namespace installer::putty {

namespace {

constexpr std::string_view kMagic = "PuTTY-User-Key-File-";

// Key material is wiped when these go out of scope.
struct SecretString {
    std::string s;
    SecretString() = default;
    explicit SecretString(std::string v) : s(std::move(v)) {}
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;
    ~SecretString() {
        if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    }
};

void put_u32(std::string& out, std::uint32_t v) {
    out += static_cast<char>((v >> 24) & 0xFF);
    out += static_cast<char>((v >> 16) & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
}

void put_string(std::string& out, std::string_view s) { put_ssh_string(out, s); }

// Reads SSH wire strings (and mpints, which share the layout) one after the other.
class WireReader {
public:
    explicit WireReader(std::string_view data) : d_(data) {}
    std::optional<std::string_view> string() {
        if (d_.size() < 4) return std::nullopt;
        std::uint32_t n = (static_cast<std::uint32_t>(static_cast<unsigned char>(d_[0])) << 24) |
                          (static_cast<std::uint32_t>(static_cast<unsigned char>(d_[1])) << 16) |
                          (static_cast<std::uint32_t>(static_cast<unsigned char>(d_[2])) << 8) |
                          static_cast<std::uint32_t>(static_cast<unsigned char>(d_[3]));
        if (d_.size() - 4 < n) return std::nullopt;
        auto out = d_.substr(4, n);
        d_.remove_prefix(4 + static_cast<std::size_t>(n));
        return out;
    }

private:
    std::string_view d_;
};

struct PpkFile {
    int version = 0;
    std::string algorithm;
    std::map<std::string, std::string> headers;  // single-line headers
    std::string public_b64;
    std::string private_b64;
};

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

bkf::Result<PpkFile, std::string> parse_file(std::string_view text) {
    const std::string invalid = "not a valid PuTTY key file";
    auto lines = lines_of(text);
    PpkFile f;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.empty()) continue;
        auto colon = line.find(": ");
        if (colon == std::string_view::npos) return bkf::fail(invalid);
        std::string name(line.substr(0, colon));
        std::string value(line.substr(colon + 2));
        if (i == 0) {
            if (name.rfind(kMagic, 0) != 0) return bkf::fail(invalid);
            std::string v = name.substr(kMagic.size());
            if (v != "2" && v != "3") return bkf::fail("unsupported PuTTY key file version " + v);
            f.version = v[0] - '0';
            f.algorithm = value;
            continue;
        }
        if (name == "Public-Lines" || name == "Private-Lines") {
            if (value.empty() || value.size() > 4 || value.find_first_not_of("0123456789") != std::string::npos)
                return bkf::fail(invalid);
            std::size_t n = std::stoul(value);
            if (lines.size() - 1 - i < n) return bkf::fail(invalid);
            std::string& b64 = name == "Public-Lines" ? f.public_b64 : f.private_b64;
            for (std::size_t k = 0; k < n; ++k) b64.append(lines[++i]);
            continue;
        }
        f.headers[name] = value;
    }
    if (f.version == 0) return bkf::fail(invalid);
    return f;
}

std::optional<std::string> hex_decode(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = text::hex_value(hex[i]);
        int lo = text::hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

// The MAC of an unencrypted file: HMAC-SHA-1 keyed with SHA-1 of the fixed label (format
// 2), HMAC-SHA-256 with an empty key (format 3).
std::string expected_mac(int version, const std::string& mac_data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (version == 2) {
        static constexpr std::string_view kLabel = "putty-private-key-file-mac-key";
        unsigned char key[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(kLabel.data()), kLabel.size(), key);
        HMAC(EVP_sha1(), key, sizeof key, reinterpret_cast<const unsigned char*>(mac_data.data()), mac_data.size(),
             out, &len);
    } else {
        static const unsigned char kNoKey[1] = {0};
        HMAC(EVP_sha256(), kNoKey, 0, reinterpret_cast<const unsigned char*>(mac_data.data()), mac_data.size(), out,
             &len);
    }
    return std::string(reinterpret_cast<const char*>(out), len);
}

// The private section of an OpenSSH key for the key type, or nothing when the blobs do
// not hold what the type needs.
std::optional<std::string> openssh_private_fields(const std::string& algorithm, std::string_view public_blob,
                                                  std::string_view private_blob) {
    WireReader pub(public_blob);
    WireReader priv(private_blob);
    auto type = pub.string();
    if (!type || *type != algorithm) return std::nullopt;
    std::string out;
    put_string(out, algorithm);
    if (algorithm == "ssh-ed25519") {
        auto a = pub.string();
        auto k = priv.string();
        if (!a || !k || a->size() != 32 || k->size() != 32) return std::nullopt;
        put_string(out, *a);
        SecretString both(std::string(*k) + std::string(*a));
        put_string(out, both.s);
        return out;
    }
    if (algorithm == "ssh-rsa") {
        auto e = pub.string();
        auto n = pub.string();
        auto d = priv.string();
        auto p = priv.string();
        auto q = priv.string();
        auto iqmp = priv.string();
        if (!e || !n || !d || !p || !q || !iqmp) return std::nullopt;
        for (auto part : {*n, *e, *d, *iqmp, *p, *q}) put_string(out, part);
        return out;
    }
    if (algorithm == "ecdsa-sha2-nistp256" || algorithm == "ecdsa-sha2-nistp384" ||
        algorithm == "ecdsa-sha2-nistp521") {
        auto curve = pub.string();
        auto point = pub.string();
        auto d = priv.string();
        if (!curve || !point || !d || *curve != algorithm.substr(11)) return std::nullopt;
        put_string(out, *curve);
        put_string(out, *point);
        put_string(out, *d);
        return out;
    }
    return std::nullopt;
}

}  // namespace

bool is_putty_key(std::string_view text) { return text.substr(0, kMagic.size()) == kMagic; }

bkf::Result<std::string, std::string> to_openssh(std::string_view text) {
    auto file = parse_file(text);
    if (!file) return bkf::fail(std::move(file).error());
    auto header = [&](const char* name) -> std::optional<std::string> {
        auto it = file->headers.find(name);
        if (it == file->headers.end()) return std::nullopt;
        return it->second;
    };
    auto encryption = header("Encryption");
    auto comment = header("Comment");
    auto mac_hex = header("Private-MAC");
    if (!encryption || !mac_hex || file->public_b64.empty() || file->private_b64.empty())
        return bkf::fail(std::string("not a valid PuTTY key file"));
    if (*encryption != "none") return bkf::fail(std::string(kEncrypted));

    auto public_blob = base64::decode(file->public_b64);
    SecretString private_blob(base64::decode(file->private_b64).value_or(std::string()));
    auto mac = hex_decode(*mac_hex);
    if (!public_blob || private_blob.s.empty() || !mac) return bkf::fail(std::string("not a valid PuTTY key file"));

    SecretString mac_data;
    put_string(mac_data.s, file->algorithm);
    put_string(mac_data.s, *encryption);
    put_string(mac_data.s, comment.value_or(""));
    put_string(mac_data.s, *public_blob);
    put_string(mac_data.s, private_blob.s);
    std::string expected = expected_mac(file->version, mac_data.s);
    if (mac->size() != expected.size() || CRYPTO_memcmp(mac->data(), expected.data(), expected.size()) != 0)
        return bkf::fail(std::string("the PuTTY key file is damaged: its MAC does not match"));

    auto fields = openssh_private_fields(file->algorithm, *public_blob, private_blob.s);
    if (!fields) return bkf::fail("unsupported or malformed PuTTY key of type " + file->algorithm);
    SecretString owned_fields(std::move(*fields));
    return openssh_private_key_text(*public_blob, owned_fields.s, comment.value_or(""));
}

void put_ssh_string(std::string& out, std::string_view s) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out.append(s);
}

std::string openssh_private_key_text(std::string_view public_blob, std::string_view private_fields,
                                     std::string_view comment) {
    SecretString section;
    put_u32(section.s, 0x5eed5eedu);  // the two check words: equal, nothing to decrypt
    put_u32(section.s, 0x5eed5eedu);
    section.s += private_fields;
    put_string(section.s, comment);
    for (char pad = 1; section.s.size() % 8 != 0; ++pad) section.s += pad;

    SecretString body;
    body.s = "openssh-key-v1";
    body.s += '\0';
    put_string(body.s, "none");
    put_string(body.s, "none");
    put_string(body.s, "");
    put_u32(body.s, 1);
    put_string(body.s, public_blob);
    put_string(body.s, section.s);
    SecretString b64(base64::encode(body.s));
    std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (std::size_t i = 0; i < b64.s.size(); i += 70) {
        out.append(b64.s, i, 70);
        out += '\n';
    }
    out += "-----END OPENSSH PRIVATE KEY-----\n";
    return out;
}

}  // namespace installer::putty
