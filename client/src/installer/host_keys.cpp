/*
 * Remembers the first host key seen for each server and compares later ones with it. The store is
 * a text file with one line per host: escaped name, port, key type and key, parted by single
 * spaces. The check overloads lead into one another, from locating the folder to opening it to the
 * comparison, which does all its work under a mutex and a lock file. A store that cannot be read
 * or parsed stops the check instead of counting as empty.
 */
#include "installer/host_keys.hpp"

#include <mutex>
#include <vector>

#include "common/data_folder.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"

namespace installer::host_keys {

namespace {

// Written into each line and demanded by parse, so changing it makes existing stores count as
// damaged.
constexpr const char* kPort = "22";

// The file lock already excludes other threads on Linux; the mutex keeps that true
// wherever locks belong to the process.
std::mutex g_store_mutex;

// Covers the field separator, the line end and '%' itself, which would otherwise be ambiguous in a
// stored line. Bytes above 0x7F stay as they are.
bool needs_escape(unsigned char c) { return c <= 0x20 || c == '%' || c == 0x7F; }

// Neighbouring spaces are not merged: "a  b" gives "a", "" and "b", so a doubled space changes the
// field count and parse refuses the line.
std::vector<std::string_view> split_spaces(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        auto sp = line.find(' ', start);
        out.push_back(line.substr(start, sp == std::string_view::npos ? sp : sp - start));
        if (sp == std::string_view::npos) return out;
        start = sp + 1;
    }
}

bool valid_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (c <= 0x20 || c == 0x7F) return false;
    return true;
}

// The host is held unescaped, ready to compare with the name a caller passes.
struct Entry {
    std::string host;
    HostKey key;
};

// Every entry of the store text, or the number of the first line that is not one.
bkf::Result<std::vector<Entry>, std::size_t> parse(std::string_view text) {
    std::vector<Entry> out;
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        auto nl = text.find('\n');
        if (nl == std::string_view::npos) return bkf::fail(number);  // always written whole
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        auto fields = split_spaces(line);
        if (fields.size() != 4 || fields[1] != kPort || !valid_token(fields[2]) || !valid_token(fields[3]))
            return bkf::fail(number);
        auto host = unescape_host(fields[0]);
        if (!host) return bkf::fail(number);
        out.push_back(Entry{std::move(*host), HostKey{std::string(fields[2]), std::string(fields[3])}});
    }
    return out;
}

// Field order and the closing line end must match what parse demands, or the next check refuses
// the store.
std::string line_of(const std::string& host, const HostKey& key) {
    return escape_host(host) + " " + kPort + " " + key.type + " " + key.base64 + "\n";
}

}  // namespace

// For example "a b" becomes "a%20b" and "%" becomes "%25".
std::string escape_host(std::string_view host) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : host) {
        if (needs_escape(c)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::optional<std::string> unescape_host(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c != '%') {
            if (needs_escape(c)) return std::nullopt;
            out += static_cast<char>(c);
            continue;
        }
        // Both digits must be there: "%20" passes with 0 + 2 < 3 and gives 2 * 16 + 0 = 32, a
        // space, while "%2" is refused.
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = text::hex_value(text[i + 1]);
        int lo = text::hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::string changed_key_text(const std::string& dir) {
    return "the host key of this server has changed since it was first seen (possible impersonation), so no "
           "login was attempted; if the server was reinstalled, remove its line from " +
           platform::join_path(dir, kFileName);
}

bkf::Result<platform::Dir, std::string> open_folder(const std::string& dir) {
    // Made, opened and checked as the helper does its data folder, so both programs
    // accept it afterwards. Whoever could write the store could pin their own key for a box.
    auto folder = data_folder::open(dir, data_folder::Missing::Create);
    if (folder) return std::move(**folder);
    const auto& why = folder.error();
    if (why.refusal) return bkf::fail(*why.refusal);
    return bkf::fail(std::string(why.no_folder ? "can't create" : "can't open") +
                     " the folder of the host key store " + dir + ": " + why.error.text());
}

bkf::Result<Verdict, std::string> check(const platform::Dir& folder, const std::string& host, const HostKey& presented) {
    const std::string path = folder.path_of(kFileName);
    const std::string lock_name = std::string(kFileName) + ".lock";
    // Both locks are held from the read to the write. Otherwise two checks of new hosts could read
    // the same content, and the later write would drop the other's line.
    std::lock_guard<std::mutex> guard(g_store_mutex);
    auto lock = platform::FileLock::acquire(folder, lock_name);
    if (!lock) return bkf::fail("can't lock the host key store " + path + ".lock: " + lock.error().text());

    std::string content;
    // A store that does not exist yet leaves content empty, so the host counts as new. Any other
    // read error has to stop here, since going on would replace the stored keys with a single
    // line.
    if (auto read = platform::read_regular_file(folder, kFileName, kStoreLimit)) content = std::move(*read);
    else if (!read.error().not_found())
        return bkf::fail("can't read the host key store " + path + ": " + read.error().text());

    // One bad line refuses the whole store; skipping it could make a known host look new and
    // accept a changed key.
    auto entries = parse(content);
    if (!entries)
        return bkf::fail("the host key store " + path + " is damaged at line " + std::to_string(entries.error()) +
                         "; no host key can be checked until it is repaired or removed");
    // Names are compared byte for byte, and the first entry for the host decides. A changed key
    // leaves the file untouched.
    for (const auto& e : *entries)
        if (e.host == host) return e.key == presented ? Verdict::Accepted : Verdict::Changed;

    // A blank or line end inside either part would break the line format and make the next check
    // report a damaged store.
    if (!valid_token(presented.type) || !valid_token(presented.base64))
        return bkf::fail(std::string("the server presented a host key that cannot be stored"));
    content += line_of(host, presented);
    // The whole text is written again, old lines included, and the key counts as stored after the
    // write has succeeded.
    if (auto w = platform::write_file_atomic(folder, kFileName, content, 0600); !w)
        return bkf::fail("can't write the host key store " + path + ": " + w.error().text());
    return Verdict::Stored;
}

bkf::Result<Verdict, std::string> check(const std::string& dir, const std::string& host, const HostKey& presented) {
    auto folder = open_folder(dir);
    if (!folder) return bkf::fail(std::move(folder).error());
    return check(*folder, host, presented);
}

bkf::Result<Verdict, std::string> check_in_data_folder(const std::string& host, const HostKey& presented) {
    auto dir = data_folder::locate();
    if (!dir) return bkf::fail("no folder for the host key store: " + dir.error());
    return check(*dir, host, presented);
}

}  // namespace installer::host_keys
