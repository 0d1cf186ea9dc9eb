/*
 * Tests the page files built into the client, from the compressed table up to the request path.
 * Lookups by exact key are compared with the source files on disk, then requests go through
 * decoding and the chain of fallbacks that ends at the page. Fallbacks the real keys cannot reach
 * are tested on tables that a fixture builds with the same hash function and slot layout.
 */
#include "core/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

namespace {

using client::assets::AssetSet;
using client::assets::Entry;
using client::assets::serve;
using client::assets::Table;

const std::vector<std::string> kKeys = {"/index.html", "/main.js", "/installer.js", "/styles.css"};

// The leading slash is cut off because joining a path with an absolute one would discard the
// source folder. A missing file is reported with EXPECT, since ASSERT cannot be used in a function
// that returns a value.
std::string page_file(const std::string& key) {
    auto path = std::filesystem::path(BKF_SOURCE_DIR) / "src" / key.substr(1);
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Assets, EachKeyGivesTheFileBytesExactly) {
    AssetSet set;
    for (const auto& key : kKeys) {
        auto bytes = set.get(key);
        ASSERT_TRUE(bytes) << key;
        EXPECT_EQ(*bytes, page_file(key)) << key;
        // Stored as a brotli stream, not as the plain file.
        const Entry* e = set.find(key);
        ASSERT_NE(e, nullptr);
        EXPECT_NE(std::string(e->compressed.begin(), e->compressed.end()), *bytes);
    }
}

TEST(Assets, TheTableHoldsExactlyTheFourKeys) {
    AssetSet set;
    std::set<std::string> seen;
    // Walking the set yields the unpacked bytes as well, and they have to agree with what a lookup
    // of the same key returns.
    for (const auto& [key, bytes] : set) {
        EXPECT_TRUE(seen.insert(std::string(key)).second) << "twice: " << key;
        EXPECT_EQ(bytes, set.get(key).value_or("<missing>")) << key;
    }
    EXPECT_EQ(seen, std::set<std::string>(kKeys.begin(), kKeys.end()));

    // Every key has a slot of its own.
    const Table& t = client::assets::embedded_table();
    std::set<std::size_t> slots;
    for (const auto& key : kKeys)
        slots.insert(client::assets::key_hash(key, t.seed) % t.slots.size());
    // Four distinct slots mean no collisions, so a lookup can settle on one slot without probing
    // further.
    EXPECT_EQ(slots.size(), kKeys.size());
}

TEST(Assets, GetFindsNothingForOtherKeys) {
    AssetSet set;
    const char* cases[] = {"", "/", "index.html", "/index", "/INDEX.HTML", "/index.htm",
                           "/index.html/", "//index.html", "/index.html ", "/main.j",
                           "/main.jsx", "/styles.css\n", "/src/main.js"};
    for (const char* key : cases) EXPECT_FALSE(set.get(key)) << '"' << key << '"';

    // Every slot is taken, so each of these lands on some key's slot: only the full
    // comparison keeps it out.
    for (int i = 0; i < 2000; ++i) {
        std::string key = "/" + std::to_string(i) + ".js";
        EXPECT_EQ(set.find(key), nullptr) << key;
    }
}

struct ServeCase {
    const char* request;
    const char* key;
};

TEST(Assets, ServeFallsBackToThePage) {
    AssetSet set;
    // The path is decoded first, then loses one slash at each end before the lookup puts one in
    // front. So %2Fmain.js becomes /main.js and is found, whereas /%2Fmain.js becomes //main.js,
    // keeps a slash too many and falls back to the page. An incomplete or malformed escape stays
    // as literal text and likewise ends at the page.
    const ServeCase cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index", "/index.html"},
        {"/index.html", "/index.html"},
        {"index.html", "/index.html"},
        {"/styles.css", "/styles.css"},
        {"/main.js", "/main.js"},
        {"/installer.js", "/installer.js"},
        {"/mian.js", "/index.html"},            // misspelt script: the page, not an error
        {"/main.js/", "/main.js"},              // one trailing slash dropped
        {"/main.js//", "/index.html"},          // only one
        {"/%73tyles.css", "/styles.css"},       // percent-encoded
        {"/styles%2Ecss", "/styles.css"},
        {"%2Fmain.js", "/main.js"},             // decoded before the leading slash goes
        {"/%2Fmain.js", "/index.html"},         // only one leading slash dropped
        {"/%2", "/index.html"},
        {"/%zzmain.js", "/index.html"},
        {"/%E9", "/index.html"},                // not UTF-8
        {"/nested/deeper/", "/index.html"},
    };
    for (const auto& c : cases) {
        auto r = serve(set, c.request);
        ASSERT_TRUE(r) << c.request;
        EXPECT_EQ(r->key, c.key) << c.request;
        EXPECT_EQ(r->bytes, page_file(c.key)) << c.request;
    }
}

