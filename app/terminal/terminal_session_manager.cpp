/*
 * Owns the terminal sessions and what is kept for each of them: a replay buffer of its output, a
 * small integer id (sid) and a number for its default title. createSession wires a session's
 * callbacks and output to the manager before starting it, and disposeSession undoes this whether
 * it is called directly or through the session's exit. Changes are announced through listener
 * lists, with the general observers called after the more specific ones. Callbacks that can
 * outlive the manager check the _alive token before touching it.
 */
#include "app/terminal/terminal_session_manager.h"

#include "app/core/log_service.h"

#include <QUuid>
#include <algorithm>

namespace zib {

namespace {

const QString kLogSource = QStringLiteral("TermMgr");

std::unique_ptr<TerminalSessionManager>& instance() {
    // Never destroyed at exit: sessions must not be torn down after the Qt
    // application is gone.
    static auto* holder = new std::unique_ptr<TerminalSessionManager>();
    return *holder;
}

} // namespace

TerminalSessionManager& TerminalSessionManager::shared() {
    auto& manager = instance();
    if (!manager) {
        manager = std::make_unique<TerminalSessionManager>();
    }
    return *manager;
}

void TerminalSessionManager::resetForTesting() {
    // Moving the pointer out first empties the holder, so a listener that calls shared() during
    // disposeAll gets a new manager rather than the one being taken down.
    if (auto old = std::move(instance())) {
        old->disposeAll();
    }
}

TerminalSessionManager::TerminalSessionManager() = default;

TerminalSessionManager::~TerminalSessionManager() {
    // Subscriptions and callbacks are cut before the sessions are disposed, so nothing calls back
    // into a manager that is being destroyed. Sessions may live on through pointers held
    // elsewhere.
    for (auto& subscription : _outputSubscriptions) {
        subscription.cancel();
    }
    for (const auto& session : _sessions) {
        session->onChanged = nullptr;
        session->onStatusChanged = nullptr;
        session->onExit = nullptr;
        session->dispose();
    }
}

// Registers a callback under a fresh token and returns a function that removes it. The remover
// refers to a member list, so it first checks that the manager is alive; running it twice is
// harmless, because the token is no longer found.
template <typename F>
TerminalSessionManager::Remover TerminalSessionManager::add(std::vector<Registered<F>>& list, F callback) {
    const int token = _nextToken++;
    list.push_back({token, std::move(callback)});
    return [alive = std::weak_ptr<int>(_alive), &list, token] {
        if (!alive.expired()) {
            std::erase_if(list, [token](const auto& entry) { return entry.token == token; });
        }
    };
}

template <typename F, typename... Args>
void TerminalSessionManager::callAll(const std::vector<Registered<F>>& list, Args&&... args) {
    // A listener removed during the round is still called in that round, since the copy keeps it.
    const auto copy = list; // listeners may add or remove listeners
    for (const auto& entry : copy) {
        // The arguments are passed on without forwarding, because a moved-from value would reach
        // the second listener empty.
        entry.callback(args...);
    }
}

TerminalSessionManager::Remover TerminalSessionManager::addListener(Listener observer) {
    return add(_observers, std::move(observer));
}
TerminalSessionManager::Remover TerminalSessionManager::addDisposedListener(DisposedListener listener) {
    return add(_disposedListeners, std::move(listener));
}
TerminalSessionManager::Remover TerminalSessionManager::addSessionAddedListener(Listener listener) {
    return add(_sessionAddedListeners, std::move(listener));
}
TerminalSessionManager::Remover TerminalSessionManager::addHolderChangedListener(Listener listener) {
    return add(_holderChangedListeners, std::move(listener));
}

void TerminalSessionManager::notifyListeners() {
    callAll(_observers);
}

QString TerminalSessionManager::createSession(int cols, const std::optional<QString>& command, int rows) {
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    auto session = std::make_shared<TerminalSession>(id);
    // Listed before it starts, so that lookups by id work for callbacks that run during start.
    _sessions.push_back(session);
    _sessionNumbers.insert(id, _nextSessionNumber++);
    sidForSession(id);

    _ringBuffers.insert(id, OffsetRingBuffer());
    // Subscribed before the start so that the buffer misses no output. The buffer is looked up by
    // id for each chunk because disposeSession may have removed it.
    _outputSubscriptions.insert(id, session->output().listen([this, id](const QByteArray& chunk) {
        if (auto it = _ringBuffers.find(id); it != _ringBuffers.end()) {
            it->add(chunk);
        }
    }));

    const std::weak_ptr<int> alive = _alive;
    // Captures the id and not the session pointer, since a session holding a shared_ptr to itself
    // would never be freed.
    session->onExit = [this, alive, id] {
        if (!alive.expired()) {
            disposeSession(id);
        }
    };
    const auto notify = [this, alive] {
        if (!alive.expired()) {
            notifyListeners();
        }
    };
    session->onChanged = notify;
    session->onStatusChanged = notify;

    session->start(cols, command, rows);
    // Only fills an empty slot: creating a further session does not take the focus from the active
    // one.
    if (!_activeSessionId) {
        _activeSessionId = id;
    }
    hlog(QStringLiteral("Created session %1 (%2 total)").arg(id).arg(_sessions.size()), kLogSource);
    callAll(_sessionAddedListeners);
    notifyListeners();
    return id;
}

void TerminalSessionManager::disposeSession(const QString& id) {
    const auto found =
        std::find_if(_sessions.begin(), _sessions.end(), [&](const auto& s) { return s->sessionId() == id; });
    if (found == _sessions.end()) {
        return;
    }
    // The order is noted before the removal, because the neighbour that becomes active is found by
    // the old position.
    QStringList order;
    for (const auto& s : _sessions) {
        order << s->sessionId();
    }
    // Keeps the session alive after it leaves the list, as dispose still has to run on it.
    const SessionPtr session = *found;
    _sessions.erase(found);
    if (auto it = _outputSubscriptions.find(id); it != _outputSubscriptions.end()) {
        it->cancel();
        _outputSubscriptions.erase(it);
    }
    _ringBuffers.remove(id);
    _sessionNumbers.remove(id);
    session->dispose();

    const auto sid = _sidById.find(id);
    if (sid != _sidById.end()) {
        // Copied out before the erase invalidates the iterator. Listeners run with both maps
        // already cleared, so looking up this sid from inside them finds nothing.
        const int value = *sid;
        _idBySid.erase(value);
        _sidById.erase(sid);
        callAll(_disposedListeners, value, id);
    }
    if (_activeSessionId == id) {
        // The next session becomes active, or the previous one if the last was closed. With A, B,
        // C in order, closing B activates C, closing C activates B, and closing a lone session
        // leaves none active.
        const qsizetype index = order.indexOf(id);
        if (index + 1 < order.size()) {
            _activeSessionId = order[index + 1];
        } else if (index > 0) {
            _activeSessionId = order[index - 1];
        } else {
            _activeSessionId.reset();
        }
    }
    hlog(QStringLiteral("Disposed session %1 (%2 remaining)").arg(id).arg(_sessions.size()), kLogSource);
    notifyListeners();
}

void TerminalSessionManager::disposeAll() {
    // The ids are collected first because disposeSession changes _sessions; an id that a listener
    // has already disposed is skipped there.
    QStringList ids;
    for (const auto& s : _sessions) {
        ids << s->sessionId();
    }
    for (const QString& id : ids) {
        disposeSession(id);
    }
}

// Returns a copy, so callers can go through it while sessions are added or removed.
std::vector<TerminalSessionManager::SessionPtr> TerminalSessionManager::sessions() const {
    return _sessions;
}

TerminalSessionManager::SessionPtr TerminalSessionManager::session(const QString& id) const {
    const auto it =
        std::find_if(_sessions.begin(), _sessions.end(), [&](const auto& s) { return s->sessionId() == id; });
    return it == _sessions.end() ? nullptr : *it;
}

TerminalSessionManager::SessionPtr TerminalSessionManager::sessionBySid(int sid) const {
    const auto it = _idBySid.find(sid);
    return it == _idBySid.end() ? nullptr : session(it->second);
}

// Returns the id's existing sid or assigns the next one. The counter only moves forward, so a
// disposed session's sid is not given to a later one.
int TerminalSessionManager::sidForSession(const QString& id) {
    if (const auto it = _sidById.find(id); it != _sidById.end()) {
        return *it;
    }
    const int sid = _nextSid++;
    _sidById.insert(id, sid);
    _idBySid.emplace(sid, id);
    return sid;
}

std::vector<std::pair<int, TerminalSessionManager::SessionPtr>> TerminalSessionManager::sidSessions() const {
    std::vector<std::pair<int, SessionPtr>> result;
    for (const auto& [sid, id] : _idBySid) {
        if (auto s = session(id)) {
            result.emplace_back(sid, std::move(s));
        }
    }
    return result;
}

TerminalSessionManager::SessionPtr TerminalSessionManager::activeSession() const {
    return _activeSessionId ? session(*_activeSessionId) : nullptr;
}

void TerminalSessionManager::setActive(const QString& id) {
    const SessionPtr target = session(id);
    if (!target || _activeSessionId == id) {
        return;
    }
    _activeSessionId = id;
    // Acknowledging a pending notification already reaches the observers through onStatusChanged,
    // so they are notified here only when nothing was pending.
    if (!target->acknowledgeWaitingNotification()) {
        notifyListeners();
    }
}

// A title set by the program wins, then the number given at creation, which does not shift when
// other sessions close. An unknown id gives plain "Terminal".
QString TerminalSessionManager::displayTitleFor(const QString& id) const {
    const SessionPtr s = session(id);
    if (s && s->hasTerminalTitle()) {
        return s->title();
    }
    const auto number = _sessionNumbers.find(id);
    return number == _sessionNumbers.end() ? QStringLiteral("Terminal")
                                           : QStringLiteral("Terminal %1").arg(*number);
}

void TerminalSessionManager::setHolder(const QString& id, const QString& holder, bool isExplicit) {
    const SessionPtr s = session(id);
    // A change of the explicit flag alone still counts as a change and is announced.
    if (!s || (s->holder() == holder && s->holderExplicit() == isExplicit)) {
        return;
    }
    s->setHolder(holder, isExplicit);
    hlog(QStringLiteral("Session %1 held by %2 (%3)")
             .arg(id, holder, isExplicit ? QStringLiteral("explicit") : QStringLiteral("implicit")),
         kLogSource);
    callAll(_holderChangedListeners);
    notifyListeners();
}

void TerminalSessionManager::releaseHolder(const QString& holder) {
    // Loops over the copy from sessions(), since setHolder runs listeners that may change the
    // list.
    for (const auto& s : sessions()) {
        if (s->holder() == holder) {
            setHolder(s->sessionId(), TerminalSession::kHostHolder, false);
        }
    }
}

void TerminalSessionManager::takeControlForHost(const QString& id) {
    setHolder(id, TerminalSession::kHostHolder, true);
    // Looked up only now because listeners run by setHolder may have disposed the session. The
    // size is applied even if the host already held it, replacing a grid set by another holder.
    if (const SessionPtr s = session(id)) {
        s->applyHostViewSize();
    }
}

// Points into the manager's own container, so use the result before sessions are created or
// disposed and do not keep it.
const OffsetRingBuffer* TerminalSessionManager::ringBuffer(const QString& id) const {
    const auto it = _ringBuffers.constFind(id);
    return it == _ringBuffers.constEnd() ? nullptr : &*it;
}

std::int64_t TerminalSessionManager::headOffset(const QString& id) const {
    const auto* buffer = ringBuffer(id);
    // An unknown id gives 0, as it does for baseOffset, so the number alone does not show that the
    // session exists.
    return buffer ? buffer->headOffset() : 0;
}

std::int64_t TerminalSessionManager::baseOffset(const QString& id) const {
    const auto* buffer = ringBuffer(id);
    return buffer ? buffer->baseOffset() : 0;
}

std::optional<QByteArray> TerminalSessionManager::ringBufferSuffix(const QString& id,
                                                                   std::int64_t offset) const {
    const auto* buffer = ringBuffer(id);
    // nullopt stands both for an unknown id and for an offset from which the buffer returns
    // nothing.
    return buffer ? buffer->suffixFrom(offset) : std::nullopt;
}

std::optional<QByteArray> TerminalSessionManager::ringBufferSnapshot(const QString& id) const {
    const auto* buffer = ringBuffer(id);
    // Here nullopt means only an unknown id; a session without output yet gives a present value.
    return buffer ? std::optional(buffer->snapshot()) : std::nullopt;
}

} // namespace zib
