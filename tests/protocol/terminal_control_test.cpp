/*
 * Checks how JSON messages become terminal requests. Reading goes in two steps:
 * terminalRequestKind looks at the type alone, and decodeTerminalRequest also reads the fields
 * under "data". Missing or null fields take defaults, and out-of-range sizes and offsets are
 * clamped, but a field of the wrong JSON type makes the whole decode come back empty. The kind can
 * still be read from such a message.
 */
#include "protocol/terminal_control.h"

#include <gtest/gtest.h>
#include <limits>

using namespace zib::protocol;
using nlohmann::json;

namespace {

constexpr int kIntMax = std::numeric_limits<int>::max();
constexpr int kIntMin = std::numeric_limits<int>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

TEST(TerminalControl, KnowsTheSixRequestTypesOnly) {
    // Goes from kind to type text and back, so a mismatch between the two mappings shows up for
    // the kind concerned.
    for (const auto kind :
         {TerminalRequestKind::create, TerminalRequestKind::destroy, TerminalRequestKind::list,
          TerminalRequestKind::attach, TerminalRequestKind::resize, TerminalRequestKind::grab}) {
        const json message = {{"type", std::string(terminalRequestType(kind))}};
        EXPECT_EQ(terminalRequestKind(message), kind) << message;
    }
    // Covers an unknown suffix, an empty suffix, a foreign type, a numeric type, a missing type
    // and two messages that are not objects. Both functions must answer with an empty result and
    // not throw.
    for (const char* text :
         {R"({"type":"terminal_foo"})", R"({"type":"terminal_"})", R"({"type":"ping"})", R"({"type":7})",
          R"({"data":{}})", R"(["terminal_list"])", R"("terminal_list")"}) {
        EXPECT_FALSE(terminalRequestKind(json::parse(text))) << text;
        EXPECT_FALSE(decodeTerminalRequest(json::parse(text))) << text;
    }
}

TEST(TerminalControl, ReadsFieldsWithDefaultsAndTruncatesNumbers) {
    // The member initialisers are the defaults the decoder must apply, so a row whose expectation
    // is {} means that no field was taken from the message.
    struct Expected {
        std::optional<std::int64_t> reqId;
        std::optional<std::int64_t> sid;
        std::optional<std::string> command;
        int cols = 80;
        int rows = 24;
        std::int64_t nextOffset = 0;
        bool explicitGrab = false;
    };
    struct Case {
        std::string data;
        Expected expected;
    };
    // Fractions are cut toward zero: -2.7 gives -2, not -3. Large values stop at the type's limit:
    // 4294967296 is 2^32, which would wrap to 0 in 32 bits. 9007199254740993 is 2^53 + 1, which a
    // double cannot hold, so integer offsets must not pass through one. Only a JSON true sets
    // explicitGrab; "true" and 1 leave it false without dropping the message.
    const Case cases[] = {
        {"null", {}},
        {"{}", {}},
        {R"({"reqId":null,"sid":null,"command":null,"cols":null,"rows":null,"nextOffset":null})", {}},
        {R"({"reqId":7,"sid":3,"command":"vim -u NONE","cols":100,"rows":30,"nextOffset":12345})",
         {7, 3, "vim -u NONE", 100, 30, 12345}},
        {R"({"cols":90.9,"rows":-2.7,"nextOffset":599999.5})", {{}, {}, {}, 90, -2, 599999}},
        {R"({"cols":1e300,"rows":-1e300,"nextOffset":1e300})", {{}, {}, {}, kIntMax, kIntMin, kInt64Max}},
        {R"({"cols":4294967296,"nextOffset":18446744073709551615})", {{}, {}, {}, kIntMax, 24, kInt64Max}},
        {R"({"nextOffset":9007199254740993})", {{}, {}, {}, 80, 24, 9007199254740993}},
        {R"({"explicit":true})", {{}, {}, {}, 80, 24, 0, true}},
        {R"({"explicit":"true"})", {}},
        {R"({"explicit":1})", {}},
    };
    for (const auto& c : cases) {
        const json message = {{"type", "terminal_attach"}, {"data", json::parse(c.data)}};
        const auto request = decodeTerminalRequest(message);
        // Stops the test before an empty result is dereferenced below.
        ASSERT_TRUE(request) << c.data;
        EXPECT_EQ(request->kind, TerminalRequestKind::attach);
        EXPECT_EQ(request->reqId, c.expected.reqId) << c.data;
        EXPECT_EQ(request->sid, c.expected.sid) << c.data;
        EXPECT_EQ(request->command, c.expected.command) << c.data;
        EXPECT_EQ(request->cols, c.expected.cols) << c.data;
        EXPECT_EQ(request->rows, c.expected.rows) << c.data;
        EXPECT_EQ(request->nextOffset, c.expected.nextOffset) << c.data;
        EXPECT_EQ(request->explicitGrab, c.expected.explicitGrab) << c.data;
    }
}

TEST(TerminalControl, AFieldOfTheWrongTypeDropsTheMessage) {
    // Ids are stricter than sizes and offsets. A reqId of 1.0 is refused although its value is
    // whole, and 18446744073709551615 is refused where nextOffset would be clamped.
    for (const char* data : {R"([])", R"("x")", R"(5)", R"({"reqId":"1"})", R"({"reqId":1.0})",
                             R"({"reqId":18446744073709551615})", R"({"sid":"1"})", R"({"sid":true})",
                             R"({"command":5})", R"({"command":["ls"]})", R"({"cols":"80"})",
                             R"({"rows":true})", R"({"nextOffset":"0"})", R"({"nextOffset":{}})"}) {
        const json message = {{"type", "terminal_create"}, {"data", json::parse(data)}};
        // The kind stays readable when decoding fails, so the two results together tell a
        // malformed request from an unknown type.
        EXPECT_EQ(terminalRequestKind(message), TerminalRequestKind::create) << data;
        EXPECT_FALSE(decodeTerminalRequest(message)) << data;
    }
}

} // namespace