TEST(Assets, ServeNamesTheMediaTypeOfTheFileServed) {
    AssetSet set;
    EXPECT_EQ(serve(set, "/")->mime_type, "text/html; charset=utf-8");
    EXPECT_EQ(serve(set, "/main.js")->mime_type, "text/javascript; charset=utf-8");
    EXPECT_EQ(serve(set, "/installer.js")->mime_type, "text/javascript; charset=utf-8");
    EXPECT_EQ(serve(set, "/styles.css")->mime_type, "text/css; charset=utf-8");
    // The type follows the file sent, not the name asked for; HTML labelled as a stylesheet would
    // be wrong.
    EXPECT_EQ(serve(set, "/missing.css")->mime_type, "text/html; charset=utf-8");
}

// A table over other keys, reusing the page's compressed streams, to reach the
// ".html" and "/index.html" fallbacks and the U+FFFD replacement.
class OtherKeys : public ::testing::Test {
protected:
    // Builds a table with exactly as many slots as keys. The keys must be distinct: two equal ones
    // share a slot under any seed, and the search below would never end.
    void build(std::vector<std::string> keys) {
        keys_ = std::move(keys);
        const Table& page = client::assets::embedded_table();
        entries_.clear();
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            // The streams are reused in turn when there are more keys than page files, so the
            // bytes behind a key mean nothing here and the tests on this fixture compare only the
            // key served.
            const Entry& src = page.entries[i % page.entries.size()];
            entries_.push_back({keys_[i], src.compressed, src.plain_size});
        }
        // Tries seeds from 0 until no two keys share a slot. With seven keys and an evenly
        // spreading hash, 7!/7^7 or about one seed in 163 will do, so the search is short; it
        // grows quickly with longer lists.
        for (std::uint64_t seed = 0;; ++seed) {
            slots_.assign(keys_.size(), client::assets::kEmptySlot);
            bool ok = true;
            for (std::size_t i = 0; i < keys_.size() && ok; ++i) {
                auto& s = slots_[client::assets::key_hash(keys_[i], seed) % slots_.size()];
                ok = s == client::assets::kEmptySlot;
                // On a collision this overwrites the earlier index, which does no harm: the loop
                // stops and the next seed starts from a cleared table. An index has to fit in one
                // byte and differ from kEmptySlot.
                s = static_cast<std::uint8_t>(i);
            }
            if (ok) {
                table_ = Table{seed, slots_, entries_};
                return;
            }
        }
    }
    AssetSet set() const { return AssetSet(table_); }

    std::vector<std::string> keys_;
    std::vector<Entry> entries_;
    std::vector<std::uint8_t> slots_;
    Table table_{};
};

TEST_F(OtherKeys, ServeTriesHtmlThenFolderIndexThenThePage) {
    build({"/index.html", "/about.html", "/docs/index.html", "/caf\xEF\xBF\xBD.html", "/about",
           "/guide.html", "/guide/index.html"});
    // For /guide there is no exact key, so /guide.html is tried and wins before /guide/index.html.
    // For /caf%E9 the lone byte E9 turns into U+FFFD, and adding .html then gives an existing key.
    std::map<std::string, std::string> want = {
        {"/about", "/about"},                       // the exact key comes first
        {"/about.html", "/about.html"},
        {"/docs", "/docs/index.html"},
        {"/docs/", "/docs/index.html"},
        {"/guide", "/guide.html"},                  // ".html" before the folder's index
        {"/caf%E9", "/caf\xEF\xBF\xBD.html"},        // invalid UTF-8 decodes to U+FFFD
        {"/caf%C3", "/caf\xEF\xBF\xBD.html"},
        {"/caf%C3%A9", "/index.html"},             // valid UTF-8 stays as it is
        {"/elsewhere", "/index.html"},
    };
    for (const auto& [request, key] : want) {
        auto r = serve(set(), request);
        ASSERT_TRUE(r) << request;
        EXPECT_EQ(r->key, key) << request;
    }
}

TEST_F(OtherKeys, WithoutThePageAnUnknownPathGetsNothing) {
    // With no /index.html in the table the last fallback has nothing to give, so the result is
    // empty, while the .html step still works for /a.
    build({"/a.html", "/b.js"});
    EXPECT_EQ(serve(set(), "/a")->key, "/a.html");
    EXPECT_FALSE(serve(set(), "/"));
    EXPECT_FALSE(serve(set(), "/c"));
}

TEST(Assets, PercentDecode) {
    // In %%41 the first sign is not followed by two hex digits and stays, then %41 gives A.
    // Decoding works on raw bytes: %ff yields an invalid byte here, and %00 needs a counted string
    // because a literal would end at the zero.
    const std::pair<std::string, std::string> cases[] = {
        {"a%20b", "a b"}, {"%41%62", "Ab"}, {"%", "%"}, {"%4", "%4"}, {"%4g", "%4g"},
        {"100%", "100%"}, {"%%41", "%A"}, {"%00", std::string(1, '\0')}, {"%ff", "\xff"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(client::assets::percent_decode(in), out) << in;
}

}  // namespace
