// The page's files as compiled into the executable, and how the application's own
// origin answers a request from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace client::assets {

// Seeded 64-bit hash of a key. The build-time generator searches a seed for which
// key_hash(key, seed) % slot count differs for every key; the lookup uses the same
// function, so both sides live here.
constexpr std::uint64_t key_hash(std::string_view key, std::uint64_t seed) {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
    for (char c : key) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    // FNV alone leaves the low bits weak for short keys; a final mix spreads them.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

struct Entry {
    std::string_view key;                     // "/" + path below the page folder
    std::span<const std::uint8_t> compressed; // brotli stream
    std::size_t plain_size;
};

inline constexpr std::uint8_t kEmptySlot = 0xff;

// A perfect-hash table over the keys: slots[key_hash(key, seed) % slots.size()] is the
// key's index in entries, and no two keys share a slot.
struct Table {
    std::uint64_t seed;
    std::span<const std::uint8_t> slots;
    std::span<const Entry> entries;  // in the order the files were given to the generator
};

// The page's table, written by the build.
const Table& embedded_table();

// A cheap handle on a table; copies share the same compiled-in bytes.
class AssetSet {
public:
    explicit AssetSet(const Table& table = embedded_table()) : table_(&table) {}

    // The entry with exactly this key: one hash, one comparison.
    const Entry* find(std::string_view key) const;
    // The file's decompressed bytes, or nothing when the key is not in the set.
    std::optional<std::string> get(std::string_view key) const;
    std::size_t size() const { return table_->entries.size(); }

    // Yields (key, decompressed bytes) for every file, in the generator's order.
    class iterator {
    public:
        using value_type = std::pair<std::string_view, std::string>;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        explicit iterator(const Entry* e) : e_(e) {}
        value_type operator*() const;
        iterator& operator++() { ++e_; return *this; }
        iterator operator++(int) { iterator old = *this; ++e_; return old; }
        bool operator==(const iterator&) const = default;

    private:
        const Entry* e_ = nullptr;
    };
    iterator begin() const { return iterator(table_->entries.data()); }
    iterator end() const { return iterator(table_->entries.data() + table_->entries.size()); }

private:
    const Table* table_;
};

// Decompresses one entry; nothing if its bytes do not decode to plain_size bytes.
std::optional<std::string> decompress(const Entry& entry);

struct Response {
    std::string key;              // the file that answered
    std::string bytes;
    std::string_view mime_type;   // with its charset, ready for a Content-Type header
};

// Answers a request path of the application's origin: the first of "/p", "/p.html",
// "/p/index.html" and "/index.html" that is in the set, where p is the path without one
// trailing and one leading "/", percent-decoded, and "index.html" when empty. Nothing
// only when the set lacks "/index.html".
std::optional<Response> serve(const AssetSet& set, std::string_view request_path);

// The media type of a key by its extension.
std::string_view mime_type_for(std::string_view key);

// "%XX" with two hexadecimal digits becomes that byte; any other "%" stays as written.
std::string percent_decode(std::string_view s);

}  // namespace client::assets
