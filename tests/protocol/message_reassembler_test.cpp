/*
 * Tests how chunks are collected by message id until all have arrived and the joined text is
 * returned. Incomplete messages count towards limits on their number, on the bytes of each and on
 * the bytes of all together, and they are dropped when too old or on clear. A refused chunk must
 * leave those counts as they were. Most tests go through JSON text; the limit tests hand over
 * envelopes directly, and time moves only when a test advances it.
 */
#include "protocol/message_reassembler.h"

#include <gtest/gtest.h>

using namespace zib::protocol;
using namespace std::chrono_literals;

namespace {

class MessageReassemblerTest : public ::testing::Test {
protected:
    ChunkEnvelope chunk(const std::string& msgId, int index, int total, const std::string& payload) {
        // Fills in payloadBytes by hand, since no parser runs here to count them.
        return ChunkEnvelope{msgId, index, total, payload, payload.size()};
    }

    std::optional<std::string> receive(const std::string& msgId, int index, int total,
                                       const std::string& payload) {
        return reassembler.processChunkJson(buildChunkEnvelope(index, msgId, payload, total).dump());
    }

    // Expects the chunk to be refused with message, and nothing pending to change.
    template <typename Error>
    void expectRefused(const ChunkEnvelope& envelope, const std::string& message) {
        const auto count = reassembler.pendingCount();
        const auto bytes = reassembler.pendingBytes();
        try {
            reassembler.processEnvelope(envelope);
            // Does not leave the function, unlike FAIL, so the counts below are compared even
            // after a wrongly accepted chunk.
            ADD_FAILURE() << "accepted: " << message;
        } catch (const Error& error) {
            EXPECT_EQ(error.message(), message);
        }
        EXPECT_EQ(reassembler.pendingCount(), count);
        EXPECT_EQ(reassembler.pendingBytes(), bytes);
    }

