/*
 * Runs input in two steps: translate the event into an injection, then apply that to the owned
 * backend. The two entry points differ in how they treat a decoding error: the one for wire text
 * logs it and yields false, the one for split events returns it as a failed future.
 */
#include "app/desktop/input_service.h"

#include "app/core/errors.h"
#include "app/core/log_service.h"
#include "app/desktop/input_event_translator.h"

namespace zib {

namespace {

std::unique_ptr<InputService>& sharedInstance() {
    static std::unique_ptr<InputService> instance = std::make_unique<InputService>();
    return instance;
}

} // namespace

InputService& InputService::shared() {
    return *sharedInstance();
}

void InputService::resetForTesting(std::unique_ptr<InputBackend> backend) {
    // The platform backend is chosen here because the constructor takes its argument as given, and
    // a null one would be dereferenced by the first valid event.
    sharedInstance() =
        std::make_unique<InputService>(backend ? std::move(backend) : InputBackend::forCurrentPlatform());
}

InputService::InputService(std::unique_ptr<InputBackend> backend)
    : _backend(std::move(backend)) {}

Future<bool> InputService::processDataChannelMessage(const QString& text) {
    // Only decoding errors are reported here; what the backend call throws
    // belongs to the caller.
    std::optional<InputInjection> injection;
    try {
        const auto message = decodeInputMessage(text);
        if (message) {
            injection = translateInputEvent(message->type, message->data);
        }
    } catch (...) {
        hlog(QStringLiteral("Failed to parse message: ") + errorText(std::current_exception()), kLogSource);
    }
    // Empty after a thrown decoding error and after a rejected message alike. Both were logged on
    // the way, so nothing is added here.
    if (!injection) {
        return Future<bool>::completed(false);
    }
    return (*injection)(*_backend);
}

Future<bool> InputService::processInputEvent(const QString& type, const ChannelValue& data) {
    std::optional<InputInjection> injection;
    try {
        injection = translateInputEvent(type, data);
    } catch (...) {
        // Hands the error over through the future, so a caller that awaits the result meets it
        // there.
        return Future<bool>::failed(std::current_exception());
    }
    if (!injection) {
        return Future<bool>::completed(false);
    }
    return (*injection)(*_backend);
}

} // namespace zib
