// Our WebRTC layer against a browser's own stack: a client session offers
// what a phone gets (the three data channels and the screen's video), headless
// Chromium answers, and both sides check what arrives. Runs inside
// scripts/netns-run; the browser side is browser_answerer.js.

#include "app/session/client_session.h"
#include "native/linux/x11_capture_backend.h"
#include "protocol/base64.h"
#include "rtc/gst/blank_capture_backend.h"
#include "rtc/webrtc.h"
#include "tests/app/session/recording_session_delegate.h"
#include "tests/support/async_test.h"
#include "tests/support/chromium_peer.h"
#include "tests/support/pattern_window_process.h"
#include "tests/support/wait_until.h"
#include "tests/support/x_server.h"

#include <QFile>
#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <set>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zibtest::await;
using zibtest::waitUntil;
namespace rtc = zib::rtc;

// The host's channels as the browser must see them.
struct ExpectedChannel {
    std::string label;
    json maxRetransmits; // null: reliable
};
const std::vector<ExpectedChannel> kHostChannels = {
    {"input", 3},
    {"data", nullptr},
    {"terminal", nullptr},
};

constexpr auto kTimeout = 30s;
constexpr auto kStatsPollInterval = 200ms;
constexpr std::size_t kLargeMessageLength = 100'000; // several chunks each way

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), ::tolower);
    return text;
}

bool contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The session's delegate: records everything and passes the session's ICE
// candidates on to the browser.
class ForwardingDelegate : public zibtest::RecordingSessionDelegate {
public:
    std::function<void(const rtc::IceCandidate&)> forwardCandidate;

    void onSessionIceCandidate(const QString& id, const rtc::IceCandidate& candidate) override {
        RecordingSessionDelegate::onSessionIceCandidate(id, candidate);
        if (forwardCandidate) {
            forwardCandidate(candidate);
        }
    }
    bool has(const std::string& event) const {
        return std::find(events.begin(), events.end(), "phone: " + event) != events.end();
    }
};

class BrowserInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The blank 1280x720 screen instead of a real display.
        ::setenv("ZIB_HEADLESS", "1", 1);
        try {
            startBrowser();
        } catch (const zibtest::ChromiumError& error) {
            FAIL() << error.what();
        }
        ASSERT_NO_FATAL_FAILURE(startSession());
        ASSERT_NO_FATAL_FAILURE(connect());
    }

    void TearDown() override {
        if (session) {
            zibtest::runAsync(session->close());
        }
        if (stream) {
            for (const auto& track : stream->videoTracks()) {
                await(track->stop());
            }
            await(stream->dispose());
        }
        browser.stop();
        for (const auto& failure : failures) {
            ADD_FAILURE() << failure;
        }
    }

    void startBrowser() {
        browser.setBindingHandler(
            [this](const std::string&, const std::string& payload) { onBrowserEvent(json::parse(payload)); });
        browser.start();
        await(browser.addBinding("zibReport"));
        QFile script(QStringLiteral(ZIB_BROWSER_ANSWERER_JS));
        ASSERT_TRUE(script.open(QIODevice::ReadOnly)) << ZIB_BROWSER_ANSWERER_JS;
        await(browser.evaluate(script.readAll().toStdString()));
    }

    // The host's side as the session manager builds it for a phone: the
    // screen's stream, then a client session with its channels and sender.
    void startSession() {
        auto& devices = rtc::defaultMediaDevices();
        const auto sources = await(devices.desktopSources({"screen"}));
        ASSERT_FALSE(sources.empty());
        stream = await(devices.getDisplayMedia(
            {{"video",
              {{"deviceId", {{"exact", sources.front().id}}},
               {"mandatory", {{"minWidth", 1920}, {"minHeight", 1080}, {"frameRate", 30.0}}}}},
             {"audio", false}}));
        ASSERT_FALSE(stream->videoTracks().empty());

        delegate.forwardCandidate = [this](const rtc::IceCandidate& candidate) {
            json forwarded = {{"candidate", candidate.candidate}};
            if (candidate.sdpMid) {
                forwarded["sdpMid"] = *candidate.sdpMid;
            }
            if (candidate.sdpMLineIndex) {
                forwarded["sdpMLineIndex"] = *candidate.sdpMLineIndex;
            }
            hostCandidates.push_back(forwarded);
            forwardCandidates();
        };
        session = std::make_shared<zib::ClientSession>(delegate, QStringLiteral("phone"), 1);
        ASSERT_TRUE(zibtest::runAsync(session->initialize(stream->videoTracks().front(), stream, nullptr)));
    }

    // The session offers, the browser answers; candidates flow both ways once
    // both descriptions are in place.
    void connect() {
        zibtest::runAsync(session->createOffer());
        ASSERT_EQ(delegate.offers.size(), 1u);
        const json answer = await(browser.evaluate("answerer.answer(" + json(delegate.offers[0].sdp).dump() +
                                                   ", {chunked: ['data']})"));
        ASSERT_TRUE(answer.is_string()) << answer;
        zibtest::runAsync(session->setRemoteAnswer(QString::fromStdString(answer.get<std::string>())));
        described = true;
        forwardCandidates();
        ASSERT_TRUE(waitUntil(
            [this] {
                return delegate.has("input open") && delegate.has("data open") &&
                       delegate.has("terminal open") && browserOpen.size() == kHostChannels.size();
            },
            kTimeout))
            << "host: " << json(delegate.events).dump() << "\nbrowser open: " << json(browserOpen).dump()
            << "\n"
            << browser.diagnostics();
    }

    void onBrowserEvent(const json& event) {
        const std::string kind = event.value("event", "");
        if (kind == "candidate") {
            if (!event["candidate"].is_null()) {
                browserCandidates.push_back(event["candidate"]);
                forwardCandidates();
            }
        } else if (kind == "channel") {
            browserChannels[event["label"]] = event;
        } else if (kind == "open") {
            browserOpen.insert(event["label"]);
        } else if (kind == "text") {
            browserTexts[event["label"]].push_back(event["text"]);
        } else if (kind == "binary") {
            browserBinaries[event["label"]].push_back(event["base64"]);
        }
    }

    // Candidates wait until both sides hold both descriptions.
    void forwardCandidates() {
        if (!described) {
            return;
        }
        for (const auto& candidate : std::exchange(hostCandidates, {})) {
            watch(browser.evaluate("answerer.addCandidate(" + candidate.dump() + ")"),
                  "browser addCandidate");
        }
        for (const auto& candidate : std::exchange(browserCandidates, {})) {
            std::optional<QString> mid;
            std::optional<int> index;
            if (candidate.contains("sdpMid") && candidate["sdpMid"].is_string()) {
                mid = QString::fromStdString(candidate["sdpMid"].get<std::string>());
            }
            if (candidate.contains("sdpMLineIndex") && candidate["sdpMLineIndex"].is_number_integer()) {
                index = candidate["sdpMLineIndex"].get<int>();
            }
            watch(zib::spawn(session->addIceCandidate(
                      QString::fromStdString(candidate.value("candidate", "")), mid, index)),
                  "session addIceCandidate");
        }
    }

    // The browser's video statistics once it decoded a frame (of width
    // pixels, when given), or at the timeout. Polled with a plain loop: each
    // poll runs the event loop itself.
    json decodedVideoStats(int width = 0) {
        json stats;
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            stats = await(browser.evaluate("answerer.videoStats()"));
            if (stats.value("framesDecoded", 0) > 0 && (width == 0 || stats.value("width", 0) == width)) {
                break;
            }
            (void)waitUntil([] { return false; }, kStatsPollInterval);
        }
        return stats;
    }

    // Records the failure of an operation nobody waits for.
    template <typename T>
    void watch(zib::Future<T> future, std::string what) {
        future.onComplete([this, future, what] {
            try {
                future.result();
            } catch (const std::exception& error) {
                failures.push_back(what + ": " + error.what());
            }
        });
    }

    zibtest::ChromiumPeer browser;
    std::shared_ptr<rtc::MediaStream> stream;
    ForwardingDelegate delegate;
    std::shared_ptr<zib::ClientSession> session;
    bool described = false;
    std::vector<json> hostCandidates;
    std::vector<json> browserCandidates;
    std::set<std::string> browserOpen;
    std::map<std::string, json> browserChannels;
    std::map<std::string, std::vector<std::string>> browserTexts;
    std::map<std::string, std::vector<std::string>> browserBinaries;
    std::vector<std::string> failures;
};

