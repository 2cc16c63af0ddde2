/*
 * Splits terminal output into frames and reads frames back. A frame is one session id byte
 * followed by payload, and the 14,000-byte limit includes that id byte.
 */
#include "protocol/terminal_frame.h"

#include <gtest/gtest.h>

using namespace zib::protocol;

namespace {

TEST(TerminalFrame, SplitsPayloadsIntoFramesOfAtMost14000Bytes) {
    struct Case {
        std::size_t payload;
        std::vector<std::size_t> frameSizes;
    };
    // A full frame carries 13,999 payload bytes. 28,000 bytes therefore fill two frames with
    // 27,998 and leave 2, which with the id byte make a last frame of 3. An empty payload still
    // yields one frame.
    const Case cases[] = {
        {0, {1}}, {1, {2}}, {13'999, {14'000}}, {14'000, {14'000, 2}}, {28'000, {14'000, 14'000, 3}},
    };
    for (const auto& c : cases) {
        Bytes payload(c.payload);
        for (std::size_t i = 0; i < payload.size(); ++i) {
            // The pattern repeats only after 256 bytes, so lost or swapped pieces show in the
            // joined result.
            payload[i] = static_cast<std::uint8_t>(i * 7);
        }
        const auto frames = splitTerminalFrames(42, payload);
        std::vector<std::size_t> sizes;
        Bytes joined;
        for (const auto& frame : frames) {
            sizes.push_back(frame.size());
            ASSERT_EQ(frame[0], 42);
            joined.insert(joined.end(), frame.begin() + 1, frame.end());
        }
        EXPECT_EQ(sizes, c.frameSizes) << c.payload;
        EXPECT_EQ(joined, payload) << c.payload;
    }
}

TEST(TerminalFrame, ParsingIgnoresEmptyMessagesAndKeepsEmptyPayloads) {
    EXPECT_FALSE(parseTerminalFrame({}).has_value());

    const Bytes sidOnly{9};
    const auto empty = parseTerminalFrame(sidOnly);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->sid, 9);
    EXPECT_TRUE(empty->payload.empty());

    // 255 is the largest id one byte can hold; read as a signed byte it would become -1.
    const Bytes frame = buildTerminalFrame(255, Bytes{'l', 's', '\r'});
    const auto parsed = parseTerminalFrame(frame);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->sid, 255);
    EXPECT_EQ(Bytes(parsed->payload.begin(), parsed->payload.end()), (Bytes{'l', 's', '\r'}));
}

} // namespace
