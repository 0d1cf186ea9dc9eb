// The session-secret store: the system's Secret Service when the session offers one,
// else an owner-only file under the data folder's "secrets" folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace secret {

enum class StoredWhere {
    Keychain,       // held by the system's credential store
    EncryptedFile,  // an encrypted owner-only file; written on other platforms only
    PrivateFile,    // an owner-only file, not encrypted
};

// What loading says when the only copy is in a locked keychain; shown after "Something
// went wrong: ".
inline constexpr std::string_view kKeychainLocked =
    "the keyring that holds your Brackenfold session is locked. Unlock your keyring, then try again.";

// "OS keychain", "encrypted-at-rest file (0600)" or "private file (0600)".
std::string_view display(StoredWhere where);

// "session::{server_host}"
std::string session_key(std::string_view server_host);

// {data folder}/secrets/{key with every character but ASCII letters and digits as "_"}.secret;
// creates the data folder, not "secrets".
Outcome<std::string> secret_path(std::string_view key);

// Replaces whatever was stored under the key before.
Outcome<StoredWhere> store(std::string_view key, std::string_view secret);

// Whether a store could keep the secret of the key: "secrets" can be used (or made) and
// written in, and no folder holds the secret file's name. Checked before the box hands
// out a secret, which it does only once.
Outcome<void> ready_to_store(std::string_view key);

// None when nothing is stored under the key.
Outcome<std::optional<std::string>> load(std::string_view key);

}  // namespace secret
