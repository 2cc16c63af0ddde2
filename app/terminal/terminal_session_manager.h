#pragma once

#include "app/terminal/offset_ring_buffer.h"
#include "app/terminal/terminal_session.h"

#include <QHash>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace zib {

// The registry of the host's terminal sessions: creates, numbers and disposes
// them, keeps each session's replay buffer fed from its output, tracks the
// active session of the host's window and who holds each session, and tells
// observers and listeners (terminal bridges, the window) about changes. Session
// ids are UUIDs; sids (wire handles) and session numbers are given in creation
// order and never reused in one run. One shared instance; main thread only.
class TerminalSessionManager {
public:
    using Remover = std::function<void()>;
    using DisposedListener = std::function<void(int sid, const QString& sessionId)>;
    using Listener = std::function<void()>;
    using SessionPtr = std::shared_ptr<TerminalSession>;

    static constexpr std::int64_t kRingBufferCapacity = OffsetRingBuffer::kCapacity;

    static TerminalSessionManager& shared();
    // Disposes every session of the shared instance and replaces it with a
    // fresh one (tests only).
    static void resetForTesting();

    TerminalSessionManager();
    ~TerminalSessionManager();
    TerminalSessionManager(const TerminalSessionManager&) = delete;
    TerminalSessionManager& operator=(const TerminalSessionManager&) = delete;

    QString createSession(int cols = 80, const std::optional<QString>& command = std::nullopt, int rows = 24);
    void disposeSession(const QString& id);
    void disposeAll();

    std::vector<SessionPtr> sessions() const;
    SessionPtr session(const QString& id) const;
    SessionPtr sessionBySid(int sid) const;
    // Allocates the next sid when the id has none.
    int sidForSession(const QString& id);
    // (sid, session) in sid order, for every sid whose session still exists.
    std::vector<std::pair<int, SessionPtr>> sidSessions() const;

    const std::optional<QString>& activeSessionId() const { return _activeSessionId; }
    SessionPtr activeSession() const;
    void setActive(const QString& id);
    QString displayTitleFor(const QString& id) const;

    void setHolder(const QString& id, const QString& holder, bool isExplicit);
    void releaseHolder(const QString& holder);
    void takeControlForHost(const QString& id);

    // The replay buffer's range; 0 when the id has none.
    std::int64_t headOffset(const QString& id) const;
    std::int64_t baseOffset(const QString& id) const;
    std::optional<QByteArray> ringBufferSuffix(const QString& id, std::int64_t offset) const;
    std::optional<QByteArray> ringBufferSnapshot(const QString& id) const;

    // Each returns a function that removes the listener again.
    Remover addListener(Listener observer); // called after every change
    Remover addDisposedListener(DisposedListener listener);
    Remover addSessionAddedListener(Listener listener);
    Remover addHolderChangedListener(Listener listener);

private:
    template <typename F>
    struct Registered {
        int token;
        F callback;
    };
    template <typename F>
    Remover add(std::vector<Registered<F>>& list, F callback);
    template <typename F, typename... Args>
    static void callAll(const std::vector<Registered<F>>& list, Args&&... args);

    void notifyListeners();
    const OffsetRingBuffer* ringBuffer(const QString& id) const;

    std::vector<SessionPtr> _sessions; // creation order
    QHash<QString, OffsetRingBuffer> _ringBuffers;
    QHash<QString, TerminalSession::Output::Subscription> _outputSubscriptions;
    QHash<QString, int> _sessionNumbers;
    int _nextSessionNumber = 1;
    QHash<QString, int> _sidById;
    std::map<int, QString> _idBySid;
    int _nextSid = 1;
    std::optional<QString> _activeSessionId;
    std::vector<Registered<Listener>> _observers;
    std::vector<Registered<DisposedListener>> _disposedListeners;
    std::vector<Registered<Listener>> _sessionAddedListeners;
    std::vector<Registered<Listener>> _holderChangedListeners;
    int _nextToken = 1;
    std::shared_ptr<int> _alive = std::make_shared<int>(0); // removers and session callbacks check it
};

} // namespace zib
