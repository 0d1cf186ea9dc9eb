// Entry of tidewell: the tray client whose window is the embedded page.
#include <QApplication>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "lib/app_config.hpp"
#include "lib/assets.hpp"
#include "lib/commands.hpp"
#include "lib/engine.hpp"
#include "lib/qt_app.hpp"
#include "lib/qt_page.hpp"

int main(int argc, char** argv) {
    using namespace client;
    qt::register_scheme();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(app_config::kProductName.data()));
    QApplication::setApplicationVersion(QString::fromUtf8(app_config::kVersionText.data()));

    // The shell and the shared state live until the process ends: engine threads are
    // never joined and may still hold them.
    auto* shell = new qt::QtShell;
    auto* app = new App(*shell);

    auto* window = new qt::MainWindow;
    auto* dispatcher = new qt::Dispatcher(*app, *window);
    QWebEnginePage* page = window->view()->page();
    page->profile()->installUrlSchemeHandler(qt::kScheme, new qt::AssetSchemeHandler(assets::AssetSet(), page));
    auto* bridge = new qt::PageBridge(page, std::string(app_config::kMainWindow.label),
                                      [dispatcher](const qt::PageCall& call, const qt::Reply& reply) {
                                          dispatcher->handle(call, reply);
                                      },
                                      window);
    qt::install_page_api(page, bridge);
    shell->set_bridge(bridge);
    window->view()->setUrl(QUrl(QString::fromUtf8(qt::kStartUrl)));
    window->show();

    if (commands::is_paired()) engine::start_engine_once(*app);
    return QApplication::exec();
}
