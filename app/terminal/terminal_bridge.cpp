/*
 * Connects one phone to the shared session manager in both directions. Control messages enter
 * through handleControl(), which decodes them and picks a handler; the handlers act on the manager
 * and answer through _reply(). Output flows from a session's subscription in _attachments through
 * _sendBytes() to the phone, while input enters through onTerminalBytes() and is checked against
 * the session's holder. Listeners, subscriptions and deferred tasks all capture this, so they are
 * removed, cancelled or guarded by _alive before the object goes.
 */
#include "app/terminal/terminal_bridge.h"

#include "app/core/errors.h"
#include "app/core/log_service.h"
#include "async/main_thread.h"
#include "protocol/terminal_control.h"
#include "protocol/terminal_frame.h"
#include "protocol/wire_message.h"
#include "terminal/mouse_state.h"

#include <QStringList>
#include <limits>
#include <utility>

namespace zib {

namespace {

using Json = nlohmann::ordered_json;
using protocol::TerminalRequest;
using protocol::TerminalRequestKind;

const QString kLogSource = QStringLiteral("TermBridge");
constexpr std::string_view kListType = "terminal_list";
constexpr std::string_view kDestroyType = "terminal_destroy";
constexpr std::string_view kAttachType = "terminal_attach";
// The largest sid a frame's one sid byte can name.
constexpr int kMaxFrameSid = std::numeric_limits<std::uint8_t>::max();

std::span<const std::uint8_t> bytesOf(const QByteArray& bytes) {
    // The span borrows the array's memory, so the array must outlive its use.
    return {reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())};
}

// The request's "sid" as it came, null when absent.
Json sidValue(std::optional<std::int64_t> sid) {
    return sid ? Json(*sid) : Json(nullptr);
}

QString modeList(const std::vector<int>& modes) {
    QStringList names;
    for (const int mode : modes) {
        names << QString::number(mode);
    }
    return QLatin1Char('[') + names.join(QStringLiteral(", ")) + QLatin1Char(']');
}

} // namespace

TerminalBridge::TerminalBridge(QString deviceId, SendChunked sendChunked, SendTerminalBytes sendTerminalBytes,
                               TerminalSessionManager& sessions)
    : _holderId(std::move(deviceId))
    , _sendControl(std::move(sendChunked))
    , _sendTerminalBytes(std::move(sendTerminalBytes))
    , _manager(sessions) {
    // This notice carries no reqId, whereas the answer from _destroy() repeats the one in the
    // request, if there was one. The stream is dropped first, so no output for the sid follows the
    // notice.
    _removers.push_back(_manager.addDisposedListener([this](int sid, const QString& id) {
        _detach(id);
        _send(kDestroyType, Json{{"sid", sid}, {"ok", true}});
    }));
    _removers.push_back(_manager.addHolderChangedListener([this] { notifySessions(); }));
    _removers.push_back(_manager.addSessionAddedListener([this] { _schedulePush(); }));
}

TerminalBridge::~TerminalBridge() {
    // After dispose() both containers are empty and these loops do nothing.
    for (const auto& remove : _removers) {
        remove();
    }
    for (auto& subscription : _attachments) {
        subscription.cancel();
    }
}

void TerminalBridge::dispose() {
    if (_disposed) {
        return;
    }
    // The flag is set and the listeners are removed before releaseHolder(), so a holder change it
    // reports cannot make this bridge push a list to a phone that has gone.
    _disposed = true;
    for (const auto& remove : std::exchange(_removers, {})) {
        remove();
    }
    for (auto& subscription : _attachments) {
        subscription.cancel();
    }
    _attachments.clear();
    _manager.releaseHolder(_holderId);
}

void TerminalBridge::_log(const QString& message) const {
    hlog(message, kLogSource);
}

// Pushes and replies.

void TerminalBridge::_send(std::string_view type, const Json& data) {
    _sendControl(protocol::WireMessageCodec::encode(type, data));
}

void TerminalBridge::_reply(std::string_view type, std::optional<std::int64_t> reqId, const Json& fields) {
    // The ordered object keeps insertion order, so writing reqId before the loop is what puts it
    // first. Without one the key is left out, not set to null.
    Json data = Json::object();
    if (reqId) {
        data["reqId"] = *reqId;
    }
    for (const auto& [key, value] : fields.items()) {
        data[key] = value;
    }
    _send(type, data);
}

void TerminalBridge::_sendBytes(int sid, std::span<const std::uint8_t> payload) {
    // A larger sid would arrive on the phone as the sid of another session.
    if (sid > kMaxFrameSid) {
        return;
    }
    const auto bytes = protocol::buildTerminalFrame(static_cast<std::uint8_t>(sid), payload);
    _sendTerminalBytes(bytes);
}

