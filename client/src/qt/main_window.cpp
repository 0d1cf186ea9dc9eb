#include "qt/main_window.hpp"

#include <QCloseEvent>
#include <QColor>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebEngineContextMenuRequest>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "core/app_config.hpp"
#include "qt/icon.hpp"
#include "qt/page_bridge.hpp"

namespace client::qt {

namespace {

// The page of window "main" never leaves the application's origin: whatever asks for
// another (a script, a link, a dropped file or link) is refused and the page stays.
// Frames inside the page are the page's own business.
class MainPage : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) override {
        return !is_main_frame || is_local_url(url);
    }

    // The page's alert, confirm and prompt dialogs are the window's own: its title, not
    // the toolkit's "Javascript …" and the page's address. The page's text is shown as
    // text, never as markup.
    void javaScriptAlert(const QUrl&, const QString& text) override { ask(text, QMessageBox::Ok); }
    bool javaScriptConfirm(const QUrl&, const QString& text) override {
        return ask(text, QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
    }
    bool javaScriptPrompt(const QUrl&, const QString& text, const QString& value, QString* result) override {
        QInputDialog dialog(dialog_parent());
        dialog.setWindowTitle(window_title());
        dialog.setLabelText(text);
        dialog.setTextValue(value);
        for (auto* label : dialog.findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
        if (dialog.exec() != QDialog::Accepted) return false;
        *result = dialog.textValue();
        return true;
    }

private:
    QWidget* dialog_parent() const {
        auto* view = qobject_cast<QWidget*>(parent());
        return view ? view->window() : nullptr;
    }
    QString window_title() const { return dialog_parent() ? dialog_parent()->windowTitle() : QString(); }
    int ask(const QString& text, QMessageBox::StandardButtons buttons) {
        QMessageBox box(QMessageBox::Information, window_title(), text, buttons, dialog_parent());
        box.setTextFormat(Qt::PlainText);
        return box.exec();
    }
};

// Only the editing actions, and only in text fields: no Back, Reload or the like.
class MainView : public QWebEngineView {
public:
    using QWebEngineView::QWebEngineView;

protected:
    void contextMenuEvent(QContextMenuEvent* event) override {
        const QWebEngineContextMenuRequest* request = lastContextMenuRequest();
        if (!request || !request->isContentEditable()) return;
        auto* menu = new QMenu(this);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        for (auto action : {QWebEnginePage::Cut, QWebEnginePage::Copy, QWebEnginePage::Paste, QWebEnginePage::SelectAll})
            menu->addAction(pageAction(action));
        menu->popup(event->globalPos());
    }
};

}  // namespace

MainWindow::MainWindow(QWidget* parent) : QWidget(parent), view_(new MainView(this)) {
    const auto& cfg = app_config::kMainWindow;
    setWindowTitle(QString::fromUtf8(cfg.title.data(), static_cast<qsizetype>(cfg.title.size())));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                   Qt::WindowCloseButtonHint);
    view_->setPage(new MainPage(view_));
    // The page's own colour from the first frame, not white until the page paints.
    view_->page()->setBackgroundColor(QColor(QRgb(app_config::kPageBackground)));
    // A drop would open what was dropped in place of the page.
    view_->setAcceptDrops(false);
    view_->settings()->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    // The result screen's copy buttons write with the page's asynchronous clipboard
    // call, which the web view refuses unless this is on; reading stays off.
    view_->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
    fit_state();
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

void MainWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) fit_state();
}

void MainWindow::fit_state() {
    // Equal minimum and maximum sizes keep the border from resizing the window; a
    // maximized window needs them lifted, or the toolkit holds it at the fixed size.
    if (windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) {
        setMinimumSize(0, 0);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        return;
    }
    const auto& cfg = app_config::kMainWindow;
    setFixedSize(static_cast<int>(cfg.width), static_cast<int>(cfg.height));
}

}  // namespace client::qt
