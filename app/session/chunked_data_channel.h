#pragma once

#include "protocol/message_reassembler.h"
#include "rtc/data_channel.h"

#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace zib {

// Wraps a session's "data" channel so that its users send and receive whole
// message texts of any size the chunk codec allows: every message leaves as
// one or more chunk envelopes, every arriving envelope goes through a
// reassembler, and each completed message is delivered once. A timer discards
// messages that never complete. Owned by a ClientSession, which creates it with
// the channel and disposes of it on close. Main thread only.
class ChunkedDataChannel {
public:
    using MessageHandler = std::function<void(const std::string& text)>;
    using StateHandler = std::function<void(rtc::DataChannelState state)>;

    static constexpr std::chrono::milliseconds kCleanupInterval{10'000};

    // Installs the channel's state and message handlers and starts the cleanup
    // timer. Tests may shorten the interval and give the reassembler a clock.
    explicit ChunkedDataChannel(std::shared_ptr<rtc::DataChannel> channel,
                                std::chrono::milliseconds cleanupInterval = kCleanupInterval,
                                protocol::MessageReassembler::Clock clock = &std::chrono::steady_clock::now);
    ~ChunkedDataChannel();
    ChunkedDataChannel(const ChunkedDataChannel&) = delete;
    ChunkedDataChannel& operator=(const ChunkedDataChannel&) = delete;

    // Sends text as chunk envelopes, in order, without waiting. Dropped with a
    // log line when the channel is not open or the text needs too many chunks;
    // throws rtc::RtcError when the channel refuses an envelope.
    void send(const std::string& text);
    bool isOpen() const;
    // Stops the timer, clears the reassembler and detaches from the channel,
    // which is closed with its peer connection.
    void dispose();

    MessageHandler onMessage;   // each complete message
    StateHandler onStateChange; // each state change of the channel

private:
    static QString _formatBytes(std::size_t bytes);

    void _handleMessage(const rtc::DataChannelMessage& message);
    void _handleStateChange(rtc::DataChannelState state);
    void _cleanupStale();

    std::shared_ptr<rtc::DataChannel> _channel;
    protocol::MessageReassembler _reassembler;
    std::unique_ptr<QTimer> _cleanupTimer;
};

} // namespace zib
