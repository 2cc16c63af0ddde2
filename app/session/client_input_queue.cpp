#include "app/session/client_input_queue.h"

#include <QCoro/QCoroTask>
#include <utility>

namespace zib {

namespace {

// Window commands are tried first; whatever the window service does not take
// goes to the input service. isCurrent is asked again after the window step
// because the session may have been replaced while it ran.
QCoro::Task<void> handle(ClientInputQueue::ProcessInput processInput,
                         ClientInputQueue::ProcessWindow processWindow,
                         ClientInputQueue::IsCurrent isCurrent) {
    if (!isCurrent()) {
        co_return;
    }
    auto window = processWindow();
    const bool handled = co_await window;
    if (!handled && isCurrent()) {
        auto input = processInput();
        co_await input;
    }
}

} // namespace

ClientInputQueue::ClientInputQueue()
    : _tails(std::make_shared<Tails>()) {}

Future<void> ClientInputQueue::dispatch(const QString& deviceId, ProcessInput processInput,
                                        ProcessWindow processWindow, IsCurrent isCurrent) {
    const auto found = _tails->find(deviceId);
    Future<void> previous = found == _tails->end() ? Future<void>::completed() : found->second;

    // The tail is stored before the handler starts: a handler that finishes
    // at once must find its own entry to remove it.
    Completer<void> done;
    (*_tails).insert_or_assign(deviceId, done.future());

    spawn([](std::weak_ptr<Tails> tails, QString deviceId, Future<void> previous, Completer<void> done,
             ProcessInput processInput, ProcessWindow processWindow,
             IsCurrent isCurrent) -> QCoro::Task<void> {
        try {
            co_await previous;
        } catch (...) {
            // That failure went to the previous message's caller.
        }
        std::exception_ptr error;
        try {
            auto handling = handle(std::move(processInput), std::move(processWindow), std::move(isCurrent));
            co_await handling;
        } catch (...) {
            error = std::current_exception();
        }
        if (const auto map = tails.lock()) {
            const auto entry = map->find(deviceId);
            if (entry != map->end() && entry->second == done.future()) {
                map->erase(entry);
            }
        }
        if (error) {
            done.completeError(error);
        } else {
            done.complete();
        }
    }(_tails, deviceId, previous, done, std::move(processInput), std::move(processWindow),
                                  std::move(isCurrent)));

    return done.future();
}

} // namespace zib
