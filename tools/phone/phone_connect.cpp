#include "tools/phone/phone_commands.h"

#include "rtc/webrtc.h"
#include "tools/phone/phone_output.h"
#include "tools/phone/phone_signaling.h"

#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QTimer>
#include <set>

namespace zibphone {

namespace {

const std::set<std::string> kHostChannels{"input", "data", "terminal"};
constexpr auto kPollInterval = std::chrono::milliseconds(100);

// The answering side of one connection: applies the host's offer and
// candidates, answers, and keeps the channels the host opens.
class PhonePeer {
public:
    explicit PhonePeer(PhoneSignaling& signaling)
        : _signaling(signaling) {}

    void handle(const std::string& type, const nlohmann::json& data) {
        if (type == "connect_ack") {
            say(QStringLiteral("connect_ack from %1")
                    .arg(QString::fromStdString(data.value("hostname", std::string("host")))));
        } else if (type == "webrtc_offer" && data.contains("sdp") && data["sdp"].is_string()) {
            _steps.push_back(zib::spawn(answer(data)));
        } else if (type == "webrtc_ice_candidate" && data.contains("candidate") && data["candidate"].is_string()) {
            zib::rtc::IceCandidate candidate{data["candidate"].get<std::string>(), std::nullopt, std::nullopt};
            if (data.contains("sdpMid") && data["sdpMid"].is_string()) {
                candidate.sdpMid = data["sdpMid"].get<std::string>();
            }
            candidate.sdpMLineIndex = data.value("sdpMLineIndex", 0);
            if (_peer && _remoteDescriptionSet) {
                _steps.push_back(_peer->addIceCandidate(candidate));
            } else {
                _pendingCandidates.push_back(std::move(candidate));
            }
        }
    }

    bool allChannelsOpen() const { return _open == kHostChannels; }
    std::uint64_t decodedFrames() const { return _peer ? _peer->decodedVideoFrames() : 0; }
    std::string missing() const {
        std::string text;
        for (const auto& label : kHostChannels) {
            if (!_open.contains(label)) {
                text += " channel \"" + label + "\"";
            }
        }
        return text;
    }

    QCoro::Task<> close() {
        for (auto& channel : _channels) {
            channel->setOnStateChange({});
            channel->setOnMessage({});
        }
        if (_peer) {
            auto closing = _peer->close();
            co_await closing;
        }
    }

private:
    QCoro::Task<> answer(nlohmann::json offer) {
        if (!_peer) {
            _peer = zib::rtc::defaultPeerConnectionFactory().createPeerConnection(
                {{"iceServers", offer.value("iceServers", nlohmann::json::array())}, {"sdpSemantics", "unified-plan"}});
            _peer->setOnIceCandidate([this](const zib::rtc::IceCandidate& candidate) {
                _signaling.send("webrtc_ice_candidate",
                                {{"candidate", candidate.candidate},
                                 {"sdpMid", candidate.sdpMid ? nlohmann::json(*candidate.sdpMid) : nlohmann::json()},
                                 {"sdpMLineIndex", candidate.sdpMLineIndex.value_or(0)}});
            });
            _peer->setOnConnectionState([](zib::rtc::PeerConnectionState state) {
                say(QStringLiteral("connection: %1").arg(QString::fromStdString(zib::rtc::toString(state))));
            });
            _peer->setOnDataChannel([this](std::shared_ptr<zib::rtc::DataChannel> channel) { adopt(channel); });
            _peer->setOnTrack([](const std::string& kind) {
                say(QStringLiteral("track: %1").arg(QString::fromStdString(kind)));
            });
        }
        try {
            auto applying = _peer->setRemoteDescription({"offer", offer["sdp"].get<std::string>()});
            co_await applying;
            _remoteDescriptionSet = true;
            for (auto& candidate : std::exchange(_pendingCandidates, {})) {
                _steps.push_back(_peer->addIceCandidate(std::move(candidate)));
            }
            auto answering = _peer->createAnswer();
            const auto answer = co_await answering;
            auto applyingLocal = _peer->setLocalDescription(answer);
            co_await applyingLocal;
            _signaling.send("webrtc_answer", {{"sdp", answer.sdp}});
        } catch (const std::exception& e) {
            fail(QStringLiteral("cannot answer the offer: %1").arg(QString::fromUtf8(e.what())));
        }
    }

    void adopt(const std::shared_ptr<zib::rtc::DataChannel>& channel) {
        _channels.push_back(channel);
        const auto report = [this, channel](zib::rtc::DataChannelState state) {
            if (state == zib::rtc::DataChannelState::Open && _open.insert(channel->label()).second) {
                say(QStringLiteral("channel open: %1").arg(QString::fromStdString(channel->label())));
            }
        };
        channel->setOnStateChange(report);
        report(channel->state());
    }

    PhoneSignaling& _signaling;
    std::shared_ptr<zib::rtc::PeerConnection> _peer;
    bool _remoteDescriptionSet = false;
    std::vector<zib::rtc::IceCandidate> _pendingCandidates;
    std::vector<std::shared_ptr<zib::rtc::DataChannel>> _channels;
    std::set<std::string> _open;
    std::vector<zib::Future<void>> _steps;
};
} // namespace

QCoro::Task<int> connect(PhoneState& state, QString serverUrl, std::chrono::milliseconds timeout,
                         std::uint64_t wantedFrames) {
    auto opening = PhoneSignaling::openToPairedHost(state, serverUrl, timeout);
    const auto connection = co_await opening;
    if (!connection) {
        co_return 1;
    }
    PhoneSignaling& signaling = *connection;
    PhonePeer peer(signaling);
    signaling.setOnMessage([&peer](const std::string& type, const nlohmann::json& data) { peer.handle(type, data); });
    signaling.send("connect");

    QElapsedTimer elapsed;
    elapsed.start();
    while (!(peer.allChannelsOpen() && peer.decodedFrames() >= wantedFrames) &&
           std::chrono::milliseconds(elapsed.elapsed()) < timeout) {
        QTimer poll;
        poll.setSingleShot(true);
        poll.start(kPollInterval);
        auto waiting = qCoro(poll).waitForTimeout();
        co_await waiting;
    }
    const bool complete = peer.allChannelsOpen() && peer.decodedFrames() >= wantedFrames;
    say(QStringLiteral("video frames decoded: %1").arg(peer.decodedFrames()));
    signaling.send("disconnect");
    auto closing = peer.close();
    co_await closing;
    signaling.close();
    if (!complete) {
        co_return fail(QStringLiteral("timed out waiting for%1%2")
                           .arg(QString::fromStdString(peer.missing()),
                                peer.decodedFrames() < wantedFrames
                                    ? QStringLiteral(" %1 video frame(s)").arg(wantedFrames)
                                    : QString()));
    }
    say(QStringLiteral("connected: 3 channels open, %1 video frames decoded").arg(peer.decodedFrames()));
    co_return 0;
}

} // namespace zibphone
