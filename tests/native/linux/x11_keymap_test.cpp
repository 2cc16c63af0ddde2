// The copy of the X keyboard map the input injection types with: which key
// types a keysym, which key codes are spare, and the sizes a server's reply
// may claim.

#include "native/linux/x11_keymap.h"

#include <gtest/gtest.h>

using zib::native::X11Keymap;

namespace {

constexpr xcb_keysym_t a = 0x61, A = 0x41, one = 0x31, exclam = 0x21, euro = 0x20AC;

// Key codes 8..12, three columns each: a/A, empty, 1/!, empty, !/1.
X11Keymap sample() {
    return X11Keymap(8, 3, {a, A, 0, 0, 0, 0, one, exclam, 0, 0, 0, 0, exclam, one, 0});
}

TEST(X11KeymapTest, FindsTheUnshiftedKeyFirstThenTheLowestShiftedOne) {
    const X11Keymap keymap = sample();
    struct Case {
        xcb_keysym_t keysym;
        int keycode; // 0: none
        bool shifted;
    };
    const Case cases[] = {
        {a, 8, false}, {A, 8, true}, {one, 10, false}, {exclam, 12, false}, {euro, 0, false}, {0, 0, false},
    };
    for (const Case& c : cases) {
        const auto key = keymap.find(c.keysym);
        if (c.keycode == 0) {
            EXPECT_FALSE(key) << c.keysym;
            continue;
        }
        ASSERT_TRUE(key) << c.keysym;
        EXPECT_EQ(key->keycode, c.keycode) << c.keysym;
        EXPECT_EQ(key->shifted, c.shifted) << c.keysym;
    }
    EXPECT_EQ(keymap.unusedKeycodes(), (std::vector<xcb_keycode_t>{9, 11}));
}

TEST(X11KeymapTest, ABoundKeyTypesItsKeysymWithAndWithoutShiftUntilCleared) {
    X11Keymap keymap = sample();
    EXPECT_EQ(keymap.rowFor(euro), (std::vector<xcb_keysym_t>{euro, euro, 0}));
    keymap.assign(9, euro);
    ASSERT_TRUE(keymap.find(euro));
    EXPECT_EQ(keymap.find(euro)->keycode, 9);
    EXPECT_FALSE(keymap.find(euro)->shifted);
    EXPECT_EQ(keymap.keysym(9, 1), euro);
    EXPECT_EQ(keymap.unusedKeycodes(), (std::vector<xcb_keycode_t>{11}));
    keymap.clear(9);
    EXPECT_FALSE(keymap.find(euro));
    EXPECT_EQ(keymap.unusedKeycodes(), (std::vector<xcb_keycode_t>{9, 11}));
    // Key codes outside the map are left alone.
    keymap.assign(200, euro);
    EXPECT_FALSE(keymap.find(euro));
    EXPECT_EQ(keymap.keysym(200, 0), 0u);
}

TEST(X11KeymapTest, AReplyIsReadOnlyAsFarAsItsSizesAgree) {
    // No columns: nothing to type with.
    const X11Keymap empty(8, 0, {a, A});
    EXPECT_FALSE(empty.find(a));
    EXPECT_EQ(empty.unusedKeycodes(), std::vector<xcb_keycode_t>{});
    EXPECT_EQ(empty.rowFor(a), (std::vector<xcb_keysym_t>{a, a}));

    // A partial last row is left out.
    const X11Keymap partial(8, 2, {0, 0, a});
    EXPECT_FALSE(partial.find(a));
    EXPECT_EQ(partial.unusedKeycodes(), std::vector<xcb_keycode_t>{8});

    // Rows past key code 255 are left out.
    std::vector<xcb_keysym_t> rows(2 * 10, 0);
    rows[2 * 5] = a; // key code 255
    rows[2 * 6] = A; // would be 256
    const X11Keymap high(250, 2, rows);
    ASSERT_TRUE(high.find(a));
    EXPECT_EQ(high.find(a)->keycode, 255);
    EXPECT_FALSE(high.find(A));
    EXPECT_EQ(high.unusedKeycodes().size(), 5u);
}

} // namespace
