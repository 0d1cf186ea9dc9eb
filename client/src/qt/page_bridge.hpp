// The page side of the Qt shell: the page API global injected into every page load,
// and the bridge that carries page calls to the dispatcher and events back to the page.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <string>

#include "common/json.hpp"

class QWebEnginePage;
class QWebEngineProfile;

namespace client::qt {

// How one page call is answered: exactly once, with a value or an error text.
class Reply {
public:
    Reply(std::function<void(bool, const json::Value&)> send) : send_(std::move(send)) {}
    void resolve(const json::Value& v) const { send_(true, v); }
    void reject(const std::string& text) const { send_(false, json::Value(text)); }

private:
    std::function<void(bool, const json::Value&)> send_;
};

// What the page asked for, and where the asking content came from.
struct PageCall {
    std::string command;
    std::string args_json;  // the arguments as the page wrote them
    json::Value args;       // the keys the command reads, once the dispatcher has read them
    std::string window_label;
    bool origin_is_local = false;
};

class PageBridge : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(const PageCall&, const Reply&)>;

    PageBridge(QWebEnginePage* page, std::string window_label, Handler handler, QObject* parent = nullptr);

    // Thread-safe: queued to the bridge's thread.
    void send_event(const std::string& name, const json::Value& payload);

    // Called by the page API script. Each document of the main frame opens itself with a
    // token of its own and sends it with every call: calls of another token are not
    // handled, and answers go out only while their document is the current one.
    Q_INVOKABLE void open_document(const QString& token);
    Q_INVOKABLE void invoke(const QString& token, const QString& id, const QString& command, const QString& args_json);

Q_SIGNALS:
    void resolved(const QString& token, const QString& id, bool ok, const QString& payload_json);
    void event(const QString& name, const QString& payload_json);

private:
    QWebEnginePage* page_;
    std::string window_label_;
    Handler handler_;
    QString document_;  // the token of the current document, once it opened
};

// Sets up the page: the asset scheme on its profile, the web channel with the bridge,
// and the page API script at document creation.
void install_page_api(QWebEnginePage* page, PageBridge* bridge);

// Whether the page's current content comes from the application's own origin.
bool is_local_origin(const QWebEnginePage* page);
// Whether the address is on the application's own origin.
bool is_local_url(const QUrl& url);

}  // namespace client::qt
