/*
 * Checks a snapshot of terminal mouse settings: the enabled modes, the tracking and encoding modes
 * in effect, and an offset. The constructor normalises the list and throws TerminalMouseStateError
 * for combinations that cannot occur. Reading from JSON ends in the same error for wrong types and
 * for unreachable modes, so a state that exists has passed these checks.
 */
#include "protocol/terminal_mouse_state.h"

#include <gtest/gtest.h>

using namespace zib::protocol;

namespace {

TEST(TerminalMouseState, StoresEnabledModesInCanonicalOrderWithoutRepeats) {
    // The arguments run enabled modes, encoding, offset, tracking. Swapping the two modes still
    // compiles, since both are integers.
    const TerminalMouseState state({1006, 1000, 1006}, 1006, 12, 1000);
    EXPECT_EQ(state.enabledModes(), (std::vector<int>{1000, 1006}));
}

TEST(TerminalMouseState, ValidatesModesOffsetAndReachability) {
    struct Case {
        std::vector<int> enabled;
        int tracking;
        int encoding;
        std::int64_t offset;
        const char* error; // nullptr: valid
    };
    // An effective mode must be in the enabled list and belong to the right group: 1006 is listed
    // in one row yet refused as tracking. Zero is accepted beside leftover flags, but not when all
    // four tracking modes or all four encodings are enabled.
    const Case cases[] = {
        {{}, 0, 0, 0, nullptr},
        {{1000, 1006}, 1000, 1006, 5, nullptr},
        {{1000, 1006}, 0, 0, 5, nullptr}, // flags left over after resets
        {{9, 1000, 1002, 1003}, 1003, 0, 0, nullptr},
        {{1005, 1006, 1015, 1016}, 0, 1016, 0, nullptr},
        {{1000, 1006}, 1002, 1006, 0, "Unreachable effective terminal mouse mode: 1002"},
        {{9, 1000, 1002, 1003}, 0, 0, 0, "Unreachable effective terminal mouse mode: 0"},
        {{1005, 1006, 1015, 1016}, 0, 0, 0, "Unreachable effective terminal mouse mode: 0"},
        {{1000}, 1000, 1006, 0, "Unreachable effective terminal mouse mode: 1006"},
        {{1006}, 1006, 1006, 0, "Unreachable effective terminal mouse mode: 1006"}, // an encoding as tracking
        {{1001}, 0, 0, 0, "Unsupported terminal mouse mode: 1001"},
        {{}, 0, 0, -1, "offset must be a nonnegative integer"},
    };
    for (const auto& c : cases) {
        if (!c.error) {
            EXPECT_NO_THROW(TerminalMouseState(c.enabled, c.encoding, c.offset, c.tracking));
            continue;
        }
        try {
            TerminalMouseState(c.enabled, c.encoding, c.offset, c.tracking);
            // Reached only when the constructor accepted a bad state. An exception of another type
            // passes the handler and fails the test too.
            ADD_FAILURE() << "accepted: " << c.error;
        } catch (const TerminalMouseStateError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(TerminalMouseState, JsonKeepsItsKeyOrderAndRoundTrips) {
    const TerminalMouseState state({1006, 1000}, 1006, 1234, 1000);
    EXPECT_EQ(state.toJson().dump(),
              R"({"offset":1234,"enabledModes":[1000,1006],"trackingMode":1000,"encodingMode":1006})");
    // Parsing into a plain json object sorts the keys, so this also shows that reading does not
    // depend on their order.
    EXPECT_EQ(TerminalMouseState::fromJson(nlohmann::json::parse(state.toJson().dump())), state);

    // 4294968296 is 2^32 + 1000 and would turn into the valid mode 1000 if narrowed to 32 bits
    // before the check. An offset of 1.0 is refused because it is a floating-point value in JSON.
    for (const char* bad :
         {R"({"offset":1.0,"enabledModes":[],"trackingMode":0,"encodingMode":0})",
          R"({"offset":0,"enabledModes":[1000.5],"trackingMode":0,"encodingMode":0})",
          R"({"offset":0,"enabledModes":"1000","trackingMode":0,"encodingMode":0})",
          R"({"offset":0,"enabledModes":[],"trackingMode":1000,"encodingMode":0})",
          R"({"offset":0,"enabledModes":[4294968296],"trackingMode":0,"encodingMode":0})", R"([0])"}) {
        EXPECT_THROW(TerminalMouseState::fromJson(nlohmann::json::parse(bad)), TerminalMouseStateError)
            << bad;
    }
}

} // namespace
