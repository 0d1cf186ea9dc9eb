#include "qt/deep_link.hpp"

#include <QUrl>

#include "core/app_config.hpp"

namespace client::qt::deep_link {

std::optional<std::string> from_arguments(const QStringList& arguments) {
    if (arguments.size() != 2) return std::nullopt;
    // Browsers hand over what they were given; a strict parser would drop a link whose
    // query holds a blank or a quote, which the URL Standard accepts and encodes.
    const QUrl url(arguments.at(1), QUrl::TolerantMode);
    if (!url.isValid()) return std::nullopt;
    for (auto scheme : app_config::kDeepLinkSchemes) {
        if (url.scheme() == QString::fromUtf8(scheme.data(), static_cast<qsizetype>(scheme.size())))
            return url.toString(QUrl::FullyEncoded).toStdString();
    }
    return std::nullopt;
}

}  // namespace client::qt::deep_link
