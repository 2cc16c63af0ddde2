/*
 * SetUp starts a relay process, points device storage at a temporary directory, builds the manager
 * from options() and connects the phone only once the relay has registered the host. From then on
 * a test sends envelopes through the phone and reads the replies back by parsing phone.received,
 * so those checks cover the whole signaling path. What does not cross the relay goes through the
 * hooks in options(), which append to lists the test inspects: sessions, peer connections, timers
 * and display requests. Held work stays in completers until the test releases it. TearDown lets
 * captures go before it shuts the manager down, since a held start could keep the shutdown
 * waiting.
 */
#pragma once

// A session manager with one paired phone that talks to it through the real
// relay. Sessions run on the recording WebRTC fake, the screen capture on fake
// media devices, the setup deadline is a timer the test fires by hand, and the
// native display requests are recorded and answered as the test says.

#include "app/identity/crypto_service.h"
#include "app/identity/device_storage.h"
#include "app/session/client_session.h"
#include "app/session/remote_session_manager.h"
#include "tests/app/core/log_tail.h"
#include "tests/app/desktop/fake_media_devices.h"
#include "tests/app/identity/fake_private_key_store.h"
#include "tests/app/identity/test_storage.h"
#include "tests/app/session/fake_rtc.h"
#include "tests/app/signaling/fake_connectivity.h"
#include "tests/support/async_test.h"
#include "tests/support/relay_phone.h"
#include "tests/support/relay_process.h"

#include <QTemporaryDir>
#include <algorithm>
#include <deque>
#include <gtest/gtest.h>

namespace zibtest {

using namespace zib;
using namespace std::chrono_literals;
using PcState = zib::rtc::PeerConnectionState;

inline const QString kSource = QStringLiteral("RemoteSession");

// Stands between a session and the manager: passes everything on, except
// connection states while the test holds them back.
class HoldingDelegate : public ClientSessionDelegate {
public:
    // Keeps only a reference, so the target has to outlive this object.
    explicit HoldingDelegate(ClientSessionDelegate& target)
        : _target(target) {}

    void onSessionStateChanged(const QString& id, quint64 generation, PcState state) override {
        if (holdStates) {
            // Only the state is kept, without id or generation. Turning holdStates off does not
            // replay the list; a test that wants a held state delivered calls
            // onSessionStateChanged again with values of its own.
            held.push_back(state);
            return;
        }
        _target.onSessionStateChanged(id, generation, state);
    }
    void onSessionIceCandidate(const QString& id, const rtc::IceCandidate& candidate) override {
        _target.onSessionIceCandidate(id, candidate);
    }
    void onSessionOffer(const QString& id, const rtc::SessionDescription& description) override {
        _target.onSessionOffer(id, description);
    }
    void onSessionDataChannelOpen(const QString& id) override { _target.onSessionDataChannelOpen(id); }
    void onSessionDataChannelMessage(const QString& id, const std::string& text) override {
        _target.onSessionDataChannelMessage(id, text);
    }
    void onSessionChunkedChannelOpen(const QString& id) override { _target.onSessionChunkedChannelOpen(id); }
    void onSessionChunkedChannelMessage(const QString& id, quint64 generation,
                                        const std::string& text) override {
        _target.onSessionChunkedChannelMessage(id, generation, text);
    }
    void onSessionTerminalChannelOpen(const QString& id) override {
        _target.onSessionTerminalChannelOpen(id);
    }
    void onSessionTerminalChannelMessage(const QString& id, const rtc::Bytes& bytes) override {
        _target.onSessionTerminalChannelMessage(id, bytes);
    }

    bool holdStates = false;
    std::vector<PcState> held;

private:
    ClientSessionDelegate& _target;
};

// One kind of native request (capture pause, lock prevention): records each
// value asked for and answers with `answer`, or holds the answer while `hold`.
struct NativeRequests {
    std::vector<bool> values;
    bool answer = true;
    bool hold = false;
    std::deque<std::pair<bool, Completer<bool>>> held;

