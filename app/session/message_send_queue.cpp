/*
 * Keeps a running byte total in step with the queued texts, so that one comparison decides whether
 * a message still fits.
 */
#include "app/session/message_send_queue.h"

#include <utility>

namespace zib {

MessageSendQueue::Push MessageSendQueue::push(std::string message) {
    // A message that fills the queue to exactly kMaxBytes is still taken.
    if (_bytes + message.size() > kMaxBytes) {
        return std::exchange(_dropping, true) ? Push::dropped : Push::droppedFirst;
    }
    _bytes += message.size();
    _messages.push_back(std::move(message));
    return Push::queued;
}

std::string MessageSendQueue::pop() {
    std::string message = std::move(_messages.front());
    _messages.pop_front();
    _bytes -= message.size();
    _dropping = _dropping && !_messages.empty();
    return message;
}

void MessageSendQueue::clear() {
    _messages.clear();
    _bytes = 0;
    _dropping = false;
}

} // namespace zib