Json TerminalBridge::_descriptors() const {
    Json descriptors = Json::array();
    for (const auto& [sid, session] : _manager.sidSessions()) {
        const QString& id = session->sessionId();
        descriptors.push_back(Json{
            {"sid", sid},
            {"sessionId", id.toStdString()},
            {"title", session->title().toStdString()},
            {"baseOffset", _manager.baseOffset(id)},
            {"headOffset", _manager.headOffset(id)},
            {"holder", session->holder().toStdString()},
            {"holderExplicit", session->holderExplicit()},
        });
    }
    return descriptors;
}

void TerminalBridge::notifySessions() {
    // Cleared on every push, so an immediate push also covers a scheduled one: if a session is
    // added and its holder changes before the deferred task runs, that task finds the flag false
    // and sends nothing.
    _pushScheduled = false;
    if (_disposed) {
        return;
    }
    const Json descriptors = _descriptors();
    // Only the push is skipped when there are no sessions; a list request still gets an empty
    // array.
    if (descriptors.empty()) {
        return;
    }
    _send(kListType, Json{{"sessions", descriptors}});
    _log(QStringLiteral("Terminal: notified %1 session(s), waiting for attach").arg(descriptors.size()));
}

// Several sessions added while one event is handled give one push.
void TerminalBridge::_schedulePush() {
    if (_pushScheduled) {
        return;
    }
    _pushScheduled = true;
    postToMainThread([this, alive = std::weak_ptr<int>(_alive)] {
        // alive is tested first because the other operands read members through this, which may be
        // gone by the time the task runs.
        if (!alive.expired() && !_disposed && _pushScheduled) {
            notifySessions();
        }
    });
}

// Requests.

bool TerminalBridge::handleControl(const nlohmann::json& message) {
    const auto kind = protocol::terminalRequestKind(message);
    if (!kind) {
        return false;
    }
    const auto request = protocol::decodeTerminalRequest(message);
    // A recognised request counts as handled even when it is dropped here, so the caller does not
    // take it for some other kind of message.
    if (!request || _disposed) {
        return true;
    }
    // An exception from a handler ends here as a log line. The phone gets no error reply from this
    // path, and steps completed before the throw are not undone.
    try {
        switch (request->kind) {
        case TerminalRequestKind::create:
            _create(*request);
            break;
        case TerminalRequestKind::destroy:
            _destroy(*request);
            break;
        case TerminalRequestKind::list:
            _reply(kListType, request->reqId, Json{{"sessions", _descriptors()}});
            break;
        case TerminalRequestKind::attach:
            // Without a reqId an attach is dropped: neither a reply nor a stream follows.
            if (request->reqId) {
                _attach(*request->reqId, request->sid, request->nextOffset);
            }
            break;
        case TerminalRequestKind::resize:
            _resize(*request);
            break;
        case TerminalRequestKind::grab:
            _grab(*request);
            break;
        }
    } catch (...) {
        _log(QStringLiteral("Terminal: %1 failed: %2")
                 .arg(QString::fromUtf8(protocol::terminalRequestType(*kind)),
                      errorText(std::current_exception())));
    }
    return true;
}

TerminalBridge::SessionPtr TerminalBridge::_sessionBySid(std::optional<std::int64_t> sid) const {
    // Checked before narrowing to int: a sid of 4294967297 would otherwise become 1 and name a
    // different session.
    if (!sid || *sid < 0 || *sid > std::numeric_limits<int>::max()) {
        return nullptr;
    }
    return _manager.sessionBySid(static_cast<int>(*sid));
}

void TerminalBridge::_create(const TerminalRequest& request) {
    const auto command =
        request.command ? std::optional(QString::fromStdString(*request.command)) : std::nullopt;
    const QString id = _manager.createSession(request.cols, command, request.rows);
    const int sid = _manager.sidForSession(id);
    const SessionPtr session = _manager.session(id);
    // A new session gets no replay here, so its live stream begins before the reply is sent, the
    // reverse of the order in _answerAttach().
    if (session) {
        _attachTo(session, sid);
    }
    // States this phone as explicit holder just ahead of the setHolder() call that makes it so;
    // the two must stay in agreement.
    _reply(terminalRequestType(request.kind), request.reqId,
           Json{
               {"sid", sid},
               {"sessionId", id.toStdString()},
               {"title", session ? session->title().toStdString() : std::string("Terminal")},
               {"holder", _holderId.toStdString()},
               {"holderExplicit", true},
           });
    // After the reply, so the phone knows the sid before the list naming it.
    _manager.setHolder(id, _holderId, true);
}