    // The returned function captures this, so the object must stay at its address for as long as
    // the manager may call the hook.
    std::function<Future<bool>(bool)> hook() {
        return [this](bool value) {
            values.push_back(value);
            if (hold) {
                // The value is recorded before this point, so a test can see the request while its
                // answer is pending. With hold set, requests true and then false leave two entries
                // here; release() answers the true one and release(false) then answers the false
                // one with false.
                held.emplace_back(value, Completer<bool>());
                return held.back().second.future();
            }
            return Future<bool>::completed(answer);
        };
    }
    // Answers the oldest held request.
    void release(bool applied = true) {
        // Needs at least one held request, as front() on an empty deque is undefined. The pair is
        // taken out by value so that it outlives pop_front, and the queue is already shortened if
        // completing it leads to another request.
        auto [value, completer] = held.front();
        held.pop_front();
        completer.complete(applied);
    }
};

// One armed setup deadline; the handle expires when the manager cancels it.
struct ArmedTimer {
    std::chrono::milliseconds timeout;
    // Still callable after the handle has expired, so a test can also try a deadline that fires
    // too late.
    std::function<void()> fire;
    // Weak on purpose: the only strong reference is the one startTimer returns, so dropping that
    // one is what makes cancelled() true.
    std::weak_ptr<void> handle;
    bool cancelled() const { return handle.expired(); }
};

// GoogleTest runs SetUp before the test body, so members that options() reads while SetUp runs
// must be set in a derived fixture's constructor or ahead of the base call in its own SetUp.
class SessionManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(relay.start()) << relay.output().toStdString();
        zibtest::useTestStorage(relay.baseUrl().toString(), dir.path(), keys);
        CryptoService::resetForTesting();
        // Installed before the manager exists so that no peer connection is missed; connections
        // lists them in the order they were prepared.
        rtcFactory.prepare = [this](zibtest::rtc::FakePeerConnection& pc) { connections.push_back(&pc); };

