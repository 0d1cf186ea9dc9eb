// The window "main": a fixed-size frame around the web view that shows the page.
#pragma once

#include <QWidget>

class QWebEngineView;

namespace client::qt {

class MainWindow : public QWidget {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    QWebEngineView* view() const { return view_; }

protected:
    // The window is never destroyed: closing only hides it.
    void closeEvent(QCloseEvent* event) override;

private:
    QWebEngineView* view_;
};

}  // namespace client::qt
