/*
 * Tracks one session's output position and turns replies into changes of that position. A request
 * builder marks its reqId as pending, and onFrame() holds frames until onReply() has matched it.
 * The reply sets the offset first, and only then do the held frames pass through deliver(), which
 * advances it. Calls must therefore follow the order in which messages arrive.
 */
#include "tools/phone/terminal_client.h"

namespace zibphone {

using nlohmann::json;

namespace {
// A non-negative integer field, else nullopt.
std::optional<std::uint64_t> offsetField(const json& data, const char* key) {
    const auto it = data.find(key);
    if (it == data.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0) {
        return std::nullopt;
    }
    return it->get<std::uint64_t>();
}

int sidOf(std::string_view frame) {
    // The frame must not be empty. The cast keeps high sids positive: byte 0xC8 is 200, not -56 as
    // with a signed char.
    return static_cast<unsigned char>(frame.front());
}
} // namespace

json terminalRequest(const std::string& type, std::int64_t reqId, const json& data) {
    json body = json::object();
    body["reqId"] = reqId;
    for (const auto& [key, value] : data.items()) {
        body[key] = value;
    }
    return {{"type", type}, {"data", body}};
}

TerminalClient::TerminalClient(Sink sink)
    : _sink(std::move(sink)) {}

json TerminalClient::createRequest(std::int64_t reqId, const std::string& command, int cols, int rows) {
    _pendingReqId = reqId;
    json data{{"cols", cols}, {"rows", rows}};
    if (!command.empty()) {
        data["command"] = command;
    }
    return terminalRequest("terminal_create", reqId, data);
}

json TerminalClient::attachRequest(std::int64_t reqId, int sid) {
    _pendingReqId = reqId;
    _sid = sid;
    return terminalRequest("terminal_attach", reqId, {{"sid", sid}, {"nextOffset", _nextOffset}});
}

TerminalClient::Reply TerminalClient::onReply(const json& message) {
    const json& data = message.is_object() ? message.value("data", json()) : json();
    // A late answer to a request that has since been replaced carries another reqId and changes
    // nothing.
    if (!_pendingReqId || !data.is_object() || data.value("reqId", json()) != json(*_pendingReqId)) {
        return Reply::NotMine;
    }
    _pendingReqId.reset();
    Reply result = Reply::Failed;
    const std::string type = message.value("type", std::string());
    if (type == "terminal_create" && data.contains("sid") && data["sid"].is_number_integer()) {
        _sid = data["sid"].get<int>();
        _nextOffset = 0;
        _attached = true;
        result = Reply::Created;
    } else if (type == "terminal_attach") {
        result = applyAttach(data);
    }
    std::vector<std::string> held;
    // Held frames are taken out whatever the result. After a failed or unknown-session reply
    // _attached is false, so they are dropped.
    held.swap(_held);
    for (const auto& frame : held) {
        if (_attached && sidOf(frame) == _sid) {
            deliver(std::string_view(frame).substr(1));
        }
    }
    return result;
}

TerminalClient::Reply TerminalClient::applyAttach(const json& data) {
    const std::string status = data.value("status", std::string());
    const std::string reason = data.value("reason", std::string());
    if (status == "reset" && reason == "unknown_session") {
        _attached = false;
        return Reply::UnknownSession;
    }
    const auto head = offsetField(data, "headOffset");
    const auto base = offsetField(data, "baseOffset");
    const auto start = offsetField(data, "startOffset");
    Reply result = Reply::Failed;
    if (status == "up_to_date" && head) {
        _nextOffset = *head;
        result = Reply::UpToDate;
    } else if (status == "gap" && start) {
        _nextOffset = *start;
        result = Reply::Gap;
    } else if (status == "reset" && base) {
        // Bytes already shown do not connect to the replay, so the screen is cleared; a client
        // that has shown nothing has nothing to clear.
        if (_shownAny && _sink.clear) {
            _sink.clear();
        }
        _nextOffset = *base;
        _lastResetReason = reason;
        result = Reply::Reset;
    } else {
        // An unknown status, or one without its valid offset, leaves the old offset unchanged and
        // the client detached.
        _attached = false;
        return result;
    }
    _mouseState = data.value("mouseState", json());
    _attached = true;
    return result;
}

void TerminalClient::onFrame(std::string_view frame) {
    if (frame.empty()) {
        return;
    }
    if (_pendingReqId) {
        // Stored as a copy, because the view's bytes belong to the caller.
        _held.emplace_back(frame);
    } else if (_attached && sidOf(frame) == _sid) {
        deliver(frame.substr(1));
    }
}

void TerminalClient::detach() {
    _attached = false;
    _pendingReqId.reset();
    _held.clear();
}

void TerminalClient::deliver(std::string_view payload) {
    // Offsets count payload only: a frame of 11 bytes, one of them the sid, moves the offset by
    // 10.
    _nextOffset += payload.size();
    if (!payload.empty()) {
        _shownAny = true;
        if (_sink.write) {
            _sink.write(payload);
        }
    }
}

} // namespace zibphone
