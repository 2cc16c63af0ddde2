#pragma once

#include "tools/phone/phone_connection.h"

#include <QCoro/QCoroTask>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zibphone {

// The terminal traffic of one phone connection: sends terminal requests on
// "data" with fresh reqIds, keeps the host's replies by reqId, and hands on
// its pushes ("terminal_list", "terminal_destroy", without a reqId) and the
// binary frames of "terminal". Installs itself as the connection's message
// handler. Used by zib-phone's terminal commands and the end-to-end tests.
// Main thread only.
class TerminalLink {
public:
    using PushHandler = std::function<void(const nlohmann::json& message)>;
    using FrameHandler = std::function<void(std::string_view frame)>;

    explicit TerminalLink(std::shared_ptr<PhoneConnection> connection);

    PhoneConnection& connection() { return *_connection; }
    const std::shared_ptr<PhoneConnection>& sharedConnection() const { return _connection; }

    // A reqId not used before on this link.
    std::int64_t nextReqId() { return _nextReqId++; }
    // Sends request (a whole message) on "data"; false when it could not.
    bool send(const nlohmann::json& request);
    // Sends {"type": type, "data": {"reqId": new id, ...data}}; the id, or
    // -1 when it could not be sent.
    std::int64_t request(const std::string& type, const nlohmann::json& data = nlohmann::json::object());
    // A binary frame: the sid byte followed by bytes.
    bool sendFrame(int sid, std::string_view bytes);

    // The reply to reqId, once it came.
    const nlohmann::json* reply(std::int64_t reqId) const;
    // Waits, letting the event loop run, for the reply to reqId (an id from
    // request(); -1 gives none at once); none when it did not come in time.
    QCoro::Task<std::optional<nlohmann::json>> awaitReply(std::int64_t reqId, std::chrono::milliseconds timeout);
    // Every push received so far, in order.
    const std::vector<nlohmann::json>& pushes() const { return _pushes; }
    // Called for each reply as it comes (after it was kept).
    void setOnReply(PushHandler handler) { _onReply = std::move(handler); }
    void setOnPush(PushHandler handler) { _onPush = std::move(handler); }
    void setOnFrame(FrameHandler handler) { _onFrame = std::move(handler); }

private:
    void receive(const std::string& label, const zib::rtc::DataChannelMessage& message);

    std::shared_ptr<PhoneConnection> _connection;
    std::int64_t _nextReqId = 1;
    std::map<std::int64_t, nlohmann::json> _replies;
    std::vector<nlohmann::json> _pushes;
    PushHandler _onReply;
    PushHandler _onPush;
    FrameHandler _onFrame;
};

} // namespace zibphone