// Answers ok even for an unknown sid, so repeating a destroy does no harm and the phone can drop
// its entry either way. Detaching first ends the stream before the session is torn down; the
// _detach() in the disposed listener then finds nothing to do.
void TerminalBridge::_destroy(const TerminalRequest& request) {
    if (const SessionPtr session = _sessionBySid(request.sid)) {
        const QString id = session->sessionId();
        _detach(id);
        _manager.disposeSession(id);
    }
    _reply(kDestroyType, request.reqId, Json{{"sid", sidValue(request.sid)}, {"ok", true}});
}

void TerminalBridge::_resize(const TerminalRequest& request) {
    const SessionPtr session = _sessionBySid(request.sid);
    // A request from a phone that does not hold the session is ignored without a reply, so only
    // the holder sets the size. Note the argument order: rows come first here, but cols come first
    // in createSession().
    if (session && session->holder() == _holderId) {
        session->resize(request.rows, request.cols);
    }
}

void TerminalBridge::_grab(const TerminalRequest& request) {
    const auto type = terminalRequestType(request.kind);
    const SessionPtr session = _sessionBySid(request.sid);
    if (!session) {
        _reply(type, request.reqId, Json{{"sid", sidValue(request.sid)}, {"ok", false}});
        return;
    }
    // An explicit grab wins over any holder. Otherwise the phone must already hold the session, or
    // the host must hold it without having claimed it explicitly. So if phone A holds a session, a
    // plain grab from phone B is refused and told that A is the holder, while an explicit one
    // takes it over.
    const bool allowed = request.explicitGrab || session->holder() == _holderId ||
                         (session->holder() == TerminalSession::kHostHolder && !session->holderExplicit());
    if (!allowed) {
        _reply(type, request.reqId,
               Json{
                   {"sid", sidValue(request.sid)},
                   {"ok", false},
                   {"holder", session->holder().toStdString()},
                   {"holderExplicit", session->holderExplicit()},
               });
        return;
    }
    // The request's own flag is passed on and reported, so a plain grab by a phone that already
    // held the session explicitly is answered with holderExplicit false.
    _manager.setHolder(session->sessionId(), _holderId, request.explicitGrab);
    _reply(type, request.reqId,
           Json{
               {"sid", sidValue(request.sid)},
               {"ok", true},
               {"holder", _holderId.toStdString()},
               {"holderExplicit", request.explicitGrab},
           });
}

// Attaching and replay.

void TerminalBridge::_attach(std::int64_t reqId, std::optional<std::int64_t> sid, std::int64_t nextOffset) {
    const SessionPtr session = _sessionBySid(sid);
    if (!session) {
        _reply(kAttachType, reqId,
               Json{{"sid", sidValue(sid)}, {"status", "reset"}, {"reason", "unknown_session"}});
        return;
    }
    const QString id = session->sessionId();
    // A session was found, so sid is present and fits in an int.
    const int handle = static_cast<int>(*sid);
    const Offsets range{_manager.baseOffset(id), _manager.headOffset(id)};
    if (range.head < session->outputOffset()) {
        // Output the engine has seen is still on its way to the replay buffer;
        // it arrives before a deferred task runs. Until then no live output
        // may reach the phone, or the replay would repeat it.
        _detach(id);
        // The retry runs the whole method again, because by then the session may be gone (answered
        // as unknown_session) or the offsets may have moved. If the buffer is still behind, it
        // defers once more.
        postToMainThread([this, alive = std::weak_ptr<int>(_alive), reqId, sid, nextOffset] {
            if (!alive.expired() && !_disposed) {
                _attach(reqId, sid, nextOffset);
            }
        });
        return;
    }
    // With base 1000 and head 5000, nextOffset 5000 is up to date, 3000 is a gap of 2000 bytes,
    // and 400 or 6000 leads to a reset that replays everything from 1000.
    if (nextOffset == range.head) {
        _answerAttach(reqId, handle, session, "up_to_date", Json::object(), {}, range);
        _log(QStringLiteral("Terminal: sid %1 up-to-date (offset %2)").arg(handle).arg(nextOffset));
        return;
    }
    // The head is compared explicitly because OffsetRingBuffer::suffixFrom() gives empty bytes,
    // not none, for an offset beyond it, which would not read as a reset.
    const auto suffix = nextOffset > range.head ? std::nullopt : _manager.ringBufferSuffix(id, nextOffset);
    if (!suffix) {
        const char* reason = nextOffset > range.head ? "offset_beyond_head" : "offset_expired";
        const QByteArray snapshot = _manager.ringBufferSnapshot(id).value_or(QByteArray());
        _answerAttach(reqId, handle, session, "reset", Json{{"reason", reason}}, snapshot, range);
        _log(QStringLiteral("Terminal: sid %1 reset (%2), replayed %3 byte(s) [%4, %5)")
                 .arg(handle)
                 .arg(QLatin1String(reason))
                 .arg(snapshot.size())
                 .arg(range.base)
                 .arg(range.head));
        return;
    }
    _answerAttach(reqId, handle, session, "gap", Json{{"startOffset", nextOffset}, {"endOffset", range.head}},
                  *suffix, range);
    _log(QStringLiteral("Terminal: sid %1 gap %2 byte(s) (%3 → %4)")
             .arg(handle)
             .arg(suffix->size())
             .arg(nextOffset)
             .arg(range.head));
}

