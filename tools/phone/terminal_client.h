#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zibphone {

// A host terminal request: {"type": type, "data": {"reqId": reqId, ...data}}.
nlohmann::json terminalRequest(const std::string& type, std::int64_t reqId,
                               const nlohmann::json& data = nlohmann::json::object());

// One phone's view of one host terminal session: the output offset it has
// reached, what the next attach asks for, and what a create or attach reply
// means for the bytes already shown. Replies travel on "data" and output on
// "terminal", so output may overtake the reply it follows on the host: while
// a request is pending, frames are held and delivered after the reply. Knows
// nothing of the connection: the caller sends the requests it builds and
// hands it replies and frames. Used by zib-phone shell and the end-to-end
// tests. Main thread only.
class TerminalClient {
public:
    enum class Reply { Created, UpToDate, Gap, Reset, UnknownSession, Failed, NotMine };

    // Where output goes: bytes in order; clear() when what was shown is no
    // longer a prefix of what follows (a reset replay).
    struct Sink {
        std::function<void(std::string_view bytes)> write;
        std::function<void()> clear;
    };

    explicit TerminalClient(Sink sink);

    // The session's sid; -1 until a create reply named it.
    int sid() const { return _sid; }
    // The offset of the next output byte expected.
    std::uint64_t nextOffset() const { return _nextOffset; }
    // A create or attach was answered and no detach() came since.
    bool attached() const { return _attached; }
    bool pending() const { return _pendingReqId.has_value(); }
    // The last "mouseState" of an attach reply; null before.
    const nlohmann::json& mouseState() const { return _mouseState; }
    // The reason of the last reset ("offset_expired", ...); empty before.
    const std::string& lastResetReason() const { return _lastResetReason; }

    // "terminal_create" for a new session (command empty: the user's shell).
    nlohmann::json createRequest(std::int64_t reqId, const std::string& command, int cols, int rows);
    // "terminal_attach" to sid asking for everything from nextOffset(); a
    // client created empty for one sid keeps it.
    nlohmann::json attachRequest(std::int64_t reqId, int sid);
    nlohmann::json attachRequest(std::int64_t reqId) { return attachRequest(reqId, _sid); }

    // A reply from the host (the whole message). NotMine when it does not
    // answer the pending request. Gap: the missing bytes follow as frames.
    // Reset: clears the sink (when something was shown) and the buffer
    // follows from its base offset. Held frames are then delivered.
    Reply onReply(const nlohmann::json& message);
    // A binary frame from "terminal" (sid byte and payload); frames of
    // other sessions are ignored.
    void onFrame(std::string_view frame);
    // The connection went away: frames are no longer expected; the offset
    // is kept for the next attach.
    void detach();

private:
    Reply applyAttach(const nlohmann::json& data);
    void deliver(std::string_view payload);

    Sink _sink;
    int _sid = -1;
    std::uint64_t _nextOffset = 0;
    bool _attached = false;
    bool _shownAny = false;
    std::optional<std::int64_t> _pendingReqId;
    std::vector<std::string> _held;
    nlohmann::json _mouseState;
    std::string _lastResetReason;
};

} // namespace zibphone
