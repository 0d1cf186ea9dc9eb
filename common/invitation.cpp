/*
 * Cuts the query of an invitation link at "&" and form-decodes the values of token and server,
 * passing over pieces without "=" and other keys, which are compared undecoded.
 */
#include "common/invitation.hpp"

#include <algorithm>

#include "common/contract.hpp"
#include "common/text.hpp"

namespace invitation {

namespace {

// "+" is a space and "%XY" a byte; a "%" without two hex digits stays as it is.
std::string form_decode(std::string_view v) {
    std::string bytes;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '+') {
            bytes += ' ';
        } else if (v[i] == '%' && i + 2 < v.size() && text::hex_value(v[i + 1]) >= 0 &&
                   text::hex_value(v[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, an "A". Bytes are gathered first and read as UTF-8 at
            // the end, since one character may span several escapes.
            bytes += static_cast<char>(text::hex_value(v[i + 1]) * 16 + text::hex_value(v[i + 2]));
            i += 2;
        } else {
            bytes += v[i];
        }
    }
    return text::from_utf8_lossy(bytes);
}

}  // namespace

Fields read_fields(std::string_view link) {
    Fields out;
    auto q = link.find('?', std::min(link.size(), contract::kLinkPrefix.size()));
    if (q == std::string_view::npos) return out;
    std::string_view query = link.substr(q + 1);
    for (;;) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        if (auto eq = piece.find('='); eq != std::string_view::npos) {
            std::string_view key = piece.substr(0, eq);
            if (key == "token") out.token = form_decode(piece.substr(eq + 1));
            else if (key == "server") out.server = form_decode(piece.substr(eq + 1));
        }
        // Tested after the piece is read, so the last one, which no "&" ends, counts too.
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

}  // namespace invitation
