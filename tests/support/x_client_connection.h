#pragma once

// The parts the test X client programs share (zib_x_app_window,
// zib_x_input_recorder and zib_x_pattern_window, tests/support/x_*.cpp):
//   XClientConnection  the connection to the X server of $DISPLAY and its
//                      screen: opening, round trips, atoms, disconnecting
//   CommandInput       standard input read as command lines while the X
//                      connection is watched too
//   openClient         opening a program's client, or saying why it failed
//   writeLine          one line of output, at once
//   serveCommands      the command loop of a program that takes in X events
//                      while it waits for commands (zib_x_input_recorder,
//                      zib_x_pattern_window)
// Plain xcb and POSIX, for programs that run without Qt.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <xcb/xcb.h>

namespace zibtest {

class XClientConnection {
public:
    XClientConnection() = default;
    XClientConnection(const XClientConnection&) = delete;
    XClientConnection& operator=(const XClientConnection&) = delete;
    ~XClientConnection() {
        if (_connection != nullptr) {
            xcb_disconnect(_connection);
        }
    }

    // Connects to the X server of $DISPLAY and finds the screen it names;
    // false with the reason in error when it cannot.
    bool open(std::string& error) {
        int screenNumber = 0;
        _connection = xcb_connect(nullptr, &screenNumber);
        if (xcb_connection_has_error(_connection) != 0) {
            error = "cannot connect to the X server of DISPLAY";
            return false;
        }
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(_connection));
        for (int i = 0; i < screenNumber && screens.rem > 0; ++i) {
            xcb_screen_next(&screens);
        }
        if (screens.rem == 0) {
            error = "the display has no such screen";
            return false;
        }
        _screen = screens.data;
        return true;
    }

    xcb_connection_t* connection() const { return _connection; }
    xcb_screen_t* screen() const { return _screen; }
    bool connected() const { return xcb_connection_has_error(_connection) == 0; }

    // A round trip: every request sent before has been carried out. False
    // when the round trip failed or the connection is lost.
    bool sync() {
        xcb_generic_error_t* error = nullptr;
        std::free(xcb_get_input_focus_reply(_connection, xcb_get_input_focus(_connection), &error));
        const bool ok = error == nullptr && connected();
        std::free(error);
        return ok;
    }

    // The atom of that name, interned; XCB_ATOM_NONE when the server refused.
    xcb_atom_t atom(const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            _connection, xcb_intern_atom(_connection, 0, static_cast<uint16_t>(std::strlen(name)), name),
            nullptr);
        const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return atom;
    }

private:
    xcb_connection_t* _connection = nullptr;
    xcb_screen_t* _screen = nullptr;
};

class CommandInput {
public:
    // What waiting found: a command line may be there (Input), the X
    // connection has events or a signal came (Other), the time ran out
    // (Timeout), or poll failed (Failed).
    enum class Wake { Input, Other, Timeout, Failed };

    // Waits until standard input or the X connection has something to read,
    // or timeoutMs milliseconds have passed (-1: no limit).
    static Wake wait(xcb_connection_t* connection, int timeoutMs) {
        pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {xcb_get_file_descriptor(connection), POLLIN, 0}};
        const int ready = ::poll(watched, 2, timeoutMs);
        if (ready < 0) {
            return errno == EINTR ? Wake::Other : Wake::Failed;
        }
        if (ready == 0) {
            return Wake::Timeout;
        }
        return (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 ? Wake::Input : Wake::Other;
    }

    // Reads what standard input holds and passes each complete line to
    // run(line), which answers it and returns whether to go on. False at the
    // end of input or once run returned false; a part of a line waits for
    // the next read.
    template <typename Run>
    bool runLines(Run run) {
        char buffer[4096];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            return true;
        }
        if (got <= 0) {
            return false;
        }
        _pending.append(buffer, static_cast<size_t>(got));
        for (size_t end = _pending.find('\n'); end != std::string::npos; end = _pending.find('\n')) {
            const std::string line = _pending.substr(0, end);
            _pending.erase(0, end + 1);
            if (!run(line)) {
                return false;
            }
        }
        return true;
    }

private:
    std::string _pending; // input after the last complete line
};

// Opens the client (client.open(error)); false, with the reason written to
// standard error as program's, when it cannot.
template <typename Client>
bool openClient(const char* program, Client& client) {
    std::string error;
    if (!client.open(error)) {
        std::fprintf(stderr, "%s: %s\n", program, error.c_str());
        return false;
    }
    return true;
}

// Writes one line to standard output and flushes it, so that the test reads
// it at once.
inline void writeLine(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Work a program does while no command comes: step() each time timeoutMs()
// milliseconds pass without input (-1: never).
struct IdleWork {
    std::function<int()> timeoutMs = [] { return -1; };
    std::function<void()> step = [] {};
};

// Serves the command lines on standard input. Before each wait it sends the
// requests made so far and takes in the X events that are due
// (client.handlePendingEvents()); it runs each line (client.run(line, answer), false
// for quit) and writes its answer after answerPrefix. The exit status: 0
// after quit or at the end of input, 1 once the X connection is lost
// (reported on standard error as program's) or waiting fails.
template <typename Client>
int serveCommands(const char* program, Client& client, const std::string& answerPrefix,
                  const IdleWork& idle = {}) {
    CommandInput input;
    for (;;) {
        // Sending may read events into xcb's queue, where waiting on the
        // socket would not see them: send first, then take in every queued event.
        xcb_flush(client.connection());
        client.handlePendingEvents();
        if (!client.connected()) {
            std::fprintf(stderr, "%s: lost the X connection\n", program);
            return 1;
        }
        switch (CommandInput::wait(client.connection(), idle.timeoutMs())) {
        case CommandInput::Wake::Failed:
            return 1;
        case CommandInput::Wake::Timeout:
            idle.step();
            continue;
        case CommandInput::Wake::Other:
            continue;
        case CommandInput::Wake::Input:
            break;
        }
        const bool goOn = input.runLines([&](const std::string& line) {
            std::string answer;
            const bool more = client.run(line, answer);
            writeLine(answerPrefix + answer);
            return more;
        });
        if (!goOn) {
            return 0;
        }
    }
}

} // namespace zibtest
