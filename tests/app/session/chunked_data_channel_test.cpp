/*
 * Runs a channel wrapper over fake data channels in both directions: text sent through one wrapper
 * is captured as wire envelopes, which are then fed by hand into a second wrapper whose output is
 * collected. Other tests build the envelopes themselves to control order, totals and gaps. Results
 * are read from the collected messages and from the log, since most bad input is dropped with a
 * log line instead of an error. Stale messages are aged with a clock the test moves, while the
 * cleanup timer runs in real time at a short interval.
 */
#include "app/core/log_service.h"
#include "app/session/chunked_data_channel.h"
#include "protocol/chunked_codec.h"
#include "tests/app/core/log_mark.h"
#include "tests/app/session/fake_rtc.h"
#include "tests/support/async_test.h"

#include <QTimer>
#include <gtest/gtest.h>

using namespace zib;
using zibtest::rtc::FakeDataChannel;

namespace {

class ChunkedDataChannelTest : public ::testing::Test {
protected:
    void SetUp() override { zibtest::runAsync(LogService::shared().initialize()); }

    std::shared_ptr<FakeDataChannel> newChannel(const char* label, rtc::DataChannelState state) {
        auto channel = std::make_shared<FakeDataChannel>(label, rtc::DataChannelInit{}, journal);
        // The state is set directly, without a change event, so a wrapper made afterwards starts
        // out on a channel already in that state.
        channel->currentState = state;
        return channel;
    }
    // A receiving wrapper that collects what it delivers.
    std::unique_ptr<ChunkedDataChannel>
    receiver(const std::shared_ptr<FakeDataChannel>& channel,
             std::chrono::milliseconds interval = ChunkedDataChannel::kCleanupInterval,
             protocol::MessageReassembler::Clock clock = &std::chrono::steady_clock::now) {
        auto wrapper = std::make_unique<ChunkedDataChannel>(channel, interval, std::move(clock));
        // All receivers in a test append to the same list, so a test that makes several has to
        // clear it between them.
        wrapper->onMessage = [this](const std::string& text) { delivered.push_back(text); };
        return wrapper;
    }
    // The arguments are in a different order from those of buildChunkEnvelope. Index and total are
    // not checked here, so a test can build envelopes that contradict each other.
    static std::string envelope(const std::string& id, int index, int total, const std::string& payload) {
        return protocol::buildChunkEnvelope(index, id, payload, total).dump();
    }

