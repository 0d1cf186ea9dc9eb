// Entry of tidewell: the tray client whose window is the embedded page.
#include <pthread.h>
#include <unistd.h>

#include <QApplication>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/app_config.hpp"
#include "core/assets.hpp"
#include "qt/app_shell.hpp"
#include "qt/asset_scheme.hpp"
#include "qt/dispatcher.hpp"
#include "qt/host.hpp"
#include "qt/main_window.hpp"
#include "qt/page_bridge.hpp"
#include "core/single_instance.hpp"

namespace {

using namespace client;

constexpr int kFatal = 101;

[[noreturn]] void fatal(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    std::_Exit(kFatal);
}

// What the shell takes from the build-time configuration.
struct Context {
    assets::AssetSet assets;
};

void* build_context(void* out) {
    auto* context = static_cast<std::optional<Context>*>(out);
    // Checks what the build compiled in; the page must at least be there.
    assets::AssetSet set;
    if (!set.find("/index.html")) return nullptr;
    context->emplace(Context{set});
    return out;
}

// Built on a thread of its own with an 8 MiB stack while the main thread waits: the
// build-time configuration may be large, and the main thread's stack size is the
// system's to choose, so the context does not depend on it. The failure text is the
// one users and support know; keep it as written.
Context context_on_big_stack() {
    std::optional<Context> context;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    if (pthread_create(&thread, &attr, build_context, &context) != 0) fatal("unable to create thread with 8MiB stack");
    pthread_attr_destroy(&attr);
    void* result = nullptr;
    pthread_join(thread, &result);
    if (result == nullptr || !context) fatal("tidewell: the application context could not be built");
    return *context;
}

}  // namespace

int main(int argc, char** argv) {
    // A later start hands its arguments to the running client and ends, before anything
    // of the toolkit is loaded.
    {
        std::vector<std::string> arguments(argv, argv + argc);
        std::string cwd;
        if (char* here = ::getcwd(nullptr, 0)) {
            cwd = here;
            std::free(here);
        }
        if (single_instance::hand_over_or_become_first(arguments, cwd) == single_instance::Start::HandedOver) return 0;
    }

    qt::register_scheme();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(app_config::kProductName.data()));
    QApplication::setApplicationVersion(QString::fromUtf8(app_config::kVersionText.data()));
    QApplication::setQuitOnLastWindowClosed(false);
    const QStringList arguments = QApplication::arguments();

    // The host and the shared state live until the process ends: engine threads are
    // never joined and may still hold them.
    auto* host = new qt::QtHost;
    auto* app = new App(*host);
    Context context = context_on_big_stack();

    auto* window = new qt::MainWindow;
    auto* app_shell = new qt::AppShell(*app, *window);
    auto* dispatcher = new qt::Dispatcher(*app, *window, *app_shell);
    QWebEnginePage* page = window->view()->page();
    page->profile()->installUrlSchemeHandler(qt::kScheme, new qt::AssetSchemeHandler(context.assets, page));
    auto* bridge = new qt::PageBridge(page, std::string(app_config::kMainWindow.label),
                                      [dispatcher](const qt::PageCall& call, const qt::Reply& reply) {
                                          dispatcher->handle(call, reply);
                                      },
                                      window);
    qt::install_page_api(page, bridge);
    host->set_bridge(bridge);
    window->view()->setUrl(QUrl(QString::fromUtf8(qt::kStartUrl)));
    window->show();

    if (auto failed = app_shell->setup(arguments)) fatal("tidewell: " + *failed);
    // A link given to the first start is acted on like one handed over later.
    app_shell->deliver_deep_link_arguments(arguments);

    int code = QApplication::exec();
    // Engine and pairing threads may still run: leave without tearing down globals.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}