TEST_F(BrowserInteropTest, BrowserSeesEveryChannelWithTheHostsSettings) {
    for (const auto& expected : kHostChannels) {
        SCOPED_TRACE(expected.label);
        ASSERT_TRUE(browserChannels.contains(expected.label));
        const json& seen = browserChannels[expected.label];
        EXPECT_EQ(seen["ordered"], true);
        EXPECT_EQ(seen["maxRetransmits"], expected.maxRetransmits);
        EXPECT_EQ(seen["maxPacketLifeTime"], json());
        EXPECT_EQ(seen["protocol"], "sctp");
        EXPECT_EQ(seen["negotiated"], false);
    }
    // The connection state may be reported a moment after the channels open.
    EXPECT_TRUE(waitUntil([&] { return delegate.has("state connected g1"); }, kTimeout))
        << json(delegate.events).dump();
}

// Each channel in both directions through the host's own send paths and
// handlers: "input" plain text, "data" chunk envelopes, "terminal" text from
// the phone (the host sends terminal output as binary frames only).
// The browser greets once both ends have reported every channel open: a
// browser sending in the same moment it reports a remotely opened channel
// open sometimes loses the message inside its own stack ("Send failed
// INVALID_STATE" in its log).
TEST_F(BrowserInteropTest, TextTravelsBothWaysOnEveryChannel) {
    for (const auto& channel : kHostChannels) {
        const std::string label = channel.label;
        EXPECT_EQ(await(browser.evaluate("answerer.send(" + json(label).dump() + ", " +
                                         json("hello from the browser on " + label).dump() + ")")),
                  true)
            << label;
    }
    session->sendDataChannelMessage("hello from the host on input");
    session->sendChunkedMessage("hello from the host on data");

    EXPECT_TRUE(
        waitUntil([&] { return contains(browserTexts["input"], "hello from the host on input"); }, kTimeout))
        << browser.diagnostics();
    EXPECT_TRUE(
        waitUntil([&] { return contains(browserTexts["data"], "hello from the host on data"); }, kTimeout))
        << browser.diagnostics();
    // What the host receives: the echoes of its own texts and the browser's
    // greetings, which arrive in no set order across channels.
    const std::vector<std::string> expectedMessages = {"echo:hello from the host on input",
                                                       "hello from the browser on input",
                                                       "hello from the browser on terminal"};
    const std::vector<std::string> expectedChunked = {"echo:hello from the host on data",
                                                      "hello from the browser on data"};
    EXPECT_TRUE(waitUntil(
        [&] {
            return std::all_of(expectedMessages.begin(), expectedMessages.end(),
                               [&](const auto& text) { return contains(delegate.messages, text); }) &&
                   std::all_of(expectedChunked.begin(), expectedChunked.end(),
                               [&](const auto& text) { return contains(delegate.chunkedMessages, text); });
        },
        kTimeout))
        << json(delegate.events).dump() << "\n"
        << browser.diagnostics();
}

TEST_F(BrowserInteropTest, LargeMessagesOnDataAreChunkedAndReassembledBothWays) {
    std::string large;
    while (large.size() < kLargeMessageLength) {
        large += "{\"line\":" + std::to_string(large.size()) + ",\"text\":\"\u00e9\u4e16 terminal replay\"}";
    }
    session->sendChunkedMessage(large);

    ASSERT_TRUE(waitUntil([&] { return contains(browserTexts["data"], large); }, kTimeout))
        << browser.diagnostics();
    EXPECT_TRUE(waitUntil([&] { return contains(delegate.chunkedMessages, "echo:" + large); }, kTimeout))
        << browser.diagnostics();
}

