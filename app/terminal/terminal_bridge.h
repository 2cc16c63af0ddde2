#pragma once

#include "app/terminal/terminal_session_manager.h"

#include <QHash>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zib {

namespace protocol {
struct TerminalRequest;
}

// One connected phone's view of the host's terminal sessions: answers its
// terminal control requests (create, destroy, list, attach, resize, grab),
// streams the output of the sessions it attached to, replays what it missed
// from the replay buffers, passes its input to the sessions it holds, and
// pushes the session list and destruction notices. Created by the remote
// session manager when the phone's "terminal" channel opens, disposed when the
// phone goes away. Main thread only.
class TerminalBridge {
public:
    // One JSON text on the phone's "data" channel (chunked there).
    using SendChunked = std::function<void(const std::string& text)>;
    // The sid byte followed by terminal output, for the phone's "terminal"
    // channel (split into frames there).
    using SendTerminalBytes = std::function<void(std::span<const std::uint8_t> bytes)>;

    TerminalBridge(QString deviceId, SendChunked sendChunked, SendTerminalBytes sendTerminalBytes,
                   TerminalSessionManager& sessions = TerminalSessionManager::shared());
    // Stops listening and streaming; sessions this phone holds stay held until
    // dispose() returns them.
    ~TerminalBridge();
    TerminalBridge(const TerminalBridge&) = delete;
    TerminalBridge& operator=(const TerminalBridge&) = delete;

    // Pushes the session list, unless there are no sessions.
    void notifySessions();
    // A decoded message from the phone. True when it names one of the six
    // terminal requests (also when a field of it has the wrong type and it is
    // dropped); false for anything else.
    bool handleControl(const nlohmann::json& message);
    // A binary frame from the "terminal" channel: input for the session its
    // sid names, accepted only while this phone holds that session.
    void onTerminalBytes(std::span<const std::uint8_t> bytes);
    // The phone went away: stop listening and streaming, and return every
    // session it held to the host. Later calls do nothing.
    void dispose();

private:
    using SessionPtr = TerminalSessionManager::SessionPtr;

    void _create(const protocol::TerminalRequest& request);
    void _destroy(const protocol::TerminalRequest& request);
    void _list(const protocol::TerminalRequest& request);
    void _attach(std::int64_t reqId, std::optional<std::int64_t> sid, std::int64_t nextOffset);
    struct Offsets {
        std::int64_t base;
        std::int64_t head;
    };
    void _answerAttach(std::int64_t reqId, int sid, const SessionPtr& session, const char* status,
                       const nlohmann::ordered_json& details, const QByteArray& replay, Offsets range);
    void _resize(const protocol::TerminalRequest& request);
    void _grab(const protocol::TerminalRequest& request);

    SessionPtr _sessionBySid(std::optional<std::int64_t> sid) const;
    // Streams the session's live output to the phone from now on.
    void _attachTo(const SessionPtr& session, int sid);
    void _detach(const QString& sessionId);
    nlohmann::ordered_json _mouseState(const SessionPtr& session) const;
    nlohmann::ordered_json _descriptors() const;

    void _schedulePush();
    void _onSessionDisposed(int sid);
    void _send(std::string_view type, const nlohmann::ordered_json& data);
    // data of a reply: "reqId" first when the request carried one, then fields.
    void _reply(std::string_view type, std::optional<std::int64_t> reqId,
                const nlohmann::ordered_json& fields);
    void _sendBytes(int sid, std::span<const std::uint8_t> payload);
    void _log(const QString& message) const;

    QString _holderId;
    SendChunked _sendControl;
    SendTerminalBytes _sendTerminalBytes;
    TerminalSessionManager& _manager;
    QHash<QString, TerminalSession::Output::Subscription> _attachments;
    std::vector<TerminalSessionManager::Remover> _removers;
    bool _pushScheduled = false;
    bool _disposed = false;
    std::shared_ptr<int> _alive = std::make_shared<int>(0); // deferred tasks check it
};

} // namespace zib
