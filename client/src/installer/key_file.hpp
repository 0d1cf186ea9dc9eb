// Reads a private key file for public-key login: OpenSSH, PEM and PKCS#8 through the SSH
// library, PuTTY through our reader. Keys with a passphrase are refused up front, so
// nothing ever asks for one.
#pragma once

#include <libssh/libssh.h>

#include <memory>
#include <string>
#include <type_traits>

#include "common/result.hpp"

namespace installer {

struct SshKeyFree {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, SshKeyFree>;

// The key in the file, read anew on every call. The error is the reader's description:
// the system's file error text, "The key is encrypted", or why the text is no key.
bkf::Result<KeyPtr, std::string> load_private_key(const std::string& path);

}  // namespace installer