TEST_F(BrowserInteropTest, TerminalFramesTravelBothWaysAsBinary) {
    // The session byte, then every byte value once.
    rtc::Bytes frame{7};
    for (int value = 0; value < 256; ++value) {
        frame.push_back(static_cast<std::uint8_t>(value));
    }
    session->sendTerminalBytes(frame);

    ASSERT_TRUE(waitUntil([&] { return !browserBinaries["terminal"].empty(); }, kTimeout))
        << browser.diagnostics();
    EXPECT_EQ(zib::protocol::base64Decode(browserBinaries["terminal"].front()), frame);
    ASSERT_TRUE(waitUntil([&] { return !delegate.terminalFrames.empty(); }, kTimeout));
    EXPECT_EQ(delegate.terminalFrames.front(), frame);
}

TEST_F(BrowserInteropTest, BrowserDecodesTheHostsVideoWithThePreferredCodec) {
    const json stats = decodedVideoStats();
    ASSERT_GT(stats.value("framesDecoded", 0), 0) << stats << "\n" << browser.diagnostics();
    std::cout << "browser video: " << stats << std::endl;

    // The session puts the first VP9 codec first when the layer can send one.
    const auto capabilities = rtc::defaultPeerConnectionFactory().senderCapabilities("video");
    const bool canSendVp9 = std::any_of(capabilities.begin(), capabilities.end(), [](const auto& codec) {
        return lowerCase(codec.mimeType) == "video/vp9";
    });
    if (canSendVp9) {
        EXPECT_EQ(lowerCase(stats.value("codec", "")), "video/vp9");
    }
    EXPECT_EQ(stats.value("width", 0), 1280);
    EXPECT_EQ(stats.value("height", 0), 720);
}

} // namespace

// The same road with the X display's own capture instead of the blank screen:
// the browser decodes the Xvfb screen at its full size, showing the pattern.
class BrowserInteropX11Test : public BrowserInteropTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.startXvfb(1920, 1080)) << server.errorString().toStdString();
        window = std::make_unique<zibtest::PatternWindowProcess>(server.environment());
        ASSERT_TRUE(window->start()) << window->errorOutput().toStdString();
        ASSERT_TRUE(window->bars()) << window->errorOutput().toStdString();
        zib::native::installX11ScreenCapture(server.display().toStdString());
        BrowserInteropTest::SetUp();
    }
    void TearDown() override {
        BrowserInteropTest::TearDown();
        rtc::gst::installCaptureBackend(std::make_unique<rtc::gst::BlankCaptureBackend>());
    }

    zibtest::XServer server;
    std::unique_ptr<zibtest::PatternWindowProcess> window;
};

TEST_F(BrowserInteropX11Test, BrowserDecodesTheXDisplayShowingItsPicture) {
    // Until the first picture arrives the encoder sends a small black one.
    const json stats = decodedVideoStats(1920);
    ASSERT_GT(stats.value("framesDecoded", 0), 0) << stats << "\n" << browser.diagnostics();
    EXPECT_EQ(stats.value("width", 0), 1920);
    EXPECT_EQ(stats.value("height", 0), 1080);

    json points = json::array();
    for (int bar = 0; bar < 8; ++bar) {
        points.push_back({(bar + 0.5) / 8.0, 0.5});
    }
    constexpr int kTolerance = 40;
    const auto showsBars = [](const json& colours) {
        if (colours.size() != 8) {
            return false;
        }
        for (std::size_t bar = 0; bar < 8; ++bar) {
            const zibtest::Rgb seen{colours[bar][0].get<std::uint8_t>(), colours[bar][1].get<std::uint8_t>(),
                                    colours[bar][2].get<std::uint8_t>()};
            if (!zibtest::nearColour(seen, zibtest::kBarColours[bar], kTolerance)) {
                return false;
            }
        }
        return true;
    };
    // Polled with a plain loop, as the statistics are.
    json colours;
    bool shown = false;
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (!shown && std::chrono::steady_clock::now() < deadline) {
        colours = await(browser.evaluate("answerer.sampleColours(" + points.dump() + ")"));
        shown = showsBars(colours);
        if (!shown) {
            (void)waitUntil([] { return false; }, kStatsPollInterval);
        }
    }
    EXPECT_TRUE(shown) << colours << "\n" << browser.diagnostics();
}
