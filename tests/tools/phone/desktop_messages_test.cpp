// The messages zib-phone's desktop commands send, from their command-line
// arguments: key combinations, screen fractions, clicks and fit regions.

#include "tools/phone/desktop_messages.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using namespace zibphone;

// Compares the JSON that the message builders return with literals written out here, so a changed
// field name or order of messages shows up as a failure. Each builder turns arguments into one
// message or a list in sending order, and throws DesktopArgumentError for input it refuses.
// Nothing is sent and no state is shared, so the tests can run in any order. The small helpers
// build the expected key and button messages.
json key(std::uint32_t keysym, const char* type) {
    return {{"type", "key_input"}, {"data", {{"keyCode", keysym}, {"type", type}}}};
}

TEST(DesktopMessages, KeyCombinationsHoldTheirModifiersAroundTheKey) {
    const struct {
        const char* combination;
        // In sending order: modifiers go down as written, the key is pressed, and the modifiers
        // come up in reverse. Ctrl+Shift+t thus releases Shift before Ctrl, and no modifier stays
        // held.
        std::vector<json> messages;
    } cases[] = {
        {"Return", {key(0xFF0D, "press")}},
        {"a", {key(0x61, "press")}},
        {"A", {key(0x41, "press")}},
        {"return", {key(0xFF0D, "press")}}, // case ignored when no name matches exactly
        {"F5", {key(0xFFC2, "press")}},
        {"\u00e9", {key(0xE9, "press")}},         // a character without a name types itself
        {"\u20ac", {key(0x20AC, "press")}},       // the euro sign has a legacy keysym
        {"+", {key(0x2B, "press")}},
        {"ctrl++", {key(0xFFE3, "down"), key(0x2B, "press"), key(0xFFE3, "up")}},
        {"ctrl+c", {key(0xFFE3, "down"), key(0x63, "press"), key(0xFFE3, "up")}},
        {"Ctrl+Shift+t",
         {key(0xFFE3, "down"), key(0xFFE1, "down"), key(0x74, "press"), key(0xFFE1, "up"), key(0xFFE3, "up")}},
        {"alt+F4", {key(0xFFE9, "down"), key(0xFFC1, "press"), key(0xFFE9, "up")}},
        {"super+Left", {key(0xFFEB, "down"), key(0xFF51, "press"), key(0xFFEB, "up")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.combination);
        EXPECT_EQ(keyMessages(QString::fromUtf8(c.combination)), c.messages);
    }
}

TEST(DesktopMessages, WrongKeysAreRefusedWithTheReason) {
    const struct {
        const char* combination;
        // Only a part of the exception's text, looked up with find, so the wording around it may
        // change.
        const char* reason;
    } cases[] = {
        {"NoSuchKey", "unknown key \"NoSuchKey\""},
        {"hyper+a", "unknown modifier \"hyper\""},
        {"ctrl+", "is no key combination"},
        {"", "is no key combination"},
        {"ctrl++a", "is no key combination"},
        {"ctrl+ctrl+ctrl+ctrl+ctrl+ctrl+a", "holds more than 6 keys"},
    };
    // The last row has six modifiers and one key, seven in all, which is one past the bound of 6.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.combination);
        try {
            keyMessages(QString::fromUtf8(c.combination));
            // Reached only when nothing was thrown. It does not end the test, so the remaining
            // rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const DesktopArgumentError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
}

TEST(DesktopMessages, ScreenFractionsLieBetweenZeroAndOne) {
    // Both ends belong to the range. Exact comparison works because 0, 1 and 0.25 have exact
    // binary forms.
    EXPECT_EQ(screenFraction(QStringLiteral("0"), "X"), 0.0);
    EXPECT_EQ(screenFraction(QStringLiteral("1"), "X"), 1.0);
    EXPECT_EQ(screenFraction(QStringLiteral("0.25"), "X"), 0.25);
    // NaN compares false with both bounds, so a check for "below 0 or above 1" alone would let it
    // through.
    for (const char* wrong : {"-0.1", "1.01", "half", "", "nan", "inf"}) {
        SCOPED_TRACE(wrong);
        EXPECT_THROW(screenFraction(QString::fromLatin1(wrong), "X"), DesktopArgumentError);
    }
}

TEST(DesktopMessages, ClicksAreButtonMessagesAtThePoint) {
    const auto button = [](const char* which, const char* action) {
        return json{{"type", "cursor_button"},
                    {"data", {{"x", 0.25}, {"y", 0.75}, {"button", which}, {"action", action}}}};
    };
    EXPECT_EQ(clickMessages(0.25, 0.75, ClickKind::left),
              (std::vector<json>{button("left", "down"), button("left", "up")}));
    EXPECT_EQ(clickMessages(0.25, 0.75, ClickKind::right),
              (std::vector<json>{button("right", "down"), button("right", "up")}));
    // A double click is one message with its own action, not two down and up pairs.
    EXPECT_EQ(clickMessages(0.25, 0.75, ClickKind::doubleLeft), (std::vector<json>{button("left", "double_click")}));
}

TEST(DesktopMessages, TypeAndFitRefuseWhatTheHostCouldNotUse) {
    EXPECT_EQ(typeMessage(QStringLiteral("h\u00e9 1")),
              (json{{"type", "clipboard_paste"}, {"data", {{"text", "h\u00e9 1"}}}}));
    EXPECT_THROW(typeMessage(QString()), DesktopArgumentError);

    // The region ends exactly at the right and bottom edges (0.1 + 0.9 = 1 and 0 + 1 = 1), which
    // is still accepted.
    EXPECT_EQ(fitMessage(QStringLiteral("42"), 0.1, 0.0, 0.9, 1.0)["data"],
              (json{{"windowId", "42"}, {"visibleRegion", {{"x", 0.1}, {"y", 0.0}, {"width", 0.9}, {"height", 1.0}}}}));
    // No width, no height, then 0.5 + 0.6 = 1.1 past the right edge and the same past the bottom.
    const struct {
        double x, y, width, height;
    } wrong[] = {{0, 0, 0, 1}, {0, 0, 1, 0}, {0.5, 0, 0.6, 1}, {0, 0.5, 1, 0.6}};
    for (const auto& region : wrong) {
        EXPECT_THROW(fitMessage(QStringLiteral("42"), region.x, region.y, region.width, region.height),
                     DesktopArgumentError);
    }
}

} // namespace
