// TerminalClient: what a create or attach reply means for the offset and the
// shown output, and frames that overtake their reply.

#include "tools/phone/terminal_client.h"

#include <gtest/gtest.h>

using nlohmann::json;
using zibphone::TerminalClient;
using Reply = TerminalClient::Reply;

namespace {

// Feeds a TerminalClient with replies and frames made by hand and records what it shows, without
// any connection. A create or attach request leaves the client pending, its reply settles session
// and offset, and each frame shown then moves the offset on by its payload's length. Detaching
// keeps the offset, so the next attach can continue from there. The tests check text and offset
// together, because a mismatch would repeat or lose output.
constexpr int kSid = 7;

// The first byte is the session's sid and the rest is raw output, so the sid must fit in one byte.
std::string frame(int sid, const std::string& payload) {
    return std::string(1, static_cast<char>(sid)) + payload;
}

// The fields are merged over the common ones, so a case can add to them or replace them.
json attachReply(std::int64_t reqId, json fields) {
    json data{{"reqId", reqId}, {"sid", kSid}, {"sessionId", "s"}};
    data.update(fields);
    return {{"type", "terminal_attach"}, {"timestamp", 1.5}, {"data", data}};
}

// A client with what it showed: "|" marks each clear.
struct Shown {
    std::string text;
    // The callbacks capture this, so a copied or moved Shown would still write into the old
    // object's text. Keep it where it was built.
    TerminalClient client{{[this](std::string_view b) { text.append(b); }, [this] { text += "|"; }}};
};

TEST(TerminalClient, AttachRequestCarriesSidAndOffset) {
    Shown shown;
    EXPECT_EQ(
        shown.client.attachRequest(4, kSid),
        (json{{"type", "terminal_attach"}, {"data", {{"reqId", 4}, {"sid", kSid}, {"nextOffset", 0}}}}));
    // An empty command is left out of the request instead of being sent as an empty text.
    EXPECT_EQ(shown.client.createRequest(5, "", 100, 30)["data"],
              (json{{"reqId", 5}, {"cols", 100}, {"rows", 30}}));
    EXPECT_EQ(shown.client.createRequest(6, "top", 80, 24)["data"]["command"], "top");
}

TEST(TerminalClient, RepliesSetTheOffsetAndClearOnlyOnReset) {
    const struct {
        const char* name;
        json reply;
        Reply expected;
        // The offset right after the second reply, before "xy" arrives. A gap keeps it at 3, since
        // the replay starts there, and does not jump to the head at 9. A reset moves it to the
        // base, 600.
        std::uint64_t offsetBeforeFrame;
        const char* shownAfter; // after "abc" was shown and then the frame "xy"
    } cases[] = {
        {"up to date",
         {{"status", "up_to_date"}, {"baseOffset", 0}, {"headOffset", 3}},
         Reply::UpToDate,
         3,
         "abcxy"},
        {"gap",
         {{"status", "gap"}, {"startOffset", 3}, {"endOffset", 9}, {"baseOffset", 0}, {"headOffset", 9}},
         Reply::Gap,
         3,
         "abcxy"},
        {"reset",
         {{"status", "reset"}, {"reason", "offset_expired"}, {"baseOffset", 600}, {"headOffset", 900}},
         Reply::Reset,
         600,
         "abc|xy"},
        {"unknown session",
         {{"status", "reset"}, {"reason", "unknown_session"}},
         Reply::UnknownSession,
         3,
         "abc"},
        {"no offsets", {{"status", "gap"}}, Reply::Failed, 3, "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Shown shown;
        (void)shown.client.attachRequest(1, kSid);
        // Starts each case from the same state: attached at 0, then "abc" brings the offset to 3.
        ASSERT_EQ(shown.client.onReply(attachReply(1, {{"status", "up_to_date"}, {"headOffset", 0}})),
                  Reply::UpToDate);
        shown.client.onFrame(frame(kSid, "abc"));
        shown.client.detach();

        (void)shown.client.attachRequest(2);
        EXPECT_EQ(shown.client.onReply(attachReply(2, c.reply)), c.expected);
        EXPECT_EQ(shown.client.nextOffset(), c.offsetBeforeFrame);
        // Shown only if the reply attached the client. After an unknown session or a failed reply
        // the text stays "abc".
        shown.client.onFrame(frame(kSid, "xy"));
        EXPECT_EQ(shown.text, c.shownAfter);
    }
}

TEST(TerminalClient, FramesThatOvertakeTheReplyAreShownAfterIt) {
    Shown shown;
    (void)shown.client.attachRequest(1, kSid);
    // The reply has not come yet, so the frame is held back: a reset could still clear the screen
    // or change the offset.
    shown.client.onFrame(frame(kSid, "replayed"));
    // Has sid 8 while the attach is for 7, so it must not appear once the held frames are shown.
    shown.client.onFrame(frame(kSid + 1, "other session"));
    EXPECT_EQ(shown.text, "");
    // Another request's reply leaves the attach pending.
    EXPECT_EQ(shown.client.onReply({{"type", "terminal_list"}, {"data", {{"reqId", 9}}}}), Reply::NotMine);
    EXPECT_TRUE(shown.client.pending());

    const json reset{
        {"status", "reset"}, {"reason", "offset_expired"}, {"baseOffset", 100}, {"headOffset", 108}};
    EXPECT_EQ(shown.client.onReply(attachReply(1, reset)), Reply::Reset);
    EXPECT_EQ(shown.text, "replayed"); // nothing shown before: no clear
    // The base offset 100 plus the 8 bytes of "replayed", which are counted after the reset has
    // set the base.
    EXPECT_EQ(shown.client.nextOffset(), 108u);
    EXPECT_EQ(shown.client.lastResetReason(), "offset_expired");
}

TEST(TerminalClient, CreateReplyNamesTheSidAndStartsAtZero) {
    Shown shown;
    (void)shown.client.createRequest(3, "", 80, 24);
    // Arrives before the client knows its sid, which only the create reply names.
    shown.client.onFrame(frame(2, "$ "));
    EXPECT_EQ(shown.client.onReply({{"type", "terminal_create"}, {"data", {{"reqId", 3}, {"sid", 2}}}}),
              Reply::Created);
    EXPECT_EQ(shown.client.sid(), 2);
    EXPECT_EQ(shown.text, "$ ");
    EXPECT_EQ(shown.client.nextOffset(), 2u);
    EXPECT_EQ(shown.client.attachRequest(4)["data"]["nextOffset"], 2);
}

TEST(TerminalClient, AfterDetachFramesAreIgnoredAndTheOffsetKept) {
    Shown shown;
    (void)shown.client.createRequest(1, "", 80, 24);
    (void)shown.client.onReply({{"type", "terminal_create"}, {"data", {{"reqId", 1}, {"sid", kSid}}}});
    shown.client.onFrame(frame(kSid, "12345"));
    // An empty frame lacks even the sid byte and must change nothing.
    shown.client.onFrame(std::string());
    shown.client.detach();
    shown.client.onFrame(frame(kSid, "late"));
    EXPECT_EQ(shown.text, "12345");
    // The late bytes are not counted either. Counting bytes that were not shown would make the
    // next attach skip them.
    EXPECT_EQ(shown.client.nextOffset(), 5u);
    EXPECT_FALSE(shown.client.attached());
}

} // namespace
