#include "secret.hpp"

#include <cerrno>
#include <cstdint>
#include <utility>

#include "common/platform.hpp"
#include "common/text.hpp"
#include "keychain.hpp"
#include "paths.hpp"

namespace secret {
namespace {

const char* const kInvalidUtf8 = "io error: stream did not contain valid UTF-8";
constexpr std::string_view kFileExtension = ".secret";
// A session secret is a short token.
constexpr std::size_t kSecretLimit = platform::kMiB;


// ---- secret files ----

std::string file_name(std::string_view key) {
    std::string name;
    // Lossy decoding leaves one U+FFFD per invalid run, so each scalar value starts at
    // exactly one byte that is not a continuation byte.
    for (unsigned char c : text::from_utf8_lossy(key)) {
        bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (alnum)
            name += static_cast<char>(c);
        else if ((c & 0xC0) != 0x80)
            name += '_';
    }
    name += kFileExtension;
    return name;
}

struct FileCopy {
    std::string secret;
    std::int64_t modified_ns = 0;
};

Outcome<std::optional<FileCopy>> load_file(const platform::Dir& secrets, const std::string& name) {
    FileCopy copy;
    auto bytes = platform::read_regular_file(secrets, name, kSecretLimit, &copy.modified_ns);
    if (!bytes) {
        if (bytes.error().not_found()) return std::optional<FileCopy>();
        return bkf::fail(paths::file_error(secrets, name, bytes.error()));
    }
    if (!text::is_valid_utf8(*bytes)) return bkf::fail(Error::other(kInvalidUtf8));
    copy.secret = std::move(*bytes);
    return std::optional<FileCopy>(std::move(copy));
}

// Secret files are written and removed, and the leftovers of killed writes cleared, by
// one run at a time. A temporary file left by a killed store holds a secret in plain
// text, so every store clears them all, whichever store then takes the secret.
Outcome<platform::FileLock> lock_and_clear(const platform::Dir& data, const platform::Dir* secrets) {
    auto lock = paths::lock_data_dir(data);
    if (!lock) return bkf::fail(std::move(lock).error());
    if (secrets) platform::remove_stale_temporaries_in(*secrets, kFileExtension);
    return std::move(lock).value();
}

Outcome<StoredWhere> store_in_file(const platform::Dir& data, const std::string& name, std::string_view secret) {
    auto secrets = paths::make_secrets_dir(data);
    if (!secrets) return bkf::fail(std::move(secrets).error());
    auto lock = lock_and_clear(data, &*secrets);
    if (!lock) return bkf::fail(std::move(lock).error());
    // Owner-only whatever the umask, and replaced in one step so no reader sees a part.
    if (auto written = platform::write_file_atomic(*secrets, name, secret, 0600); !written)
        return bkf::fail(paths::file_error(*secrets, name, written.error()));
    return StoredWhere::PrivateFile;
}

}  // namespace

std::string_view display(StoredWhere where) {
    switch (where) {
        case StoredWhere::Keychain:
            return "OS keychain";
        case StoredWhere::EncryptedFile:
            return "encrypted-at-rest file (0600)";
        case StoredWhere::PrivateFile:
            return "private file (0600)";
    }
    return {};
}

std::string session_key(std::string_view server_host) { return "session::" + std::string(server_host); }

Outcome<std::string> secret_path(std::string_view key) {
    auto data = paths::data_dir();
    if (!data) return bkf::fail(std::move(data).error());
    return platform::join_path(data->path_of("secrets"), file_name(key));
}

Outcome<StoredWhere> store(std::string_view key, std::string_view secret) {
    auto data = paths::data_dir();
    if (!data) return bkf::fail(std::move(data).error());
    const std::string name = file_name(key);

    // The keychain holds the only copy, so no older file can be taken for the secret.
    // When the keychain cannot take it, the file is written and is newer than every item
    // left there (the module removes those it can); loading goes by that.
    if (const keychain::Api* api = keychain::load(); api && api->store(std::string(key), secret)) {
        auto secrets = paths::secrets_dir(*data);
        if (!secrets) return bkf::fail(std::move(secrets).error());
        auto lock = lock_and_clear(*data, *secrets ? &**secrets : nullptr);
        if (!lock) return bkf::fail(std::move(lock).error());
        if (*secrets)
            if (auto removed = platform::remove_file(**secrets, name); !removed && !removed.error().not_found())
                return bkf::fail(paths::file_error(**secrets, name, removed.error()));
        return StoredWhere::Keychain;
    }
    return store_in_file(*data, name, secret);
}

Outcome<void> ready_to_store(std::string_view key) {
    auto data = paths::data_dir();
    if (!data) return bkf::fail(std::move(data).error());
    // Even with a keychain the secret may go to a file: a locked keyring does not take it.
    BKF_TRY(paths::can_hold_secret(*data));
    auto secrets = paths::secrets_dir(*data);
    if (!secrets) return bkf::fail(std::move(secrets).error());
    if (!*secrets) return {};
    // A file is written beside and renamed over what is there, which only a folder stops.
    const std::string name = file_name(key);
    auto there = (*secrets)->entry_of(name);
    if (!there) return bkf::fail(paths::file_error(**secrets, name, there.error()));
    if (*there && (*there)->is_folder) return bkf::fail(paths::file_error(**secrets, name, platform::IoError::from_errno(EISDIR)));
    return {};
}

Outcome<std::optional<std::string>> load(std::string_view key) {
    auto data = paths::data_dir();
    if (!data) return bkf::fail(std::move(data).error());
    auto secrets = paths::secrets_dir(*data);
    if (!secrets) return bkf::fail(std::move(secrets).error());
    Outcome<std::optional<FileCopy>> from_file = std::optional<FileCopy>();
    if (*secrets) from_file = load_file(**secrets, file_name(key));
    if (!from_file) return bkf::fail(std::move(from_file).error());

    const keychain::Api* api = keychain::load();
    keychain::Lookup found;
    if (api) found = api->lookup(std::string(key));

    // A file beside an item was written while the keychain could not take the secret,
    // unless the item was changed later (a copy from before both rules applied).
    if (*from_file) {
        const std::int64_t item_ns = static_cast<std::int64_t>(found.modified) * 1'000'000'000;
        if (!found.secret || item_ns <= (*from_file)->modified_ns) {
            if (found.secret) api->forget(std::string(key));
            return std::optional<std::string>(std::move((*from_file)->secret));
        }
    }
    if (found.secret) {
        if (!text::is_valid_utf8(*found.secret)) return bkf::fail(Error::other(kInvalidUtf8));
        return std::move(found.secret);
    }
    // The secret exists but cannot be read without the user: saying "nothing stored"
    // would send them to pair again for no reason.
    if (found.locked) return bkf::fail(Error::other(std::string(kKeychainLocked)));
    return std::optional<std::string>();
}

}  // namespace secret
