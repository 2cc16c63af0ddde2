#pragma once

#include "protocol/window_records.h"
#include "tools/phone/phone_connection.h"

#include <QCoro/QCoroTask>
#include <functional>
#include <memory>
#include <optional>

namespace zibphone {

// One desktop command's connection to the paired host: opened with every
// channel up and the host's desktop confirmed, it sends the phone's messages
// on "input" and collects what the host sends about its desktop (the window
// list, window request answers, cursor images) on "input" and "data".
class DesktopSession {
public:
    explicit DesktopSession(std::shared_ptr<PhoneConnection> connection);
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    // The session, or null after saying why on stderr: not paired, the server
    // or the host not reachable within timeout, or a host without a display.
    static QCoro::Task<std::unique_ptr<DesktopSession>> open(PhoneState& state, QString serverUrl,
                                                             std::chrono::milliseconds timeout);

    PhoneConnection& connection() { return *_connection; }

    // Sends message on "input"; false (after saying why) when the channel
    // refused it.
    bool send(const nlohmann::json& message);
    // Waits until the host has handled everything sent so far, or timeout.
    QCoro::Task<bool> settle(std::chrono::milliseconds timeout);
    // The first message from now on that wanted accepts; none after timeout.
    QCoro::Task<std::optional<nlohmann::json>> awaitMessage(std::function<bool(const nlohmann::json&)> wanted,
                                                            std::chrono::milliseconds timeout);

    // The latest "window_list" data, if one came.
    const std::optional<nlohmann::json>& windowList() const { return _windowList; }
    // Called with the data of every "cursor_image".
    void setOnCursorImage(std::function<void(const nlohmann::json&)> handler) {
        _onCursorImage = std::move(handler);
    }

    // Says "disconnect" and closes.
    QCoro::Task<> close();

private:
    void receive(const std::string& label, const zib::rtc::DataChannelMessage& message);

    std::shared_ptr<PhoneConnection> _connection;
    std::optional<nlohmann::json> _windowList;
    std::function<bool(const nlohmann::json&)> _wanted;
    std::optional<nlohmann::json> _found;
    std::function<void(const nlohmann::json&)> _onCursorImage;
};

// The windows of a "window_list" data as records, with the focused window's
// id (empty when the host did not say).
std::vector<zib::protocol::WindowInfo> windowsOf(const nlohmann::json& windowList);

} // namespace zibphone
