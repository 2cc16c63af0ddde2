/*
 * Drives a headless Chromium over its DevTools WebSocket. start() launches the process, learns the
 * endpoint from a file in the profile, connects and attaches to a page; page commands work only
 * after that. A command gets an id and a completer in _pending, _onMessage() settles it when the
 * reply with that id arrives, and messages without an id go on to _onEvent(). When the socket, the
 * page or the browser goes away, _failPending() fails what is still waiting. Replies and events
 * are delivered by the Qt event loop, so code that waits must keep it running.
 */
#include "tests/support/chromium_peer.h"

#include "tests/support/async_test.h"
#include "tests/support/wait_until.h"

#include <QFile>
#include <QNetworkProxy>
#include <QStandardPaths>
#include <QUrl>
#include <signal.h>
#include <sstream>
#include <unistd.h>

namespace zibtest {

namespace {

using nlohmann::json;

// What the browser's output may keep of its last lines for diagnostics.
constexpr qsizetype kKeptBrowserOutput = 64 * 1024;
// Smaller than what is kept because diagnostics() filters lines first and then cuts to this many
// bytes.
constexpr qsizetype kShownBrowserOutput = 6000;
constexpr int kStopWaitMs = 10000;

std::exception_ptr chromiumError(const std::string& what) {
    return std::make_exception_ptr(ChromiumError(what));
}

// The one-line text of a thrown exception or rejected promise in the page.
std::string describeException(const json& details) {
    // Error objects carry a description, usually with the stack. A thrown string has only a value,
    // and dump() leaves its quotes on: throw "x" is reported as "x" with the quotes. Without
    // either, the general text of the details is used.
    if (const auto exception = details.find("exception"); exception != details.end()) {
        if (exception->contains("description")) {
            return (*exception)["description"].get<std::string>();
        }
        if (exception->contains("value")) {
            return (*exception)["value"].dump();
        }
    }
    return details.value("text", std::string("exception"));
}

// A console argument as the page's console would print it.
std::string describeValue(const json& remoteObject) {
    // Strings print bare and other values as JSON. Objects that come without a value fall back to
    // their description, and undefined, which has neither, to its type.
    if (const auto value = remoteObject.find("value"); value != remoteObject.end()) {
        return value->is_string() ? value->get<std::string>() : value->dump();
    }
    return remoteObject.value("description", remoteObject.value("type", std::string("?")));
}

} // namespace

QString ChromiumPeer::executable() {
    const QString configured = qEnvironmentVariable("ZIB_CHROMIUM");
    // A configured path that does not exist gives an empty result instead of falling back to PATH,
    // so a wrong setting is not hidden by another browser.
    if (!configured.isEmpty()) {
        return QFile::exists(configured) ? configured : QString();
    }
    return QStandardPaths::findExecutable(QStringLiteral("chromium"));
}

QStringList ChromiumPeer::flags() {
    return {
        QStringLiteral("--headless"),
        QStringLiteral("--no-sandbox"), // the test may run as root in its namespace
        QStringLiteral("--disable-gpu"),
        QStringLiteral("--disable-quic"),
        QStringLiteral("--no-first-run"),
        QStringLiteral("--disable-background-networking"),
        QStringLiteral("--disable-component-update"),
        QStringLiteral("--disable-sync"),
        // Real host addresses in ICE candidates instead of .local names that
        // nothing in the namespace resolves.
        QStringLiteral("--disable-features=WebRtcHideLocalIpsWithMdns"),
        // The browser picks the port and writes it to DevToolsActivePort.
        QStringLiteral("--remote-debugging-port=0"),
    };
}

ChromiumPeer::ChromiumPeer() {
    _process.setProcessChannelMode(QProcess::MergedChannels);
    // Its own process group, so that stop() ends the renderers with it.
    _process.setChildProcessModifier([] { ::setsid(); });
    QObject::connect(&_process, &QProcess::readyRead, [this] {
        _browserOutput += _process.readAll();
        // Cuts from the front, so the newest output survives: 70000 bytes lose their first 4464
        // and 65536 remain.
        if (_browserOutput.size() > kKeptBrowserOutput) {
            _browserOutput.remove(0, _browserOutput.size() - kKeptBrowserOutput);
        }
    });
    // The endpoint is on the loopback address, so a proxy configured for the application or system
    // must not be used.
    _socket.setProxy(QNetworkProxy::NoProxy);
    QObject::connect(&_socket, &QWebSocket::textMessageReceived,
                     [this](const QString& text) { _onMessage(text); });
    QObject::connect(&_socket, &QWebSocket::disconnected,
                     [this] { _failPending("the DevTools connection closed"); });
}

ChromiumPeer::~ChromiumPeer() {
    stop();
}

// The timeout applies to each wait separately, not to the whole start: the port file, the socket
// and the three page commands each get all of it. When a later step throws, the browser keeps
// running until stop() or the destructor.
void ChromiumPeer::start(std::chrono::milliseconds timeout) {
    const QString binary = executable();
    if (binary.isEmpty()) {
        throw ChromiumError("Chromium was not found: install the chromium package (scripts/setup) "
                            "or point ZIB_CHROMIUM at the browser");
    }
    if (!_profile.isValid()) {
        throw ChromiumError("cannot create a temporary browser profile");
    }
    QStringList arguments = flags();
    arguments << QStringLiteral("--user-data-dir=") + _profile.path() << QStringLiteral("about:blank");
    _process.start(binary, arguments);
    if (!_process.waitForStarted()) {
        throw ChromiumError("cannot start " + binary.toStdString() + ": " +
                            _process.errorString().toStdString());
    }
    // Kept as a copy because QProcess reports 0 once the process has ended. Since the child calls
    // setsid(), this is its group id too.
    _browserPid = _process.processId();
    const QString browserPath = _readDevToolsPath(timeout);
    const QUrl url(browserPath);
    _socket.open(url);
    // The wait also ends on UnconnectedState, so a refused connection fails at once instead of
    // using up the timeout; the check after it tells the two outcomes apart.
    if (!waitUntil(
            [this] {
                return _socket.state() == QAbstractSocket::ConnectedState ||
                       _socket.state() == QAbstractSocket::UnconnectedState;
            },
            timeout) ||
        _socket.state() != QAbstractSocket::ConnectedState) {
        throw ChromiumError("cannot open the DevTools connection " + url.toString().toStdString() + ": " +
                            _socket.errorString().toStdString() + "\n" + diagnostics());
    }
    _openPage(timeout);
}

// Waits for the browser to write its DevTools port and browser endpoint (two
// lines) into the profile, and returns the endpoint's WebSocket address.
QString ChromiumPeer::_readDevToolsPath(std::chrono::milliseconds timeout) {
    QFile file(_profile.filePath(QStringLiteral("DevToolsActivePort")));
    QStringList lines;
    (void)waitUntil(
        [&] {
            // The file may not exist yet or may be half written, so each pass reads it afresh
            // until both lines are there.
            if (file.open(QIODevice::ReadOnly)) {
                lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
                file.close();
            }
            return lines.size() >= 2 || _process.state() == QProcess::NotRunning;
        },
        timeout);
    if (lines.size() < 2) {
        throw ChromiumError(std::string(_process.state() == QProcess::NotRunning
                                            ? "the browser exited before it opened its DevTools port"
                                            : "the browser did not write DevToolsActivePort in time") +
                            "\n" + diagnostics());
    }
    // The second line is a path with its own leading slash, so it directly follows the port.
    return QStringLiteral("ws://127.0.0.1:%1%2").arg(lines[0].trimmed(), lines[1].trimmed());
}

// Opens a blank page and attaches to it with a session of its own on the
// browser connection; page commands carry that session's id.
void ChromiumPeer::_openPage(std::chrono::milliseconds timeout) {
    // A ChromiumError from a failed command passes through unchanged; only timeouts and replies of
    // an unexpected shape are translated here.
    try {
        const json target = await(_send("Target.createTarget", {{"url", "about:blank"}}, false), timeout);
        // With flatten, the page's messages travel on this same socket, marked by a session id,
        // instead of being wrapped in messages of the browser target.
        const json attached = await(
            _send("Target.attachToTarget", {{"targetId", target.at("targetId")}, {"flatten", true}}, false),
            timeout);
        // Must be set before the first page command, which copies it into its message.
        // Runtime.enable then makes the page report the console lines and exceptions that fill
        // _pageLog.
        _sessionId = attached.at("sessionId").get<std::string>();
        (void)await(_send("Runtime.enable", json::object(), true), timeout);
    } catch (const TaskTimedOut&) {
        throw ChromiumError("the browser did not open a page in time\n" + diagnostics());
    } catch (const json::exception& error) {
        throw ChromiumError(std::string("unexpected DevTools reply: ") + error.what());
    }
}

zib::Future<json> ChromiumPeer::evaluate(const std::string& expression) {
    auto reply = _send("Runtime.evaluate",
                       {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, true);
    zib::Completer<json> done;
    // Captures by value because evaluate() has returned by the time the reply comes.
    reply.onComplete([reply, done]() mutable {
        try {
            const json result = reply.result();
            // A script that throws still gets a successful DevTools reply; only exceptionDetails
            // shows the failure.
            if (const auto details = result.find("exceptionDetails"); details != result.end()) {
                done.completeError(chromiumError("the page threw: " + describeException(*details)));
                return;
            }
            // The value sits one level down: 1 + 2 answers {"result": {"type": "number", "value":
            // 3}} and yields 3. For undefined there is no value, hence the null default.
            done.complete(result.at("result").value("value", json()));
        } catch (...) {
            // Passes on a failed command or a malformed reply to the caller's future instead of
            // letting it escape from the callback.
            done.completeError(std::current_exception());
        }
    });
    return done.future();
}

zib::Future<json> ChromiumPeer::addBinding(const std::string& name) {
    return _send("Runtime.addBinding", {{"name", name}}, true);
}

zib::Future<json> ChromiumPeer::_send(const std::string& method, json params, bool toPage) {
    // Fails before anything is registered, since no reply could ever settle the entry.
    if (_socket.state() != QAbstractSocket::ConnectedState) {
        return zib::Future<json>::failed(chromiumError(method + ": the browser is not connected"));
    }
    const int id = _nextId++;
    json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (toPage) {
        message["sessionId"] = _sessionId;
    }
    // Registered before the message is sent, so a reply finds its entry. Ids only count up, so no
    // earlier entry is in the way.
    auto [entry, inserted] = _pending.emplace(id, zib::Completer<json>());
    (void)inserted;
    auto future = entry->second.future();
    _socket.sendTextMessage(QString::fromStdString(message.dump()));
    return future;
}

void ChromiumPeer::_onMessage(const QString& text) {
    const json message = json::parse(text.toStdString(), nullptr, false);
    if (!message.is_object()) {
        return;
    }
    if (const auto id = message.find("id"); id != message.end() && id->is_number_integer()) {
        const auto pending = _pending.find(id->get<int>());
        // The id is no longer waiting, for example because _failPending() has already failed it.
        if (pending == _pending.end()) {
            return;
        }
        // Taken out of the map before completing, because a continuation may send another command
        // and change _pending.
        auto completer = pending->second;
        _pending.erase(pending);
        if (const auto error = message.find("error"); error != message.end()) {
            completer.completeError(
                chromiumError("DevTools error: " + error->value("message", error->dump())));
        } else {
            completer.complete(message.value("result", json::object()));
        }
        return;
    }
    if (message.contains("method")) {
        _onEvent(message["method"].get<std::string>(), message.value("params", json::object()));
    }
}

void ChromiumPeer::_onEvent(const std::string& method, const json& params) {
    if (method == "Runtime.bindingCalled") {
        // Calls that arrive while no handler is set are dropped, so set it before the page can
        // call a binding.
        if (_bindingHandler) {
            _bindingHandler(params.value("name", ""), params.value("payload", ""));
        }
    } else if (method == "Runtime.consoleAPICalled") {
        std::string line = "console." + params.value("type", std::string("log")) + ":";
        for (const auto& argument : params.value("args", json::array())) {
            line += " " + describeValue(argument);
        }
        _pageLog.push_back(std::move(line));
    } else if (method == "Runtime.exceptionThrown") {
        _pageLog.push_back("uncaught: " +
                           describeException(params.value("exceptionDetails", json::object())));
    } else if (method == "Target.detachedFromTarget" || method == "Inspector.detached" ||
               method == "Inspector.targetCrashed") {
        // The browser's socket can stay open when only the page is gone, so the disconnected
        // handler would not end these waits.
        _failPending("the page went away (" + method + ")");
    }
}

void ChromiumPeer::_failPending(const std::string& why) {
    // Empties the member first and walks the old entries, so a continuation that sends a command
    // does not alter the map being walked.
    for (auto& [id, completer] : std::exchange(_pending, {})) {
        completer.completeError(chromiumError(why));
    }
}

std::string ChromiumPeer::diagnostics() const {
    std::ostringstream text;
    text << "--- page console (" << _pageLog.size() << " line(s)) ---\n";
    for (const auto& line : _pageLog) {
        text << line << "\n";
    }
    // The browser's own output without the complaints about the missing
    // session bus, which every run in a namespace prints.
    QByteArray shown;
    for (const QByteArray& line : _browserOutput.split('\n')) {
        if (!line.isEmpty() && !line.contains("dbus")) {
            shown += line + '\n';
        }
    }
    // Cut after filtering, so the bus complaints take no room; the first line shown may be
    // partial.
    text << "--- browser output ---\n" << shown.right(kShownBrowserOutput).toStdString();
    return text.str();
}

void ChromiumPeer::stop() {
    _socket.abort();
    _failPending("the browser was stopped");
    // Skipped when the browser never started or has already ended, which also makes a second
    // stop(), such as the destructor's, harmless here.
    if (_process.state() != QProcess::NotRunning) {
        // The whole group at once: the browser is still our unreaped child,
        // so its group id cannot belong to anyone else yet.
        const auto pid = static_cast<pid_t>(_process.processId());
        ::kill(::getpgid(pid) == pid ? -pid : pid, SIGKILL);
        // Reaps the browser before its profile is removed, so that it no longer writes files
        // there.
        _process.waitForFinished(kStopWaitMs);
    }
    _profile.remove();
}

} // namespace zibtest
