/*
 * Sets up a client session and an answering peer connection in one process, joins them through
 * callbacks that hand over the offer, the answer and the candidates, and times their channels.
 * Everything is driven from one function, which starts a step and then runs a Qt event loop until
 * a counter or a future shows that the step is done. The counters are locals and host fields
 * raised by the message handlers, which also wake the loop. The order is fixed: capture a stream,
 * initialise the session, negotiate, measure "data", "terminal" and "input" in turn, then close
 * both ends.
 */
#include "bench/webrtc/our_figures.h"

#include "app/session/chunked_data_channel.h"
#include "app/session/client_session.h"
#include "app/session/client_session_delegate.h"
#include "rtc/webrtc.h"

#include <QEventLoop>
#include <QTimer>
#include <map>
#include <stdexcept>

namespace zibbench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace zib;

// Runs the event loop until condition() holds. The handlers on the measured
// paths call check(), so those waits end on the very turn they are satisfied;
// a slow poll catches the rest (futures completing).
class Waiter {
public:
    // Blocks the caller while events keep being handled. Throws after 120 seconds, naming `what`
    // in the error. The condition usually captures the caller's locals by reference, so it is only
    // meant to be evaluated during this call.
    void wait(const std::function<bool()>& condition, const char* what) {
        // A condition that already holds returns at once, without entering the loop and waiting
        // for a handler or the first 10 ms poll.
        if (condition()) {
            return;
        }
        _condition = condition;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &_loop, [this] { check(); });
        poll.start(std::chrono::milliseconds(10));
        QTimer limit;
        limit.setSingleShot(true);
        // Exit code 1 stands for the time limit and 0, from check(), for success; the test on
        // exec() tells them apart.
        QObject::connect(&limit, &QTimer::timeout, &_loop, [this] { _loop.exit(1); });
        limit.start(std::chrono::seconds(120));
        if (_loop.exec() != 0) {
            throw std::runtime_error(std::string("our layer: timed out waiting for ") + what);
        }
        // Handlers can call check() between waits, when the captured locals may be gone, so the
        // finished condition is dropped.
        _condition = nullptr;
    }
    void check() {
        // Does nothing when no wait is in progress, so handlers may call it at any time.
        if (_condition && _condition()) {
            _loop.exit(0);
        }
    }

private:
    QEventLoop _loop;
    std::function<bool()> _condition;
};

// The host side: the session's delegate, counting what it is told.
class Host : public ClientSessionDelegate {
public:
    explicit Host(Waiter& waiter)
        : _waiter(waiter) {}
    // Both callbacks are called without a test for empty, so they have to be set before the
    // session produces an offer or a candidate.
    std::function<void(const rtc::SessionDescription&)> onOffer;
    std::function<void(const rtc::IceCandidate&)> onCandidate;
    // One count for all three channel kinds, since each open notification ends in open(). It
    // reaches 3 when the session's side is ready.
    int opened = 0;
    int echoes = 0;

    void onSessionStateChanged(const QString&, quint64, rtc::PeerConnectionState) override {}
    void onSessionIceCandidate(const QString&, const rtc::IceCandidate& candidate) override {
        onCandidate(candidate);
    }
    void onSessionOffer(const QString&, const rtc::SessionDescription& offer) override { onOffer(offer); }
    void onSessionDataChannelOpen(const QString&) override { open(); }
    void onSessionDataChannelMessage(const QString&, const std::string&) override {
        ++echoes;
        _waiter.check();
    }
    void onSessionChunkedChannelOpen(const QString&) override { open(); }
    void onSessionChunkedChannelMessage(const QString&, quint64, const std::string&) override {}
    void onSessionTerminalChannelOpen(const QString&) override { open(); }
    void onSessionTerminalChannelMessage(const QString&, const rtc::Bytes&) override {}

private:
    void open() {
        ++opened;
        _waiter.check();
    }
    Waiter& _waiter;
};

} // namespace

