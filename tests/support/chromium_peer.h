#pragma once

#include "async/future.h"

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QWebSocket>
#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace zibtest {

// A failure of the browser or of the DevTools conversation with it; what()
// says what went wrong, with the browser's own output where that helps.
class ChromiumError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Headless Chromium driven over the DevTools protocol, for the tests that check
// our WebRTC layer against a browser's own stack. It starts the browser with a
// fresh temporary profile, opens one blank page, evaluates JavaScript there and
// passes on the calls the page makes to bindings (functions that send one text
// to the test). The browser is stopped and its profile removed on destruction.
//
// Everything runs on the test's main thread. start() runs the event loop until
// the page is ready; the other operations return futures completed there.
// Tests that use it must run inside scripts/netns-run: the browser must never
// reach a network.
class ChromiumPeer {
public:
    using BindingHandler = std::function<void(const std::string& name, const std::string& payload)>;

    // The browser binary: $ZIB_CHROMIUM when set, otherwise chromium on PATH;
    // empty when there is none.
    static QString executable();
    // The command-line flags the browser is started with (besides the profile).
    static QStringList flags();

    ChromiumPeer();
    ChromiumPeer(const ChromiumPeer&) = delete;
    ChromiumPeer& operator=(const ChromiumPeer&) = delete;
    ~ChromiumPeer();

    // Starts the browser, opens a blank page and attaches to it. Throws
    // ChromiumError when the browser is missing, does not start or does not
    // answer in time.
    void start(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Evaluates expression in the page, waiting for a promise it returns, and
    // yields the result as JSON (null for undefined). A thrown exception or a
    // rejected promise fails the future with ChromiumError.
    zib::Future<nlohmann::json> evaluate(const std::string& expression);

    // Installs window[name](text) in the page: every call reaches the binding
    // handler, on the main thread, in the order the page made them.
    zib::Future<nlohmann::json> addBinding(const std::string& name);
    void setBindingHandler(BindingHandler handler) { _bindingHandler = std::move(handler); }

    // Console lines and uncaught exceptions of the page, then the browser's
    // own output: what a failing test prints.
    std::string diagnostics() const;

    // Stops the browser (and every process it started) and removes its profile.
    void stop();

    QString profilePath() const { return _profile.path(); }
    // The browser's process id, which is also the id of the process group of
    // everything it started; 0 before start().
    qint64 processId() const { return _browserPid; }

private:
    zib::Future<nlohmann::json> _send(const std::string& method, nlohmann::json params, bool toPage);
    void _onMessage(const QString& text);
    void _onEvent(const std::string& method, const nlohmann::json& params);
    void _failPending(const std::string& why);
    QString _readDevToolsPath(std::chrono::milliseconds timeout);
    void _openPage(std::chrono::milliseconds timeout);

    QTemporaryDir _profile;
    QProcess _process;
    QByteArray _browserOutput;
    std::vector<std::string> _pageLog;
    qint64 _browserPid = 0;
    std::string _sessionId; // the attached page's DevTools session
    int _nextId = 1;
    std::map<int, zib::Completer<nlohmann::json>> _pending;
    BindingHandler _bindingHandler;
    QWebSocket _socket; // last: destroyed first, before what its handlers touch
};

} // namespace zibtest
