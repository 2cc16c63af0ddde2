#pragma once

#include <cstddef>
#include <deque>
#include <string>

namespace zib {

// Messages waiting for room in a data channel's buffer, oldest first, holding
// at most kMaxBytes of text: a phone that stops reading cannot make the host
// keep everything it broadcasts. A message that does not fit is dropped; the
// first drop of a burst (which ends once the queue has emptied) is told apart
// so that it is logged once. Owned by a client session; main thread only.
class MessageSendQueue {
public:
    // Sixteen times the channel's own direct-send limit: window lists and
    // cursor images to a phone that reads at all never come near it.
    static constexpr std::size_t kMaxBytes = 4 << 20;

    enum class Push { queued, droppedFirst, dropped };

    Push push(std::string message);
    // The oldest message; the queue must not be empty.
    std::string pop();
    void clear();
    bool empty() const { return _messages.empty(); }
    std::size_t bytes() const { return _bytes; }

private:
    std::deque<std::string> _messages;
    std::size_t _bytes = 0;
    bool _dropping = false;
};

} // namespace zib
