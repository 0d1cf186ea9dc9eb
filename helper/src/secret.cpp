#include "secret.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "common/platform.hpp"
#include "common/text.hpp"
#include "keychain.hpp"
#include "paths.hpp"

namespace secret {
namespace {

const char* const kInvalidUtf8 = "io error: stream did not contain valid UTF-8";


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
    return name + ".secret";
}

Outcome<std::string> secrets_dir() {
    auto data = paths::data_dir();
    if (!data) return bkf::fail(std::move(data).error());
    return platform::join_path(*data, "secrets");
}

Outcome<std::optional<std::string>> load_file(const std::string& path) {
    auto bytes = platform::read_file(path);
    if (!bytes) {
        if (bytes.error().not_found()) return std::optional<std::string>();
        return bkf::fail(Error::io(bytes.error()));
    }
    if (!text::is_valid_utf8(*bytes)) return bkf::fail(Error::other(kInvalidUtf8));
    return std::optional<std::string>(std::move(*bytes));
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
    auto dir = secrets_dir();
    if (!dir) return bkf::fail(std::move(dir).error());
    return platform::join_path(*dir, file_name(key));
}

Outcome<StoredWhere> store(std::string_view key, std::string_view secret) {
    auto dir = secrets_dir();
    if (!dir) return bkf::fail(std::move(dir).error());
    std::string path = platform::join_path(*dir, file_name(key));

    if (const keychain::Api* api = keychain::load(); api && api->store(std::string(key), secret))
        return StoredWhere::Keychain;

    if (auto made = platform::create_dir_all(*dir); !made) return bkf::fail(Error::io(made.error()));
    // Owner-only whatever the umask, and replaced in one step so no reader sees a part.
    if (auto written = platform::write_file_atomic(path, secret, 0600); !written)
        return bkf::fail(Error::io(written.error()));
    return StoredWhere::PrivateFile;
}

Outcome<std::optional<std::string>> load(std::string_view key) {
    auto path = secret_path(key);
    if (!path) return bkf::fail(std::move(path).error());

    keychain::Lookup found;
    if (const keychain::Api* api = keychain::load()) found = api->lookup(std::string(key));
    if (found.secret) {
        if (!text::is_valid_utf8(*found.secret)) return bkf::fail(Error::other(kInvalidUtf8));
        return std::move(found.secret);
    }

    auto from_file = load_file(*path);
    if (!from_file) return bkf::fail(std::move(from_file).error());
    // The secret exists but cannot be read without the user: saying "nothing stored"
    // would send them to pair again for no reason.
    if (!*from_file && found.locked) return bkf::fail(Error::other("io error: keychain is locked"));
    return from_file;
}

}  // namespace secret