    // The clock the reassembler reads through its callback. Declared before it, like logLines, so
    // that both exist for as long as the callbacks may use them.
    std::chrono::steady_clock::time_point now{};
    std::vector<std::string> logLines;
    MessageReassembler reassembler{[this](const std::string& line) { logLines.push_back(line); },
                                   [this] { return now; }};
};

TEST_F(MessageReassemblerTest, JoinsChunksInIndexOrderWhateverOrderTheyArriveIn) {
    EXPECT_EQ(receive("m1", 2, 3, "c\xC3\xA9"), std::nullopt);
    EXPECT_EQ(receive("m1", 0, 3, "a"), std::nullopt);
    EXPECT_EQ(reassembler.pendingBytes(), 4u);
    EXPECT_EQ(receive("m1", 1, 3, "b"), "abc\xC3\xA9");
    EXPECT_EQ(reassembler.pendingCount(), 0u);
    EXPECT_EQ(reassembler.pendingBytes(), 0u);
}

TEST_F(MessageReassemblerTest, RoundTripsTheSendersEnvelopesInAnyOrder) {
    std::string big;
    for (int i = 0; big.size() < 100'000; ++i) {
        big += "line " + std::to_string(i) + " \xE2\x94\x80\xF0\x9F\x98\x80\n";
    }
    const struct {
        std::string text;
        std::size_t envelopes;
    } cases[] = {{R"({"type":"ping"})", 1}, {"", 1}, {big, splitIntoChunks(big).size()}};
    for (const auto& c : cases) {
        const auto envelopes = encodeChunkEnvelopes(c.text, "m1");
        ASSERT_EQ(envelopes.size(), c.envelopes);
        std::optional<std::string> joined;
        // Sends the last chunk first. Each result overwrites the one before, so the comparison
        // sees what the chunk with index 0 returned, which completes the message.
        for (auto it = envelopes.rbegin(); it != envelopes.rend(); ++it) {
            joined = reassembler.processChunkJson(*it);
        }
        EXPECT_EQ(joined, c.text);
        EXPECT_EQ(reassembler.pendingCount(), 0u);
    }
}

TEST_F(MessageReassemblerTest, IgnoresARepeatedChunkWithoutCountingIt) {
    EXPECT_EQ(receive("m1", 0, 2, ""), std::nullopt); // an empty payload still fills its slot
    // The first payload for a slot wins: the final text is "" + "x", not "otherx".
    EXPECT_EQ(receive("m1", 0, 2, "other"), std::nullopt);
    EXPECT_EQ(reassembler.pendingBytes(), 0u);
    EXPECT_EQ(receive("m1", 1, 2, "x"), "x");
}

TEST_F(MessageReassemblerTest, ReturnsASingleChunkAtOnceEvenWhenFull) {
    for (int i = 0; i < 64; ++i) {
        receive("m" + std::to_string(i), 0, 2, "x");
    }
    EXPECT_EQ(receive("single", 0, 1, "whole"), "whole");
    // A single chunk is returned without being stored, so the pending message m5 with the same id
    // stays as it was and the count remains 64.
    EXPECT_EQ(receive("m5", 0, 1, "reused id"), "reused id");
    EXPECT_EQ(reassembler.pendingCount(), 64u);
    expectRefused<ChunkLimitExceeded>(chunk("m64", 0, 2, "x"), "Too many pending messages (64 >= 64)");
    EXPECT_EQ(receive("m3", 1, 2, "y"), "xy"); // chunks of pending messages still complete them
}

TEST_F(MessageReassemblerTest, RefusesAChangedTotal) {
    receive("m1", 0, 3, "a");
    // Index 0 has already arrived, but the changed total is reported instead of the chunk being
    // ignored as a repeat.
    expectRefused<InvalidChunkEnvelope>(chunk("m1", 0, 2, "a"), "msgId m1: total changed from 3 to 2");
    expectRefused<InvalidChunkEnvelope>(chunk("m1", 3, 4, "a"), "msgId m1: total changed from 3 to 4");
}

TEST_F(MessageReassemblerTest, KeepsEachMessageAndAllMessagesWithinTheirByteLimits) {
    const std::string full(kMaxChunkPayloadBytes, 'x'); // 65,536 bytes
    for (int i = 0; i < 54; ++i) {                      // 3,538,944 bytes
        reassembler.processEnvelope(chunk("a", i, 256, full));
    }
    // 3,538,944 + 65,536 = 3,604,480 is over the limit of 3,584,000. The refused chunk does not
    // occupy its slot, so index 54 can be sent again with the 45,056 bytes that still fit.
    expectRefused<ChunkLimitExceeded>(chunk("a", 54, 256, full),
                                      "Message a would reach 3604480 bytes (max 3584000)");
    reassembler.processEnvelope(chunk("a", 54, 256, std::string(45'056, 'x'))); // exactly 3,584,000
    EXPECT_EQ(reassembler.pendingBytes(), 3'584'000u);

    for (int i = 0; i < 54; ++i) {
        reassembler.processEnvelope(chunk("b", i, 256, full));
    }
    // Message b adds 3,538,944 bytes, for 7,122,944 in all. These 19 chunks bring that to
    // 8,368,128, and 20,480 more reach 8,388,608. Message c is far below its own limit, so only
    // the total can refuse its next byte.
    for (int i = 0; i < 19; ++i) {
        reassembler.processEnvelope(chunk("c", i, 256, full));
    }
    reassembler.processEnvelope(chunk("c", 19, 256, std::string(20'480, 'x'))); // exactly 8 MiB
    EXPECT_EQ(reassembler.pendingBytes(), 8'388'608u);
    expectRefused<ChunkLimitExceeded>(chunk("c", 20, 256, "x"),
                                      "Total pending bytes would reach 8388609 (max 8388608)");
    // The first chunk of a new message is refused too, and the unchanged count shows that no empty
    // entry is left behind.
    expectRefused<ChunkLimitExceeded>(chunk("d", 0, 2, "x"),
                                      "Total pending bytes would reach 8388609 (max 8388608)");
    EXPECT_EQ(reassembler.processEnvelope(chunk("d", 0, 1, full)), full);
}

TEST_F(MessageReassemblerTest, DiscardsIncompleteMessagesOlderThan30Seconds) {
    receive("old", 0, 3, "ab");
    receive("old", 2, 3, "c");
    now += 10s;
    receive("young", 0, 2, "d");
    now += 20s; // "old" is exactly 30 seconds old
    EXPECT_EQ(reassembler.cleanupStale(), 0u);
    // The age limit is exclusive: exactly 30 seconds is kept, one millisecond more is discarded.
    now += 1ms;
    EXPECT_EQ(reassembler.cleanupStale(), 1u);
    EXPECT_EQ(logLines, std::vector<std::string>{"Discarding incomplete message old (2/3 chunks)"});
    EXPECT_EQ(reassembler.pendingCount(), 1u);
    EXPECT_EQ(reassembler.pendingBytes(), 1u);
    EXPECT_EQ(receive("old", 1, 3, "b"), std::nullopt); // starts over as a new message
    EXPECT_EQ(reassembler.pendingCount(), 2u);
}

TEST_F(MessageReassemblerTest, ClearDropsEverything) {
    receive("m1", 0, 2, "abc");
    receive("m2", 1, 3, "de");
    reassembler.clear();
    EXPECT_EQ(reassembler.pendingCount(), 0u);
    EXPECT_EQ(reassembler.pendingBytes(), 0u);
    EXPECT_EQ(reassembler.cleanupStale(), 0u);
    // If chunk 0 of m1 had survived the clear, this would complete the message and return "abcx".
    EXPECT_EQ(receive("m1", 1, 2, "x"), std::nullopt);
}

TEST_F(MessageReassemblerTest, PassesEnvelopeErrorsThrough) {
    EXPECT_THROW(reassembler.processChunkJson("{"), InvalidChunkEnvelope);
    // The refusal here comes from the total of 300, over the maximum of 256, not from any pending
    // data.
    EXPECT_THROW(receive("m", 0, 300, "x"), ChunkLimitExceeded);
}

} // namespace
