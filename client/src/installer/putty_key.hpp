// Reads unencrypted PuTTY private key files (formats 2 and 3) and turns them into the
// OpenSSH private key text the SSH library imports.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace installer::putty {

inline constexpr std::string_view kEncrypted = "The key is encrypted";

bool is_putty_key(std::string_view text);

// The key as an unencrypted "OPENSSH PRIVATE KEY" text, after the file's MAC was
// verified. Supports ssh-ed25519, ssh-rsa and ecdsa-sha2-nistp256/384/521. The error
// describes the fault ("The key is encrypted" for a key with a passphrase).
bkf::Result<std::string, std::string> to_openssh(std::string_view text);

// An unencrypted "OPENSSH PRIVATE KEY" text from the key's public blob and the
// type-specific private fields (the key type name first, as that format lays them out).
std::string openssh_private_key_text(std::string_view public_blob, std::string_view private_fields,
                                     std::string_view comment);

// SSH wire encoding: a 32-bit big-endian length, then the bytes.
void put_ssh_string(std::string& out, std::string_view s);

}  // namespace installer::putty
