#include "qt/asset_scheme.hpp"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace client::qt {

void register_scheme() {
    QWebEngineUrlScheme scheme(kScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // A secure, local origin: the page may write to the clipboard, and it can reach
    // nothing but its own files.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                    QWebEngineUrlScheme::LocalAccessAllowed | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    auto answer = assets::serve(set_, job->requestUrl().path(QUrl::FullyEncoded).toStdString());
    if (!answer) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    auto* buffer = new QBuffer(job);
    buffer->setData(QByteArray::fromStdString(answer->bytes));
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArray(answer->mime_type.data(), static_cast<qsizetype>(answer->mime_type.size())), buffer);
}

}  // namespace client::qt
