/*
 * Carries signals from the signal handler into the Qt event loop through a pipe. onSignal() writes
 * the number as one byte, the notifier sees the read end become readable, and drain() calls the
 * handler for each byte in order. The write end sits in a file-wide variable because a signal
 * handler gets no object pointer.
 */
#include "tools/phone/signal_pipe.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace zibphone {

namespace {
// The write end for the async-signal-safe handler.
volatile std::sig_atomic_t writeFd = -1;
} // namespace

SignalPipe::SignalPipe(const std::vector<int>& signalNumbers, std::function<void(int)> handler)
    : _handler(std::move(handler)) {
    // Non-blocking on both ends: drain() can read until the pipe is empty, and a full pipe cannot
    // stall the signal handler.
    if (::pipe2(_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error("cannot create the signal pipe");
    }
    writeFd = _fds[1];
    _notifier = std::make_unique<QSocketNotifier>(_fds[0], QSocketNotifier::Read);
    QObject::connect(_notifier.get(), &QSocketNotifier::activated, [this] { drain(); });
    for (const int signal : signalNumbers) {
        struct sigaction action {};
        action.sa_handler = &SignalPipe::onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(signal, &action, &_previous[signal]);
    }
}

SignalPipe::~SignalPipe() {
    for (const auto& [signal, previous] : _previous) {
        ::sigaction(signal, &previous, nullptr);
    }
    writeFd = -1;
    _notifier.reset();
    ::close(_fds[0]);
    ::close(_fds[1]);
}

void SignalPipe::onSignal(int signal) {
    // The interrupted code may be about to read errno, which write() can change.
    const int saved = errno;
    const int fd = writeFd;
    if (fd >= 0) {
        const unsigned char number = static_cast<unsigned char>(signal);
        [[maybe_unused]] const auto written = ::write(fd, &number, 1);
    }
    errno = saved;
}

void SignalPipe::drain() {
    unsigned char numbers[64];
    ssize_t n;
    while ((n = ::read(_fds[0], numbers, sizeof numbers)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            _handler(numbers[i]);
        }
    }
}

} // namespace zibphone
