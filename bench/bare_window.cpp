// The baseline of the client benchmark: a bare Qt WebEngine window that shows the
// client's embedded page from the same origin, with nothing else (no page API, no web
// channel, no engine). A line "hide" on standard input hides it, as closing hides the
// client's window.
#include <QApplication>
#include <QBuffer>
#include <QSocketNotifier>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <unistd.h>

#include <string>

#include "core/app_config.hpp"
#include "core/assets.hpp"

namespace {

class AssetHandler : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override {
        auto answer = client::assets::serve(set_, job->requestUrl().path(QUrl::FullyEncoded).toStdString());
        if (!answer) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        auto* buffer = new QBuffer(job);
        buffer->setData(QByteArray::fromStdString(answer->bytes));
        buffer->open(QIODevice::ReadOnly);
        job->reply(QByteArray(answer->mime_type.data(), static_cast<qsizetype>(answer->mime_type.size())), buffer);
    }

private:
    client::assets::AssetSet set_;
};

}  // namespace

int main(int argc, char** argv) {
    // The same origin as the client's: scheme, syntax and flags.
    QWebEngineUrlScheme scheme("tidewell");
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                    QWebEngineUrlScheme::LocalAccessAllowed | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);

    QApplication app(argc, argv);
    const auto& cfg = client::app_config::kMainWindow;
    QWebEngineView view;
    view.setWindowTitle(QString::fromUtf8(cfg.title.data(), static_cast<qsizetype>(cfg.title.size())));
    view.setFixedSize(static_cast<int>(cfg.width), static_cast<int>(cfg.height));
    view.page()->profile()->installUrlSchemeHandler("tidewell", new AssetHandler(&view));
    view.setUrl(QUrl(QStringLiteral("tidewell://app/index.html")));
    view.show();

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, &view, [&] {
        char buf[256];
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            input.setEnabled(false);
            return;
        }
        pending.append(buf, static_cast<std::size_t>(n));
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
            if (pending.substr(0, nl) == "hide") view.hide();
            pending.erase(0, nl + 1);
        }
    });
    return QApplication::exec();
}
