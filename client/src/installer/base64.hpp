// Base64 for key texts, on OpenSSL's codec.
#pragma once

#include <openssl/evp.h>

#include <optional>
#include <string>
#include <string_view>

namespace installer::base64 {

// Decodes base64 text, ignoring white space; nothing when it is not valid base64.
inline std::optional<std::string> decode(std::string_view text) {
    std::string compact;
    compact.reserve(text.size());
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
    // Base64 comes in groups of four characters, so a remainder means cut text: "QUI" is refused,
    // "QUI=" is not.
    if (compact.size() % 4 != 0) return std::nullopt;
    // Empty input is a valid encoding of no bytes; returning here also keeps back() below off an
    // empty string.
    if (compact.empty()) return std::string();
    std::string out(compact.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(compact.data()), static_cast<int>(compact.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as decoded zero bytes: "QQ==" gives n = 3, and taking off 2
    // leaves the one byte "A".
    std::size_t padding = 0;
    if (compact.back() == '=') ++padding;
    if (compact.size() >= 2 && compact[compact.size() - 2] == '=') ++padding;
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

inline std::string encode(std::string_view bytes) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes. One byte needs 3 / 3 * 4 + 1 = 5; the call returns 4 and the resize
    // drops the NUL.
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace installer::base64
