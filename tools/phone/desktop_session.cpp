#include "tools/phone/desktop_session.h"

#include "protocol/bounded_json.h"
#include "tools/phone/desktop_messages.h"
#include "tools/phone/phone_output.h"
#include "tools/phone/phone_wait.h"

namespace zibphone {

using nlohmann::json;

namespace {

// The window id of the settling request: no window has it, so the host
// focuses nothing and answers with failure, after everything sent before.
const QString kNoWindow = QString();

} // namespace

DesktopSession::DesktopSession(std::shared_ptr<PhoneConnection> connection)
    : _connection(std::move(connection)) {
    _connection->setOnMessage(
        [this](const std::string& label, const zib::rtc::DataChannelMessage& message) { receive(label, message); });
}

DesktopSession::~DesktopSession() {
    _connection->setOnMessage({});
}

QCoro::Task<std::unique_ptr<DesktopSession>> DesktopSession::open(PhoneState& state, QString serverUrl,
                                                                   std::chrono::milliseconds timeout) {
    auto opening = PhoneConnection::open(state, serverUrl, timeout);
    auto connection = co_await opening;
    if (!connection) {
        co_return std::unique_ptr<DesktopSession>{};
    }
    connection->setOnError([](const std::string& what) { fail(QString::fromStdString(what)); });
    auto session = std::make_unique<DesktopSession>(connection);
    connection->connect();
    auto opened = waitFor(
        [connection] { return connection->allChannelsOpen() || connection->hostSharesDesktop() == false; },
        timeout);
    const bool ready = co_await opened;
    QString problem;
    if (connection->hostSharesDesktop() == false) {
        problem = QStringLiteral("the host runs without a display: terminals only");
    } else if (!ready) {
        problem = connection->hostSharesDesktop()
                      ? QStringLiteral("the host's channels did not open")
                      : QStringLiteral("the host did not answer: is it running and online?");
    }
    if (!problem.isEmpty()) {
        fail(problem);
        auto leaving = session->close();
        co_await leaving;
        co_return std::unique_ptr<DesktopSession>{};
    }
    co_return session;
}

bool DesktopSession::send(const json& message) {
    if (_connection->sendText(PhoneConnection::kInput, message.dump())) {
        return true;
    }
    fail(QStringLiteral("the host's input channel refused a message"));
    return false;
}

// The host handles one phone's input and window requests strictly in the
// order they came and answers every focus request; the answer to a focus
// request for no window therefore means everything before it was handled.
QCoro::Task<bool> DesktopSession::settle(std::chrono::milliseconds timeout) {
    if (!send(focusMessage(kNoWindow))) {
        co_return false;
    }
    auto answering = awaitMessage(
        [](const json& message) {
            return message.value("type", "") == "window_focus" &&
                   message["data"].value("windowId", "x") == kNoWindow.toStdString();
        },
        timeout);
    co_return (co_await answering).has_value();
}

QCoro::Task<std::optional<json>> DesktopSession::awaitMessage(std::function<bool(const json&)> wanted,
                                                              std::chrono::milliseconds timeout) {
    _wanted = std::move(wanted);
    _found.reset();
    auto waiting = waitFor([this] { return _found.has_value(); }, timeout);
    co_await waiting;
    _wanted = {};
    co_return std::exchange(_found, std::nullopt);
}

QCoro::Task<> DesktopSession::close() {
    auto leaving = _connection->disconnect();
    co_await leaving;
}

void DesktopSession::receive(const std::string& label, const zib::rtc::DataChannelMessage& message) {
    if (label == PhoneConnection::kTerminal || message.isBinary) {
        return;
    }
    json parsed = zib::protocol::parseBoundedJsonOrDiscarded(message.text);
    if (!parsed.is_object() || !parsed.contains("type") || !parsed["type"].is_string()) {
        return;
    }
    if (!parsed.contains("data") || !parsed["data"].is_object()) {
        parsed["data"] = json::object();
    }
    const std::string type = parsed["type"].get<std::string>();
    if (type == "window_list") {
        _windowList = parsed["data"];
    } else if (type == "cursor_image" && _onCursorImage) {
        _onCursorImage(parsed["data"]);
    }
    if (_wanted && !_found && _wanted(parsed)) {
        _found = std::move(parsed);
    }
}

std::vector<zib::protocol::WindowInfo> windowsOf(const json& windowList) {
    std::vector<zib::protocol::WindowInfo> windows;
    const auto list = windowList.find("windows");
    if (list == windowList.end() || !list->is_array()) {
        return windows;
    }
    for (const json& window : *list) {
        try {
            windows.push_back(zib::protocol::WindowInfo::fromJson(window));
        } catch (const zib::protocol::WindowRecordError&) {
            // A record the phone cannot read is left out of the listing.
        }
    }
    return windows;
}

} // namespace zibphone
