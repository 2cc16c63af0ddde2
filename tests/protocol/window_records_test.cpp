/*
 * Checks the records that describe windows, their bounds and their icons, as read from and written
 * to JSON. Reading is lenient about text fields and missing keys, but throws WindowRecordError for
 * a wrong kind of value where no conversion is allowed. Writing keeps a fixed key order. Equality
 * and hash must agree with each other, and for WindowInfo both leave out isOnStreamingDisplay, so
 * the tests compare that flag separately.
 */
#include "protocol/window_records.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace zib::protocol;
using nlohmann::json;

namespace {

TEST(WindowInfo, ReadsTheTextFormOfAnyValueAndDefaultsWhatIsMissing) {
    struct Case {
        const char* json;
        WindowInfo expected;
        // Repeats the flag from the expected record because WindowInfo equality ignores it;
        // without this column a wrongly read flag would pass.
        bool isOnStreamingDisplay;
    };
    const WindowBounds half{0.0, 0.25, 0.5, 1.0};
    // Scalars become their JSON text: 42 gives "42", 1.5 gives "1.5" and true gives "true". A null
    // counts as missing, so the title and app name fall back to empty text, the icon hash to no
    // value and the display flag to true.
    const Case cases[] = {
        {R"({"id":42})", {"42", "", "", std::nullopt, true, std::nullopt}, true},
        {R"({"id":"7","title":"Notes","appName":"Editor","iconHash":"ab12","isOnStreamingDisplay":false,
             "bounds":{"x":0,"y":0.25,"width":0.5,"height":1}})",
         {"7", "Notes", "Editor", "ab12", false, half},
         false},
        {R"({"id":1.5,"title":true,"appName":null,"iconHash":null,"isOnStreamingDisplay":null})",
         {"1.5", "true", "", std::nullopt, true, std::nullopt},
         true},
        // Bounds are read only from an object; its missing or null keys are 0.
        {R"({"id":"1","bounds":"left half"})", {"1", "", "", std::nullopt, true, std::nullopt}, true},
        {R"({"id":"1","bounds":{"x":null,"width":2}})",
         {"1", "", "", std::nullopt, true, WindowBounds{0.0, 0.0, 2.0, 0.0}},
         true},
        {R"({"id":"1","iconHash":12})", {"1", "", "", "12", true, std::nullopt}, true},
    };
    for (const Case& c : cases) {
        const WindowInfo info = WindowInfo::fromJson(json::parse(c.json));
        EXPECT_EQ(info, c.expected) << c.json;
        EXPECT_EQ(info.isOnStreamingDisplay, c.isOnStreamingDisplay) << c.json;
    }
}

TEST(WindowInfo, RejectsValuesOfTheWrongKind) {
    // The conversion to text does not extend to the other fields: "yes" is no boolean and "0.5" is
    // no number.
    for (const char* text :
         {R"([1])", R"({"id":"1","isOnStreamingDisplay":"yes"})", R"({"id":"1","bounds":{"x":"0.5"}})"}) {
        EXPECT_THROW(WindowInfo::fromJson(json::parse(text)), WindowRecordError) << text;
    }
}

TEST(WindowInfo, WritesItsKeysInOrderWithIsWatchedAndOnlyThePresentOptionals) {
    // The initialiser follows member order, with the icon hash fourth, which is not the order of
    // the JSON keys.
    WindowInfo info{"7", "Notes", "Editor", std::nullopt, false, std::nullopt};
    EXPECT_EQ(
        info.toJson().dump(),
        R"({"id":"7","title":"Notes","appName":"Editor","isOnStreamingDisplay":false,"isWatched":false})");
    info.iconHash = "ab12";
    // The fields are doubles, so these whole numbers are written as 0.0 and 1.0.
    info.bounds = WindowBounds{0, 0, 1, 1};
    EXPECT_EQ(info.toJson().dump(),
              R"({"id":"7","title":"Notes","appName":"Editor","isOnStreamingDisplay":false,)"
              R"("bounds":{"x":0.0,"y":0.0,"width":1.0,"height":1.0},"isWatched":false,"iconHash":"ab12"})");
    // Equality skips the display flag, so this round trip vouches for the other compared fields
    // only.
    EXPECT_EQ(WindowInfo::fromJson(json::parse(info.toJson().dump())), info);
    EXPECT_EQ(info.toString(), "WindowInfo(id: 7, title: Notes, appName: Editor)");
}

TEST(WindowInfo, EqualityAndHashIgnoreOnlyWhetherTheWindowIsOnTheStreamedDisplay) {
    const WindowInfo base{"7", "Notes", "Editor", "ab12", true, WindowBounds{0, 0, 1, 1}};
    WindowInfo elsewhere = base;
    elsewhere.isOnStreamingDisplay = false;
    EXPECT_EQ(elsewhere, base);
    // Equal records must hash alike, or unordered containers would treat them as different keys.
    EXPECT_EQ(std::hash<WindowInfo>{}(elsewhere), std::hash<WindowInfo>{}(base));

    WindowInfo moved = base;
    moved.bounds->x = 0.5;
    WindowInfo unbounded = base;
    unbounded.bounds.reset();
    WindowInfo otherIcon = base;
    otherIcon.iconHash.reset();
    WindowInfo renamedApp = base;
    renamedApp.appName = "Viewer";
    // Each copy differs from the base in one respect, including an optional that is empty on one
    // side only.
    for (const WindowInfo& other : {moved, unbounded, otherIcon, renamedApp}) {
        EXPECT_NE(other, base) << other.toString();
    }
}

TEST(WindowBounds, ANaNFieldIsNeverEqual) {
    const WindowBounds nan{std::numeric_limits<double>::quiet_NaN(), 0, 1, 1};
    // Comparing the object with itself rules out a shortcut by address: NaN is unequal even to
    // itself.
    EXPECT_NE(nan, nan);
    EXPECT_EQ((WindowBounds{0.0, 0, 1, 1}), (WindowBounds{-0.0, 0, 1, 1}));
    // The two zeros compare equal although their bits differ, so a hash over the raw bits would
    // break the rule that equal values hash alike.
    EXPECT_EQ(std::hash<WindowBounds>{}(WindowBounds{0.0, 0, 1, 1}),
              std::hash<WindowBounds>{}(WindowBounds{-0.0, 0, 1, 1}));
}

TEST(WindowIconData, ReadsMissingKeysAsEmptyTexts) {
    EXPECT_EQ(WindowIconData::fromJson(json::parse(R"({"hash":"h","data":"iVBO"})")),
              (WindowIconData{"h", "iVBO"}));
    EXPECT_EQ(WindowIconData::fromJson(json::parse(R"({"data":null})")), (WindowIconData{"", ""}));
    EXPECT_EQ((WindowIconData{"h", "d"}).toJson().dump(), R"({"hash":"h","data":"d"})");
    // A numeric hash is refused here, whereas WindowInfo turns a numeric iconHash into text.
    EXPECT_THROW(WindowIconData::fromJson(json::parse(R"({"hash":5})")), WindowRecordError);
    EXPECT_THROW(WindowIconData::fromJson(json::parse("null")), WindowRecordError);
}

} // namespace