    zibtest::rtc::Journal journal = std::make_shared<std::vector<std::string>>();
    std::vector<std::string> delivered;
    zibtest::LogMark log;
};

TEST_F(ChunkedDataChannelTest, ShortMessageTravelsAsOneEnvelope) {
    auto out = newChannel("data", rtc::DataChannelState::Open);
    ChunkedDataChannel sender(out);
    sender.send(R"({"type":"hello"})");
    ASSERT_EQ(out->sentTexts.size(), 1u);
    const std::string& wire = out->sentTexts[0];
    // rfind with position 0 can match only at the start, so this is a prefix test. It looks at the
    // raw text because parsing would hide the order of the keys.
    EXPECT_EQ(wire.rfind(R"({"msgId":")", 0), 0u) << wire; // keys in wire order
    const auto parsed = protocol::ChunkEnvelope::parseJson(wire);
    EXPECT_EQ(parsed.msgId.size(), 8u);
    EXPECT_EQ(parsed.index, 0);
    EXPECT_EQ(parsed.total, 1);
    EXPECT_EQ(parsed.payload, R"({"type":"hello"})");

    auto in = newChannel("data", rtc::DataChannelState::Open);
    auto wrapper = receiver(in);
    in->receiveText(wire);
    EXPECT_EQ(delivered, (std::vector<std::string>{R"({"type":"hello"})"}));
}

TEST_F(ChunkedDataChannelTest, LargeMessagesAreChunkedAndLoggedWithTheirSize) {
    struct Case {
        std::size_t bytes;
        std::vector<std::size_t> payloads; // empty: only the count is checked
        std::size_t chunks;
        QString size;
    };
    // Payloads are cut at 14,000 bytes: 30,000 gives two full chunks and 2,000 left over, and
    // 14,001 is the smallest size that needs two. 2,621,440 / 14,000 is about 187.2, so 188
    // chunks. Sizes are in units of 1024: 30,000 / 1024 is about 29.3 KB.
    const Case cases[] = {
        {30'000, {14'000, 14'000, 2'000}, 3, QStringLiteral("29.3 KB")},
        {14'001, {14'000, 1}, 2, QStringLiteral("13.7 KB")},
        {2'621'440, {}, 188, QStringLiteral("2.5 MB")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // A new mark for each case keeps the log check from being met by a line of an earlier
        // case.
        zibtest::LogMark mark;
        auto out = newChannel("data", rtc::DataChannelState::Open);
        ChunkedDataChannel sender(out);
        std::string text(c.bytes, 'x');
        // Different first and last bytes make a wrong chunk order visible, which a text of
        // identical characters would hide.
        text.front() = '<';
        text.back() = '>';
        sender.send(text);

        ASSERT_EQ(out->sentTexts.size(), c.chunks);
        std::string id;
        for (std::size_t i = 0; i < out->sentTexts.size(); ++i) {
            const auto chunk = protocol::ChunkEnvelope::parseJson(out->sentTexts[i]);
            EXPECT_EQ(chunk.index, static_cast<int>(i));
            EXPECT_EQ(chunk.total, static_cast<int>(c.chunks));
            EXPECT_EQ(chunk.msgId.size(), 8u);
            // The first chunk sets the id and the later ones are compared with it, since the
            // receiver can join only chunks that share an id.
            id = i == 0 ? chunk.msgId : id;
            EXPECT_EQ(chunk.msgId, id);
            if (!c.payloads.empty()) {
                EXPECT_EQ(chunk.payloadBytes, c.payloads[i]);
            }
        }
        EXPECT_TRUE(mark.has(QStringLiteral("[ChunkedDC] Chunking message: ") + c.size +
                             QStringLiteral(" \u2192 ") + QString::number(c.chunks) +
                             QStringLiteral(" chunks")))
            << mark.text().toStdString();

        auto in = newChannel("data", rtc::DataChannelState::Open);
        auto wrapper = receiver(in);
        for (const auto& wire : out->sentTexts) {
            in->receiveText(wire);
        }
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0], text);
        delivered.clear();
    }
}

TEST_F(ChunkedDataChannelTest, RefusedOrUnsendableMessagesAreDroppedWithOneLine) {
    auto closed = newChannel("data", rtc::DataChannelState::Closed);
    ChunkedDataChannel onClosed(closed);
    onClosed.send("hello");
    EXPECT_TRUE(closed->sentTexts.empty());
    EXPECT_TRUE(log.has(QStringLiteral("[ChunkedDC] Data channel not open, dropping message")));

    auto open = newChannel("data", rtc::DataChannelState::Open);
    ChunkedDataChannel tooLarge(open);
    // One chunk more than the limit of 256. Nothing at all may be sent, so the limit has to be
    // checked before the first chunk goes out.
    tooLarge.send(std::string(257 * protocol::kChunkSizeBytes, 'a'));
    EXPECT_TRUE(open->sentTexts.empty());
    EXPECT_TRUE(log.has(QStringLiteral("[ChunkedDC] Failed to send message: ChunkLimitExceeded: Message "
                                       "would produce 257 chunks (max 256)")));

    open->failTextSends = true; // any other failure reaches the caller
    EXPECT_THROW(tooLarge.send("hello"), rtc::RtcError);
}

