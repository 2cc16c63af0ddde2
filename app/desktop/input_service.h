#pragma once

#include "app/desktop/backends/input_backend.h"
#include "async/future.h"
#include "channels/channel_value.h"

#include <QString>
#include <memory>

namespace zib {

// Turns a phone's pointer, touch, scroll, keyboard and text messages into
// calls of the input backend. Stateless: every message is decoded, validated
// and translated on its own by a fixed table. Session message routing calls it,
// one message of a phone at a time, for every data-channel text the window
// manager did not claim. One shared instance; main thread only.
class InputService {
public:
    static inline const QString kLogSource = QStringLiteral("Input");

    static InputService& shared();
    // Replaces the shared instance with a fresh one on backend (the platform's
    // backend when none is given).
    static void resetForTesting(std::unique_ptr<InputBackend> backend = nullptr);

    explicit InputService(std::unique_ptr<InputBackend> backend = InputBackend::forCurrentPlatform());

    // Decodes one wire message ({"type", "data"}) and handles it. Yields true
    // when the backend reported that the event was posted; false, after one
    // log line, for a message that cannot be decoded or is rejected. A backend
    // failure other than a native error answer fails the future.
    Future<bool> processDataChannelMessage(const QString& text);

    // Dispatches one event by its type. A field of the wrong kind in data
    // fails the future with a FormatError.
    Future<bool> processInputEvent(const QString& type, const ChannelValue& data);

private:
    std::unique_ptr<InputBackend> _backend;
};

} // namespace zib
