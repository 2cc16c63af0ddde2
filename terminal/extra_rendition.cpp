#include "terminal/extra_rendition.h"

#include <algorithm>

namespace zib::terminal {

namespace {

constexpr int kRgbArguments = 3;

// How many arguments follow the palette selector of SGR 38 or 48 (2: red,
// green, blue; 5: an index), as many as there are.
int colourArguments(int selector, int available) {
    if (selector == 2) {
        return std::min(kRgbArguments, available);
    }
    return selector == 5 ? std::min(1, available) : 0;
}

} // namespace

void ExtraRendition::apply(const int* parameters, int count, std::uint32_t continued) {
    if (count == 0) {
        _current = {};
        return;
    }
    int i = 0;
    while (i < count) {
        switch (parameters[i]) {
        case 0:
            _current = {};
            break;
        case 2:
            _current.faint = true;
            break;
        case 8:
            _current.conceal = true;
            break;
        case 22:
            _current.faint = false;
            break;
        case 28:
            _current.conceal = false;
            break;
        case 38:
        case 48:
            if (i + 1 < count) {
                i += 1 + colourArguments(parameters[i + 1], count - i - 2);
            }
            break;
        default:
            break;
        }
        // Past this parameter and the sub-parameters joined to it.
        bool joined;
        do {
            joined = (continued >> i & 1u) != 0;
            ++i;
        } while (joined && i < count);
    }
}

} // namespace zib::terminal