TEST_F(ChunkedDataChannelTest, BadInputCostsOneLineAndSparesOtherMessages) {
    auto in = newChannel("data", rtc::DataChannelState::Open);
    auto wrapper = receiver(in);
    // This half message stays pending through three bad inputs. The envelope claiming a total of 3
    // is refused without replacing the stored total of 2, so "CD" still completes "ABCD".
    in->receiveText(envelope("first", 0, 2, "AB"));
    in->receiveBinary({1, 2, 3});
    in->receiveText("not json");
    in->receiveText(envelope("first", 0, 3, "AB")); // total changed
    in->receiveText(envelope("first", 1, 2, "CD"));

    EXPECT_EQ(delivered, (std::vector<std::string>{"ABCD"}));
    EXPECT_TRUE(log.has(QStringLiteral("[ChunkedDC] Ignoring non-text message")));
    EXPECT_TRUE(log.text().contains(
        QStringLiteral("[ChunkedDC] Failed to process chunk: InvalidChunkEnvelope: Not valid JSON: ")));
    EXPECT_TRUE(log.has(QStringLiteral("[ChunkedDC] Failed to process chunk: InvalidChunkEnvelope: msgId "
                                       "first: total changed from 2 to 3")));
}

TEST_F(ChunkedDataChannelTest, StateChangesAreLoggedPassedOnAndClosingForgetsPendingChunks) {
    auto in = newChannel("data", rtc::DataChannelState::Connecting);
    auto wrapper = receiver(in);
    std::vector<rtc::DataChannelState> states;
    wrapper->onStateChange = [&](rtc::DataChannelState state) { states.push_back(state); };
    EXPECT_FALSE(wrapper->isOpen());
    in->setState(rtc::DataChannelState::Open);
    EXPECT_TRUE(wrapper->isOpen());

    in->receiveText(envelope("m", 0, 2, "AB"));
    // Closing drops the stored "AB". The "CD" that follows is then one chunk of two, so nothing is
    // delivered.
    in->setState(rtc::DataChannelState::Closed);
    in->receiveText(envelope("m", 1, 2, "CD")); // its first half is gone
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(states, (std::vector{rtc::DataChannelState::Open, rtc::DataChannelState::Closed}));
    EXPECT_TRUE(log.has(QStringLiteral("[ChunkedDC] Data channel state: open")));
    EXPECT_TRUE(log.has(QStringLiteral("[ChunkedDC] Data channel state: closed")));
}

TEST_F(ChunkedDataChannelTest, CleanupTimerDiscardsStaleMessagesUntilDisposed) {
    auto now = std::chrono::steady_clock::now();
    auto in = newChannel("data", rtc::DataChannelState::Open);
    // The clock reads `now` by reference, so moving the variable ages pending chunks without real
    // waiting. The variable is declared before the wrapper and so outlives it.
    auto wrapper = receiver(in, std::chrono::milliseconds(10), [&now] { return now; });
    in->receiveText(envelope("old", 0, 2, "AB"));
    // Only "old" is 31 seconds old when the timer next runs. "young" arrives after the jump with
    // age zero, so it must survive and still be completed below.
    now += std::chrono::seconds(31);
    in->receiveText(envelope("young", 0, 2, "EF"));

    ASSERT_TRUE(zibtest::waitUntil(
        [&] { return log.has(QStringLiteral("[ChunkedDC] Cleaned up 1 stale incomplete messages")); }));
    EXPECT_TRUE(log.has(QStringLiteral("[Reassembler] Discarding incomplete message old (1/2 chunks)")));
    in->receiveText(envelope("young", 1, 2, "GH"));
    EXPECT_EQ(delivered, (std::vector<std::string>{"EFGH"}));

    in->receiveText(envelope("late", 0, 2, "IJ"));
    // "late" is left half finished on purpose: if the timer were still running, it would have
    // something to discard.
    wrapper->dispose();
    in->receiveText(envelope("late", 1, 2, "KL")); // detached: nothing arrives any more
    // This makes "late" old enough to be discarded. The 60 ms wait spans several 10 ms intervals,
    // so a timer that was still alive would log a second cleanup.
    now += std::chrono::seconds(31);
    (void)zibtest::waitUntil([] { return false; }, std::chrono::milliseconds(60));
    EXPECT_EQ(delivered.size(), 1u);
    EXPECT_EQ(log.count(QStringLiteral("Cleaned up")), 1);
    // Both handlers are empty after disposal, so the channel, which the test still holds, can no
    // longer call into the wrapper.
    EXPECT_FALSE(in->onMessage);
    EXPECT_FALSE(in->onStateChange);
}

} // namespace