ChannelFigures measureOurLayer() {
    ChannelFigures figures;
    Waiter waiter;
    Host host(waiter);

    auto& media = rtc::defaultMediaDevices();
    auto listing = media.desktopSources({"screen"});
    // Nothing calls check() when a future completes, so waits like this one end on the poll.
    waiter.wait([&] { return listing.isCompleted(); }, "screen sources");
    auto requesting = media.getDisplayMedia(
        {{"video", {{"deviceId", {{"exact", listing.result().at(0).id}}}}}, {"audio", false}});
    waiter.wait([&] { return requesting.isCompleted(); }, "display media");
    const auto stream = requesting.result();

    auto session = std::make_shared<ClientSession>(host, QStringLiteral("bench-phone"), 1);
    auto phone = rtc::defaultPeerConnectionFactory().createPeerConnection(
        {{"iceServers", nlohmann::json::array()}, {"sdpSemantics", "unified-plan"}});
    // Keeps the futures of negotiation steps started from callbacks. They are not waited for one
    // by one; the wait for three open channels covers their outcome.
    std::vector<Future<void>> steps;
    host.onCandidate = [&](const rtc::IceCandidate& candidate) {
        steps.push_back(phone->addIceCandidate(candidate));
    };
    phone->setOnIceCandidate([&](const rtc::IceCandidate& candidate) {
        steps.push_back(spawn(session->addIceCandidate(
            QString::fromStdString(candidate.candidate),
            candidate.sdpMid ? std::optional(QString::fromStdString(*candidate.sdpMid)) : std::nullopt,
            candidate.sdpMLineIndex)));
    });
    host.onOffer = [&](const rtc::SessionDescription& offer) {
        // The coroutine lambda takes its objects as parameters, not captures. Parameters are
        // copied into the coroutine frame, while captures would live in the temporary lambda,
        // which is gone once this statement ends and before the coroutine resumes.
        steps.push_back(
            spawn([](std::shared_ptr<rtc::PeerConnection> peer, std::shared_ptr<ClientSession> host,
                     rtc::SessionDescription offer) -> QCoro::Task<void> {
                // The steps depend on each other: an answer can only be made once the offer is
                // applied, and it is set locally before the session receives it.
                auto applying = peer->setRemoteDescription(offer);
                co_await applying;
                auto answering = peer->createAnswer();
                const auto answer = co_await answering;
                auto applyingLocal = peer->setLocalDescription(answer);
                co_await applyingLocal;
                auto handing = host->setRemoteAnswer(QString::fromStdString(answer.sdp));
                co_await handing;
            }(phone, session, offer)));
    };

    // The phone's side: reassemble "data", count "terminal", echo "input".
    std::map<std::string, std::shared_ptr<rtc::DataChannel>> channels;
    std::unique_ptr<ChunkedDataChannel> chunked;
    std::size_t dataBytes = 0;
    std::size_t terminalBytes = 0;
    phone->setOnDataChannel([&](std::shared_ptr<rtc::DataChannel> channel) {
        // The map keeps a reference to each channel, and its size tells the wait below how many
        // have reached the phone.
        channels[channel->label()] = channel;
        if (channel->label() == "data") {
            chunked = std::make_unique<ChunkedDataChannel>(channel);
            chunked->onMessage = [&](const std::string& text) {
                dataBytes += text.size();
                waiter.check();
            };
        } else if (channel->label() == "terminal") {
            channel->setOnMessage([&](const rtc::DataChannelMessage& message) {
                // The first byte of each message is not payload. Leaving it out makes the sum
                // comparable with kTerminalTotalBytes.
                terminalBytes += message.binary.size() - 1;
                waiter.check();
            });
        } else {
            // The handler is stored in the channel itself, so capturing a shared pointer would
            // make the channel keep itself alive.
            std::weak_ptr<rtc::DataChannel> weak = channel;
            channel->setOnMessage([weak](const rtc::DataChannelMessage& message) {
                if (auto input = weak.lock()) {
                    input->send(message.text);
                }
            });
        }
        waiter.check();
    });

    auto initializing = spawn(session->initialize(stream->videoTracks().at(0), stream, nullptr));
    waiter.wait([&] { return initializing.isCompleted(); }, "session initialisation");
    if (!initializing.result()) {
        throw std::runtime_error("our layer: the session did not initialise");
    }
    // Taken after initialisation, so capture and setup are left out of the opening time.
    const auto offeredAt = Clock::now();
    steps.push_back(spawn(session->createOffer()));
    // Both ends must be ready: three opens reported to the host and three channels announced to
    // the phone.
    waiter.wait([&] { return host.opened == 3 && channels.size() == 3; }, "three open channels");
    figures.channelsOpenMs = std::chrono::duration<double, std::milli>(Clock::now() - offeredAt).count();

    const std::string message = dataMessageText();
    auto start = Clock::now();
    for (int m = 0; m < kDataMessages; ++m) {
        session->sendChunkedMessage(message);
        // The byte count is never reset, so each wait asks for the running total: 3,145,728 after
        // the first message and 6,291,456 after the second. The next message is sent only then.
        waiter.wait([&] { return dataBytes >= (m + 1) * message.size(); }, "data messages");
    }
    figures.dataMBps = megabytesPerSecond(kDataMessages * message.size(), Clock::now() - start);

    // One leading byte plus 65,536 bytes of payload. The loop below sends this 512 times to make
    // 32 MiB, without waiting in between.
    std::vector<std::uint8_t> batch(kTerminalBatchBytes + 1, 'x');
    batch[0] = 1;
    start = Clock::now();
    for (std::size_t sent = 0; sent < kTerminalTotalBytes; sent += kTerminalBatchBytes) {
        session->sendTerminalBytes(batch);
    }
    waiter.wait([&] { return terminalBytes >= kTerminalTotalBytes; }, "terminal bytes");
    figures.terminalMBps = megabytesPerSecond(kTerminalTotalBytes, Clock::now() - start);

    std::vector<std::chrono::nanoseconds> rounds;
    const std::string ping = R"({"type":"ping","data":{}})";
    for (int i = 0; i < kRoundTrips; ++i) {
        const auto sentAt = Clock::now();
        session->sendDataChannelMessage(ping);
        // Only one ping is under way at a time, so the echo count equals the number of completed
        // rounds.
        waiter.wait([&] { return host.echoes == i + 1; }, "input echoes");
        rounds.push_back(Clock::now() - sentAt);
    }
    // With 1000 samples the p50 is the sorted entry at index 500 and the p99 the one at index 990.
    figures.roundTripP50Us = percentileUs(rounds, 0.50);
    figures.roundTripP99Us = percentileUs(rounds, 0.99);

    if (chunked) {
        chunked->dispose();
    }
    // The callbacks refer to locals of this function, so both ends are closed and waited for
    // before it returns.
    auto closing = spawn(session->close());
    waiter.wait([&] { return closing.isCompleted(); }, "session close");
    auto closingPhone = phone->close();
    waiter.wait([&] { return closingPhone.isCompleted(); }, "phone close");
    return figures;
}

} // namespace zibbench