// The reply comes first, then the replay, then live output: the phone
// receives the session's output from the offset the reply states, without gap
// or repetition.
void TerminalBridge::_answerAttach(std::int64_t reqId, int sid, const SessionPtr& session, const char* status,
                                   const Json& details, const QByteArray& replay, Offsets range) {
    Json fields = {
        {"sid", sid},
        {"sessionId", session->sessionId().toStdString()},
        {"status", status},
        {"mouseState", _mouseState(session)},
    };
    // The extra keys depend on the status: a reason for reset, startOffset and endOffset for gap,
    // none for up_to_date.
    for (const auto& [key, value] : details.items()) {
        fields[key] = value;
    }
    fields["baseOffset"] = range.base;
    fields["headOffset"] = range.head;
    _reply(kAttachType, reqId, fields);
    if (!replay.isEmpty()) {
        _sendBytes(sid, bytesOf(replay));
    }
    _attachTo(session, sid);
}

Json TerminalBridge::_mouseState(const SessionPtr& session) const {
    // The modes are tied to the output offset at which they hold. _attach() gets this far only
    // once the replay buffer's head has reached that offset, so the state never describes output
    // the replay lacks.
    const auto state = terminal::captureTerminalMouseState(session->controller(), session->outputOffset());
    _log(QStringLiteral("Terminal: %1 mouse checkpoint at %2: tracking=%3 encoding=%4 flags=%5")
             .arg(session->sessionId())
             .arg(state.offset())
             .arg(state.trackingMode())
             .arg(state.encodingMode())
             .arg(modeList(state.enabledModes())));
    return state.toJson();
}

void TerminalBridge::_attachTo(const SessionPtr& session, int sid) {
    const QString id = session->sessionId();
    // An existing subscription is kept, since a second one would send each chunk twice. A session
    // the manager no longer knows gets no entry.
    if (_attachments.contains(id) || !_manager.session(id)) {
        return;
    }
    if (sid > kMaxFrameSid) {
        _log(QStringLiteral("Terminal: sid %1 does not fit in a frame, its output is not sent").arg(sid));
    }
    // The subscription is made even for a sid above 255; _sendBytes() then discards each of its
    // chunks.
    _attachments.insert(id, session->output().listen(
                                [this, sid](const QByteArray& chunk) { _sendBytes(sid, bytesOf(chunk)); }));
}

void TerminalBridge::_detach(const QString& sessionId) {
    // Does nothing when the session is not attached, so callers need not check first.
    if (auto it = _attachments.find(sessionId); it != _attachments.end()) {
        it->cancel();
        _attachments.erase(it);
    }
}

// Input.

void TerminalBridge::onTerminalBytes(std::span<const std::uint8_t> bytes) {
    const auto frame = protocol::parseTerminalFrame(bytes);
    if (!frame || _disposed) {
        return;
    }
    const SessionPtr session = _manager.sessionBySid(frame->sid);
    if (!session) {
        _log(QStringLiteral("Terminal: unknown sid %1").arg(frame->sid));
        return;
    }
    // The holder is compared for every frame, so input still arriving after another holder took
    // over is dropped. The phone is not told; only the log shows it.
    if (session->holder() != _holderId) {
        _log(QStringLiteral("Terminal: dropped %1 byte(s) for sid %2 from non-holder %3 (holder %4)")
                 .arg(frame->payload.size())
                 .arg(frame->sid)
                 .arg(_holderId, session->holder()));
        return;
    }
    // This constructor copies the payload, so the session does not depend on the caller's buffer
    // after the call.
    session->writeBytes(QByteArray(reinterpret_cast<const char*>(frame->payload.data()),
                                   static_cast<qsizetype>(frame->payload.size())));
}

} // namespace zib
