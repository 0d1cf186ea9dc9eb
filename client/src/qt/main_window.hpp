// The window "main": a frame of 460 × 600 that the user cannot resize by its border but
// can maximize, around the web view that shows the application's own page.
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
    // Fixed size hints in the normal state; lifted while maximized.
    void changeEvent(QEvent* event) override;

private:
    void fit_state();
    QWebEngineView* view_;
};

}  // namespace client::qt
