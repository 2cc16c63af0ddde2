/*
 * Carries text messages of more than one chunk over a data channel. send splits a text into
 * envelopes under one message id; incoming envelopes go to the reassembler, and onMessage gets the
 * text once it is whole. A timer discards messages whose chunks stop coming, and closing the
 * channel or dispose drops what is incomplete. The callbacks capture this object, so dispose has
 * to unhook them before it goes away.
 */
#include "app/session/chunked_data_channel.h"

#include "app/core/log_service.h"
#include "protocol/chunked_codec.h"

#include <QUuid>

namespace zib {

namespace {
const QString kSource = QStringLiteral("ChunkedDC");
const QString kReassemblerSource = QStringLiteral("Reassembler");
// This is just the first group of the UUID text: eight hex digits, or 32 random bits.
constexpr qsizetype kMessageIdLength = 8;
constexpr std::size_t kKiB = 1'024;
constexpr std::size_t kMiB = 1'048'576;

void log(const QString& message) {
    hlog(message, kSource);
}

// The first characters of a random version-4 UUID text.
std::string newMessageId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).left(kMessageIdLength).toStdString();
}
} // namespace

ChunkedDataChannel::ChunkedDataChannel(std::shared_ptr<rtc::DataChannel> channel,
                                       std::chrono::milliseconds cleanupInterval,
                                       protocol::MessageReassembler::Clock clock)
    : _channel(std::move(channel))
    , _reassembler([](const std::string& line) { hlog(QString::fromStdString(line), kReassemblerSource); },
                   std::move(clock))
    , _cleanupTimer(std::make_unique<QTimer>()) {
    _channel->setOnStateChange([this](rtc::DataChannelState state) { _handleStateChange(state); });
    _channel->setOnMessage([this](const rtc::DataChannelMessage& message) { _handleMessage(message); });
    QObject::connect(_cleanupTimer.get(), &QTimer::timeout, [this] { _cleanupStale(); });
    // The timer repeats, and it needs a running Qt event loop on the thread that creates this
    // object.
    _cleanupTimer->start(cleanupInterval);
}

ChunkedDataChannel::~ChunkedDataChannel() {
    dispose();
}

bool ChunkedDataChannel::isOpen() const {
    return _channel->state() == rtc::DataChannelState::Open;
}

void ChunkedDataChannel::send(const std::string& text) {
    // A message sent too early or too late is dropped, not queued, and the caller learns of it
    // only through the log.
    if (!isOpen()) {
        log(QStringLiteral("Data channel not open, dropping message"));
        return;
    }
    std::vector<std::string> envelopes;
    // The whole text is encoded before the first envelope goes out, so a message over the limit
    // sends nothing instead of a part the other side could not complete.
    try {
        envelopes = protocol::encodeChunkEnvelopes(text, newMessageId());
    } catch (const protocol::ChunkLimitExceeded& error) {
        log(QStringLiteral("Failed to send message: ") + QString::fromStdString(error.what()));
        return;
    }
    if (envelopes.size() > 1) {
        log(QStringLiteral("Chunking message: ") + _formatBytes(text.size()) + QStringLiteral(" \u2192 ") +
            QString::number(envelopes.size()) + QStringLiteral(" chunks"));
    }
    for (const auto& envelope : envelopes) {
        _channel->send(envelope);
    }
}

// May be called more than once: the destructor calls it again, and finds no timer then. It does
// not close the channel, which is shared and may have other owners.
void ChunkedDataChannel::dispose() {
    if (_cleanupTimer) {
        _cleanupTimer->stop();
        _cleanupTimer.reset();
    }
    _reassembler.clear();
    if (_channel) {
        // The wrapper may go away right after this; nothing may call into it.
        _channel->setOnStateChange({});
        _channel->setOnMessage({});
    }
}

// Units are steps of 1024 with one decimal: 1023 gives "1023 B", 1536 gives "1.5 KB" and 1048576
// gives "1.0 MB".
QString ChunkedDataChannel::_formatBytes(std::size_t bytes) {
    if (bytes < kKiB) {
        return QString::number(bytes) + QStringLiteral(" B");
    }
    if (bytes >= kMiB) {
        return QString::number(static_cast<double>(bytes) / kMiB, 'f', 1) + QStringLiteral(" MB");
    }
    return QString::number(static_cast<double>(bytes) / kKiB, 'f', 1) + QStringLiteral(" KB");
}

void ChunkedDataChannel::_handleMessage(const rtc::DataChannelMessage& message) {
    if (message.isBinary) {
        log(QStringLiteral("Ignoring non-text message"));
        return;
    }
    std::optional<std::string> complete;
    try {
        // Yields none while chunks are still missing. An exception costs only this chunk: it is
        // logged and the channel stays in use.
        complete = _reassembler.processChunkJson(message.text);
    } catch (const std::exception& error) {
        log(QStringLiteral("Failed to process chunk: ") + QString::fromStdString(error.what()));
        return;
    }
    // Last: the handler may dispose of this wrapper.
    if (complete && onMessage) {
        // A copy is called because the handler may destroy this wrapper, and with it onMessage,
        // while it is still running.
        const auto handler = onMessage;
        handler(*complete);
    }
}

void ChunkedDataChannel::_handleStateChange(rtc::DataChannelState state) {
    log(QStringLiteral("Data channel state: ") + QString::fromStdString(rtc::toString(state)));
    // The missing chunks cannot arrive over a closed channel, so partial messages are dropped now
    // instead of waiting for the timer. The handler is told after that.
    if (state == rtc::DataChannelState::Closed) {
        _reassembler.clear();
    }
    // Last: the handler may dispose of this wrapper.
    if (onStateChange) {
        const auto handler = onStateChange;
        handler(state);
    }
}

void ChunkedDataChannel::_cleanupStale() {
    // What counts as stale is decided by the reassembler, with the clock given to the constructor;
    // the timer only sets how often it is asked. Nothing is logged when nothing was discarded.
    const std::size_t discarded = _reassembler.cleanupStale();
    if (discarded > 0) {
        log(QStringLiteral("Cleaned up ") + QString::number(discarded) +
            QStringLiteral(" stale incomplete messages"));
    }
}

} // namespace zib
