/*
 * Sorts the traffic of one connection into replies, pushes and terminal frames. request() numbers
 * and sends a message, and receive() files the answer under that number, where awaitReply() finds
 * it. Messages without an integer reqId are pushes and go into a list. Replies and pushes are
 * stored before their handler runs, so a handler can already look them up.
 */
#include "tools/phone/terminal_link.h"

#include "tools/phone/phone_wait.h"
#include "tools/phone/terminal_client.h"

namespace zibphone {

using nlohmann::json;

TerminalLink::TerminalLink(std::shared_ptr<PhoneConnection> connection)
    : _connection(std::move(connection)) {
    _connection->setOnMessage([this](const std::string& label, const zib::rtc::DataChannelMessage& message) {
        receive(label, message);
    });
}

bool TerminalLink::send(const json& request) {
    return _connection->sendChunked(request.dump());
}

std::int64_t TerminalLink::request(const std::string& type, const json& data) {
    const std::int64_t reqId = nextReqId();
    return send(terminalRequest(type, reqId, data)) ? reqId : -1;
}

bool TerminalLink::sendFrame(int sid, std::string_view bytes) {
    zib::rtc::Bytes frame;
    frame.reserve(bytes.size() + 1);
    // The sid travels as a single byte: sid 3 with "ls" becomes the bytes 03 6c 73.
    frame.push_back(static_cast<std::uint8_t>(sid));
    frame.insert(frame.end(), bytes.begin(), bytes.end());
    return _connection->sendBytes(frame);
}

const json* TerminalLink::reply(std::int64_t reqId) const {
    const auto it = _replies.find(reqId);
    return it == _replies.end() ? nullptr : &it->second;
}

QCoro::Task<std::optional<json>> TerminalLink::awaitReply(std::int64_t reqId, std::chrono::milliseconds timeout) {
    if (reqId < 0) {
        co_return std::nullopt;
    }
    // The condition holds its own copy of the id: a coroutine's locals are
    // not captured by reference.
    auto replied = waitFor([this, reqId] { return reply(reqId) != nullptr; }, timeout);
    if (!co_await replied) {
        co_return std::nullopt;
    }
    // Returns a copy; the stored reply stays available through reply().
    co_return *reply(reqId);
}

void TerminalLink::receive(const std::string& label, const zib::rtc::DataChannelMessage& message) {
    if (message.isBinary) {
        if (label == PhoneConnection::kTerminal && !message.binary.empty() && _onFrame) {
            _onFrame(std::string_view(reinterpret_cast<const char*>(message.binary.data()),
                                      message.binary.size()));
        }
        return;
    }
    json parsed = json::parse(message.text, nullptr, false);
    // Parsing is told not to throw: malformed text gives a discarded value, which is no object and
    // is ignored here along with messages of other types.
    if (!parsed.is_object() || !parsed.contains("type") || !parsed["type"].is_string() ||
        !parsed["type"].get<std::string>().starts_with("terminal_")) {
        return;
    }
    const json data = parsed.value("data", json::object());
    if (data.is_object() && data.contains("reqId") && data["reqId"].is_number_integer()) {
        const auto reqId = data["reqId"].get<std::int64_t>();
        // A second reply with the same reqId replaces the first. References into a map survive
        // later insertions, so kept stays valid even if the handler causes more replies to be
        // stored.
        const json& kept = _replies[reqId] = std::move(parsed);
        if (_onReply) {
            _onReply(kept);
        }
        return;
    }
    _pushes.push_back(std::move(parsed));
    if (_onPush) {
        _onPush(_pushes.back());
    }
}

} // namespace zibphone
