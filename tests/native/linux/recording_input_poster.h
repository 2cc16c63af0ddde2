/*
 * Replaces the real input poster with one that writes each accepted event as a text line and
 * touches no desktop. The test and the poster share one Desktop: the test sets its switches and
 * reads its journal, while the poster consults the switches on every call. Events go through
 * record(), so the journal keeps them in the order they were posted. A refused key or clipboard
 * write reports failure and leaves no line.
 */
#pragma once

#include "native/linux/input_poster.h"

#include <QString>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace zibtest {

// A stand-in for the desktop behind the input injection plug-in: records
// every event posted as one line ("move 10,20", "press left", "release
// wheelUp", "key down 0x61", "key up 0x61", "clipboard <text>") in a journal
// the test keeps (its pauses write there too), and answers as the test set
// it up.
class RecordingInputPoster : public zib::native::InputPoster {
public:
    // Held through a shared pointer, so a test can still change the answers and read the journal
    // after handing the poster over. An empty screen stands for having no main screen.
    struct Desktop {
        std::vector<std::string> journal;
        bool trusted = true;
        std::optional<QRect> screen = QRect(0, 0, 1920, 1080);
        std::set<std::uint32_t> untypable; // keysyms pressKey refuses
        bool clipboardWorks = true;
    };

    explicit RecordingInputPoster(std::shared_ptr<Desktop> desktop)
        : _desktop(std::move(desktop)) {}

    bool isTrusted() override { return _desktop->trusted; }
    std::optional<QRect> mainScreen() override { return _desktop->screen; }

    void movePointer(QPoint position) override {
        record("move " + std::to_string(position.x()) + "," + std::to_string(position.y()));
    }
    void pressButton(zib::native::PointerButton button) override { record("press " + name(button)); }
    void releaseButton(zib::native::PointerButton button) override { record("release " + name(button)); }

    bool pressKey(std::uint32_t keysym) override {
        if (_desktop->untypable.contains(keysym)) {
            return false;
        }
        record("key down " + hex(keysym));
        return true;
    }
    void releaseKey(std::uint32_t keysym) override { record("key up " + hex(keysym)); }
    // Each keysym is pressed and released before the next. The first refused one ends the run and
    // is returned, while keys already typed stay in the journal: 0x61, 0x62 with 0x62 untypable
    // leaves "key down 0x61" and "key up 0x61" and returns 0x62. An empty result means everything
    // was typed.
    QCoro::Task<std::optional<std::uint32_t>> typeKeysyms(std::vector<std::uint32_t> keysyms) override {
        for (const std::uint32_t keysym : keysyms) {
            if (!pressKey(keysym)) {
                co_return keysym;
            }
            releaseKey(keysym);
        }
        co_return std::nullopt;
    }

    bool setClipboardText(const std::string& text) override {
        if (!_desktop->clipboardWorks) {
            return false;
        }
        record("clipboard " + text);
        return true;
    }

    // Lower-case digits without padding, so 97 becomes "0x61"; expected journal lines must be
    // spelled the same way.
    static std::string hex(std::uint32_t keysym) { return "0x" + QString::number(keysym, 16).toStdString(); }

private:
    static std::string name(zib::native::PointerButton button) {
        using zib::native::PointerButton;
        switch (button) {
        case PointerButton::left:
            return "left";
        case PointerButton::right:
            return "right";
        case PointerButton::wheelUp:
            return "wheelUp";
        case PointerButton::wheelDown:
            return "wheelDown";
        case PointerButton::wheelLeft:
            return "wheelLeft";
        case PointerButton::wheelRight:
            return "wheelRight";
        }
        // Reached only by a value outside the enumerators above.
        return "?";
    }

    void record(std::string line) { _desktop->journal.push_back(std::move(line)); }

    std::shared_ptr<Desktop> _desktop;
};

} // namespace zibtest
