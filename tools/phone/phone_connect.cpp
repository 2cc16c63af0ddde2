/*
 * Runs the connection check from start to finish. connect opens a PhoneConnection, attaches
 * handlers that print its events, asks the host to connect, and polls until the channels are open
 * and enough video is decoded or time runs out. It records the outcome before disconnecting,
 * because leaving clears the state the outcome is read from.
 */
#include "tools/phone/phone_commands.h"
#include "tools/phone/phone_connection.h"
#include "tools/phone/phone_output.h"

#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QTimer>

namespace zibphone {

namespace {
constexpr auto kPollInterval = std::chrono::milliseconds(100);

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

// Prints what happens on the connection as it happens.
void narrate(PhoneConnection& connection) {
    connection.setOnConnectAck([](const std::string& hostname) {
        say(QStringLiteral("connect_ack from %1")
                .arg(hostname.empty() ? QStringLiteral("host") : text(hostname)));
    });
    connection.setOnConnectionState([](zib::rtc::PeerConnectionState state) {
        say(QStringLiteral("connection: %1").arg(text(zib::rtc::toString(state))));
    });
    connection.setOnChannelOpen(
        [](const std::string& label) { say(QStringLiteral("channel open: %1").arg(text(label))); });
    connection.setOnTrack([](const std::string& kind) { say(QStringLiteral("track: %1").arg(text(kind))); });
    // The status fail returns is dropped: an error is printed, but the command goes on until it
    // completes or times out.
    connection.setOnError([](const std::string& what) { fail(text(what)); });
}

// Each entry starts with a space so that the list can follow "waiting for" directly, as in:
// waiting for channel "input" 5 video frame(s). The number is the wanted total, not the shortfall.
QString missing(const PhoneConnection& connection, std::uint64_t wantedFrames) {
    QString list;
    for (const auto& label : connection.missingChannels()) {
        list += QStringLiteral(" channel \"%1\"").arg(text(label));
    }
    if (connection.decodedVideoFrames() < wantedFrames) {
        list += QStringLiteral(" %1 video frame(s)").arg(wantedFrames);
    }
    return list;
}
} // namespace

QCoro::Task<int> connect(PhoneState& state, QString serverUrl, std::chrono::milliseconds timeout,
                         std::uint64_t wantedFrames) {
    auto opening = PhoneConnection::open(state, serverUrl, timeout);
    const auto connection = co_await opening;
    if (!connection) {
        co_return 1;
    }
    // Handlers go in before the request so that no early event is missed.
    narrate(*connection);
    connection->connect();

    // With wantedFrames 0, open channels are enough.
    const auto complete = [&] {
        return connection->allChannelsOpen() && connection->decodedVideoFrames() >= wantedFrames;
    };
    QElapsedTimer elapsed;
    elapsed.start();
    while (!complete() && std::chrono::milliseconds(elapsed.elapsed()) < timeout) {
        QTimer poll;
        poll.setSingleShot(true);
        poll.start(kPollInterval);
        // Awaiting the timer returns control to the event loop, which the connection needs to make
        // progress between checks.
        auto waiting = qCoro(poll).waitForTimeout();
        co_await waiting;
    }
    // Taken before disconnect(), after which no channel counts as open and the frame count is 0.
    const bool completed = complete();
    const QString lacking = missing(*connection, wantedFrames);
    const std::uint64_t frames = connection->decodedVideoFrames();
    say(QStringLiteral("video frames decoded: %1").arg(frames));
    auto leaving = connection->disconnect();
    co_await leaving;
    if (!completed) {
        co_return fail(QStringLiteral("timed out waiting for%1").arg(lacking));
    }
    say(QStringLiteral("connected: 3 channels open, %1 video frames decoded").arg(frames));
    co_return 0;
}

} // namespace zibphone
