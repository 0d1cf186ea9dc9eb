// Build-time generator of the embedded asset set: compresses each page file with brotli
// and writes a C++ source holding the compressed bytes and a perfect-hash table over the
// keys, so the running client builds nothing at start-up.
//
//   embed_assets <output.cpp> <page folder> <file>...
//
// Each file's key is "/" + its name below the page folder.

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/assets.hpp"

namespace {

using client::assets::kEmptySlot;

struct File {
    std::string key;
    std::string plain;
    std::vector<std::uint8_t> compressed;
};

bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return !in.bad();
}

bool compress(File& f) {
    std::vector<std::uint8_t> buf(BrotliEncoderMaxCompressedSize(f.plain.size()));
    std::size_t size = buf.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                               f.plain.size(), reinterpret_cast<const std::uint8_t*>(f.plain.data()),
                               &size, buf.data()))
        return false;
    buf.resize(size);
    // Round trip, so a faulty encoder fails the build rather than the page.
    std::string back(f.plain.size(), '\0');
    std::size_t back_size = back.size();
    if (BrotliDecoderDecompress(buf.size(), buf.data(), &back_size,
                                reinterpret_cast<std::uint8_t*>(back.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        back_size != f.plain.size() || back != f.plain)
        return false;
    f.compressed = std::move(buf);
    return true;
}

// Slot of each key, or nothing while two keys collide.
bool place(const std::vector<File>& files, std::uint64_t seed, std::size_t slot_count,
           std::vector<std::uint8_t>& slots) {
    slots.assign(slot_count, kEmptySlot);
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto& s = slots[client::assets::key_hash(files[i].key, seed) % slot_count];
        if (s != kEmptySlot) return false;
        s = static_cast<std::uint8_t>(i);
    }
    return true;
}

std::string cpp_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string generate(const std::vector<File>& files, std::uint64_t seed,
                     const std::vector<std::uint8_t>& slots) {
    std::ostringstream o;
    o << "// Generated at build time by tools/embed_assets from the page files; do not edit.\n"
         "#include <cstdint>\n\n"
         "#include \"core/assets.hpp\"\n\n"
         "namespace client::assets {\nnamespace {\n\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        o << "// " << files[i].key << ": " << files[i].plain.size() << " bytes, "
          << files[i].compressed.size() << " compressed\n";
        o << "constexpr std::uint8_t kFile" << i << "[] = {";
        for (std::size_t j = 0; j < files[i].compressed.size(); ++j) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "0x%02x,", files[i].compressed[j]);
            o << (j % 16 == 0 ? "\n    " : " ") << buf;
        }
        o << "\n};\n\n";
    }
    o << "constexpr Entry kEntries[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i)
        o << "    {" << cpp_string(files[i].key) << ", kFile" << i << ", " << files[i].plain.size()
          << "},\n";
    o << "};\n\nconstexpr std::uint64_t kSeed = " << seed << "ULL;\n";
    o << "constexpr std::uint8_t kSlots[] = {";
    for (std::size_t i = 0; i < slots.size(); ++i) o << (i ? ", " : "") << unsigned(slots[i]);
    o << "};\n\n";
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i] == kEmptySlot) continue;
        o << "static_assert(key_hash(" << cpp_string(files[slots[i]].key) << ", kSeed) % "
          << slots.size() << " == " << i << ");\n";
    }
    o << "\nconstexpr Table kTable{kSeed, kSlots, kEntries};\n\n"
         "}  // namespace\n\n"
         "const Table& embedded_table() { return kTable; }\n\n"
         "}  // namespace client::assets\n";
    return o.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: embed_assets <output.cpp> <page folder> <file>...\n";
        return 2;
    }
    const std::string output = argv[1];
    const std::string folder = argv[2];

    std::vector<File> files;
    std::set<std::string> keys;
    for (int i = 3; i < argc; ++i) {
        File f;
        f.key = "/" + std::string(argv[i]);
        if (!keys.insert(f.key).second) {
            std::cerr << "embed_assets: " << f.key << " given twice\n";
            return 1;
        }
        const std::string path = folder + "/" + argv[i];
        if (!read_file(path, f.plain)) {
            std::cerr << "embed_assets: can't read " << path << "\n";
            return 1;
        }
        if (!compress(f)) {
            std::cerr << "embed_assets: can't compress " << path << "\n";
            return 1;
        }
        files.push_back(std::move(f));
    }
    if (files.size() >= kEmptySlot) {
        std::cerr << "embed_assets: too many files\n";
        return 1;
    }

    // A minimal table (one slot per key) when a seed for it turns up soon, else a
    // slightly larger one; for a handful of keys the first search always succeeds.
    std::vector<std::uint8_t> slots;
    for (std::size_t slot_count = files.size();; ++slot_count) {
        for (std::uint64_t seed = 0; seed < (1u << 20); ++seed) {
            if (place(files, seed, slot_count, slots)) {
                std::ofstream out(output, std::ios::binary | std::ios::trunc);
                out << generate(files, seed, slots);
                out.close();
                if (!out) {
                    std::cerr << "embed_assets: can't write " << output << "\n";
                    return 1;
                }
                return 0;
            }
        }
    }
}
