/*
 * Turns a request path into the decompressed bytes of a compiled-in file. The path is normalised
 * and tried as several keys in turn, each looked up in the hash table with a single probe. The
 * first match is decompressed anew on each call, since nothing is cached, and gets its media type
 * from its own key.
 */
#include "core/assets.hpp"

#include <brotli/decode.h>

#include "common/text.hpp"

namespace client::assets {

const Entry* AssetSet::find(std::string_view key) const {
    const auto& t = *table_;
    if (t.slots.empty()) return nullptr;
    std::uint8_t index = t.slots[key_hash(key, t.seed) % t.slots.size()];
    if (index == kEmptySlot || index >= t.entries.size()) return nullptr;
    const Entry& e = t.entries[index];
    // The seed separates only the table's own keys; an unknown key can land on a used slot, so the
    // full comparison decides.
    return e.key == key ? &e : nullptr;
}

std::optional<std::string> AssetSet::get(std::string_view key) const {
    const Entry* e = find(key);
    if (!e) return std::nullopt;
    return decompress(*e);
}

AssetSet::iterator::value_type AssetSet::iterator::operator*() const {
    // The bytes were checked when the build wrote them; a failure here would mean a
    // corrupt executable, and an empty file is the least harmful answer.
    return {e_->key, decompress(*e_).value_or(std::string())};
}

std::optional<std::string> decompress(const Entry& entry) {
    std::string out(entry.plain_size, '\0');
    std::size_t size = out.size();
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
    // The size goes in as the buffer's capacity and comes back as the bytes written: a longer
    // stream fails to decode, a shorter one fails the comparison.
    if (BrotliDecoderDecompress(entry.compressed.size(), entry.compressed.data(), &size, dst) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != entry.plain_size)
        return std::nullopt;
    return out;
}

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // "%41" gives 4 * 16 + 1 = 65, the letter A. A "%" with fewer than two characters after it
        // is copied as it stands.
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = text::hex_value(s[i + 1]);
            int lo = text::hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

std::string_view mime_type_for(std::string_view key) {
    if (ends_with(key, ".html")) return "text/html; charset=utf-8";
    if (ends_with(key, ".js")) return "text/javascript; charset=utf-8";
    if (ends_with(key, ".css")) return "text/css; charset=utf-8";
    return "application/octet-stream";
}

std::optional<Response> serve(const AssetSet& set, std::string_view request_path) {
    std::string_view raw = request_path;
    if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
    std::string path = text::from_utf8_lossy(percent_decode(raw));
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";

    // For "/about" these are "/about", "/about.html", "/about/index.html" and "/index.html", so an
    // unknown path gets the start page.
    const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                      "/index.html"};
    for (const auto& key : candidates) {
        const Entry* e = set.find(key);
        if (!e) continue;
        auto bytes = decompress(*e);
        // A matching entry that does not decode ends the request; later candidates are not tried.
        if (!bytes) return std::nullopt;
        return Response{std::string(e->key), std::move(*bytes), mime_type_for(e->key)};
    }
    return std::nullopt;
}

}  // namespace client::assets
