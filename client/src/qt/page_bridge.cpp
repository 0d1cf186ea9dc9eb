/*
 * Carries calls from the page's script to a native handler and brings answers and events back over
 * a web channel. A call goes from the injected script to PageBridge::invoke, which gives the
 * handler a PageCall and a Reply; the reply is queued to the bridge's thread and emitted as
 * resolved, and the script finds the waiting promise by id. Both sides share a document token,
 * which the script registers through open_document before its queued calls go out; calls and
 * answers that carry another token are dropped.
 */
#include "qt/page_bridge.hpp"

#include <QFile>
#include <QMetaObject>
#include <QPointer>
#include <QUrl>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include "qt/asset_scheme.hpp"

namespace client::qt {

// The page is borrowed and its address is read again for calls and events, so it has to outlive
// its use here.
PageBridge::PageBridge(QWebEnginePage* page, std::string window_label, Handler handler, QObject* parent)
    : QObject(parent), page_(page), window_label_(std::move(window_label)), handler_(std::move(handler)) {}

void PageBridge::send_event(const std::string& name, const json::Value& payload) {
    // Both texts are made before queueing, because the caller's references may be gone when the
    // lambda runs. The origin is judged at that later moment, by the address the page has then.
    QString n = QString::fromStdString(name);
    QString p = QString::fromStdString(json::write(payload));
    // Events are for the application's own page only, as commands are.
    QMetaObject::invokeMethod(
        this, [this, n, p] { if (is_local_origin(page_)) Q_EMIT event(n, p); }, Qt::QueuedConnection);
}

void PageBridge::open_document(const QString& token) {
    // Only the main frame's page API reaches the bridge (frames get no transport), and
    // it opens once for each document: the newest document is the current one.
    if (!token.isEmpty()) document_ = token;
}

void PageBridge::invoke(const QString& token, const QString& id, const QString& command, const QString& args_json) {
    // Until a document has opened, document_ is empty and would equal an empty token, hence the
    // first test. A dropped call gets no answer.
    if (document_.isEmpty() || token != document_) return;
    PageCall call;
    call.command = command.toStdString();
    call.window_label = window_label_;
    call.origin_is_local = is_local_origin(page_);
    call.args_json = args_json.toStdString();

    // Answers may come from any thread; they reach the page from the bridge's thread.
    QPointer<PageBridge> self(this);
    // The value is written out on the answering thread, since the reference need not outlast this
    // call. The token is compared again at delivery: each document numbers its calls from 1, so a
    // late answer to call "1" of the previous document must not settle call "1" of the new one.
    Reply reply([self, token, id](bool ok, const json::Value& value) {
        QString payload = QString::fromStdString(json::write(value));
        if (!self) return;
        QMetaObject::invokeMethod(
            self.data(),
            [self, token, id, ok, payload] {
                if (self && self->document_ == token) Q_EMIT self->resolved(token, id, ok, payload);
            },
            Qt::QueuedConnection);
    });
    handler_(call, reply);
}

bool is_local_origin(const QWebEnginePage* page) { return page && is_local_url(page->url()); }

bool is_local_url(const QUrl& url) {
    static const QUrl start(QString::fromLatin1(kStartUrl));
    // Path, query and fragment play no part. QUrl gives port -1 when none is written, so an
    // address that spells out its scheme's default port differs from one that leaves it out.
    return url.scheme() == start.scheme() && url.host() == start.host() && url.port() == start.port();
}

namespace {

// The page API: `invoke` in `core`, `listen` in `event`, carried over the web channel.
constexpr const char* kBootstrap = R"JS(
(function () {
  if (window.__TIDEWELL__) return;
  let bridge = null;
  const waiting = [];
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  let nextListener = 1;
  // Names this document to the shell: answers carry it, so none reaches another document.
  const token = Array.from(crypto.getRandomValues(new Uint8Array(16)),
    (b) => b.toString(16).padStart(2, '0')).join('');
  const whenReady = (fn) => (bridge ? fn() : waiting.push(fn));
  new QWebChannel(qt.webChannelTransport, (channel) => {
    bridge = channel.objects.tidewell;
    bridge.open_document(token);
    bridge.resolved.connect((doc, id, ok, payload) => {
      if (doc !== token) return;
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      const value = JSON.parse(payload);
      ok ? call.resolve(value) : call.reject(value);
    });
    bridge.event.connect((name, payload) => {
      const handlers = listeners.get(name);
      if (!handlers) return;
      const value = JSON.parse(payload);
      for (const [id, handler] of [...handlers]) {
        try { handler({ event: name, id, payload: value }); } catch (e) { console.error(e); }
      }
    });
    waiting.splice(0).forEach((fn) => fn());
  });
  // The call is written out at once, so one that cannot be (a BigInt) is rejected by
  // what it throws whether the channel is open or not, and queues nothing.
  const invoke = (command, args) =>
    new Promise((resolve, reject) => {
      const name = String(command);
      const written = JSON.stringify(args ?? {});
      const id = String(nextId++);
      pending.set(id, { resolve, reject });
      whenReady(() => bridge.invoke(token, id, name, written));
    });
  const listen = (name, handler) => {
    const id = nextListener++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    const unlisten = () => { const h = listeners.get(name); if (h) h.delete(id); };
    // The native side holds some events (pair-result) until the page listens for them.
    return invoke('plugin:event|listen', { event: String(name), handler: id }).then(() => unlisten, () => unlisten);
  };
  Object.defineProperty(window, '__TIDEWELL__', {
    value: Object.freeze({ core: Object.freeze({ invoke }), event: Object.freeze({ listen }) }),
    enumerable: false, configurable: false, writable: false,
  });
})();
)JS";

QString channel_script() {
    QFile f(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    // With an empty result the bootstrap throws at its first use of QWebChannel, before it defines
    // the page API.
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

}  // namespace

void install_page_api(QWebEnginePage* page, PageBridge* bridge) {
    auto* channel = new QWebChannel(page);
    // The script looks the bridge up under this same name in channel.objects, so the two must
    // change together.
    channel->registerObject(QStringLiteral("tidewell"), bridge);
    page->setWebChannel(channel);

    QWebEngineScript script;
    script.setName(QStringLiteral("tidewell-page-api"));
    // Injected this early, the API is there before the page's own scripts run; in the main world
    // they see the same window object.
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    // The channel library goes first in the one source, as the bootstrap uses it at once.
    script.setSourceCode(channel_script() + QString::fromUtf8(kBootstrap));
    page->scripts().insert(script);
}

}  // namespace client::qt
