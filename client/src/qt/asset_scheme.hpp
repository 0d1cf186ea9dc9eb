// The application's own origin: "tidewell://app/..." served from the embedded asset set.
#pragma once

#include <QWebEngineUrlSchemeHandler>

#include "core/assets.hpp"

namespace client::qt {

inline constexpr const char* kScheme = "tidewell";
// The window's first page: "index.html" on the application's own origin.
inline constexpr const char* kStartUrl = "tidewell://app/index.html";

// Must run before the application object is created.
void register_scheme();

class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    explicit AssetSchemeHandler(assets::AssetSet set, QObject* parent = nullptr)
        : QWebEngineUrlSchemeHandler(parent), set_(set) {}
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    assets::AssetSet set_;
};

}  // namespace client::qt
