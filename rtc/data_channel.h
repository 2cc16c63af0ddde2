#pragma once

#include "rtc/rtc_types.h"

namespace zib::rtc {

// One SCTP data channel of a peer connection.
class DataChannel {
public:
    using MessageHandler = std::function<void(const DataChannelMessage&)>;
    using StateHandler = std::function<void(DataChannelState)>;

    virtual ~DataChannel() = default;

    virtual std::string label() const = 0;
    virtual std::string protocol() const = 0;
    virtual bool ordered() const = 0;
    virtual std::optional<int> maxRetransmits() const = 0;
    virtual DataChannelState state() const = 0;
    // Bytes handed to the channel and not yet sent.
    virtual std::uint64_t bufferedAmount() const = 0;

    // Throw RtcError when the channel cannot take the message.
    virtual void send(const std::string& text) = 0;
    virtual void sendBinary(const Bytes& bytes) = 0;

    // Starts the close, as a browser's close(): from here on nothing is
    // delivered and sends throw; completes once started, never waiting for
    // the peer (which reports Closed later, or never when it is gone).
    virtual Future<void> close() = 0;

    // Handlers run on the main thread; an empty function detaches.
    virtual void setOnMessage(MessageHandler handler) = 0;
    virtual void setOnStateChange(StateHandler handler) = 0;
};

} // namespace zib::rtc
