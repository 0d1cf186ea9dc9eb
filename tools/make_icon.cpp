// The product icon, drawn in code so the compiled-in default window icon and the icon
// files come from one design: a light two-arrow sync ring on a dark green square,
// fully opaque at every size.
//
//   make_icon --cpp <output.cpp>   the 32 x 32 RGBA pixels as a C++ source (build time)
//   make_icon --png <folder>       32x32.png, 128x128.png, 128x128@2x.png (to commit)
//   make_icon --check <folder>     whether those files still show the design

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Rgb {
    int r, g, b;
};

constexpr Rgb kTop{0x1e, 0x6b, 0x52};
constexpr Rgb kBottom{0x0e, 0x3b, 0x2d};
constexpr Rgb kInk{0xe9, 0xf7, 0xef};

// Whether a point of the unit square (y downwards) is ink. Only arithmetic, no library
// maths, so every machine draws the same pixels.
bool ink(double x, double y) {
    constexpr double kR = 0.7071067811865476;  // 1/sqrt(2)
    constexpr double kInner = 0.19, kOuter = 0.31, kMid = 0.25;
    constexpr double kGap = 0.06;              // half width of each cut in the ring
    constexpr double kHead = 0.12, kTip = 0.10;
    double dx = x - 0.5, dy = y - 0.5;
    // t runs along the diagonal through the two cuts (top right, bottom left), s across it.
    double t = (dx + dy) * kR;
    double s = (dx - dy) * kR;
    double r2 = dx * dx + dy * dy;
    bool ring = r2 >= kInner * kInner && r2 <= kOuter * kOuter && (t > kGap || t < -kGap);
    // Each arc ends in an arrowhead pointing clockwise into its cut; the second is the
    // first turned half a turn.
    auto head = [&](double tt, double ss) {
        double off = ss - kMid;
        if (off < 0) off = -off;
        return tt >= -kGap && off <= kHead && tt <= -kGap + kTip * (1 - off / kHead);
    };
    return ring || head(t, s) || head(-t, -s);
}

// size x size RGBA, 8x8 samples a pixel.
std::vector<std::uint8_t> render(int size) {
    constexpr int kSamples = 8;
    std::vector<std::uint8_t> px(static_cast<std::size_t>(size) * size * 4);
    for (int py = 0; py < size; ++py) {
        for (int pxl = 0; pxl < size; ++pxl) {
            int covered = 0;
            for (int sy = 0; sy < kSamples; ++sy)
                for (int sx = 0; sx < kSamples; ++sx)
                    covered += ink((pxl + (sx + 0.5) / kSamples) / size,
                                   (py + (sy + 0.5) / kSamples) / size);
            constexpr int kAll = kSamples * kSamples;
            int down = size > 1 ? py * 255 / (size - 1) : 0;
            auto mix = [&](int top, int bottom, int ink_value) {
                int bg = (top * (255 - down) + bottom * down + 127) / 255;
                return static_cast<std::uint8_t>((bg * (kAll - covered) + ink_value * covered +
                                                  kAll / 2) / kAll);
            };
            std::uint8_t* p = &px[(static_cast<std::size_t>(py) * size + pxl) * 4];
            p[0] = mix(kTop.r, kBottom.r, kInk.r);
            p[1] = mix(kTop.g, kBottom.g, kInk.g);
            p[2] = mix(kTop.b, kBottom.b, kInk.b);
            p[3] = 255;
        }
    }
    return px;
}

struct IconFile {
    const char* name;
    int size;
};
constexpr IconFile kFiles[] = {{"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};

bool write_cpp(const std::string& path) {
    auto px = render(32);
    std::ostringstream o;
    o << "// Generated at build time by tools/make_icon; do not edit.\n"
         "#include \"core/app_config.hpp\"\n\n"
         "namespace client::app_config {\nnamespace {\n\n"
         "constexpr std::uint8_t kPixels[kIconSize * kIconSize * 4] = {";
    for (std::size_t i = 0; i < px.size(); ++i) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "0x%02x,", px[i]);
        o << (i % 16 == 0 ? "\n    " : " ") << buf;
    }
    o << "\n};\n\n}  // namespace\n\n"
         "std::span<const std::uint8_t, kIconSize * kIconSize * 4> default_icon_rgba() {\n"
         "    return std::span<const std::uint8_t, kIconSize * kIconSize * 4>(kPixels);\n}\n\n"
         "}  // namespace client::app_config\n";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << o.str();
    out.close();
    return static_cast<bool>(out);
}

bool write_png(const std::string& path, int size) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(size);
    image.height = static_cast<png_uint_32>(size);
    image.format = PNG_FORMAT_RGBA;
    auto px = render(size);
    if (!png_image_write_to_file(&image, path.c_str(), 0, px.data(), 0, nullptr)) {
        std::cerr << "make_icon: can't write " << path << ": " << image.message << "\n";
        return false;
    }
    return true;
}

bool check_png(const std::string& path, int size) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        std::cerr << "make_icon: can't read " << path << ": " << image.message << "\n";
        return false;
    }
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> px(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, px.data(), 0, nullptr)) {
        std::cerr << "make_icon: can't decode " << path << ": " << image.message << "\n";
        return false;
    }
    if (image.width != static_cast<png_uint_32>(size) ||
        image.height != static_cast<png_uint_32>(size) || px != render(size)) {
        std::cerr << "make_icon: " << path
                  << " no longer matches the design; regenerate it with the icons target\n";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: make_icon --cpp <output.cpp> | --png <folder> | --check <folder>\n";
        return 2;
    }
    const std::string mode = argv[1], target = argv[2];
    if (mode == "--cpp") {
        if (write_cpp(target)) return 0;
        std::cerr << "make_icon: can't write " << target << "\n";
        return 1;
    }
    if (mode == "--png" || mode == "--check") {
        bool ok = true;
        for (const auto& f : kFiles) {
            std::string path = target + "/" + f.name;
            ok = (mode == "--png" ? write_png(path, f.size) : check_png(path, f.size)) && ok;
        }
        return ok ? 0 : 1;
    }
    std::cerr << "make_icon: unknown mode " << mode << "\n";
    return 2;
}
