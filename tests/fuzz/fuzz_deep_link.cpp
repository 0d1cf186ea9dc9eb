// The deep-link argument as the client reads it: a start's arguments (NUL-separated) read
// by QtCore's lenient URL parser, then the link's fields as the server check reads them.
#include <QStringList>

#include <string_view>

#include "common/contract.hpp"
#include "common/invitation.hpp"
#include "common/text.hpp"
#include "fuzz_args.hpp"
#include "qt/deep_link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QStringList arguments;
    for (const auto& a : split_arguments(data, size)) arguments << QString::fromUtf8(a.data(), static_cast<qsizetype>(a.size()));
    const auto link = client::qt::deep_link::from_arguments(arguments);
    if (!link) return 0;
    FUZZ_CHECK(arguments.size() == 2);
    // Only a link of the configured scheme, serialised with nothing a later reader could
    // split or misread: printable ASCII, no blank.
    FUZZ_CHECK(std::string_view(*link).starts_with(std::string(contract::kLinkScheme) + ":"));
    for (unsigned char c : *link) FUZZ_CHECK(c > 0x20 && c < 0x7f);
    const auto fields = invitation::read_fields(*link);
    for (const auto* v : {&fields.token, &fields.server}) FUZZ_CHECK(!v->has_value() || text::is_valid_utf8(**v));
    return 0;
}
