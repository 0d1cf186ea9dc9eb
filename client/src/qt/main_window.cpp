#include "qt/main_window.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "core/app_config.hpp"

namespace client::qt {

MainWindow::MainWindow(QWidget* parent) : QWidget(parent), view_(new QWebEngineView(this)) {
    const auto& cfg = app_config::kMainWindow;
    setWindowTitle(QString::fromUtf8(cfg.title.data(), static_cast<qsizetype>(cfg.title.size())));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    // The result screen's copy buttons write with the page's asynchronous clipboard
    // call, which the web view refuses unless this is on; reading stays off.
    view_->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
    setFixedSize(static_cast<int>(cfg.width), static_cast<int>(cfg.height));
    auto icon = app_config::default_icon_rgba();
    QImage image(reinterpret_cast<const uchar*>(icon.data()), 32, 32, QImage::Format_RGBA8888);
    setWindowIcon(QIcon(QPixmap::fromImage(image.copy())));
    if (auto* screen = QGuiApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        move(area.center() - rect().center());
    }
}

void MainWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    hide();
}

}  // namespace client::qt