        manager = std::make_unique<RemoteSessionManager>(monitor, options());
        zibtest::runAsync(manager->initialize());
        // The check has to be pending before it can be answered, because back() needs a non-empty
        // list. The test then reports Wi-Fi as the current network.
        ASSERT_TRUE(zibtest::waitUntil([&] { return !connectivity->checks.empty(); }));
        connectivity->checks.back().complete(std::vector<ConnectionKind>{ConnectionKind::wifi});
        auto& storage = DeviceStorage::shared();
        hostId = storage.getOrCreateDeviceId().toStdString();
        // Stores the phone's public key under the same id the phone object was built with, before
        // the phone connects.
        zibtest::runAsync(storage.addPairedClient(
            PairedClient{phoneId(), QString::fromStdString(phone.publicKey), std::nullopt}));
        ASSERT_TRUE(zibtest::waitUntil(
            [&] { return manager->signaling().state() == SignalingConnectionState::connected; }));
        // The client's own connected state is not enough: the relay must also have logged this
        // host id, so that the phone's first message finds its addressee registered.
        ASSERT_TRUE(
            relay.waitForOutput(QStringLiteral("Registered %1 (host)").arg(QString::fromStdString(hostId))));
        ASSERT_TRUE(phone.connect(relay.webSocketUrl()));
    }
    void TearDown() override {
        releaseCapture();
        zibtest::await(manager->shutdown());
        // Lets events queued during the shutdown run while the manager still exists.
        zibtest::drainEvents();
        manager.reset();
        DeviceStorage::setSharedForTesting();
        CryptoService::resetForTesting();
    }

    // The hooks capture the fixture and point at its members, so the manager must not outlive it.
    // The call moves signaling out, so a replacement client reaches only the first options built.
    RemoteSessionManagerOptions options() {
        RemoteSessionManagerOptions o;
        o.screenCapture.mediaDevices = &devices;
        o.screenCapture.wakeDisplay = [] { return Future<bool>::completed(true); };
        o.screenCapture.setStreamingDisplayId = [](std::optional<std::string>) {
            return Future<void>::completed();
        };
        o.screenCapture.audioSetting = &audioSetting;
        o.screenCapture.setSystemAudioCaptureEnabled = [](bool) { return Future<bool>::completed(true); };
        // The capture start waits here while the test holds it.
        o.screenCapture.delay = [this](std::chrono::milliseconds) {
            if (!holdCapture) {
                return Future<void>::completed();
            }
            heldCaptures.emplace_back();
            return heldCaptures.back().future();
        };
        // Delegate and session are added in the same call, so the same index in both lists belongs
        // together. The unique_ptr keeps the delegate's address stable while the vector grows,
        // which the session's reference relies on, and the shared_ptr in sessions keeps a session
        // inspectable after the manager drops it.
        o.clientSessionFactory = [this](const QString& id, quint64 generation,
                                        ClientSessionDelegate& target) {
            delegates.push_back(std::make_unique<HoldingDelegate>(target));
            // Copied once at creation: changing the fixture's flag later affects new sessions
            // only. For an existing one, set the flag on its delegate.
            delegates.back()->holdStates = holdStates;
            sessions.push_back(
                std::make_shared<ClientSession>(*delegates.back(), id, generation, rtcFactory));
            return sessions.back();
        };
        o.offerDelay = 1ms;
        o.setVideoCapturePaused = capturePause.hook();
        o.setPreventAutoLock = autoLock.hook();
        o.signaling = std::move(signaling);
        o.wakeDisplay = [this] {
            displayCalls.push_back("wake");
            return Future<bool>::completed(true);
        };
        o.refreshVideoCapture = [this] {
            displayCalls.push_back("refresh");
            return Future<bool>::completed(true);
        };
        // Nothing runs by itself here; the deadline passes only when the test calls fire on the
        // recorded entry.
        o.startTimer = [this](std::chrono::milliseconds timeout, std::function<void()> fire) {
            auto handle = std::make_shared<int>(0);
            timers.push_back({timeout, std::move(fire), handle});
            return handle;
        };
        // Comes last so that it overrides the hooks assigned above. In this mode capturePause,
        // autoLock and displayCalls stay empty.
        if (nativeDisplayCalls) {
            o.screenCapture.wakeDisplay = nullptr;
            o.screenCapture.setStreamingDisplayId = nullptr;
            o.screenCapture.setSystemAudioCaptureEnabled = nullptr;
            o.setVideoCapturePaused = nullptr;
            o.setPreventAutoLock = nullptr;
            o.wakeDisplay = nullptr;
            o.refreshVideoCapture = nullptr;
        }
        return o;
    }

    static QString phoneId() { return QStringLiteral("lifecycle-phone"); }
    // The default is an empty object because a default-built json value would be null. Usable only
    // after SetUp has filled in hostId.
    void send(const std::string& type, nlohmann::json data = nlohmann::json::object()) {
        phone.send(phone.envelope(type, hostId, std::move(data)));
    }
    void releaseCapture() {
        // Cleared before the loop, so a capture that starts while another is being completed
        // passes straight through and does not grow the vector being walked.
        holdCapture = false;
        for (auto& held : heldCaptures) {
            held.complete();
        }
    }

    // The host's signed messages the phone received, in order: type and data.
    std::vector<std::pair<std::string, nlohmann::json>> fromHost() const {
        std::vector<std::pair<std::string, nlohmann::json>> messages;
        for (const QString& text : phone.received) {
            // With exceptions off, text that is not JSON gives a discarded value, which is not an
            // object and is skipped below.
            const auto envelope = nlohmann::json::parse(text.toStdString(), nullptr, false);
            if (!envelope.is_object() || !envelope.contains("payload")) {
                continue;
            }
            // The payload is a JSON string inside the envelope, hence the second parse. This one
            // throws on malformed text, and both type and data must be present.
            const auto payload = nlohmann::json::parse(envelope["payload"].get<std::string>());
            messages.emplace_back(payload["type"].get<std::string>(), payload["data"]);
        }
        return messages;
    }
    std::vector<std::string> typesFromHost() const {
        std::vector<std::string> types;
        for (const auto& [type, data] : fromHost()) {
            types.push_back(type);
        }
        return types;
    }
    qsizetype countFromHost(const std::string& type) const {
        const auto types = typesFromHost();
        return std::count(types.begin(), types.end(), type);
    }
    // The count is a total since the phone connected, not a number of new messages. To wait for a
    // new one, take the count first and ask for one more.
    bool waitForFromHost(const std::string& type, qsizetype count = 1) const {
        return zibtest::waitUntil([&] { return countFromHost(type) >= count; });
    }
    // Everything the host sent before the phone's ping has arrived with the pong.
    bool pingThrough() {
        // Counted before sending: with two pongs already received, the wait is for a third, so an
        // old pong cannot satisfy it. This lets a test show that a message was not sent.
        const auto pongs = countFromHost("pong");
        send("ping");
        return waitForFromHost("pong", pongs + 1);
    }
    // Connects the phone and waits for the session's offer.
    void connectPhone() {
        const auto offers = countFromHost("webrtc_offer");
        send("connect");
        ASSERT_TRUE(waitForFromHost("webrtc_offer", offers + 1));
    }
    // Connects the phone, opens the session's three channels and reports it connected.
    zibtest::rtc::FakePeerConnection& connectAndOpen() {
        connectPhone();
        // The offer has arrived by now, so the newest entry is the connection made for this
        // connect.
        auto& pc = *connections.back();
        for (const char* label : {"input", "data", "terminal"}) {
            pc.channel(label)->setState(zib::rtc::DataChannelState::Open);
        }
        // The channels are already open when this state is reported. It stops at the delegate if
        // holdStates was set when the session was created.
        zibtest::rtc::fire(pc.onConnectionState, PcState::Connected);
        return pc;
    }
    bool logged(const QString& message) const { return log.messages(kSource).contains(message); }
    bool waitForLog(const QString& message) const { return log.waitFor(kSource, message); }
    qsizetype journalCount(const std::string& entry) const {
        return std::count(rtcFactory.journal->begin(), rtcFactory.journal->end(), entry);
    }
    bool captureEvent(const std::string& event) const {
        // Looks for an exact match among the events so far and does not wait.
        const auto& events = *devices.events;
        return std::find(events.begin(), events.end(), event) != events.end();
    }

    zibtest::RelayProcess relay;
    zibtest::LogTail log;
    QTemporaryDir dir;
    zibtest::FakePrivateKeyStore::Contents keys;
    // Declared before monitor, whose initializer uses it; the test keeps this share to answer the
    // checks.
    std::shared_ptr<zibtest::FakeConnectivity::State> connectivity =
        std::make_shared<zibtest::FakeConnectivity::State>();
    NetworkMonitorService monitor{std::make_unique<zibtest::FakeConnectivity>(connectivity)};
    FakeMediaDevices devices;
    Observable<bool> audioSetting{false};
    bool holdCapture = false;
    // Set before SetUp: the display requests go to the native plug-ins over
    // their channels instead of being recorded here.
    bool nativeDisplayCalls = false;
    std::vector<Completer<void>> heldCaptures;
    bool holdStates = false;
    zibtest::rtc::FakeFactory rtcFactory;
    // Bare pointers that keep nothing alive; use one only while its session still holds the
    // connection.
    std::vector<zibtest::rtc::FakePeerConnection*> connections;
    std::vector<std::unique_ptr<HoldingDelegate>> delegates;
    std::vector<std::shared_ptr<ClientSession>> sessions;
    // In arming order; cancelled entries stay in the list, so check cancelled() before taking the
    // last one as active.
    std::vector<ArmedTimer> timers;
    NativeRequests capturePause;
    NativeRequests autoLock;
    // Wake and refresh share one list so that a test can check their order.
    std::vector<std::string> displayCalls;
    std::unique_ptr<SignalingService> signaling; // set before SetUp to replace the client
    zibtest::RelayPhone phone{phoneId().toStdString()};
    std::string hostId;
    // Declared last and so destroyed first, while the members its hooks refer to still exist.
    std::unique_ptr<RemoteSessionManager> manager;
};

} // namespace zibtest
