// What the box sends back over SSH: the install script's streamed output, cut into lines
// as it arrives in arbitrary pieces, and the result or invitation JSON.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "fuzz_args.hpp"
#include "installer/box.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // The first byte sets the size of the pieces the output arrives in.
    if (!bytes.empty()) {
        const std::size_t piece = static_cast<unsigned char>(bytes[0]) % 16 + 1;
        const std::string_view output = bytes.substr(1);
        std::vector<std::string> lines;
        std::string buffer;
        for (std::size_t at = 0; at < output.size(); at += piece) {
            buffer.append(output.substr(at, piece));
            installer::emit_install_lines(buffer, [&](const std::string& line) { lines.push_back(line); });
        }
        // Each complete line is handed on once, as valid UTF-8 without line ends;
        // only the unfinished last line stays behind.
        std::size_t newlines = 0;
        for (char c : output) newlines += c == '\n';
        FUZZ_CHECK(lines.size() == newlines);
        FUZZ_CHECK(buffer.find('\n') == std::string::npos);
        FUZZ_CHECK(output.ends_with(buffer));
        for (const auto& line : lines) {
            FUZZ_CHECK(text::is_valid_utf8(line));
            FUZZ_CHECK(line.find('\n') == std::string::npos);
        }
    }

    // The result file and the invitation answer: a JSON value goes to the page as it was.
    if (auto value = json::parse(bytes)) {
        auto written = json::parse(json::write(*value));
        FUZZ_CHECK(written.ok() && *written == *value);
    } else {
        const std::string message = installer::map_result_json_error(value.error());
        FUZZ_CHECK(message.starts_with("bad result json: ") && value.error().has_position());
    }
    return 0;
}
