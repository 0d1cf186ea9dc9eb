#include "qt/main_window.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "core/app_config.hpp"
#include "qt/icon.hpp"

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
    setWindowIcon(default_icon());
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
