#pragma once

#include <cstdint>

namespace zib::terminal {

// The graphic renditions the emulation library (libvterm 0.1) reads but does
// not report: faint (SGR 2, ended by 22) and conceal (SGR 8, ended by 28).
// It walks an SGR's parameters as the library does, so that a colour's
// arguments ("38;5;2") are not taken for renditions, and is saved, restored
// and reset where the library saves, restores and resets the rest of its pen
// (DECSC and DECRC, modes 1048 and 1049, a full reset). Owned by the engine.
class ExtraRendition {
public:
    // One SGR's parameters, missing ones 0; bit i of continued is set when
    // parameter i is followed by a sub-parameter.
    void apply(const int* parameters, int count, std::uint32_t continued);
    void save() { _saved = _current; }
    void restore() { _current = _saved; }
    void reset() { _current = _saved = {}; }

    bool faint() const { return _current.faint; }
    bool conceal() const { return _current.conceal; }

private:
    struct Flags {
        bool faint = false;
        bool conceal = false;
    };
    Flags _current;
    Flags _saved;
};

} // namespace zib::terminal
